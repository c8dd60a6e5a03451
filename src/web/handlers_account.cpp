// The own-account page: who the user is, the theme, the password change, the
// API tokens and the sign-in sessions. The second factor's handlers are in
// handlers_twofactor.cpp.
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "base/strings.h"
#include "web/account.h"
#include "web/server.h"

namespace velqor::web {

namespace {

// This is the text own() sends; changePassword and tokenCreate refuse with wording of their own.
constexpr const char* kNotWhileActing = "This cannot be changed while signed in as another user.";

// Characters of a UTF-8 text (continuation bytes are not counted).
size_t runeCount(std::string_view s) {
  size_t n = 0;
  // The top two bits of a continuation byte are 10, so masking with 0xC0 gives 0x80. For a
  // two-byte letter stored as C3 A9, C3 gives C0 and is counted, A9 gives 80 and is skipped, which
  // makes one character.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

}  // namespace

// The account handlers use ctxOf(r) without a null check, so they rely on being reached through
// authed(). Keep the wrapper on any route added here.
void Server::routesAccount(http::ServeMux& m) {
  auto sess = [this](http::Handler h) { return authed(std::move(h)); };
  m.handle("GET /account", sess(bind(&Server::accountPage)));
  m.handle("POST /account/password", sess(bind(&Server::changePassword)));
  m.handle("POST /account/theme", sess(bind(&Server::setTheme)));
  m.handle("POST /account/2fa/setup", sess(bind(&Server::twoFactorSetup)));
  m.handle("POST /account/2fa/enable", sess(bind(&Server::twoFactorEnable)));
  m.handle("POST /account/2fa/disable", sess(bind(&Server::twoFactorDisable)));
  m.handle("POST /account/2fa/codes", sess(bind(&Server::twoFactorNewCodes)));
  m.handle("POST /account/sessions/others", sess(bind(&Server::sessionsEndOthers)));
  m.handle("POST /account/sessions/{id}/end", sess(bind(&Server::sessionEnd)));
  m.handle("POST /account/tokens", sess(bind(&Server::tokenCreate)));
  m.handle("POST /account/tokens/{id}/delete", sess(bind(&Server::tokenDelete)));
}

// Gathers the data for accountPage and tokenCreate. A failed store read does not stop the page:
// each section falls back to its own default. The lists are read at the time of the call, so a
// caller that changes something has to do it first.
nlohmann::json Server::accountPageData(http::Request& r) const {
  const auto& ctx = r.context();
  const auto* rc = ctxOf(r);
  nlohmann::json d = nlohmann::json::object();
  // Real holds the person acting, and User is then the account being acted as.
  bool acting = rc->Real.has_value();
  bool required;
  try {
    required = require2FA(ctx);
  } catch (const std::exception&) {
    required = true;  // unreadable rule: do not offer to switch the factor off
  }
  d["Impersonating"] = acting;
  d["Required"] = required;
  d["TOTPEnabled"] = rc->User.TOTPEnabled;
  int64_t left = 0;
  // A failed read leaves 0, so CodesLeft is 0 when the factor is off, when no code remains and
  // when the count could not be read.
  if (rc->User.TOTPEnabled) {
    try {
      left = st->RecoveryCodesLeft(ctx, rc->User.ID);
    } catch (const std::exception&) {
    }
  }
  d["CodesLeft"] = left;
  auto sessions = nlohmann::json::array();
  auto tokens = nlohmann::json::array();
  // While acting, both lists stay empty, in line with own(), which refuses to end sessions or
  // delete tokens in that state.
  if (!acting) {
    try {
      // The ID is what the page sends back to sessionEnd. The token hash is used here just to mark
      // the row of this browser and does not go into the page data.
      for (const auto& si : st->ListUserSessions(ctx, rc->User.ID))
        sessions.push_back({{"ID", si.ID},
                            {"Device", device(si.UserAgent)},
                            {"IP", si.IP},
                            {"Started", fmtTime(si.CreatedAt)},
                            {"Current", si.TokenHash == rc->Session.TokenHash}});
    } catch (const std::exception&) {
      // Rows pushed before the exception are dropped, so the page shows a whole list or none.
      sessions = nlohmann::json::array();
    }
    try {
      // One clock reading serves the whole list, so every row's expiry is judged against the same
      // moment.
      auto t = now();
      for (const auto& tk : st->APITokens(ctx, rc->User.ID))
        tokens.push_back({{"ID", tk.ID},
                          {"Name", tk.Name},
                          {"Scope", tk.Scope},
                          {"Created", fmtTime(tk.CreatedAt)},
                          {"Expires", tk.ExpiresAt ? fmtTimePtr(tk.ExpiresAt) : std::string("never")},
                          {"Expired", tk.Expired(t)},
                          {"LastUsed", tk.LastUsedAt ? fmtTime(*tk.LastUsedAt) : std::string()},
                          {"LastIP", tk.LastIP}});
    } catch (const std::exception&) {
      tokens = nlohmann::json::array();
    }
  }
  d["Sessions"] = sessions;
  d["Tokens"] = tokens;
  // tokenCreate overwrites this with the text of a token it has just made.
  d["NewToken"] = "";
  // What only the template needs.
  d["AnySessions"] = !sessions.empty();
  d["AnyTokens"] = !tokens.empty();
  // The current session is itself a row, so one row means there is nothing else to end, and two or
  // more mean there is.
  d["OtherSessions"] = sessions.size() > 1;
  d["MaxTokens"] = store::MaxAPITokens;
  auto themes = nlohmann::json::array();
  // The ticked theme is that of the person acting, the same account setTheme writes to.
  const auto& mine = rc->Real ? rc->Real->Theme : rc->User.Theme;
  for (const auto& t : web::themes()) themes.push_back({{"Value", t}, {"Label", themeLabel(t)}, {"Checked", t == mine}});
  d["Themes"] = themes;
  return d;
}

void Server::accountPage(http::ResponseWriter& w, http::Request& r) const {
  view v;
  v.Title = "My account";
  v.Data = accountPageData(r);
  render(w, r, "account", v);
}

// A null result means the refusal has been written already, so the caller must return without
// writing anything more. The pointer refers into the request's context and must not be kept after
// the request.
const store::User* Server::own(http::ResponseWriter& w, http::Request& r) const {
  const auto* rc = ctxOf(r);
  if (rc->Real) {
    fail(w, r, "/account", kNotWhileActing);
    return nullptr;
  }
  return &rc->User;
}

void Server::noStore(http::ResponseWriter& w) { w.header().set("Cache-Control", "no-store"); }

// All checks come before the first write: not acting, current password right, both new entries
// equal, policy met. Then the hash is stored, the old sessions are deleted and this browser gets a
// new one.
void Server::changePassword(http::ResponseWriter& w, http::Request& r) const {
  const auto* rc = ctxOf(r);
  const auto& ctx = r.context();
  if (rc->Real) {
    fail(w, r, "/account", "The password cannot be changed while signed in as another user.");
    return;
  }
  const auto& u = rc->User;
  if (!verifyStored(r.postFormValue("current"), u.PasswordHash)) {
    fail(w, r, "/account", "The current password is wrong.");
    return;
  }
  auto pw = r.postFormValue("new");
  if (pw != r.postFormValue("again")) {
    fail(w, r, "/account", "The new passwords do not match.");
    return;
  }
  try {
    // The policy refuses by throwing, and its message is shown to the user as it is.
    passwordPolicy(ctx, pw);
  } catch (const std::exception& e) {
    fail(w, r, "/account", e.what());
    return;
  }
  try {
    // A failure here returns before any session is touched, so the user stays signed in.
    st->SetPasswordHash(ctx, u.ID, auth::HashPassword(pw));
  } catch (const std::exception&) {
    fail(w, r, "/account", "Could not set the password.");
    return;
  }
  try {
    // This covers the session of this very request too, so the replacement has to be created after
    // it, not before.
    st->DeleteUserSessions(ctx, u.ID);
  } catch (const std::exception&) {
  }
  // The browser that made the change stays signed in with a new session;
  // when that cannot be stored, it is signed out like every other one.
  try {
    auto t = auth::NewToken();
    auto exp = now() + cfg.SessionTTL;
    // The store gets the hash and the cookie gets the text, both with the same expiry.
    st->CreateSession(ctx, t.hash, u.ID, {}, exp, clientIP(r), r.header.get("User-Agent"));
    setSession(w, r, t.text, exp);
  } catch (const std::exception& e) {
    log->error("create session", {{"err", e}});
  }
  audit(r, "user.password_changed", "user", u.ID);
  ok(w, r, "/account", "Password changed. Other sessions were signed out.");
}

void Server::setTheme(http::ResponseWriter& w, http::Request& r) const {
  const auto* rc = ctxOf(r);
  auto theme = r.postFormValue("theme");
  bool known = false;
  // Only a value from themes() may be stored, whatever the form sends.
  for (const auto& t : themes()) known = known || t == theme;
  if (!known) {
    fail(w, r, backPath(r), "Unknown theme.");
    return;
  }
  // While acting as another user, the choice belongs to the person acting.
  const auto& id = rc->Real ? rc->Real->ID : rc->User.ID;
  try {
    st->SetTheme(r.context(), id, theme);
  } catch (const std::exception& e) {
    log->error("set theme", {{"err", e}});
    fail(w, r, backPath(r), "Could not save the theme.");
    return;
  }
  redirect(w, r, backPath(r));
}

// Answers with the page itself, not a redirect: the store receives just a hash, so this response
// is the one chance to show the token's text.
void Server::tokenCreate(http::ResponseWriter& w, http::Request& r) const {
  const auto* rc = ctxOf(r);
  const auto& ctx = r.context();
  if (rc->Real) {
    fail(w, r, "/account", "Tokens cannot be made while acting as another user.");
    return;
  }
  auto name = std::string(str::trimSpace(r.postFormValue("name")));
  auto scope = r.postFormValue("scope");
  // The limit of 60 is in characters after trimming, so sixty two-byte letters pass although they
  // take 120 bytes.
  auto n = runeCount(name);
  if (n < 1 || n > 60 || (scope != "read" && scope != "write")) {
    fail(w, r, "/account", "Give the token a name and choose its access.");
    return;
  }
  std::optional<Time> expires;
  auto days = r.postFormValue("days");
  // A blank field leaves expires empty, which the page lists as "never".
  if (!str::trimSpace(days).empty()) {
    auto d = atoiRange(days, 1, 3650);
    if (!d) {
      fail(w, r, "/account", "A token expires after 1 to 3650 days.");
      return;
    }
    // A day is a flat 24 hours: 30 gives 720 hours from now.
    expires = now() + std::chrono::hours(24) * *d;
  }
  std::string token = "vqr_" + auth::NewToken().text;
  std::string id;
  try {
    // The hash covers the whole token, "vqr_" included, so a lookup must hash the token with its
    // prefix.
    id = st->AddAPIToken(ctx, rc->User.ID, name, scope, sha256(token), expires);
  } catch (const std::exception& e) {
    // The store enforces the limit. Its error is told apart because the user can do something
    // about it; other errors are logged.
    if (is(e, store::ErrLimit)) {
      fail(w, r, "/account",
           str::format("A user can hold at most %d tokens. Revoke one first.", static_cast<int>(store::MaxAPITokens)));
      return;
    }
    log->error("create api token", {{"err", e}});
    fail(w, r, "/account", "Could not create the token.");
    return;
  }
  nlohmann::json details = {{"name", name}, {"scope", scope}};
  audit(r, "api.token_create", "api_token", id, &details);
  view v;
  v.Title = "My account";
  // Read after the insert, so the new token is already in the list.
  v.Data = accountPageData(r);
  v.Data["NewToken"] = token;
  // The page carries the token in plain text and must not stay in a cache. The header has to be
  // set before render writes the body.
  noStore(w);
  render(w, r, "account", v);
}

void Server::tokenDelete(http::ResponseWriter& w, http::Request& r) const {
  const auto* u = own(w, r);
  if (!u) return;
  auto id = r.pathValue("id");
  try {
    // The user's ID goes along with the token's, so the request is for a token of this user. Any
    // exception ends as not found, with nothing audited.
    st->DeleteAPIToken(r.context(), u->ID, id);
  } catch (const std::exception&) {
    notFound(w, r);
    return;
  }
  audit(r, "api.token_revoke", "api_token", id);
  ok(w, r, "/account", "Token revoked.");
}

void Server::sessionEnd(http::ResponseWriter& w, http::Request& r) const {
  const auto* u = own(w, r);
  if (!u) return;
  const auto* rc = ctxOf(r);
  const auto& ctx = r.context();
  auto id = r.pathValue("id");
  // The ID comes from the path, so its form is checked before the store sees it.
  if (!store::isUUID(id)) {
    notFound(w, r);
    return;
  }
  bool gone = false;
  try {
    gone = st->DeleteUserSession(ctx, u->ID, id);
  } catch (const std::exception&) {
  }
  if (!gone) {
    // A session that was not there and a failed delete both end here.
    fail(w, r, "/account", "That session does not exist any more.");
    return;
  }
  audit(r, "session.end", "session", id);
  bool stillSignedIn = true;
  try {
    // The user may have ended the session in use. Looking it up again shows this without comparing
    // IDs.
    st->SessionByHash(ctx, rc->Session.TokenHash);
  } catch (const std::exception& e) {
    // Only a definite "not found" signs the browser out; another store error leaves the cookie in
    // place.
    stillSignedIn = !is(e, store::ErrNotFound);
  }
  if (!stillSignedIn) {
    clearSession(w, r);
    redirect(w, r, cfg.LoginPath);
    return;
  }
  ok(w, r, "/account", "Session ended.");
}

void Server::sessionsEndOthers(http::ResponseWriter& w, http::Request& r) const {
  const auto* u = own(w, r);
  if (!u) return;
  int64_t n;
  try {
    // The hash passed in names the session to keep, the one that made this request.
    n = st->DeleteOtherSessions(r.context(), u->ID, ctxOf(r)->Session.TokenHash);
  } catch (const std::exception&) {
    fail(w, r, "/account", "Could not end the sessions.");
    return;
  }
  nlohmann::json details = {{"count", n}};
  audit(r, "session.end_others", "user", u->ID, &details);
  // For n = 1 this reads "1 other session was ended.", for 0 or 3 it uses the plural.
  ok(w, r, "/account",
     std::to_string(n) + (n == 1 ? " other session was" : " other sessions were") + " ended.");
}

}  // namespace velqor::web
