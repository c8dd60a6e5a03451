// Password links: the forgotten-password form, the mail, and the page where a
// link sets a new password once, within its lifetime, for its own account.
#include <regex>
#include <thread>

#include "web/panel.h"
#include "web/signin/signin.h"

using namespace paneltest;
using namespace std::chrono_literals;

namespace {

struct Sent {
  std::string to, subject, body;
};

// Keeps the messages instead of sending them.
struct FakeMailer : web::Mailer {
  std::mutex mu;
  std::vector<Sent> sent;
  bool ready = true;
  std::chrono::milliseconds delay{0};  // a slow agent
  bool Ready(const Context&) override { return ready; }
  void Send(const Context&, const std::string& to, const std::string& subject, const std::string& body) override {
    std::this_thread::sleep_for(delay);
    std::lock_guard lk(mu);
    sent.push_back({to, subject, body});
  }
};

// Finds n with SHA-256(salt + n) = target, as the page script does.
std::string solve(const std::string& challenge) {
  auto parts = str::split(challenge, ":");
  for (int64_t n = 0;; n++)
    if (str::hex(web::sha256(std::string(parts[0]) + std::to_string(n))) == parts[1]) return std::to_string(n);
}

std::string between(const std::string& s, const std::string& a, const std::string& b) {
  auto i = s.find(a);
  if (i == std::string::npos) return "";
  i += a.size();
  return s.substr(i, s.find(b, i) - i);
}

struct Links : Panel {
  std::shared_ptr<FakeMailer> mailer = std::make_shared<FakeMailer>();
  const std::string form = std::string(43, 'f');  // the pre-sign-in form token
  std::pair<std::string, std::string> formCookie() { return {"Cookie", "velqor_csrf=" + form}; }

  std::unique_ptr<web::Server> panel(web::Config cfg = {}) {
    if (cfg.PanelDomain.empty()) cfg.PanelDomain = "panel.example.com";
    return server(cfg, {.mail = mailer});
  }
  // Asks for a link the way the browser does: the form, then its post.
  // The mail goes out after the answer: ask waits for it (took: the time
  // of the answer alone).
  Result ask(web::Server& s, const std::string& login, const std::string& ip = "203.0.113.7",
             std::chrono::steady_clock::duration* took = nullptr) {
    auto page = call(s, "GET", "/login/forgot", "", {formCookie()});
    auto challenge = between(page.body, "data-pow=\"", "\"");
    http::Values v;
    v.set("_csrf", form);
    v.set("pow", challenge);
    v.set("pow_n", solve(challenge));
    v.set("login", login);
    // From the front proxy on loopback, which names the visitor's address.
    auto req = http::test::newRequest("POST", "/login/forgot", v.encode());
    req->remoteAddr = "127.0.0.1:40000";
    req->header.set("X-Real-IP", ip);
    req->header.set("Content-Type", "application/x-www-form-urlencoded");
    req->header.set("Cookie", "velqor_csrf=" + form);
    ResponseRecorder w;
    auto t0 = std::chrono::steady_clock::now();
    s.ServeHTTP(w, *req);
    if (took) *took = std::chrono::steady_clock::now() - t0;
    s.waitBackground();
    return {w.code, w.body, w.result()};
  }
  // The token of the link in the last mail.
  std::string lastToken() {
    std::lock_guard lk(mailer->mu);
    if (mailer->sent.empty()) return "";
    std::smatch m;
    std::regex re(R"(https://panel\.example\.com:2006/login/reset\?t=([A-Za-z0-9_-]{43})\n)");
    return std::regex_search(mailer->sent.back().body, m, re) ? m[1].str() : "";
  }
  size_t mails() {
    std::lock_guard lk(mailer->mu);
    return mailer->sent.size();
  }
  Result setPassword(web::Server& s, const std::string& token, const std::string& pw, const std::string& again,
                     const std::string& code = "") {
    http::Values v;
    v.set("_csrf", form);
    v.set("t", token);
    v.set("password", pw);
    v.set("password2", again);
    v.set("code", code);
    return call(s, "POST", "/login/reset", v.encode(), {formCookie()});
  }
};

TEST_F(Links, ForgottenPasswordEndToEnd) {
  auto s = panel();
  auto alice = user("alice", "customer", {.password = "old-password-12"});
  auto bob = user("bob", "customer", {.password = "bobs-password-12"});
  auto signedIn = session(alice);

  auto r = ask(*s, "  ALICE ");
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(contains(r.body, "Check your e-mail"));
  ASSERT_EQ(mails(), 1u);
  EXPECT_EQ(mailer->sent[0].to, "alice@x.test");
  EXPECT_EQ(mailer->sent[0].subject, "Reset your password on panel.example.com");
  EXPECT_TRUE(contains(mailer->sent[0].body, "Someone, hopefully you, asked to reset the password of alice on panel.example.com."));
  auto token = lastToken();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(audits("password.reset_sent").size(), 1u);
  ask(*s, "bob@x.test");
  auto bobsToken = lastToken();

  // The link's page: no caching, no referrer to other sites (the token is
  // in the address); "no-referrer" would make browsers post its form with
  // "Origin: null", which the origin check refuses.
  auto page = call(*s, "GET", "/login/reset?t=" + token, "", {formCookie()});
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(page.header.get("Referrer-Policy"), "same-origin");
  EXPECT_TRUE(contains(page.body, "New password"));
  EXPECT_TRUE(contains(page.body, "value=\"" + token + "\""));

  struct Case {
    std::string pw, again;
    int code;
    std::string field, text;
  };
  const Case refused[] = {
      {"new-password-123", "new-password-124", 422, "password2", "The two passwords are not the same."},
      {"short", "short", 422, "password", "password must be at least 12 characters"},
  };
  for (const auto& c : refused) {
    r = setPassword(*s, token, c.pw, c.again);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(contains(r.body, "value=\"" + token + "\""));  // the form again, the link still usable
    // The refusal stands under its field, which is marked and takes the focus.
    EXPECT_TRUE(contains(r.body, "<span class=\"field-error\" id=\"" + c.field + "-error\">" + c.text + "</span>")) << c.text;
    EXPECT_TRUE(contains(r.body, "id=\"" + c.field + "\" name=\"" + c.field + "\""));
    EXPECT_TRUE(contains(r.body, " aria-invalid=\"true\" aria-describedby=\"" + c.field + "-error\" autofocus>")) << c.field;
    EXPECT_EQ(r.body.find("autofocus"), r.body.rfind("autofocus")) << "one field has the focus";
    EXPECT_FALSE(contains(r.body, "flash-error")) << c.text;
  }

  r = setPassword(*s, token, "new-password-123", "new-password-123");
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(contains(r.body, "Password set"));
  EXPECT_FALSE(contains(r.body, "Save the password"));  // one state of the page only
  EXPECT_TRUE(auth::VerifyPassword("new-password-123", st->UserByID(ctx, alice).PasswordHash));
  EXPECT_TRUE(auth::VerifyPassword("bobs-password-12", st->UserByID(ctx, bob).PasswordHash));  // only the link's account
  EXPECT_EQ(with(signedIn, *s).get("/account").code, 303);  // her sessions ended
  EXPECT_EQ(audits("password.reset").size(), 1u);

  // Once only: the form and the post of a spent link give 410.
  EXPECT_EQ(call(*s, "GET", "/login/reset?t=" + token, "", {formCookie()}).code, 410);
  r = setPassword(*s, token, "third-password-1", "third-password-1");
  EXPECT_EQ(r.code, 410);
  EXPECT_TRUE(contains(r.body, "This link has expired or was used already. Ask for a new one."));
  EXPECT_TRUE(auth::VerifyPassword("new-password-123", st->UserByID(ctx, alice).PasswordHash));

  // Bob's link is his alone, and asking again voids it.
  ask(*s, "bob");
  EXPECT_NE(lastToken(), bobsToken);
  EXPECT_EQ(setPassword(*s, bobsToken, "bob-new-password", "bob-new-password").code, 410);
  EXPECT_EQ(setPassword(*s, lastToken(), "bob-new-password", "bob-new-password").code, 200);
  EXPECT_TRUE(auth::VerifyPassword("bob-new-password", st->UserByID(ctx, bob).PasswordHash));
  EXPECT_TRUE(auth::VerifyPassword("new-password-123", st->UserByID(ctx, alice).PasswordHash));
}

TEST_F(Links, SameAnswerWhateverTheLogin) {
  auto s = panel();
  user("alice", "customer", {.password = "old-password-12"});
  auto off = user("olga");
  st->SetUserActive(ctx, off, false);
  store::User nomail;
  nomail.Username = "nomail";
  nomail.PasswordHash = "h";
  nomail.Role = "customer";
  st->CreateUser(ctx, nomail);

  for (auto login : {"nobody", "olga", "nomail", "   "}) {
    auto r = ask(*s, login);
    EXPECT_EQ(r.code, 200) << login;
    EXPECT_TRUE(contains(r.body, "Check your e-mail")) << login;
  }
  EXPECT_EQ(mails(), 0u);
  EXPECT_EQ(audits("password.reset_sent").size(), 0u);

  // A login counts on its own key, whatever the address: past the limiter's
  // maximum nothing more is sent, and the answer stays the same. The user
  // name and the e-mail address count apart.
  for (int i = 0; i < 10; i++) {
    auto r = ask(*s, "Alice", "198.51.100." + std::to_string(i + 1));
    EXPECT_TRUE(contains(r.body, "Check your e-mail"));
  }
  EXPECT_EQ(mails(), 8u);
  ask(*s, "alice@x.test", "198.51.100.99");
  EXPECT_EQ(mails(), 9u);
  // Blank logins counted nothing on the first address.
  ask(*s, "alice@x.test", "203.0.113.7");
  EXPECT_EQ(mails(), 10u);

  // A failed check of the browser shows the form again.
  http::Values v;
  v.set("_csrf", form);
  v.set("pow", "1:2:3:4");
  v.set("pow_n", "5");
  v.set("login", "alice");
  auto r = call(*s, "POST", "/login/forgot", v.encode(), {formCookie()});
  EXPECT_EQ(r.code, 400);
  EXPECT_TRUE(contains(r.body, "The browser check did not pass. Allow JavaScript for this page and try again."));
  EXPECT_TRUE(contains(r.body, "data-pow=\""));
  // Without the form token, or from elsewhere: refused before anything else.
  v.set("_csrf", "other");
  EXPECT_EQ(call(*s, "POST", "/login/forgot", v.encode(), {formCookie()}).code, 403);
  v.set("_csrf", form);
  EXPECT_EQ(call(*s, "POST", "/login/forgot", v.encode(), {formCookie(), {"Sec-Fetch-Site", "cross-site"}}).code, 403);
}

// The answer takes as long whether the login exists or not: the mail,
// which a slow agent may take long to accept, goes out after it.
TEST_F(Links, AnswerTimeTellsNothingAboutTheLogin) {
  auto s = panel();
  user("alice", "customer", {.password = "old-password-12"});
  mailer->delay = 400ms;
  std::chrono::steady_clock::duration known{}, unknown{};
  auto r = ask(*s, "alice", "198.51.100.1", &known);
  EXPECT_TRUE(contains(r.body, "Check your e-mail"));
  EXPECT_EQ(mails(), 1u);
  ask(*s, "nobody", "198.51.100.2", &unknown);
  EXPECT_LT(known, 300ms);
  EXPECT_LT(unknown, 300ms);
  EXPECT_EQ(audits("password.reset_sent").size(), 1u);
}

// Every spelling of one login shares its count: letter case as the database
// folds it (the dotted capital I lower-cases to i). A login with a control
// character reaches no account: the driver would cut "alice\0x" to alice.
TEST_F(Links, SpellingsOfOneLoginShareTheCount) {
  auto s = panel();
  user("alice", "customer", {.password = "old-password-12"});
  for (std::string login : {std::string("alice\0x", 7), std::string("ali\tce"), std::string(100000, 'a')})
    ask(*s, login, "198.51.100.200");
  EXPECT_EQ(mails(), 0u);
  const std::string spellings[] = {"alice", "ALICE", "AL\xc4\xb0" "CE", "al\xc4\xb0" "ce"};
  for (int i = 0; i < 12; i++) ask(*s, spellings[i % 4], "198.51.100." + std::to_string(i + 1));
  EXPECT_EQ(mails(), 8u);
}

// A link sent before the password was changed on the account page no
// longer sets a password: every change voids the open links.
TEST_F(Links, PasswordChangeVoidsOpenLinks) {
  auto s = panel();
  auto alice = user("alice", "customer", {.password = "old-password-12"});
  ask(*s, "alice");
  auto token = lastToken();
  ASSERT_FALSE(token.empty());
  auto tok = session(alice);
  auto r = with(tok, *s).post("/account/password", {{"current", "old-password-12"}, {"new", "new-password-123"}, {"again", "new-password-123"}});
  EXPECT_EQ(r.flash(), "ok|Password changed. Other sessions were signed out.");
  EXPECT_EQ(call(*s, "GET", "/login/reset?t=" + token, "", {formCookie()}).code, 410);
  EXPECT_EQ(setPassword(*s, token, "attacker-password", "attacker-password").code, 410);
  EXPECT_TRUE(auth::VerifyPassword("new-password-123", st->UserByID(ctx, alice).PasswordHash));
}

TEST_F(Links, Lifetimes) {
  auto s = panel();
  auto alice = user("alice", "customer", {.password = "old-password-12"});
  auto u = st->UserByID(ctx, alice);
  auto realNow = s->now;
  struct Case {
    std::string kind;
    std::chrono::seconds age;
    int code;
  };
  const Case cases[] = {
      {"reset", 59min, 200}, {"reset", 61min, 410}, {"invite", 71h, 200}, {"invite", 73h, 410},
  };
  for (const auto& c : cases) {
    s->now = [&] { return realNow() - c.age; };  // the link was made that long ago
    web::sendPasswordLink(*s, ctx, c.kind, u);
    s->now = realNow;
    auto token = lastToken();
    EXPECT_EQ(call(*s, "GET", "/login/reset?t=" + token, "", {formCookie()}).code, c.code) << c.kind;
    EXPECT_EQ(setPassword(*s, token, "set-password-123", "set-password-123").code, c.code) << c.kind;
  }
  // An invitation reads as one and is audited as one; a reset request leaves
  // an open invitation working.
  web::sendPasswordLink(*s, ctx, "invite", u);
  auto invite = lastToken();
  EXPECT_EQ(mailer->sent.back().subject, "Your account on panel.example.com");
  EXPECT_TRUE(contains(mailer->sent.back().body, "User name: alice\n"));
  web::sendPasswordLink(*s, ctx, "reset", u);
  auto page = call(*s, "GET", "/login/reset?t=" + invite, "", {formCookie()});
  EXPECT_TRUE(contains(page.body, "Set your password"));
  EXPECT_EQ(setPassword(*s, invite, "invited-password", "invited-password").code, 200);
  EXPECT_EQ(audits("password.invite_used").size(), 2u);  // with the 71-hour one above
  EXPECT_EQ(audits("password.reset").size(), 1u);
  // An inactive account's link is dead.
  auto token = lastToken();
  st->SetUserActive(ctx, alice, false);
  EXPECT_EQ(setPassword(*s, token, "set-password-123", "set-password-123").code, 410);
}

TEST_F(Links, HiddenWithoutMailAndTheLinkAddress) {
  struct Case {
    std::string domain;
    bool ready;
    int port;
    std::string link;  // "" when the forgotten-password form is hidden
  };
  const Case cases[] = {
      {"panel.example.com", true, 443, "https://panel.example.com/w7r4t0v5z6/reset?t="},
      {"panel.example.com", true, 0, "https://panel.example.com:2006/w7r4t0v5z6/reset?t="},
      {"panel.example.com", true, 8443, "https://panel.example.com:8443/w7r4t0v5z6/reset?t="},
      {"panel.example.com", false, 0, ""},
  };
  for (const auto& c : cases) {
    web::Config cfg;
    cfg.PanelDomain = c.domain;
    cfg.PanelPort = c.port;
    cfg.LoginPath = "/w7r4t0v5z6";
    auto s = panel(cfg);
    mailer->ready = c.ready;
    auto page = call(*s, "GET", "/w7r4t0v5z6/forgot", "", {formCookie()});
    if (c.link.empty()) {
      EXPECT_EQ(page.code, 404);
      EXPECT_EQ(page.header.get("X-Accel-Redirect"), "@velqor_hidden");
      EXPECT_EQ(call(*s, "POST", "/w7r4t0v5z6/forgot", "_csrf=" + form + "&login=x", {formCookie()}).code, 404);
    } else {
      EXPECT_EQ(page.code, 200);
      http::Values q;
      q.set("t", "x");
      EXPECT_EQ(web::panelLink(*s, "/w7r4t0v5z6/reset", q), c.link + "x");
    }
  }
  // With no panel domain the form is hidden too, while a link made before
  // still opens its page.
  auto s = server();
  auto u = st->UserByID(ctx, user("alice", "customer", {.password = "old-password-12"}));
  s->mail = mailer;
  mailer->ready = true;
  EXPECT_EQ(call(*s, "GET", "/login/forgot").code, 404);
  auto t = auth::NewToken();
  st->AddPasswordToken(ctx, u.ID, "reset", t.hash, std::chrono::system_clock::now() + 1h);
  EXPECT_EQ(call(*s, "GET", "/login/reset?t=" + t.text, "", {formCookie()}).code, 200);
}

}  // namespace
