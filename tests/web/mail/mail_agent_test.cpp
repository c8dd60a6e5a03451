// The forgotten-password flow against the stand-in agent over its socket:
// the mail the agent received holds a link that works once and only for its
// account; without a mail system the form is hidden.

#include <regex>

#include "web/panel.h"

using namespace paneltest;

namespace {

struct MailAgent : Panel {
  const std::string form = std::string(43, 'f');

  std::unique_ptr<web::Server> panel() {
    web::Config cfg;
    cfg.PanelDomain = "panel.mail.example.com";
    cfg.PanelPort = 443;
    cfg.LoginPath = "/w7r4t0v5z6";
    return server(cfg, {.agent = true});  // the default mailer: the agent's mail.send
  }
  Result ask(web::Server& s, const std::string& login) {
    auto page = call(s, "GET", "/w7r4t0v5z6/forgot", "", {{"Cookie", "velqor_csrf=" + form}});
    auto i = page.body.find("data-pow=\"") + 10;
    auto challenge = page.body.substr(i, page.body.find('"', i) - i);
    http::Values v;
    v.set("_csrf", form);
    v.set("pow", challenge);
    v.set("pow_n", solve(challenge));
    v.set("login", login);
    auto r = call(s, "POST", "/w7r4t0v5z6/forgot", v.encode(), {{"Cookie", "velqor_csrf=" + form}});
    s.waitBackground();  // the mail goes out after the answer
    return r;
  }
  Result setPassword(web::Server& s, const std::string& token, const std::string& pw) {
    http::Values v;
    v.set("_csrf", form);
    v.set("t", token);
    v.set("password", pw);
    v.set("password2", pw);
    return call(s, "POST", "/w7r4t0v5z6/reset", v.encode(), {{"Cookie", "velqor_csrf=" + form}});
  }
};

TEST_F(MailAgent, LinkByMailWorksOnceForItsAccount) {
  auto s = panel();
  auto alice = user("alice", "customer", {.password = "old-password-12"});
  auto bob = user("bob", "customer", {.password = "bobs-password-12"});
  // The base domain sends when it has mail here; else the panel domain.
  exec("INSERT INTO domains (name, user_id, mail_enabled) VALUES ('mail.example.com', '" + alice + "', true)");

  EXPECT_TRUE(contains(ask(*s, "alice").body, "Check your e-mail"));
  auto mail = sim.last("mail.send");
  ASSERT_TRUE(mail.is_object());
  EXPECT_EQ(mail["to"], "alice@x.test");
  EXPECT_EQ(mail["domain"], "mail.example.com");
  EXPECT_EQ(mail["subject"], "Reset your password on panel.mail.example.com");
  std::smatch m;
  std::string body = mail["body"];
  ASSERT_TRUE(std::regex_search(body, m, std::regex(R"(\nhttps://panel\.mail\.example\.com/w7r4t0v5z6/reset\?t=([A-Za-z0-9_-]{43})\n)")));
  auto token = m[1].str();

  // The link cannot serve bob: it sets alice's password, once.
  EXPECT_EQ(call(*s, "GET", "/w7r4t0v5z6/reset?t=" + token).code, 200);
  EXPECT_EQ(setPassword(*s, token, "alice-new-password").code, 200);
  EXPECT_TRUE(auth::VerifyPassword("alice-new-password", st->UserByID(ctx, alice).PasswordHash));
  EXPECT_TRUE(auth::VerifyPassword("bobs-password-12", st->UserByID(ctx, bob).PasswordHash));
  EXPECT_EQ(setPassword(*s, token, "alice-third-password").code, 410);

  // A refused mail is only logged; the visitor sees the same page.
  sim.fail("mail.send", {.status = 503, .msg = "queue full"});
  EXPECT_TRUE(contains(ask(*s, "bob").body, "Check your e-mail"));
  EXPECT_TRUE(logs.has("msg=\"password reset mail\" user=bob"));
  EXPECT_EQ(audits("password.reset_sent").size(), 1u);

  // Without a mail system on the server the form is hidden.
  sim.state({{"mail_installed", false}});
  auto r = call(*s, "GET", "/w7r4t0v5z6/forgot");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.header.get("X-Accel-Redirect"), "@velqor_hidden");
}

// Whether mail works is asked with the request's own context: an agent that
// does not answer holds the sign-in and forgotten-password pages no longer
// than the request's deadline (not for the agent client's own time limit),
// and the pages then answer as without a mail system.
TEST_F(MailAgent, StuckAgentHoldsThePagesNoLongerThanTheRequest) {
  auto s = panel();
  sim.ctl("slow", {{"op", "mail.status"}, {"ms", 20000}});
  struct Case {
    const char* target;
    int code;
  } cases[] = {{"/w7r4t0v5z6", 200}, {"/w7r4t0v5z6/forgot", 404}};
  for (const auto& c : cases) {
    auto r = http::test::newRequest("GET", c.target);
    r->setContext(Context::background().withTimeout(std::chrono::milliseconds(300)));
    http::test::ResponseRecorder w;
    auto start = std::chrono::steady_clock::now();
    s->ServeHTTP(w, *r);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3)) << c.target;
    EXPECT_EQ(w.code, c.code) << c.target;
    EXPECT_FALSE(contains(w.body, "/forgot")) << c.target;
    EXPECT_EQ(sim.raw("mail.status"), "{}");
  }
  // A request without a deadline of its own waits a few seconds at most.
  auto start = std::chrono::steady_clock::now();
  auto page = call(*s, "GET", "/w7r4t0v5z6");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(page.code, 200);
  EXPECT_FALSE(contains(page.body, "/forgot"));
}

}  // namespace
