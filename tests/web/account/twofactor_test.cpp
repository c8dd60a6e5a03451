// Second-factor management: setup from the shown key, switching on, new
// recovery codes, switching off, the limiter on confirmations, an
// administrator's or reseller's reset, and a reset link for an account with
// the second factor on.
#include <cstdio>

#include "web/panel.h"
#include "secrets/secrets.h"

using namespace paneltest;
using namespace std::chrono_literals;

namespace {

// The code an authenticator app shows for the key at now + offset steps
// (computed by oathtool, a separate implementation).
std::string appCode(const std::string& key, int offset = 0) {
  // A code lasts for a step of 30 seconds, so an offset of 1 moves the clock 30 seconds ahead and
  // gives the code of the next step.
  auto at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
            30 * offset;
  // -b reads the key as base32, and -N with @ sets the time in seconds since the epoch, so the
  // code does not depend on when the command runs.
  std::string cmd = "oathtool --totp -b -N @" + std::to_string(at) + " " + key;
  // Closes the pipe on every way out of the function; a null pointer is not passed to pclose.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  char buf[32] = {};
  // No output, for example because oathtool is not installed, gives "".
  if (!p || !fgets(buf, sizeof buf, p.get())) return "";
  return std::string(str::trimSpace(buf));
}

// Returns the text after the first a up to the next b: "x<b>7</b>" with "<b>" and "</b>" gives
// "7". Without a the result is ""; without b it is the rest of s, because substr cuts an oversized
// length at the end.
std::string between(const std::string& s, const std::string& a, const std::string& b) {
  auto i = s.find(a);
  if (i == std::string::npos) return "";
  i += a.size();
  return s.substr(i, s.find(b, i) - i);
}

// Reads the recovery codes off a page, one per line. A page without the block gives an empty list,
// which the size checks in the tests then catch.
std::vector<std::string> codesOf(const std::string& page) {
  auto block = between(page, "<pre class=\"codes\">", "</pre>");
  std::vector<std::string> out;
  for (auto l : str::split(block, "\n"))
    if (!l.empty()) out.emplace_back(l);
  return out;
}

struct SecondFactor : Panel {
  // Each call makes a new server over the same store: sessions and users carry on, but the count
  // of wrong tries starts afresh. Two tests below rely on this.
  std::unique_ptr<web::Server> panel(web::Config cfg = {}) { return server(std::move(cfg), {.box = true}); }
  // The key shown by the setup page, without its blanks.
  static std::string keyOf(const Result& page) {
    std::string k;
    for (char c : between(page.body, "<code class=\"totp-key\">", "</code>"))
      if (c != ' ') k += c;
    return k;
  }
};

// Takes one account through the whole life of the second factor. The steps build on each other,
// because codes spent or replaced early on are tried again later.
TEST_F(SecondFactor, SetupOnRenewOff) {
  auto s = panel();
  auto id = user("alice", "customer", {.password = "alice-password-1"});
  auto tok = session(id);

  auto first = with(tok, *s).post("/account/2fa/setup");
  ASSERT_EQ(first.flash(), "");
  auto page = with(tok, *s).post("/account/2fa/setup");  // a second setup replaces the first key
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.header.get("Cache-Control"), "no-store");
  auto key = keyOf(page);
  ASSERT_EQ(key.size(), 32u);
  EXPECT_TRUE(contains(page.body, "src=\"data:image/png;base64,iVBORw0KGgo"));  // a PNG, not a blocked URL
  EXPECT_TRUE(contains(page.body, "alt=\"QR code\" width=\"220\" height=\"220\""));

  // A wrong code, and a code of the replaced key, show the page again.
  for (const auto& code : {std::string("000000"), appCode(keyOf(first))}) {
    // By chance a wrong code could equal the one valid now; 999999 is sent in that case, so the
    // try stays wrong.
    auto r = with(tok, *s).post("/account/2fa/enable", {{"code", code == appCode(key) ? "999999" : code}});
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(contains(r.body, "<span class=\"field-error\" id=\"code-error\">That code is not right. Check the time on "
                                 "your phone and try the next code.</span>"));
    EXPECT_TRUE(contains(r.body, " required aria-invalid=\"true\" aria-describedby=\"code-error\" autofocus>"));
    // A wrong try keeps the key, so the user need not scan the QR code again.
    EXPECT_EQ(keyOf(r), key);
  }
  EXPECT_FALSE(st->TOTPState(ctx, id).Enabled);

  // Kept in a variable because the same code is sent again below, after it has been spent.
  auto now = appCode(key);
  auto r = with(tok, *s).post("/account/2fa/enable", {{"code", now}});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  EXPECT_TRUE(contains(r.body, "Two-factor sign-in is on."));
  auto codes = codesOf(r.body);
  ASSERT_EQ(codes.size(), 10u);
  EXPECT_TRUE(st->TOTPState(ctx, id).Enabled);
  EXPECT_EQ(audits("2fa.enabled").size(), 1u);
  EXPECT_TRUE(contains(with(tok, *s).get("/account").body, "10 of 10 recovery codes are unused."));
  EXPECT_EQ(with(tok, *s).post("/account/2fa/setup").flash(), "error|Two-factor sign-in is already on.");

  // The code that switched it on is spent: it confirms nothing more.
  const std::string wrong = "error|The password or the code is wrong, or there were too many tries.";
  // A spent code, a wrong password and a blocked account all give this one text, so the answer
  // does not reveal which part failed.
  EXPECT_EQ(with(tok, *s).post("/account/2fa/codes", {{"current", "alice-password-1"}, {"code", now}}).flash(), wrong);
  // The code of the next step has not been used, so only the password is wrong here.
  EXPECT_EQ(with(tok, *s).post("/account/2fa/codes", {{"current", "wrong"}, {"code", appCode(key, 1)}}).flash(), wrong);

  // New codes with the password and a recovery code; the old codes go.
  r = with(tok, *s).post("/account/2fa/codes", {{"current", "alice-password-1"}, {"code", "  " + str::toLower(codes[0]) + " "}});
  // The recovery code was sent in lower case with blanks around it and is still accepted, as
  // people type it by hand.
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  EXPECT_FALSE(contains(r.body, "Two-factor sign-in is on."));
  auto renewed = codesOf(r.body);
  ASSERT_EQ(renewed.size(), 10u);
  EXPECT_EQ(audits("2fa.codes_renewed").size(), 1u);
  // codes[1] was never used, but it belongs to the first set, and renewing replaced that set as a
  // whole.
  EXPECT_EQ(with(tok, *s).post("/account/2fa/disable", {{"current", "alice-password-1"}, {"code", codes[1]}}).flash(), wrong);

  // Off with the password and an app code.
  r = with(tok, *s).post("/account/2fa/disable", {{"current", "alice-password-1"}, {"code", appCode(key, 1)}});
  // The code of the next step was needed here, since the one from switching on was already spent.
  EXPECT_EQ(r.flash(), "ok|Two-factor sign-in is off.");
  auto state = st->TOTPState(ctx, id);
  EXPECT_FALSE(state.Enabled);
  // Switching off erases the secret and the recovery codes and does not just clear the flag, so
  // nothing old can work after a new setup.
  EXPECT_EQ(state.Sealed, "");
  EXPECT_EQ(st->RecoveryCodesLeft(ctx, id), 0);
  EXPECT_EQ(audits("2fa.disabled").size(), 1u);
  // No code is sent, yet the answer is not the one for a wrong code: whether the factor is on is
  // checked first.
  for (auto target : {"/account/2fa/disable", "/account/2fa/codes"})
    EXPECT_EQ(with(tok, *s).post(target, {{"current", "alice-password-1"}}).flash(), "error|Two-factor sign-in is not on.");
}

// Two separate reasons to refuse switching off: too many wrong confirmations, and a server setting
// that makes the factor compulsory.
TEST_F(SecondFactor, ConfirmationsAreLimitedAndRequiredStaysOn) {
  auto s = panel();
  auto id = user("alice", "customer", {.password = "alice-password-1"});
  auto tok = session(id);
  auto key = keyOf(with(tok, *s).post("/account/2fa/setup"));
  auto codes = codesOf(with(tok, *s).post("/account/2fa/enable", {{"code", appCode(key)}}).body);
  ASSERT_EQ(codes.size(), 10u);

  const std::string wrong = "error|The password or the code is wrong, or there were too many tries.";
  // The eight wrong codes go to one route and the block is then seen on another, so both count
  // against the same limit.
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(with(tok, *s).post("/account/2fa/codes", {{"current", "alice-password-1"}, {"code", "000000"}}).flash(), wrong);
  // Blocked now: the right password and a right recovery code are refused too,
  // and the code is not spent.
  EXPECT_EQ(with(tok, *s).post("/account/2fa/disable", {{"current", "alice-password-1"}, {"code", codes[0]}}).flash(), wrong);
  EXPECT_TRUE(st->TOTPState(ctx, id).Enabled);
  EXPECT_EQ(st->RecoveryCodesLeft(ctx, id), 10);

  // While the server requires the factor, switching off is refused first.
  st->SetSetting(ctx, "require_2fa", "true");
  auto s2 = panel();
  // Both values are wrong and would normally give the text above. Getting this one instead shows
  // that the setting is checked before the password and the code.
  EXPECT_EQ(with(tok, *s2).post("/account/2fa/disable", {{"current", "x"}, {"code", "y"}}).flash(),
            "error|Two-factor sign-in is required on this server and cannot be turned off.");
  auto page = with(tok, *s2).get("/account");
  // On a failure, prints the section of the page that should not hold the form.
  EXPECT_FALSE(contains(page.body, "action=\"/account/2fa/disable\"")) << between(page.body, "id=\"two-factor\"", "</section>");
  EXPECT_TRUE(contains(page.body, "cannot be turned off here"));
}

// An administrator may reset any other user and a reseller only their own customers. Each row
// switches the factor on for the target, tries the reset and checks the factor and a session of
// the target.
TEST_F(SecondFactor, ResetOfAnotherUserWithinScope) {
  auto s = panel();
  auto admin = user("root", "admin");
  auto other = user("admin2", "admin");
  auto res = user("res", "reseller");
  auto res2 = user("res2", "reseller");
  auto mine = user("carol", "customer");
  auto theirs = user("dave", "customer");
  // The parent decides whose customer a user is: carol belongs to res and dave to res2.
  exec("UPDATE users SET parent_id = '" + res + "' WHERE id = '" + mine + "'");
  exec("UPDATE users SET parent_id = '" + res2 + "' WHERE id = '" + theirs + "'");
  // Writes the factor straight to the store. No code is checked in this test, so the secret need
  // not be a real key.
  auto on = [&](const std::string& id) {
    st->SetTOTPSecret(ctx, id, "sealed");
    st->EnableTOTP(ctx, id, 1, {});
  };
  struct Case {
    std::string who, target;
    int code;
  };
  const Case cases[] = {
      {admin, admin, 404},                                   // never one's own account
      {admin, "00000000-0000-0000-0000-000000000000", 404},  // unknown
      {admin, "nonsense", 404},
      {res, theirs, 404},  // another reseller's customer
      {res, admin, 404},
      {res, res2, 404},
      {mine, theirs, 403},  // customers have no such page
      {res, mine, 303},
      {admin, theirs, 303},
      {admin, other, 303},
  };
  for (const auto& c : cases) {
    bool exists = store::isUUID(c.target) && c.target != std::string(36, '0').replace(8, 1, "-");
    // The two made-up ids have no user behind them, so nothing can be switched on for them and
    // they get no session below.
    if (c.target != "nonsense" && c.target.find("00000000") != 0) on(c.target);
    (void)exists;
    auto victim = c.target.find("00000000") == 0 || c.target == "nonsense" ? "" : session(c.target);
    auto r = with(session(c.who), *s).post("/users/" + c.target + "/2fa/reset");
    EXPECT_EQ(r.code, c.code) << c.who << " " << c.target;
    if (victim.empty()) continue;
    if (c.code == 303) {
      EXPECT_EQ(r.header.get("Location"), "/users/" + c.target + "/edit");
      auto name = st->UserByID(ctx, c.target).Username;
      EXPECT_EQ(r.flash(), "ok|Two-factor sign-in was reset for " + name + ". They were signed out everywhere.");
      EXPECT_FALSE(st->TOTPState(ctx, c.target).Enabled);
      // The target was signed in before the reset, and that session must have ended with it.
      EXPECT_EQ(with(victim, *s).get("/account").code, 303);
    } else {
      // A refused reset must leave both the factor and the target's session as they were.
      EXPECT_TRUE(st->TOTPState(ctx, c.target).Enabled) << c.target;
      EXPECT_EQ(with(victim, *s).get("/account").code, 200);
      // dave is the target of several rows, so the factor is switched off again to let each row
      // start from the same state.
      st->DisableTOTP(ctx, c.target);
    }
  }
  // One entry for each of the three rows that expect a 303; refusals are not recorded as resets.
  EXPECT_EQ(audits("2fa.reset").size(), 3u);
}

// A reset link alone must not get round the second factor: the new password is set only together
// with a valid code, and wrong codes are limited here too.
TEST_F(SecondFactor, ResetLinkAsksForTheCode) {
  web::Config cfg;
  auto s = panel(cfg);
  auto id = user("alice", "customer", {.password = "alice-password-1"});
  auto tok = session(id);
  auto key = keyOf(with(tok, *s).post("/account/2fa/setup"));
  auto codes = codesOf(with(tok, *s).post("/account/2fa/enable", {{"code", appCode(key)}}).body);
  // The store gets only the hash, while the text goes into the link, as it would in a mail.
  auto t = auth::NewToken();
  st->AddPasswordToken(ctx, id, "reset", t.hash, std::chrono::system_clock::now() + 1h);
  // Sent both as the form field and as the cookie. The two have to match, and no signed-in session
  // is involved.
  const std::string form(43, 'f');
  // Each call uses the same link and password and changes only the code, so a wrong code must not
  // use up the link.
  auto send = [&](const std::string& code) {
    http::Values v;
    v.set("_csrf", form);
    v.set("t", t.text);
    v.set("password", "fresh-password-1");
    v.set("password2", "fresh-password-1");
    v.set("code", code);
    return call(*s, "POST", "/login/reset", v.encode(), {{"Cookie", "velqor_csrf=" + form}});
  };
  EXPECT_TRUE(contains(call(*s, "GET", "/login/reset?t=" + t.text).body, "name=\"code\""));
  for (int i = 0; i < 8; i++) {
    auto r = send("000000");
    EXPECT_EQ(r.code, 422);
    EXPECT_TRUE(contains(r.body, "That code is not right."));
  }
  auto r = send(codes[0]);  // right, but the user's sign-in key is blocked
  EXPECT_EQ(r.code, 422);
  EXPECT_TRUE(contains(r.body, "Too many wrong codes. Try again in a few minutes."));
  // The blocked try carried a right code, so the stored hash is checked to be unchanged.
  EXPECT_FALSE(auth::VerifyPassword("fresh-password-1", st->UserByID(ctx, id).PasswordHash));

  auto s2 = panel(cfg);  // a fresh limiter
  // send holds s by reference, so after this move it posts to the new server.
  s = std::move(s2);
  // The link and the recovery code both still work, so the blocked try spent neither.
  r = send(codes[0]);
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(auth::VerifyPassword("fresh-password-1", st->UserByID(ctx, id).PasswordHash));
  // 10 codes less the one used; the refused tries cost nothing.
  EXPECT_EQ(st->RecoveryCodesLeft(ctx, id), 9);
  // The reset also ends the sessions opened with the old password.
  EXPECT_EQ(with(tok, *s).get("/account").code, 303);
}

}  // namespace
