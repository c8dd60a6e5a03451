// The own-account page: changes refused while acting as another user, the
// password change, the theme, API tokens and the sessions list.
// The test swaps the random source for one that fails; the interface for
// that is marked deprecated but is the one there is.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include "web/panel.h"

using namespace paneltest;

namespace {

// Only gives these tests their own suite name; the helpers come from Panel.
struct Account : Panel {};

// Flashes are compared as "kind|text". Seven of the nine refused routes below share this text; the
// password change and the making of a token have their own.
const std::string kActing = "error|This cannot be changed while signed in as another user.";

// Posts nine changes from a session in which root acts as carol, then asks the store what it
// holds, because a refusal in the flash does not prove that nothing was written.
TEST_F(Account, ActingAsAnotherUserChangesOnlyTheTheme) {
  auto s = server();
  auto admin = user("root", "admin", {.password = "admin-password-1"});
  auto cust = user("carol", "customer", {.password = "carol-password-1"});
  auto own = session(cust);  // carol's own session, which must survive
  // A session on carol's account with admin as the person acting. Only this one is used for the
  // posts below.
  auto tok = session(cust, {admin});
  // A token that really exists, so the refusal of the delete row cannot come from an unknown id.
  auto tokenID = st->AddAPIToken(ctx, cust, "ci", "read", std::string(32, 't'), std::nullopt);

  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string flash;
  };
  const Case cases[] = {
      {"/account/password", {{"current", "carol-password-1"}, {"new", "n3w-password-long"}, {"again", "n3w-password-long"}},
       "error|The password cannot be changed while signed in as another user."},
      {"/account/2fa/setup", {}, kActing},
      {"/account/2fa/enable", {{"code", "123456"}}, kActing},
      {"/account/2fa/disable", {{"current", "carol-password-1"}, {"code", "123456"}}, kActing},
      {"/account/2fa/codes", {{"current", "carol-password-1"}, {"code", "123456"}}, kActing},
      {"/account/sessions/others", {}, kActing},
      {"/account/sessions/00000000-0000-0000-0000-000000000000/end", {}, kActing},
      {"/account/tokens", {{"name", "x"}, {"scope", "read"}}, "error|Tokens cannot be made while acting as another user."},
      {"/account/tokens/" + tokenID + "/delete", {}, kActing},
  };
  for (const auto& c : cases) {
    auto r = with(tok, *s).post(c.target, c.fields);
    EXPECT_EQ(r.code, 303) << c.target;
    EXPECT_EQ(r.header.get("Location"), "/account") << c.target;
    EXPECT_EQ(r.flash(), c.flash) << c.target;
  }
  // Nothing of carol's changed.
  EXPECT_TRUE(auth::VerifyPassword("carol-password-1", st->UserByID(ctx, cust).PasswordHash));
  // An empty Sealed shows that the setup row left no second-factor secret behind.
  EXPECT_EQ(st->TOTPState(ctx, cust).Sealed, "");
  EXPECT_EQ(st->APITokens(ctx, cust).size(), 1u);
  // A session that was ended gets a 303 from this page, so 200 shows that neither the password row
  // nor the row ending other sessions signed carol out.
  EXPECT_EQ(with(own, *s).get("/account").code, 200);

  // The theme is the one change, stored on the person acting.
  auto r = with(tok, *s).post("/account/theme", {{"theme", "dark"}, {"back", "/account"}});
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.flash(), "");
  // The acting session belongs to carol's account, yet the theme lands on admin, and carol keeps
  // "auto".
  EXPECT_EQ(st->UserByID(ctx, admin).Theme, "dark");
  EXPECT_EQ(st->UserByID(ctx, cust).Theme, "auto");

  // The page shows notices instead of the forms and lists.
  auto page = with(tok, *s).get("/account");
  EXPECT_EQ(page.code, 200);
  EXPECT_TRUE(contains(page.body, "Not available while signed in as another user."));
  EXPECT_TRUE(contains(page.body, "action=\"/account/theme\""));
  // Looks for the form targets and section ids, so the page must leave these parts out and not
  // merely refuse their posts.
  for (auto absent : {"action=\"/account/password\"", "action=\"/account/2fa/setup\"", "id=\"sessions\"", "id=\"tokens\""})
    EXPECT_FALSE(contains(page.body, absent)) << absent;
}

// First the refusals, each followed to the page that shows it, then one successful change and its
// effect on every session of the account.
TEST_F(Account, PasswordChange) {
  auto s = server();
  auto id = user("alice", "customer", {.password = "old-password-12"});
  auto tok = session(id);
  auto other = session(id);
  auto admin = user("root", "admin");
  auto acting = session(id, {admin});  // somebody acting as alice is signed out too

  struct Case {
    std::string current, next, again, field, text;
  };
  // Each row passes the checks before the one it aims at. "short" is repeated correctly, so it
  // gets past the comparison and fails on length; 129 bytes is one more than the longest password
  // allowed.
  const Case refused[] = {
      // The current password is checked before the two new ones are compared.
      {"wrong", "new-password-123", "other-password-1", "pw-current", "The current password is wrong."},
      {"old-password-12", "new-password-123", "new-password-124", "pw-again", "The new passwords do not match."},
      {"old-password-12", "short", "short", "pw-new", "password must be at least 12 characters"},
      {"old-password-12", std::string(129, 'p'), std::string(129, 'p'), "pw-new", "password must be at most 128 characters"},
  };
  for (const auto& c : refused) {
    auto r = with(tok, *s).post("/account/password", {{"current", c.current}, {"new", c.next}, {"again", c.again}});
    EXPECT_EQ(r.header.get("Location"), "/account");
    // The field's id stands between the kind and the text, for example "error#pw-again|The new
    // passwords do not match." The next request sends this flash cookie back by hand beside the
    // session, as a browser would after the redirect.
    EXPECT_EQ(r.flash(), "error#" + c.field + "|" + c.text);
    // The page the refusal leads to shows the text under its field, marks
    // the field and gives it the focus; no flash at the top repeats it.
    auto page = call(*s, "GET", "/account", "", {{"Cookie", "velqor_session=" + tok + "; velqor_flash=" + r.cookieValue("velqor_flash")}});
    EXPECT_TRUE(contains(page.body, "id=\"" + c.field + "\"")) << c.field;
    EXPECT_TRUE(contains(page.body, " aria-invalid=\"true\" aria-describedby=\"" + c.field + "-error\" autofocus>")) << c.field;
    EXPECT_TRUE(contains(page.body, "<span class=\"field-error\" id=\"" + c.field + "-error\">" + c.text + "</span>")) << c.field;
    EXPECT_FALSE(contains(page.body, "class=\"flash flash-error\"")) << c.field;
    // The first and the last match are the same position only when the mark occurs once; the check
    // above already showed that it is there.
    EXPECT_EQ(page.body.find("aria-invalid"), page.body.rfind("aria-invalid")) << "one field marked";
  }
  // None of the four refusals may have touched the stored hash.
  EXPECT_TRUE(auth::VerifyPassword("old-password-12", st->UserByID(ctx, id).PasswordHash));

  // The User-Agent is sent so that the session made by this change can be recognised in the list
  // further down.
  auto r = with(tok, *s).post("/account/password", {{"current", "old-password-12"}, {"new", "new-password-123"}, {"again", "new-password-123"}}, {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"}});
  EXPECT_EQ(r.flash(), "ok|Password changed. Other sessions were signed out.");
  EXPECT_TRUE(auth::VerifyPassword("new-password-123", st->UserByID(ctx, id).PasswordHash));
  auto fresh = r.cookieValue("velqor_session");
  // Stops the test here when no token of the expected length came back, since the following
  // requests depend on it.
  ASSERT_EQ(fresh.size(), 43u);
  // This browser goes on with the new cookie; every other session is gone.
  EXPECT_EQ(with(fresh, *s).get("/account").code, 200);
  // tok is the session that made the change, and even it is gone: the browser gets a new session
  // and the old cookie stops working.
  for (const auto& gone : {tok, other, acting}) EXPECT_EQ(with(gone, *s).get("/account").code, 303);
  auto list = st->ListUserSessions(ctx, id);
  // The store must agree with the answers above: one session is left, and its User-Agent shows it
  // is the one just made.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].UserAgent, "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0");
  EXPECT_EQ(audits("user.password_changed").size(), 1u);
  // The new session comes from the password change, so it must not be logged as a sign-in.
  EXPECT_EQ(audits("login.ok").size(), 0u);
}

// Checks which theme names are stored and where the answer leads, given a back address from the
// form.
TEST_F(Account, Theme) {
  auto s = server();
  auto id = user("alice");
  auto tok = session(id);
  struct Case {
    std::string theme, back, location, flash, stored;
  };
  // The rows depend on their order, because a refused theme leaves the earlier one in place:
  // "Dark" and "" both still find "dark" from the first row. The back address loses its query, so
  // "/sites?page=2" becomes "/sites", and an address on another host, with or without a scheme,
  // becomes "/".
  const Case cases[] = {
      {"dark", "/sites?page=2", "/sites", "", "dark"},
      {"Dark", "/account", "/account", "error|Unknown theme.", "dark"},
      {"", "/account", "/account", "error|Unknown theme.", "dark"},
      {"light", "https://evil.test/", "/", "", "light"},
      {"auto", "//evil.test", "/", "", "auto"},
  };
  for (const auto& c : cases) {
    auto r = with(tok, *s).post("/account/theme", {{"theme", c.theme}, {"back", c.back}});
    EXPECT_EQ(r.code, 303) << c.theme;
    EXPECT_EQ(r.header.get("Location"), c.location) << c.theme;
    EXPECT_EQ(r.flash(), c.flash) << c.theme;
    EXPECT_EQ(st->UserByID(ctx, id).Theme, c.stored) << c.theme;
  }
  // Changing the theme leaves no audit entry, whether it was accepted or refused.
  EXPECT_EQ(audits("user.theme").size(), 0u);
}

// Goes from one session to several and back to one, checking the buttons shown, the ending of
// single sessions, the ending of all others, and last the ending of the session in use.
TEST_F(Account, Sessions) {
  auto s = server();
  auto id = user("alice");
  auto bob = user("bob");
  auto tok = session(id);
  auto page = with(tok, *s).get("/account");
  EXPECT_TRUE(contains(page.body, "this device"));
  EXPECT_TRUE(contains(page.body, ">Sign out</button>"));
  // With only one session there is nothing else to end, so the button is absent; it must appear
  // once more sessions exist.
  EXPECT_FALSE(contains(page.body, "Sign out everywhere else"));

  auto second = session(id);
  auto third = session(id);
  auto bobs = session(bob);
  page = with(tok, *s).get("/account");
  EXPECT_TRUE(contains(page.body, "Sign out everywhere else"));
  EXPECT_TRUE(contains(page.body, ">End</button>"));

  std::string secondID, bobID;
  // The path needs a session's id, not its cookie. The list holds the hash of each token, so the
  // id is found by hashing the cookie value of second.
  for (const auto& si : st->ListUserSessions(ctx, id))
    if (si.TokenHash == sha(second)) secondID = si.ID;
  bobID = st->ListUserSessions(ctx, bob).at(0).ID;

  struct Case {
    std::string id;
    int code;
    std::string flash;
  };
  // The first two rows must stay in this order, as the second expects what the first removed. A
  // well-formed id that is gone and one that belongs to bob get the same answer, so the text does
  // not reveal that bob's session exists. Ids of the wrong shape get a 404 and no flash; the
  // shortened one has 35 characters instead of 36.
  const Case cases[] = {
      {secondID, 303, "ok|Session ended."},
      {secondID, 303, "error|That session does not exist any more."},  // gone already
      {bobID, 303, "error|That session does not exist any more."},     // not hers
      {"not-a-uuid", 404, ""},
      {secondID.substr(0, 35), 404, ""},
      {"0000000-00000-0000-0000-000000000000", 404, ""},  // '-' misplaced
      {"00000000-0000-0000-0000-00000000000g", 404, ""},  // a letter beyond f
  };
  for (const auto& c : cases) {
    auto r = with(tok, *s).post("/account/sessions/" + c.id + "/end");
    EXPECT_EQ(r.code, c.code) << c.id;
    EXPECT_EQ(r.flash(), c.flash) << c.id;
  }
  // second was ended by the first row, while bob's session outlived the attempt on it.
  EXPECT_EQ(with(second, *s).get("/account").code, 303);
  EXPECT_EQ(with(bobs, *s).get("/account").code, 200);
  // Only one of the seven posts ended a session, so there is only one entry.
  EXPECT_EQ(audits("session.end").size(), 1u);

  // At this point alice has tok and third left. The first post ends one session and the second
  // finds none, which covers the singular and the plural text.
  auto r = with(tok, *s).post("/account/sessions/others");
  EXPECT_EQ(r.flash(), "ok|1 other session was ended.");
  EXPECT_EQ(with(third, *s).get("/account").code, 303);
  r = with(tok, *s).post("/account/sessions/others");
  EXPECT_EQ(r.flash(), "ok|0 other sessions were ended.");
  // The run that ended nothing is recorded as well.
  EXPECT_EQ(audits("session.end_others").size(), 2u);

  // Ending the session one is using signs this browser out.
  auto mine = st->ListUserSessions(ctx, id).at(0).ID;
  // Only tok is left after the posts above, so the first entry of the list is the session making
  // this request.
  r = with(tok, *s).post("/account/sessions/" + mine + "/end");
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/login");
  EXPECT_EQ(r.flash(), "");
  EXPECT_EQ(r.cookieValue("velqor_session"), "");
  // The answer may set more than one cookie, so the first and the last are joined and either may
  // carry the expiry. Max-Age=0 tells the browser to drop the cookie at once.
  EXPECT_TRUE(contains(r.header.values("Set-Cookie").front() + r.header.values("Set-Cookie").back(), "Max-Age=0"));
  // Sending the old cookie again must not work either: the session is gone on the server, not just
  // in the browser.
  EXPECT_EQ(with(tok, *s).get("/account").code, 303);
}

// Follows a token from refused forms through its single showing to its revocation, with attempts
// on another user's token in between.
TEST_F(Account, APITokens) {
  auto s = server();
  auto id = user("alice");
  auto tok = session(id);
  struct Case {
    std::string name, scope, days, flash;
  };
  // The first nine rows fail on name or scope and share one text; the last three fail on days,
  // with 0 and 3651 just outside the range. A name of blanks counts as empty, but the scope is not
  // trimmed, so "write " is refused. The NUL row passes its length because a plain literal would
  // end at the NUL and arrive as "ci". The bytes C2 85 are the control character U+0085 in UTF-8.
  const Case refused[] = {
      {"", "read", "", "error#token-name|Give the token a name and choose its access."},
      {"   ", "write", "", "error#token-name|Give the token a name and choose its access."},
      {std::string(61, 'n'), "read", "", "error#token-name|Give the token a name and choose its access."},
      {"ci", "Read", "", "error#token-name|Give the token a name and choose its access."},
      {"ci", "write ", "", "error#token-name|Give the token a name and choose its access."},
      {"ci", "admin", "", "error#token-name|Give the token a name and choose its access."},
      // Control characters: a NUL would be cut off by the database driver,
      // storing the name short and failing the audit entry.
      {std::string("ci\0x", 4), "read", "", "error#token-name|Give the token a name and choose its access."},
      {"ci\tx", "read", "", "error#token-name|Give the token a name and choose its access."},
      {"ci\xc2\x85x", "read", "", "error#token-name|Give the token a name and choose its access."},
      {"ci", "read", "0", "error#token-days|A token expires after 1 to 3650 days."},
      {"ci", "read", "3651", "error#token-days|A token expires after 1 to 3650 days."},
      {"ci", "read", "soon", "error#token-days|A token expires after 1 to 3650 days."},
  };
  for (const auto& c : refused) {
    auto r = with(tok, *s).post("/account/tokens", {{"name", c.name}, {"scope", c.scope}, {"days", c.days}});
    EXPECT_EQ(r.flash(), c.flash) << c.name << c.scope << c.days;
  }
  // The flash alone would not show a token stored in spite of the refusal, so the store is asked.
  EXPECT_TRUE(st->APITokens(ctx, id).empty());

  // The name is counted in bytes: 31 letters of 61 bytes are refused, 60
  // bytes of two-byte letters are a valid name.
  std::string wide;
  for (int i = 0; i < 30; i++) wide += "\xC3\xA9";
  EXPECT_EQ(with(tok, *s).post("/account/tokens", {{"name", wide + "x"}, {"scope", "read"}}).flash(),
            "error#token-name|Give the token a name and choose its access.");
  EXPECT_TRUE(st->APITokens(ctx, id).empty());
  // As sent, the name has 2 + 60 + 1 = 63 bytes; it is accepted because the blanks are trimmed
  // before the length is checked, and the store must hold it trimmed.
  auto r = with(tok, *s).post("/account/tokens", {{"name", "  " + wide + " "}, {"scope", "write"}, {"days", "30"}});
  // A 200 and not a redirect, because the new token is shown in this very answer. no-store keeps
  // the page with the secret out of caches.
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  const std::string open = "<code class=\"secret\">";
  auto at = r.body.find(open + "vqr_");
  ASSERT_NE(at, std::string::npos);
  // Skips the opening tag, then takes the four bytes of "vqr_" and the 43 that follow.
  auto token = r.body.substr(at + open.size(), 4 + 43);
  // The lookup uses the hash of the text cut from the page, so it succeeds only if the token shown
  // is the one stored.
  auto stored = st->APITokenByHash(ctx, sha(token));
  EXPECT_EQ(stored.UserID, id);
  EXPECT_EQ(stored.Name, wide);
  EXPECT_EQ(stored.Scope, "write");
  ASSERT_TRUE(stored.ExpiresAt);
  using days = std::chrono::duration<double, std::ratio<86400>>;
  // The difference is counted in fractional days. A tolerance of 0.01 day is 864 seconds, which
  // leaves room for a slow run.
  EXPECT_NEAR(days(*stored.ExpiresAt - std::chrono::system_clock::now()).count(), 30, 0.01);
  EXPECT_EQ(audits("api.token_create").size(), 1u);
  // Shown once: the page itself lists the token without its text.
  auto page = with(tok, *s).get("/account");
  EXPECT_FALSE(contains(page.body, token));

  auto bob = user("bob");
  auto bobsToken = st->AddAPIToken(ctx, bob, "b", "read", std::string(32, 'b'), std::nullopt);
  // Another user's token and an id that makes no sense both get 404, so the answer does not tell
  // whether bob's token exists.
  EXPECT_EQ(with(tok, *s).post("/account/tokens/" + bobsToken + "/delete").code, 404);
  EXPECT_EQ(with(tok, *s).post("/account/tokens/nonsense/delete").code, 404);
  EXPECT_EQ(st->APITokens(ctx, bob).size(), 1u);
  r = with(tok, *s).post("/account/tokens/" + stored.ID + "/delete");
  EXPECT_EQ(r.flash(), "ok|Token revoked.");
  EXPECT_TRUE(st->APITokens(ctx, id).empty());
  EXPECT_EQ(audits("api.token_revoke").size(), 1u);
}

// A user can hold 20 tokens at a time, and revoking one makes room for another. All share one
// name, so names need not be unique, and days is left out, so an expiry is optional.
TEST_F(Account, APITokenLimit) {
  auto s = server();
  auto id = user("alice");
  auto tok = session(id);
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(with(tok, *s).post("/account/tokens", {{"name", "same"}, {"scope", "read"}}).code, 200);
  auto r = with(tok, *s).post("/account/tokens", {{"name", "same"}, {"scope", "read"}});
  // This flash names no field, since nothing typed into the form is at fault.
  EXPECT_EQ(r.flash(), "error|You have the most tokens there can be; revoke one first.");
  auto list = st->APITokens(ctx, id);
  ASSERT_EQ(list.size(), 20u);
  // The limit counts the tokens held now, not those ever made: after one is revoked, the same post
  // succeeds again.
  EXPECT_EQ(with(tok, *s).post("/account/tokens/" + list.front().ID + "/delete").flash(), "ok|Token revoked.");
  EXPECT_EQ(with(tok, *s).post("/account/tokens", {{"name", "same"}, {"scope", "read"}}).code, 200);
}

// A random source that fails: the token is not made, and nothing is stored.
int failingBytes(unsigned char*, int) { return 0; }
// In OpenSSL's random interface 1 means success and 0 failure, for the status as well as for the
// bytes.
int failingStatus() { return 0; }

// Replaces OpenSSL's random source for a single request and checks that the failure is reported
// and logged and leaves no token behind.
TEST_F(Account, APITokenWithoutRandomSource) {
  auto s = server();
  auto id = user("alice");
  auto tok = session(id);
  auto csrfField = csrf(tok);  // made before the source fails
  // The braces set the remaining function pointers to null. OpenSSL keeps the pointer it is given,
  // not a copy, so this object has to live until the former method is back.
  RAND_METHOD failing{};
  failing.bytes = failingBytes;
  failing.pseudorand = failingBytes;
  failing.status = failingStatus;
  const RAND_METHOD* was = RAND_get_rand_method();
  RAND_set_rand_method(&failing);
  auto r = call(*s, "POST", "/account/tokens", form({{"_csrf", csrfField}, {"name", "ci"}, {"scope", "read"}}),
                {{"Cookie", "velqor_session=" + tok}});
  // The method applies to the whole process, so it is put back before the checks; otherwise later
  // code and later tests would also run without random bytes.
  RAND_set_rand_method(was);
  EXPECT_EQ(r.flash(), "error|Could not make a token.");
  EXPECT_TRUE(st->APITokens(ctx, id).empty());
  EXPECT_TRUE(logs.has("make api token"));
}

}  // namespace
