// Second-factor management on the account page: setup with a QR code,
// switching on with a first code, new recovery codes, switching off, and an
// administrator's or reseller's reset of another user's second factor.
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/qr.h"
#include "base/strings.h"
#include "secrets/secrets.h"
#include "web/account.h"
#include "web/server.h"

namespace velqor::web {

namespace {

// One text for a wrong password, a wrong code and a blocked user, so the answer does not tell
// which of them it was.
constexpr const char* kWrongConfirm = "The password or the code is wrong, or there were too many tries.";

// Sealing and opening must use the same label. A changed prefix would no longer match the secrets
// already stored.
std::string totpLabel(const std::string& userID) { return "totp:" + userID; }

// The secret sealed for (and opened from) the user's row.
std::string sealSecret(const secrets::Box* box, const std::string& secret, const std::string& userID) {
  if (!box) throw Error("no secrets box");
  return box->Seal(secret, totpLabel(userID));
}

std::string openSecret(const secrets::Box* box, const std::string& sealed, const std::string& userID) {
  if (!box) throw Error("no secrets box");
  return box->Open(sealed, totpLabel(userID));
}

}  // namespace

// Starts a setup: the new secret is stored sealed first and shown afterwards. twoFactorEnable
// reads it back from the store, so the browser never has to send the secret itself.
void Server::twoFactorSetup(http::ResponseWriter& w, http::Request& r) const {
  // A null here ends the handler without a word, so own must have answered the request by then.
  const auto* u = own(w, r);
  if (!u) return;
  const auto& ctx = r.context();
  // Refused before SetTOTPSecret, which would otherwise put an unconfirmed secret in the place of
  // the working one.
  if (u->TOTPEnabled) {
    fail(w, r, "/account", "Two-factor sign-in is already on.");
    return;
  }
  std::string secret;
  try {
    secret = auth::NewTOTPSecret();
  } catch (const std::exception&) {
    fail(w, r, "/account", "Could not create a secret.");
    return;
  }
  try {
    st->SetTOTPSecret(ctx, u->ID, sealSecret(box.get(), secret, u->ID));
  } catch (const std::exception& e) {
    log->error("save totp setup", {{"err", e}});
    fail(w, r, "/account", "Could not save the setup.");
    return;
  }
  renderSetup(w, r, "", *u, secret);
}

// The secret of the setup in progress, or nothing after the answer was sent.
std::optional<std::string> Server::pendingSecret(http::ResponseWriter& w, http::Request& r,
                                                 const store::User& u) const {
  store::TOTPState state;
  try {
    state = st->TOTPState(r.context(), u.ID);
  } catch (const std::exception&) {
    // A failed read counts as no setup, and the empty state falls into the refusal below.
    state = {};
  }
  // Enabled must be refused too: twoFactorEnable shows the pending secret again after a wrong
  // code, and a factor in use would be revealed that way.
  if (state.Sealed.empty() || state.Enabled) {
    fail(w, r, "/account", "Start the setup again.");
    return std::nullopt;
  }
  try {
    return openSecret(box.get(), state.Sealed, u.ID);
  } catch (const std::exception&) {
    fail(w, r, "/account", "Could not read the setup. Start again.");
    return std::nullopt;
  }
}

// Draws the setup page for a given secret, with err empty on the first showing. The caller chooses
// the secret; nothing is created or stored here.
void Server::renderSetup(http::ResponseWriter& w, http::Request& r, const std::string& err, const store::User& u,
                         const std::string& secret) const {
  std::string png;
  try {
    // The picture holds the secret itself. It goes into the page as a data URI, so no second
    // request has to fetch it and no address carries it.
    png = auth::QRPNG(auth::TOTPURI(kProduct, u.Email, secret));
  } catch (const std::exception&) {
    fail(w, r, "/account", "Could not draw the code.");
    return;
  }
  // Has to come before render, since headers cannot be changed once the body is on its way.
  noStore(w);
  view v;
  v.Title = "Set up two-factor sign-in";
  v.Data = {{"QR", "data:image/png;base64," + str::base64Encode(png)}, {"Secret", groupSecret(secret)}, {"Error", err}};
  render(w, r, "twofactor_setup", v);
}

// Second half of the setup: the factor is switched on only after a code proves that the user's
// device holds the pending secret. Until EnableTOTP succeeds, a failure leaves the factor off and
// the setup can be tried again.
void Server::twoFactorEnable(http::ResponseWriter& w, http::Request& r) const {
  const auto* u = own(w, r);
  if (!u) return;
  const auto& ctx = r.context();
  auto pending = pendingSecret(w, r, *u);
  if (!pending) return;
  const std::string& secret = *pending;
  auto m = auth::VerifyTOTP(secret, r.postFormValue("code"), now());
  if (!m.matched) {
    // The same secret is drawn again, so an entry already scanned into the phone stays valid.
    renderSetup(w, r, "That code is not right. Check the time on your phone and try the next code.", *u, secret);
    return;
  }
  recoveryCodes codes;
  try {
    // Made before the factor is switched on, and handed over in the same call, so a failure here
    // cannot leave a user with the factor on and no recovery codes.
    codes = newRecoveryCodes();
  } catch (const std::exception&) {
    fail(w, r, "/account", "Could not create recovery codes.");
    return;
  }
  try {
    // The confirming code's step is stored, so it cannot sign in as well.
    st->EnableTOTP(ctx, u->ID, m.step, codes.hashes);
  } catch (const std::exception&) {
    fail(w, r, "/account", "Could not turn two-factor sign-in on.");
    return;
  }
  audit(r, "2fa.enabled", "user", u->ID);
  // The store received only the hashes, so this answer is the one place where the plain codes
  // appear.
  showRecoveryCodes(w, r, codes.codes, true);
}

// Checks the password first; a wrong one returns before the code is looked at. Without a second
// factor the password alone is enough. checkSecondFactor reports success as a non-empty string,
// hence the negation.
bool Server::confirmSecurityChange(http::Request& r, const store::User& u) const {
  if (!verifyStored(r.postFormValue("current"), u.PasswordHash)) return false;
  if (!u.TOTPEnabled) return true;
  return !checkSecondFactor(r, u.ID, r.postFormValue("code")).empty();
}

void Server::twoFactorDisable(http::ResponseWriter& w, http::Request& r) const {
  const auto* u = own(w, r);
  if (!u) return;
  const auto& ctx = r.context();
  bool required;
  try {
    required = require2FA(ctx);
  } catch (const std::exception&) {
    fail(w, r, "/account", "Could not turn two-factor sign-in off.");  // the rule is unknown: keep the factor
    return;
  }
  if (required) {
    fail(w, r, "/account", "Two-factor sign-in is required on this server and cannot be turned off.");
    return;
  }
  if (!u->TOTPEnabled) {
    fail(w, r, "/account", "Two-factor sign-in is not on.");
    return;
  }
  // twoFactorNewCodes builds the same key, so wrong tries on either form count together for the
  // user.
  auto key = "2fa:" + u->ID;
  // Blocked is asked first, so while the user is blocked even the right password and code are not
  // checked, and the try is counted as another failure.
  if (lim->Blocked(key) || !confirmSecurityChange(r, *u)) {
    lim->Fail(key);
    fail(w, r, "/account", kWrongConfirm);
    return;
  }
  try {
    st->DisableTOTP(ctx, u->ID);
  } catch (const std::exception&) {
    fail(w, r, "/account", "Could not turn two-factor sign-in off.");
    return;
  }
  audit(r, "2fa.disabled", "user", u->ID);
  ok(w, r, "/account", "Two-factor sign-in is off.");
}

void Server::twoFactorNewCodes(http::ResponseWriter& w, http::Request& r) const {
  const auto* u = own(w, r);
  if (!u) return;
  if (!u->TOTPEnabled) {
    fail(w, r, "/account", "Two-factor sign-in is not on.");
    return;
  }
  auto key = "2fa:" + u->ID;
  // The same guard as for switching off, because fresh recovery codes stand in for the second
  // factor.
  if (lim->Blocked(key) || !confirmSecurityChange(r, *u)) {
    lim->Fail(key);
    fail(w, r, "/account", kWrongConfirm);
    return;
  }
  recoveryCodes codes;
  try {
    codes = newRecoveryCodes();
    // Shares the try with the creation, so codes are shown only once their hashes are stored. A
    // user never gets a list that would not work.
    st->ReplaceRecoveryCodes(r.context(), u->ID, codes.hashes);
  } catch (const std::exception&) {
    fail(w, r, "/account", "Could not create recovery codes.");
    return;
  }
  audit(r, "2fa.codes_renewed", "user", u->ID);
  showRecoveryCodes(w, r, codes.codes, false);
}

// The new recovery codes, shown once (never cached).
void Server::showRecoveryCodes(http::ResponseWriter& w, http::Request& r, const std::vector<std::string>& codes,
                               bool setup) const {
  noStore(w);
  view v;
  v.Title = "Recovery codes";
  // Setup tells the template whether the factor was just switched on (true) or only the codes were
  // renewed (false).
  v.Data = {{"Codes", codes}, {"Setup", setup}};
  render(w, r, "twofactor_codes", v);
}

// Finds the user of the path's id and decides whether the viewer may manage him. Callers get
// either a permitted user or nullopt with the 404 already sent, so they need no check of their
// own.
std::optional<store::User> Server::loadManaged(http::ResponseWriter& w, http::Request& r) const {
  const auto* rc = ctxOf(r);
  std::optional<store::User> target;
  try {
    target = st->UserByID(r.context(), r.pathValue("id"));
  } catch (const std::exception&) {
  }
  bool allowed = false;
  if (target) {
    const auto& me = rc->User;
    // An administrator's own account is excluded: his own factor goes through twoFactorDisable,
    // which asks for the password and a code.
    if (me.Role == "admin") allowed = target->ID != me.ID;
    else if (me.Role == "reseller")
      allowed = target->Role == "customer" && target->ParentID && *target->ParentID == me.ID;
  }
  // A missing user, a failed read and a forbidden one get the same page, so the answer does not
  // reveal whether the id exists.
  if (!allowed) {
    notFound(w, r);
    return std::nullopt;
  }
  return target;
}

// Unlike twoFactorDisable this asks for no password or code and does not look at the server-wide
// rule, so it also helps a locked-out user while the factor is required. Access rests on
// loadManaged alone.
void Server::twoFactorReset(http::ResponseWriter& w, http::Request& r) const {
  auto target = loadManaged(w, r);
  if (!target) return;
  const auto& ctx = r.context();
  auto back = "/users/" + target->ID + "/edit";
  try {
    st->DisableTOTP(ctx, target->ID);
  } catch (const std::exception&) {
    fail(w, r, back, "Could not reset two-factor sign-in.");
    return;
  }
  try {
    st->DeleteUserSessions(ctx, target->ID);
  } catch (const std::exception&) {
  }
  nlohmann::json details = {{"user", target->Username}};
  audit(r, "2fa.reset", "user", target->ID, &details);
  ok(w, r, back, "Two-factor sign-in was reset for " + target->Username + ". They were signed out everywhere.");
}

}  // namespace velqor::web
