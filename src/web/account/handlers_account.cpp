// The own-account page: who the user is, the theme, the password change, the
// API tokens and the sign-in sessions. The second factor's handlers are in
// handlers_twofactor.cpp.
#include "auth/auth.h"
#include "base/strings.h"
#include "web/account/account.h"
#include "web/core/page.h"

namespace velqor::web {

namespace {

struct sessionRow {
  std::string ID, Device, IP, Started;
  bool Current = false;
};
// The field names become the JSON keys, so renaming a field also changes what the page's template
// has to read. Rows are filled by position below, which ties the order of the fields to those
// push_back calls.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(sessionRow, ID, Device, IP, Started, Current)

struct tokenRow {
  std::string ID, Name, Scope, Created, Expires;
  bool Expired = false;
  std::string LastUsed, LastIP;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(tokenRow, ID, Name, Scope, Created, Expires, Expired, LastUsed, LastIP)

struct themeChoice {
  std::string Value, Label;
  bool Checked = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(themeChoice, Value, Label, Checked)

struct accountData {
  bool Impersonating = false, Required = false, TOTPEnabled = false;
  int64_t CodesLeft = 0;
  std::vector<sessionRow> Sessions;
  std::vector<tokenRow> Tokens;
  std::string NewToken;  // shown once, right after it was made
  std::vector<themeChoice> Themes;
};

// Written by hand because the template also gets values derived from the lists. A field added to
// accountData reaches the page only when it is listed here too.
void to_json(nlohmann::json& j, const accountData& d) {
  j = {{"Impersonating", d.Impersonating}, {"Required", d.Required}, {"TOTPEnabled", d.TOTPEnabled},
       {"CodesLeft", d.CodesLeft},         {"Sessions", d.Sessions}, {"Tokens", d.Tokens},
       {"NewToken", d.NewToken},           {"Themes", d.Themes},
       // What only the template needs.
       {"AnySessions", !d.Sessions.empty()}, {"AnyTokens", !d.Tokens.empty()},
       {"OtherSessions", d.Sessions.size() > 1}, {"MaxTokens", store::MaxAPITokens}};
}

// Collects what the page shows. The store reads go through bestEffort with a fallback or an empty
// list, so one that fails costs its own section and not the whole page.
accountData accountPageData(Page& p) {
  const auto& rc = p.who();
  accountData d;
  d.Impersonating = rc.Real.has_value();
  // An unreadable rule: do not offer to switch the factor off.
  d.Required = p.bestEffort("read the second-factor rule", [&] { return p.s.require2FA(p.ctx()); }, true);
  d.TOTPEnabled = rc.User.TOTPEnabled;
  if (rc.User.TOTPEnabled)
    d.CodesLeft = p.bestEffort("count recovery codes", [&] { return p.st().RecoveryCodesLeft(p.ctx(), rc.User.ID); },
                               int64_t(0));
  // While acting as another user both lists stay empty, so that user's sessions and tokens are not
  // shown.
  if (!d.Impersonating) {
    // Current marks the row whose token hash equals that of the session making this request.
    p.bestEffort("list sessions", [&] {
      for (const auto& si : p.st().ListUserSessions(p.ctx(), rc.User.ID))
        d.Sessions.push_back({si.ID, device(si.UserAgent), si.IP, fmtTime(si.CreatedAt),
                              si.TokenHash == rc.Session.TokenHash});
    });
    p.bestEffort("list api tokens", [&] {
      // One reading of the clock serves all rows, so every token is judged expired or not at the
      // same moment.
      auto t = p.s.now();
      for (const auto& tk : p.st().APITokens(p.ctx(), rc.User.ID))
        d.Tokens.push_back({tk.ID, tk.Name, tk.Scope, fmtTime(tk.CreatedAt),
                            tk.ExpiresAt ? fmtTimePtr(tk.ExpiresAt) : std::string("never"), tk.Expired(t),
                            tk.LastUsedAt ? fmtTime(*tk.LastUsedAt) : std::string("never"), tk.LastIP});
    });
  }
  // Follows the same rule as setTheme: while acting as another user, the theme ticked is that of
  // the person acting.
  const auto& mine = rc.Real ? rc.Real->Theme : rc.User.Theme;
  for (const auto& t : themes()) d.Themes.push_back({t, themeLabel(t), t == mine});
  return d;
}

void accountPage(Page& p) { p.show("account", "My account", accountPageData(p)); }

// Nothing is changed until the current password, the repetition and the policy have all passed.
// After ChangePassword has succeeded, the later steps can only be logged when they fail, since the
// new password already holds.
void changePassword(Page& p) {
  const auto& rc = p.who();
  if (rc.Real) {
    p.fail("/account", "The password cannot be changed while signed in as another user.");
    return;
  }
  const auto& u = rc.User;
  p.releaseDB();
  if (!verifyStored(p.form("current"), u.PasswordHash)) {
    p.failField("/account", "pw-current", "The current password is wrong.");
    return;
  }
  auto pw = p.form("new");
  if (pw != p.form("again")) {
    p.failField("/account", "pw-again", "The new passwords do not match.");
    return;
  }
  try {
    p.s.passwordPolicy(p.ctx(), pw);
  } catch (const std::exception& e) {
    // The policy's exception text goes to the user as it is, under the field of the new password.
    p.failField("/account", "pw-new", e.what());
    return;
  }
  try {
    p.releaseDB();
    auto hash = auth::HashPassword(pw);
    p.st().ChangePassword(p.ctx(), u.ID, hash);
  } catch (const std::exception& e) {
    p.failed("/account", "Could not set the password.", "set password", e);
    return;
  }
  // Must come before CreateSession below: it removes all of the user's sessions, this browser's
  // included, and would take the new one with them.
  p.bestEffort("sign out other sessions", [&] { p.st().DeleteUserSessions(p.ctx(), u.ID); });
  // The browser that made the change stays signed in with a new session;
  // when that cannot be stored, it is signed out like every other one.
  try {
    auto t = auth::NewToken();
    auto exp = p.s.now() + p.cfg().SessionTTL;
    // The store gets only the hash of the new token; its text goes to the browser through
    // setSession. Both get the same expiry.
    p.st().CreateSession(p.ctx(), t.hash, u.ID, {}, exp, clientIP(p.r), p.r.header.get("User-Agent"));
    p.s.setSession(p.w, p.r, t.text, exp);
  } catch (const std::exception& e) {
    p.log().error("create session", {{"err", e}});
  }
  p.audit("user.password_changed", "user", u.ID);
  p.ok("/account", "Password changed. Other sessions were signed out.");
}

void setTheme(Page& p) {
  const auto& rc = p.who();
  auto theme = p.form("theme");
  bool known = false;
  for (const auto& t : themes()) known = known || t == theme;
  // Only values listed by themes() are stored, so the page can always tick the saved choice.
  if (!known) {
    p.fail(backPath(p.r), "Unknown theme.");
    return;
  }
  // While acting as another user, the choice belongs to the person acting.
  const auto& id = rc.Real ? rc.Real->ID : rc.User.ID;
  try {
    p.st().SetTheme(p.ctx(), id, theme);
  } catch (const std::exception& e) {
    p.failed(backPath(p.r), "Could not save the theme.", "set theme", e);
    return;
  }
  p.redirect(backPath(p.r));
}

// Makes a token whose full text exists only in this answer, as the store receives just its hash.
// All form checks come before the token is made, so a refused form leaves nothing behind.
void tokenCreate(Page& p) {
  const auto& rc = p.who();
  if (rc.Real) {
    p.fail("/account", "Tokens cannot be made while acting as another user.");
    return;
  }
  auto name = std::string(str::trimSpace(p.form("name")));
  auto scope = p.form("scope");
  // The limit is in bytes, as the column is; a control character has no
  // place in a name (a NUL would even cut it short in the database).
  if (name.empty() || name.size() > 60 || !auth::PlainText(name) || (scope != "read" && scope != "write")) {
    p.failField("/account", "token-name", "Give the token a name and choose its access.");
    return;
  }
  std::optional<Time> expires;
  auto days = p.form("days");
  // A blank field leaves expires empty, which the list shows as "never". Otherwise "30" gives now
  // plus 30 * 24 = 720 hours.
  if (!str::trimSpace(days).empty()) {
    auto d = atoiRange(days, 1, 3650);
    if (!d) {
      p.failField("/account", "token-days", "A token expires after 1 to 3650 days.");
      return;
    }
    expires = p.s.now() + std::chrono::hours(24) * *d;
  }
  std::string token;
  try {
    // The prefix is part of what gets hashed below, so a lookup has to hash the whole token,
    // "vqr_" included.
    token = "vqr_" + auth::NewToken().text;
  } catch (const std::exception& e) {
    p.failed("/account", "Could not make a token.", "make api token", e);
    return;
  }
  std::string id;
  try {
    id = p.st().AddAPIToken(p.ctx(), rc.User.ID, name, scope, sha256(token), expires);
  } catch (const std::exception& e) {
    // The store enforces the limit while adding and reports it with ErrLimit, so no count is taken
    // here beforehand.
    if (is(e, store::ErrLimit)) {
      p.fail("/account", "You have the most tokens there can be; revoke one first.");
      return;
    }
    p.failed("/account", "Could not store the token.", "create api token", e);
    return;
  }
  p.audit("api.token_create", "api_token", id, {{"name", name}, {"scope", scope}});
  // Read after the insert so that the list already holds the new token. The page is rendered
  // directly because a redirect would lose NewToken, and noStore() is called before it is shown.
  auto d = accountPageData(p);
  d.NewToken = token;
  p.noStore();
  p.show("account", "My account", d);
}

void tokenDelete(Page& p) {
  const auto* u = own(p);
  if (!u) return;
  auto id = p.pathValue("id");
  try {
    p.st().DeleteAPIToken(p.ctx(), u->ID, id);
  } catch (const std::exception& e) {
    // A token that is not there and a failed delete get the same answer; only the unexpected
    // failure is logged.
    if (!is(e, store::ErrNotFound)) p.warn("revoke api token", e);
    p.notFound();
    return;
  }
  p.audit("api.token_revoke", "api_token", id);
  p.ok("/account", "Token revoked.");
}

void sessionEnd(Page& p) {
  if (!own(p)) return;
  const auto& rc = p.who();
  auto id = p.pathValue("id");
  // A malformed id is answered as not found before it can reach the store.
  if (!store::isUUID(id)) {
    p.notFound();
    return;
  }
  // False stands both for a session that was not there and for a failed delete, so the two share
  // one message.
  bool gone = p.bestEffort("end session", [&] { return p.st().DeleteUserSession(p.ctx(), rc.User.ID, id); }, false);
  if (!gone) {
    p.fail("/account", "That session does not exist any more.");
    return;
  }
  p.audit("session.end", "session", id);
  // The session just ended may be the one making this request. Looking it up again by its hash
  // tells: ErrNotFound means it is gone, so the cookie is cleared and the browser sent to the
  // sign-in page.
  bool stillSignedIn = true;
  try {
    p.st().SessionByHash(p.ctx(), rc.Session.TokenHash);
  } catch (const std::exception& e) {
    stillSignedIn = !is(e, store::ErrNotFound);
    if (stillSignedIn) p.warn("read own session", e);  // taken as still signed in
  }
  if (!stillSignedIn) {
    p.s.clearSession(p.w, p.r);
    p.redirect(p.cfg().LoginPath);
    return;
  }
  p.ok("/account", "Session ended.");
}

void sessionsEndOthers(Page& p) {
  if (!own(p)) return;
  const auto& rc = p.who();
  int64_t n;
  try {
    // The hash names the one session to keep, the one making this request.
    n = p.st().DeleteOtherSessions(p.ctx(), rc.User.ID, rc.Session.TokenHash);
  } catch (const std::exception& e) {
    p.failed("/account", "Could not end the sessions.", "end other sessions", e);
    return;
  }
  p.audit("session.end_others", "user", rc.User.ID, {{"count", n}});
  // The wording follows the count: 1 gives "1 other session was ended.", 0 and 2 take "sessions
  // were".
  p.ok("/account", std::to_string(n) + (n == 1 ? " other session was" : " other sessions were") + " ended.");
}

}  // namespace

// The handlers above are local to this source, so a new one can be reached only once it is
// registered here.
void accountRoutes(Routes& m) {
  m.page("GET /account", accountPage);
  m.page("POST /account/password", changePassword);
  m.page("POST /account/theme", setTheme);
  twoFactorAccountRoutes(m);
  m.page("POST /account/sessions/others", sessionsEndOthers);
  m.page("POST /account/sessions/{id}/end", sessionEnd);
  m.page("POST /account/tokens", tokenCreate);
  m.page("POST /account/tokens/{id}/delete", tokenDelete);
}

}  // namespace velqor::web
