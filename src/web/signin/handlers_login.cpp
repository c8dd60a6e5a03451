// Sign-in and sign-out: the pre-sign-in form token, the password step with
// the browser check and the rate limiter, the second step with a TOTP or
// recovery code, the session that ends a sign-in, and sign-out.
#include <openssl/crypto.h>

#include <algorithm>

#include "auth/auth.h"
#include "base/embed.h"
#include "base/errors.h"
#include "base/strings.h"
#include "client/ops/system.h"
#include "secrets/secrets.h"
#include "web/core/page.h"
#include "web/signin/signin.h"

namespace velqor::web {

namespace {

constexpr const char* kFormCookie = "velqor_csrf";
constexpr const char* kChallengeCookie = "velqor_2fa";
constexpr int kChallengeSeconds = 300;

constexpr const char* kWrongLogin = "Wrong user name or password.";
constexpr const char* kBlocked = "Too many failed attempts. Try again in a few minutes.";

// The page data of the sign-in page.
struct loginData {
  std::string PoW;
  std::string Error;
  bool Step2 = false;
  bool CanReset = false;
  std::string Login;  // what was typed, kept in the field after a refusal
};
void to_json(nlohmann::json& j, const loginData& d) {
  j = {{"PoW", d.PoW}, {"Error", d.Error}, {"Step2", d.Step2}, {"CanReset", d.CanReset}, {"Login", d.Login}};
  // The template layer shows not_X at the top for any X the top lacks, which
  // nested sections see too: the password step gets a positive key.
  j["Step1"] = !d.Step2;
}

bool sameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void renderLogin(Page& p, const std::string& form, const std::string& err, int status, const std::string& login = "") {
  p.csrf = form;
  p.show("login", "Sign in", loginData{p.s.proofOfWork().Challenge(), err, false, canMail(p.s, p.ctx()), login},
         status);
}

void renderLoginCode(Page& p, const std::string& form, const std::string& err, int status) {
  p.csrf = form;
  p.show("login", "Two-factor code", loginData{"", err, true, false, ""}, status);
}

void setChallengeCookie(Page& p, const std::string& value, int maxAge) {
  auto c = p.s.panelCookie(p.r, kChallengeCookie, value);
  c.maxAge = maxAge;
  c.sameSite = http::SameSite::Strict;
  http::setCookie(p.w, c);
}

void loginForm(Page& p) { renderLogin(p, preCSRF(p), "", 200); }

void finishLogin(Page& p, const std::string& secondFactor, const store::User& u) {
  auth::Token t;
  try {
    t = auth::NewToken();
  } catch (const std::exception& e) {
    p.internal("session token", e);
    return;
  }
  const Time expiry = p.s.now() + p.cfg().SessionTTL;
  try {
    p.st().CreateSession(p.ctx(), t.hash, u.ID, {}, expiry, clientIP(p.r), p.r.header.get("User-Agent"));
  } catch (const std::exception& e) {
    p.internal("create session", e);
    return;
  }
  p.s.setSession(p.w, p.r, t.text, expiry);
  nlohmann::json details;
  if (!secondFactor.empty()) details = {{"second_factor", secondFactor}};
  p.s.auditAs(p.r, u.ID, "login.ok", "user", u.ID, details.is_null() ? nullptr : &details);

  // An administrator starts with a fresh terminal; the sign-in does not wait
  // for the agent.
  if (u.Role == "admin" && p.s.hasAgent()) {
    const Server* s = &p.s;  // background tasks end before the server goes
    const auto* lg = &p.log();
    std::string name = u.Username;
    p.s.background([s, lg, name](const Context& c) {
      try {
        client::ShellReset(s->requireAgent(), c, {.Login = name});
      } catch (const std::exception& err) {
        lg->warn("terminal reset at sign-in", {{"err", err}});
      }
    });
  }
  p.redirect("/");
}

void startChallenge(Page& p, const std::string& form, const store::User& u) {
  auth::Token t;
  try {
    t = auth::NewToken();
  } catch (const std::exception& e) {
    p.internal("challenge token", e);
    return;
  }
  try {
    p.st().CreateChallenge(p.ctx(), t.hash, u.ID, p.s.now() + std::chrono::seconds(kChallengeSeconds));
  } catch (const std::exception& e) {
    p.internal("create challenge", e);
    return;
  }
  setChallengeCookie(p, t.text, kChallengeSeconds);
  renderLoginCode(p, form, "", 200);
}

void loginSecondStep(Page& p, const std::string& form) {
  auto c = p.r.cookie(kChallengeCookie);
  if (!c || c->value.empty()) {
    renderLogin(p, form, "The sign-in took too long. Start again.", 401);
    return;
  }
  const auto& ctx = p.ctx();
  const std::string hash = sha256(c->value);
  std::string userID;
  try {
    userID = p.st().ChallengeUser(ctx, hash);
  } catch (const std::exception& e) {
    if (!is(e, store::ErrNotFound)) p.warn("read sign-in challenge", e);
    setChallengeCookie(p, "", -1);
    renderLogin(p, form, "The sign-in expired or had too many wrong codes. Start again.", 401);
    return;
  }
  store::User u;
  try {
    u = p.st().UserByID(ctx, userID);
  } catch (const std::exception& e) {
    if (!is(e, store::ErrNotFound)) p.warn("read user", e);
    u.IsActive = false;
  }
  if (!u.IsActive) {
    setChallengeCookie(p, "", -1);
    renderLogin(p, form, kWrongLogin, 401);
    return;
  }
  auto& lim = p.s.limiter();
  const std::string ip = clientIP(p.r);
  const std::string userKey = "u:" + auth::FoldLogin(u.Username), ipKey = "ip:" + ip;
  // The attempt is counted before the code is checked, so that parallel
  // guesses cannot all be checked before any of them is counted.
  auto attempt = lim.Reserve({userKey, ipKey});
  if (!attempt) {
    renderLoginCode(p, form, kBlocked, 429);
    return;
  }

  const std::string method = checkSecondFactor(p.s, p.r, u.ID, p.form("code"));
  if (!method.empty()) {
    p.bestEffort("delete sign-in challenge", [&] { p.st().DeleteChallenge(ctx, hash); });
    setChallengeCookie(p, "", -1);
    lim.Reset(userKey);
    lim.Withdraw(*attempt);
    if (method == "recovery") {
      p.bestEffort("count recovery codes", [&] {
        auto left = p.st().RecoveryCodesLeft(ctx, u.ID);
        std::string count = left == 1 ? "1 recovery code is" : std::to_string(left) + " recovery codes are";
        p.setFlash("error", "You signed in with a recovery code. " + count +
                                " left; set up your authenticator again on the account page.");
      });
    }
    finishLogin(p, method, u);
    return;
  }

  signInFailed(p.s, p.r, u.Username);
  p.s.auditAs(p.r, u.ID, "login.2fa_failed", "user", u.ID);
  int64_t n = p.bestEffort("count wrong codes", [&] { return p.st().FailChallenge(ctx, hash); }, int64_t(0));
  if (n < store::MaxChallengeAttempts) {
    renderLoginCode(p, form, "That code is not right.", 401);
    return;
  }
  setChallengeCookie(p, "", -1);
  renderLogin(p, form, "Too many wrong codes. Sign in again.", 401);
}

// --- the password step

void loginPost(Page& p) {
  try {
    p.r.parseForm();
  } catch (const std::exception&) {  // the sender's form does not read: the 400 says so
    http::error(p.w, "bad request", 400);
    return;
  }
  // The form token: the cookie set by the sign-in page, echoed by the form.
  // An empty cookie is no token.
  auto cookie = p.r.cookie(kFormCookie);
  if (!cookie || cookie->value.empty() || !sameToken(p.form("_csrf"), cookie->value) || !sameOrigin(p.r)) {
    refuseForm(p);
    return;
  }
  const std::string form = cookie->value;
  if (p.form("step") == "2fa") {
    loginSecondStep(p, form);
    return;
  }
  if (!powOK(p.s, p.r)) {
    renderLogin(p, form, "The browser check did not pass. Allow JavaScript for this page and try again.", 400,
                auth::PrintableLogin(str::trimSpace(p.form("login"))));
    return;
  }
  const std::string typed(str::trimSpace(p.form("login")));
  const std::string password = p.form("password");
  const std::string ip = clientIP(p.r);
  const auto& ctx = p.ctx();
  // A login with a control character, not UTF-8 or longer than any user
  // name or address names no account: it is not looked up (the database
  // driver would cut it at a NUL and find another spelling of an account)
  // and only its printable form is logged and audited.
  const bool valid = auth::ValidLogin(typed);
  const std::string login = valid ? typed : auth::PrintableLogin(typed);
  std::optional<store::User> u;
  if (valid) u = p.found("read user", [&] { return p.st().UserByLogin(ctx, login); });
  // Every spelling that reaches an account (its user name or its address,
  // in any letter case the database folds) counts on the account's one key.
  auto& lim = p.s.limiter();
  std::vector<std::string> keys{"ip:" + ip};
  const std::string userKey = "u:" + auth::FoldLogin(u ? u->Username : login);
  if (valid) keys.insert(keys.begin(), userKey);
  // The attempt is counted before the password is checked, so that parallel
  // guesses cannot all be checked before any of them is counted.
  auto attempt = lim.Reserve(keys);
  if (!attempt) {
    renderLogin(p, form, kBlocked, 429, login);
    return;
  }

  bool good = false;
  p.releaseDB();
  try {
    if (!u || !u->IsActive) {
      // The same cost as a real check, so the answer's timing tells nothing.
      auth::VerifyPassword(password, auth::DummyHash());
    } else {
      good = auth::VerifyPassword(password, u->PasswordHash);
    }
  } catch (const std::exception& e) {
    if (is(e, auth::ErrBusy)) {
      // More checks waiting than the memory allows: answered as a blocked
      // sign-in, and not counted against the account.
      lim.Withdraw(*attempt);
      renderLogin(p, form, kBlocked, 429, login);
      return;
    }
    if (u && u->IsActive) p.warn("check password", e);
    good = false;
  }

  if (good) {
    if (auth::NeedsRehash(u->PasswordHash)) {
      p.releaseDB();
      p.bestEffort("rehash password", [&] { p.st().SetPasswordHash(ctx, u->ID, auth::HashPassword(password)); });
    }
    lim.Withdraw(*attempt);
    if (u->TOTPEnabled) {
      startChallenge(p, form, *u);
      return;
    }
    lim.Reset(userKey);
    finishLogin(p, "", *u);
    return;
  }

  signInFailed(p.s, p.r, login);
  p.s.auditAs(p.r, "", "login.failed", "user", login);
  renderLogin(p, form, kWrongLogin, 401, login);
}

void logout(Page& p) {
  const auto& rc = p.who();
  p.audit("logout", "user", rc.User.ID);
  p.bestEffort("delete session", [&] { p.st().DeleteSession(p.ctx(), rc.Session.TokenHash); });
  p.s.clearSession(p.w, p.r);
  p.redirect(p.cfg().LoginPath);
}

void loginCSS(Page& p) {
  auto f = embed::find(embed::static_(), "app.css");
  if (!f) {
    p.s.hidden(p.w);
    return;
  }
  p.w.header().set("Content-Type", "text/css; charset=utf-8");
  p.w.header().set("Cache-Control", "public, max-age=3600");
  p.w.writeHeader(200);
  if (p.r.method != "HEAD") p.w.write(f->data);
}

void loginAsset(Page& p) {
  auto name = p.pathValue("name");
  const embed::File* f = isLoginAsset(name) ? embed::find(embed::static_(), name) : nullptr;
  if (!f) {
    p.s.hidden(p.w);
    return;
  }
  auto base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  auto dot = base.rfind('.');
  std::string type = dot == std::string::npos ? "" : http::typeByExtension(base.substr(dot));
  p.w.header().set("Content-Type", type.empty() ? "image/x-icon" : type);
  p.w.header().set("Cache-Control", "public, max-age=3600");
  p.w.writeHeader(200);
  if (p.r.method != "HEAD") p.w.write(f->data);
}

}  // namespace

std::string preCSRF(Page& p) {
  if (auto c = p.r.cookie(kFormCookie); c && c->value.size() >= 32) return c->value;
  auto c = p.s.panelCookie(p.r, kFormCookie, auth::NewToken().text);
  c.sameSite = http::SameSite::Strict;
  http::setCookie(p.w, c);
  return c.value;
}

void refuseForm(Page& p) { p.render("error", "Form expired", kBadForm, 403); }

std::optional<std::string> checkPreCSRF(Page& p) {
  try {
    p.r.parseForm();
  } catch (const std::exception&) {  // the sender's form does not read: the 400 says so
    http::error(p.w, "bad request", 400);
    return std::nullopt;
  }
  auto c = p.r.cookie(kFormCookie);
  if (!c || c->value.empty() || !sameToken(p.r.postForm.get("_csrf"), c->value) || !sameOrigin(p.r)) {
    refuseForm(p);
    return std::nullopt;
  }
  return c->value;
}

bool powOK(const Server& s, http::Request& r) {
  try {
    s.proofOfWork().Verify(r.postFormValue("pow"), r.postFormValue("pow_n"));
    return true;
  } catch (const std::exception&) {
    signInFailed(s, r, "browser check");
    return false;
  }
}

void signInFailed(const Server& s, http::Request& r, const std::string& login) {
  s.logger().warn("panel login failed", {{"ip", clientIP(r)}, {"login", login}});
}

std::string checkSecondFactor(const Server& s, http::Request& r, const std::string& userID, const std::string& code) {
  const auto& ctx = r.context();
  store::TOTPState state;
  try {
    state = s.store().TOTPState(ctx, userID);
  } catch (const std::exception& e) {
    s.logger().warn("read totp state", {{"err", e}});
    return "";
  }
  if (!state.Enabled || state.Sealed.empty()) return "";

  std::string cleaned;
  for (char ch : str::trimSpace(code))
    if (ch != ' ') cleaned.push_back(ch);
  const bool digits =
      cleaned.size() == 6 && std::all_of(cleaned.begin(), cleaned.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  try {
    if (digits) {
      if (!s.secretsBox()) throw Error("no secrets box");
      auto secret = s.secretsBox()->Open(state.Sealed, "totp:" + userID);
      auto m = auth::VerifyTOTP(secret, cleaned, s.now());
      if (!m.matched) return "";
      return s.store().AdvanceTOTPStep(ctx, userID, m.step) ? "totp" : "";
    }
    return s.store().UseRecoveryCode(ctx, userID, sha256(auth::NormalizeRecoveryCode(code))) ? "recovery" : "";
  } catch (const std::exception& e) {
    s.logger().error("check second factor", {{"err", e}});
    return "";
  }
}

std::string device(std::string_view ua) {
  static const std::pair<const char*, const char*> browsers[] = {
      {"Edg/", "Edge"}, {"OPR/", "Opera"}, {"Firefox/", "Firefox"},
      {"Chrome/", "Chrome"}, {"Safari/", "Safari"}, {"curl/", "curl"},
  };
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
  return label;
}

void signinRoutes(Routes& m) {
  const auto& L = m.server().config().LoginPath;
  m.open("GET " + L, loginForm);
  m.open("POST " + L, loginPost);  // both steps
  m.open("GET " + L + "/app.css", loginCSS);
  m.open("GET " + L + "/a/{name...}", loginAsset);
  m.page("POST /logout", logout);
}

}  // namespace velqor::web
