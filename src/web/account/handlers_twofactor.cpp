// Second-factor management on the account page: setup with a QR code,
// switching on with a first code, new recovery codes, switching off, and an
// administrator's or reseller's reset of another user's second factor.
#include "auth/auth.h"
#include "auth/qr.h"
#include "base/strings.h"
#include "secrets/secrets.h"
#include "web/account/account.h"
#include "web/core/page.h"

namespace velqor::web {

namespace {

constexpr const char* kWrongConfirm = "The password or the code is wrong, or there were too many tries.";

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

struct setupData {
  std::string QR, Secret, Error;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(setupData, QR, Secret, Error)

struct codesData {
  std::vector<std::string> Codes;
  bool Setup = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(codesData, Codes, Setup)

void renderSetup(Page& p, const std::string& err, const store::User& u, const std::string& secret) {
  std::string png;
  try {
    png = auth::QRPNG(auth::TOTPURI(kProduct, u.Email, secret));
  } catch (const std::exception& e) {
    p.failed("/account", "Could not draw the code.", "draw totp code", e);
    return;
  }
  p.noStore();
  // A refusal is about the code: it stands under its field.
  nlohmann::json data = setupData{"data:image/png;base64," + str::base64Encode(png), groupSecret(secret), ""};
  if (!err.empty()) p.markField("twofactor_setup", data, "code", err, "Error");
  p.render("twofactor_setup", "Set up two-factor sign-in", data);
}

// The new recovery codes, shown once (never cached).
void showRecoveryCodes(Page& p, const std::vector<std::string>& codes, bool setup) {
  p.noStore();
  p.show("twofactor_codes", "Recovery codes", codesData{codes, setup});
}

// The secret of the setup in progress, or nothing after the answer was sent.
std::optional<std::string> pendingSecret(Page& p, const store::User& u) {
  auto state = p.bestEffort("read totp state", [&] { return p.st().TOTPState(p.ctx(), u.ID); }, store::TOTPState{});
  if (state.Sealed.empty() || state.Enabled) {
    p.fail("/account", "Start the setup again.");
    return std::nullopt;
  }
  try {
    return openSecret(p.s.secretsBox(), state.Sealed, u.ID);
  } catch (const std::exception& e) {
    p.failed("/account", "Could not read the setup. Start again.", "open totp setup", e);
    return std::nullopt;
  }
}

void twoFactorSetup(Page& p) {
  const auto* u = own(p);
  if (!u) return;
  if (u->TOTPEnabled) {
    p.fail("/account", "Two-factor sign-in is already on.");
    return;
  }
  std::string secret;
  try {
    secret = auth::NewTOTPSecret();
  } catch (const std::exception& e) {
    p.failed("/account", "Could not create a secret.", "create totp secret", e);
    return;
  }
  try {
    p.st().SetTOTPSecret(p.ctx(), u->ID, sealSecret(p.s.secretsBox(), secret, u->ID));
  } catch (const std::exception& e) {
    p.failed("/account", "Could not save the setup.", "save totp setup", e);
    return;
  }
  renderSetup(p, "", *u, secret);
}

void twoFactorEnable(Page& p) {
  const auto* u = own(p);
  if (!u) return;
  auto pending = pendingSecret(p, *u);
  if (!pending) return;
  const std::string& secret = *pending;
  auto m = auth::VerifyTOTP(secret, p.form("code"), p.s.now());
  if (!m.matched) {
    renderSetup(p, "That code is not right. Check the time on your phone and try the next code.", *u, secret);
    return;
  }
  recoveryCodes codes;
  try {
    codes = newRecoveryCodes();
  } catch (const std::exception& e) {
    p.failed("/account", "Could not create recovery codes.", "create recovery codes", e);
    return;
  }
  try {
    // The confirming code's step is stored, so it cannot sign in as well.
    p.st().EnableTOTP(p.ctx(), u->ID, m.step, codes.hashes);
  } catch (const std::exception& e) {
    p.failed("/account", "Could not turn two-factor sign-in on.", "enable totp", e);
    return;
  }
  p.audit("2fa.enabled", "user", u->ID);
  showRecoveryCodes(p, codes.codes, true);
}

// The password and code that confirm a change of the second factor, with
// the attempt counted on the user's "2fa:" key before they are checked (so
// parallel guesses cannot all be checked); a blocked key counts one more.
// A success is not counted, and does not clear earlier failures.
bool confirmCounted(Page& p, const store::User& u) {
  auto& lim = p.s.limiter();
  const std::string key = "2fa:" + u.ID;
  auto attempt = lim.Reserve({key});
  if (!attempt) {
    lim.Fail(key);
    return false;
  }
  if (!confirmSecurityChange(p, u)) return false;
  lim.Withdraw(*attempt);
  return true;
}

// The factor is on and the form confirms the change (confirmCounted);
// otherwise the account page's flash says which is not.
bool onAndConfirmed(Page& p, const store::User& u) {
  if (!u.TOTPEnabled) {
    p.fail("/account", "Two-factor sign-in is not on.");
    return false;
  }
  if (!confirmCounted(p, u)) {
    p.fail("/account", kWrongConfirm);
    return false;
  }
  return true;
}

void twoFactorDisable(Page& p) {
  const auto* u = own(p);
  if (!u) return;
  bool required;
  try {
    required = p.s.require2FA(p.ctx());
  } catch (const std::exception&) {
    // The rule is unknown (its reader has logged why): keep the factor.
    p.fail("/account", "Could not turn two-factor sign-in off.");
    return;
  }
  if (required) {
    p.fail("/account", "Two-factor sign-in is required on this server and cannot be turned off.");
    return;
  }
  if (!onAndConfirmed(p, *u)) return;
  try {
    p.st().DisableTOTP(p.ctx(), u->ID);
  } catch (const std::exception& e) {
    p.failed("/account", "Could not turn two-factor sign-in off.", "disable totp", e);
    return;
  }
  p.audit("2fa.disabled", "user", u->ID);
  p.ok("/account", "Two-factor sign-in is off.");
}

void twoFactorNewCodes(Page& p) {
  const auto* u = own(p);
  if (!u) return;
  if (!onAndConfirmed(p, *u)) return;
  recoveryCodes codes;
  try {
    codes = newRecoveryCodes();
    p.st().ReplaceRecoveryCodes(p.ctx(), u->ID, codes.hashes);
  } catch (const std::exception& e) {
    p.failed("/account", "Could not create recovery codes.", "replace recovery codes", e);
    return;
  }
  p.audit("2fa.codes_renewed", "user", u->ID);
  showRecoveryCodes(p, codes.codes, false);
}

}  // namespace

void twoFactorAccountRoutes(Routes& m) {
  m.page("POST /account/2fa/setup", twoFactorSetup);
  m.page("POST /account/2fa/enable", twoFactorEnable);
  m.page("POST /account/2fa/disable", twoFactorDisable);
  m.page("POST /account/2fa/codes", twoFactorNewCodes);
}

}  // namespace velqor::web
