// Sign-in and sign-out: the pre-sign-in form token, the password step with
// the browser check and the rate limiter, the second step with a TOTP or
// recovery code, the session that ends a sign-in, and sign-out.
#include <openssl/crypto.h>

#include <algorithm>

#include "auth/auth.h"
#include "base/errors.h"
#include "base/strings.h"
#include "client/ops.h"
#include "secrets/secrets.h"
#include "web/server.h"
#include "web/tasks.h"

namespace velqor::web {

namespace {

// handlers_password.cpp defines the same name. The two must stay equal, because preCSRF sets this
// cookie for the reset pages too and checkPreCSRF reads it there.
constexpr const char* kFormCookie = "velqor_csrf";
constexpr const char* kChallengeCookie = "velqor_2fa";
// Five minutes, used both as the cookie's age and as the expiry of the stored challenge.
constexpr int kChallengeSeconds = 300;

// One text for an unknown login, an inactive account and a wrong password, so the answer does not
// tell them apart.
constexpr const char* kWrongLogin = "Wrong user name or password.";
constexpr const char* kBlocked = "Too many failed attempts. Try again in a few minutes.";
constexpr const char* kBadForm = "invalid or missing CSRF token; reload the page and try again";

// The page data of the sign-in page.
struct loginData {
  std::string PoW;
  std::string Error;
  bool Step2 = false;
  bool CanReset = false;
};
void to_json(nlohmann::json& j, const loginData& d) {
  j = {{"PoW", d.PoW}, {"Error", d.Error}, {"Step2", d.Step2}, {"CanReset", d.CanReset}};
  // The template layer shows not_X at the top for any X the top lacks, which
  // nested sections see too: the password step gets a positive key.
  j["Step1"] = !d.Step2;
}

void plain(http::ResponseWriter& w, const std::string& text, int status) { http::error(w, text, status); }

// CRYPTO_memcmp takes the same time wherever the first difference lies, but needs equal lengths,
// so the sizes are compared first. Two empty strings count as equal, so callers must rule out an
// empty token themselves.
bool sameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// --- the pages

std::string Server::preCSRF(http::ResponseWriter& w, http::Request& r) const {
  // An existing token is kept, so a sign-in form open in another tab goes on working. A value
  // under 32 characters is replaced.
  if (auto c = r.cookie(kFormCookie); c && c->value.size() >= 32) return c->value;
  auto c = panelCookie(r, kFormCookie, auth::NewToken().text);
  c.sameSite = http::SameSite::Strict;
  http::setCookie(w, c);
  // The new value is returned because the request does not hold it yet, and the form must carry
  // the same token as the cookie.
  return c.value;
}

void Server::renderLogin(http::ResponseWriter& w, http::Request& r, const std::string& form, const std::string& err,
                         int status) const {
  view v;
  v.Title = "Sign in";
  // Each rendering, error pages included, gets a browser check of its own for the next attempt.
  v.Data = loginData{pow->Challenge(), err, false, canMail(r.context())};
  v.CSRF = form;
  // Headers are final once the status is written, so callers set their cookies before they render.
  if (status != 200) w.writeHeader(status);
  render(w, r, "login", std::move(v));
}

void Server::renderLoginCode(http::ResponseWriter& w, http::Request& r, const std::string& form,
                             const std::string& err, int status) const {
  view v;
  v.Title = "Two-factor code";
  // PoW stays empty: loginPost hands the code step over before it looks at the browser check.
  v.Data = loginData{"", err, true, false};
  v.CSRF = form;
  if (status != 200) w.writeHeader(status);
  render(w, r, "login", std::move(v));
}

void Server::loginForm(http::ResponseWriter& w, http::Request& r) const {
  auto form = preCSRF(w, r);
  renderLogin(w, r, form, "", 200);
}

// --- the password step

void Server::loginPost(http::ResponseWriter& w, http::Request& r) {
  // The checks run from cheap to costly: form token, browser check, limiter, and only then the
  // store and the password hash.
  try {
    r.parseForm();
  } catch (const std::exception&) {
    plain(w, "bad request", 400);
    return;
  }
  // The form token: the cookie set by the sign-in page, echoed by the form.
  // An empty cookie is no token.
  auto cookie = r.cookie(kFormCookie);
  if (!cookie || cookie->value.empty() || !sameToken(r.postFormValue("_csrf"), cookie->value) || !sameOrigin(r)) {
    plain(w, kBadForm, 403);
    return;
  }
  const std::string form = cookie->value;
  // Both steps post to this handler and share the form token check above.
  if (r.postFormValue("step") == "2fa") {
    loginSecondStep(w, r, form);
    return;
  }
  if (!powOK(r)) {
    renderLogin(w, r, form, "The browser check did not pass. Allow JavaScript for this page and try again.", 400);
    return;
  }
  const std::string login(str::trimSpace(r.postFormValue("login")));
  const std::string password = r.postFormValue("password");
  const std::string ip = clientIP(r);
  // Lower case makes "Admin" and "ADMIN" share the count "u:admin". The code step and resetPost
  // use the same "u:" prefix, so wrong passwords and wrong codes add up.
  const std::string userKey = "u:" + str::toLower(login), ipKey = "ip:" + ip;
  // A blocked name or address is turned away before the password is looked at, so even the right
  // one gets 429.
  if (lim->Blocked(userKey) || lim->Blocked(ipKey)) {
    renderLogin(w, r, form, kBlocked, 429);
    return;
  }

  const auto& ctx = r.context();
  std::optional<store::User> u;
  try {
    // An exception leaves u empty, and the request goes on like one for an unknown login.
    u = st->UserByLogin(ctx, login);
  } catch (const std::exception&) {
  }
  bool good = false;
  if (!u || !u->IsActive) {
    // The same cost as a real check, so the answer's timing tells nothing.
    try {
      auth::VerifyPassword(password, auth::DummyHash());
    } catch (const std::exception&) {
    }
  } else {
    try {
      good = auth::VerifyPassword(password, u->PasswordHash);
    } catch (const std::exception&) {
      good = false;
    }
  }

  if (good) {
    // The plain password is at hand here and known to be right, so an outdated hash can be
    // renewed. If that fails, the old hash stays and the sign-in goes on.
    if (auth::NeedsRehash(u->PasswordHash)) {
      try {
        st->SetPasswordHash(ctx, u->ID, auth::HashPassword(password));
      } catch (const std::exception&) {
      }
    }
    // With a second factor the password alone gives no session, and the failure count is not reset
    // until the code is right too.
    if (u->TOTPEnabled) {
      startChallenge(w, r, form, *u);
      return;
    }
    // The address count is left alone, so signing in to one account does not wipe out failures
    // against others from the same address.
    lim->Reset(userKey);
    finishLogin(w, r, "", *u);
    return;
  }

  lim->Fail(userKey);
  lim->Fail(ipKey);
  signInFailed(r, login);
  store::AuditEntry e;
  e.Action = "login.failed";
  e.TargetType = "user";
  // The login as typed, since there may be no user behind it. For the same reason the entry names
  // no actor.
  e.TargetID = login;
  e.IP = ip;
  try {
    // The detached context keeps the audit write from depending on the request's own.
    st->AddAudit(ctx.detached(), e);
  } catch (const std::exception& err) {
    log->error("audit write failed", {{"action", e.Action}, {"err", err}});
  }
  renderLogin(w, r, form, kWrongLogin, 401);
}

// Both ways of signing in end here. secondFactor is empty after a password alone, otherwise the
// method checkSecondFactor returned. It writes the redirect, so flash messages and other cookies
// must be set before the call.
void Server::finishLogin(http::ResponseWriter& w, http::Request& r, const std::string& secondFactor,
                         const store::User& u) const {
  auth::Token t;
  try {
    t = auth::NewToken();
  } catch (const std::exception&) {
    plain(w, "internal error", 500);
    return;
  }
  const Time expiry = now() + cfg.SessionTTL;
  const auto& ctx = r.context();
  try {
    st->CreateSession(ctx, t.hash, u.ID, {}, expiry, clientIP(r), r.header.get("User-Agent"));
  } catch (const std::exception& e) {
    log->error("create session", {{"err", e}});
    plain(w, "internal error", 500);
    return;
  }
  // The cookie follows the stored row, so a failed insert does not leave the browser with a
  // session that does not exist.
  setSession(w, r, t.text, expiry);

  store::AuditEntry e;
  e.ActorID = e.EffectiveID = e.TargetID = u.ID;
  e.Action = "login.ok";
  e.TargetType = "user";
  e.IP = clientIP(r);
  if (!secondFactor.empty()) e.Details = {{"second_factor", secondFactor}};
  try {
    st->AddAudit(ctx.detached(), e);
  } catch (const std::exception&) {
  }

  // An administrator starts with a fresh terminal; the sign-in does not wait
  // for the agent.
  if (u.Role == "admin" && dmn) {
    // The task can still be running when this request is over, so it gets copies and no reference
    // to u or r.
    auto agent = dmn;
    auto lg = log;
    std::string name = u.Username;
    tasks->go([agent, lg, name](const Context& c) {
      try {
        client::ShellReset(*agent, c, {.Login = name});
      } catch (const std::exception& err) {
        lg->warn("terminal reset at sign-in", {{"err", err}});
      }
    });
  }
  redirect(w, r, "/");
}

void Server::logout(http::ResponseWriter& w, http::Request& r) const {
  auto rc = ctxOf(r);
  audit(r, "logout", "user", rc->User.ID);
  try {
    st->DeleteSession(r.context(), rc->Session.TokenHash);
  } catch (const std::exception&) {
  }
  // The cookie is cleared even when the store could not delete the session.
  clearSession(w, r);
  redirect(w, r, cfg.LoginPath);
}

// --- the second step

void Server::setChallengeCookie(http::ResponseWriter& w, http::Request& r, const std::string& value,
                                int maxAge) const {
  auto c = panelCookie(r, kChallengeCookie, value);
  // Callers pass the challenge's lifetime to set the cookie, or -1 with an empty value to remove
  // it.
  c.maxAge = maxAge;
  c.sameSite = http::SameSite::Strict;
  http::setCookie(w, c);
}

// Called once the password was right. It records who may now enter a code; a session comes only
// from finishLogin.
void Server::startChallenge(http::ResponseWriter& w, http::Request& r, const std::string& form,
                            const store::User& u) const {
  auth::Token t;
  try {
    t = auth::NewToken();
  } catch (const std::exception&) {
    plain(w, "internal error", 500);
    return;
  }
  try {
    st->CreateChallenge(r.context(), t.hash, u.ID, now() + std::chrono::seconds(kChallengeSeconds));
  } catch (const std::exception& e) {
    log->error("create challenge", {{"err", e}});
    plain(w, "internal error", 500);
    return;
  }
  setChallengeCookie(w, r, t.text, kChallengeSeconds);
  renderLoginCode(w, r, form, "", 200);
}

// The user is taken from the challenge behind the cookie, not from the form, so the code is
// checked for the same account whose password was right.
void Server::loginSecondStep(http::ResponseWriter& w, http::Request& r, const std::string& form) const {
  auto c = r.cookie(kChallengeCookie);
  if (!c || c->value.empty()) {
    renderLogin(w, r, form, "The sign-in took too long. Start again.", 401);
    return;
  }
  const auto& ctx = r.context();
  // The store knows the challenge by its hash, so the cookie's text is hashed before each use.
  const std::string hash = sha256(c->value);
  std::string userID;
  try {
    userID = st->ChallengeUser(ctx, hash);
  } catch (const std::exception&) {
    setChallengeCookie(w, r, "", -1);
    renderLogin(w, r, form, "The sign-in expired or had too many wrong codes. Start again.", 401);
    return;
  }
  store::User u;
  try {
    u = st->UserByID(ctx, userID);
  } catch (const std::exception&) {
    // Sends a failed lookup down the same path as an inactive account.
    u.IsActive = false;
  }
  if (!u.IsActive) {
    setChallengeCookie(w, r, "", -1);
    renderLogin(w, r, form, kWrongLogin, 401);
    return;
  }
  const std::string ip = clientIP(r);
  const std::string userKey = "u:" + str::toLower(u.Username), ipKey = "ip:" + ip;
  if (lim->Blocked(userKey) || lim->Blocked(ipKey)) {
    // The challenge and its cookie are kept and no attempt is counted against it, so the same
    // sign-in can go on if the block ends before the challenge does.
    renderLoginCode(w, r, form, kBlocked, 429);
    return;
  }

  const std::string method = checkSecondFactor(r, u.ID, r.postFormValue("code"));
  if (!method.empty()) {
    try {
      st->DeleteChallenge(ctx, hash);
    } catch (const std::exception&) {
    }
    // The challenge has served its purpose, so its cookie goes along with the stored row.
    setChallengeCookie(w, r, "", -1);
    lim->Reset(userKey);
    if (method == "recovery") {
      try {
        auto left = st->RecoveryCodesLeft(ctx, u.ID);
        // Gives "1 recovery code is" for one, and "2 recovery codes are" or "0 recovery codes are"
        // otherwise.
        std::string count = left == 1 ? "1 recovery code is" : std::to_string(left) + " recovery codes are";
        setFlash(w, r, "error",
                 "You signed in with a recovery code. " + count +
                     " left; set up your authenticator again on the account page.");
      } catch (const std::exception&) {
      }
    }
    finishLogin(w, r, method, u);
    return;
  }

  lim->Fail(userKey);
  lim->Fail(ipKey);
  signInFailed(r, u.Username);
  store::AuditEntry e;
  e.ActorID = e.EffectiveID = e.TargetID = u.ID;
  e.Action = "login.2fa_failed";
  e.TargetType = "user";
  e.IP = ip;
  try {
    st->AddAudit(ctx.detached(), e);
  } catch (const std::exception& err) {
    log->error("audit write failed", {{"action", e.Action}, {"err", err}});
  }
  int64_t n = 0;
  try {
    n = st->FailChallenge(ctx, hash);
  } catch (const std::exception&) {
  }
  // Below the limit the same challenge takes another code. Once the count reaches it, the user has
  // to start again with the password.
  if (n < store::MaxChallengeAttempts) {
    renderLoginCode(w, r, form, "That code is not right.", 401);
    return;
  }
  setChallengeCookie(w, r, "", -1);
  renderLogin(w, r, form, "Too many wrong codes. Sign in again.", 401);
}

// Returns "totp", "recovery", or an empty string for every kind of refusal, store errors included.
// It does not touch the limiter: loginSecondStep and resetPost count the failures themselves.
std::string Server::checkSecondFactor(http::Request& r, const std::string& userID, const std::string& code) const {
  const auto& ctx = r.context();
  store::TOTPState state;
  try {
    state = st->TOTPState(ctx, userID);
  } catch (const std::exception&) {
    return "";
  }
  if (!state.Enabled || state.Sealed.empty()) return "";

  std::string cleaned;
  for (char ch : str::trimSpace(code))
    if (ch != ' ') cleaned.push_back(ch);
  // Six digits mean an authenticator code, anything else is tried as a recovery code. "123 456"
  // becomes "123456" and takes the first way; it is not tried as a recovery code when it fails.
  const bool digits =
      cleaned.size() == 6 && std::all_of(cleaned.begin(), cleaned.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (digits) {
    std::string secret;
    try {
      // Thrown so that a missing box is logged and refused in the same way as a secret that does
      // not open.
      if (!box) throw Error("no secrets box");
      secret = box->Open(state.Sealed, "totp:" + userID);
    } catch (const std::exception& e) {
      log->error("open totp secret", {{"err", e}});
      return "";
    }
    auto m = auth::VerifyTOTP(secret, cleaned, now());
    if (!m.matched) return "";
    try {
      // A matching code is not enough: the store must also accept the move to its time step, which
      // is how a code that was already used gets refused.
      return st->AdvanceTOTPStep(ctx, userID, m.step) ? "totp" : "";
    } catch (const std::exception&) {
      return "";
    }
  }
  try {
    return st->UseRecoveryCode(ctx, userID, sha256(auth::NormalizeRecoveryCode(code))) ? "recovery" : "";
  } catch (const std::exception&) {
    return "";
  }
}

std::string device(std::string_view ua) {
  // The first match wins, so the order matters: Edge and Opera also send "Chrome/" and "Safari/",
  // and Chrome sends "Safari/".
  static const std::pair<const char*, const char*> browsers[] = {
      {"Edg/", "Edge"}, {"OPR/", "Opera"}, {"Firefox/", "Firefox"},
      {"Chrome/", "Chrome"}, {"Safari/", "Safari"}, {"curl/", "curl"},
  };
  // Order matters here too: Android browsers also say "Linux", and iPhones say "like Mac OS X".
  // Text with "Windows", "Chrome/", "Safari/" and "Edg/" gives "Edge on Windows".
  static const std::pair<const char*, const char*> systems[] = {
      {"Android", "Android"}, {"iPhone", "iPhone"}, {"iPad", "iPad"},
      {"Windows", "Windows"}, {"Mac OS X", "macOS"}, {"Linux", "Linux"},
  };
  std::string label = "Browser";
  for (const auto& [marker, name] : browsers)
    if (ua.find(marker) != std::string_view::npos) {
      label = name;
      break;
    }
  for (const auto& [marker, name] : systems)
    if (ua.find(marker) != std::string_view::npos) return label + " on " + name;
  // With no known system the browser name stands alone, and text with no known marker gives just
  // "Browser".
  return label;
}

}  // namespace velqor::web
