// The mail configuration push against the stand-in agent: the bytes it
// received, the DKIM values it answered, and what its refusals leave.
#include <thread>

#include "web/panel.h"
#include "web/mail/maildns.h"

using namespace paneltest;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Hashes of the form the mail server takes (bcrypt, cost 11).
const std::string kInfoHash = "$2b$11$" + std::string(53, 'i');
const std::string kPlainHash = "$2b$11$" + std::string(53, 'p');

struct MailPush : Panel {
  std::string carol = customer("carol");
};

TEST_F(MailPush, NothingOnSendsTheEmptyShapes) {
  customer("dave");
  auto s = server(agentConfig(), {.agent = true});
  auto dkim = web::syncMail(*s, ctx);
  EXPECT_TRUE(dkim.empty());
  EXPECT_EQ(sim.raw("mail.sync"),
            R"({"accounts":[],"aliases":[],"customers":{"carol":[],"dave":[]},"domains":null,"lists":[],)"
            R"("sign_only":["panel.b.test"]})");
  EXPECT_EQ(sim.raw("webmail.apply"), R"({"sites":[]})");

  // Without a panel domain there is no sender domain to sign for.
  auto cfg = agentConfig();
  cfg.PanelDomain.clear();
  web::syncMail(*server(cfg, {.agent = true}), ctx);
  EXPECT_THAT(sim.raw("mail.sync"), HasSubstr(R"("sign_only":null)"));
}

TEST_F(MailPush, TheWholeConfiguration) {
  auto a = mailDomain(carol, "a.test");
  auto off = mailDomain(carol, "off.test", false);
  auto box = st->AddMailAccount(ctx, carol, a, "info", kInfoHash, 500);
  st->AddMailAccount(ctx, carol, a, "plain", kPlainHash, 0);
  st->AddMailAccount(ctx, carol, off, "hidden", kPlainHash, 0);  // mail off: not sent
  store::AutoReply r;
  r.On = true;
  r.Subject = "Away";
  r.Body = "Back soon";
  r.From = std::chrono::sys_days{std::chrono::year{2026} / 12 / 20};
  r.Until = std::chrono::sys_days{std::chrono::year{2027} / 1 / 3};
  st->SetAutoReply(ctx, box, r);
  st->AddMailAlias(ctx, carol, a, "*", {"info@a.test"});
  st->AddMailList(ctx, carol, a, "team", {"x@y.test"}, true);

  auto s = server(agentConfig(), {.agent = true});
  auto dkim = web::syncMail(*s, ctx);
  EXPECT_EQ(sim.raw("mail.sync"),
            R"({"accounts":[)"
            R"({"address":"info@a.test","hash":")" + kInfoHash + R"(","owner":"carol","parent":"","quota_mb":500,)"
            R"("reply":{"body":"Back soon","from":"2026-12-20","subject":"Away","until":"2027-01-03"}},)"
            R"({"address":"plain@a.test","hash":")" + kPlainHash + R"(","owner":"carol","parent":"","quota_mb":0}],)"
            R"("aliases":[{"destinations":["info@a.test"],"source":"@a.test"}],)"
            R"("customers":{"carol":["a.test"]},"domains":["a.test"],)"
            R"("lists":[{"address":"team@a.test","members":["x@y.test"],"members_only":true}],)"
            R"("sign_only":["panel.b.test"]})");
  EXPECT_EQ(sim.raw("webmail.apply"), R"({"sites":[{"domain":"a.test","ips":["192.0.2.10","2001:db8::10"]}]})");
  // The DKIM values come back keyed by domain.
  auto keys = sim.state()["dkim_keys"];
  EXPECT_EQ(dkim["a.test"], keys["a.test"]);
  EXPECT_EQ(dkim.size(), 1u);

  // A reply whose dates are gone has no from and until.
  r.From.reset();
  r.Until.reset();
  st->SetAutoReply(ctx, box, r);
  web::syncMail(*s, ctx);
  EXPECT_THAT(sim.raw("mail.sync"), HasSubstr(R"("reply":{"body":"Back soon","subject":"Away"})"));
}

TEST_F(MailPush, SenderDomainThatIsAMailDomainIsNotSignOnly) {
  mailDomain(carol, "b.test");  // the base domain of panel.b.test
  web::syncMail(*server(agentConfig(), {.agent = true}), ctx);
  EXPECT_THAT(sim.raw("mail.sync"), HasSubstr(R"("domains":["b.test"])"));
  EXPECT_THAT(sim.raw("mail.sync"), HasSubstr(R"("sign_only":null)"));
}

TEST_F(MailPush, Failures) {
  mailDomain(carol, "a.test");
  auto s = server(agentConfig(), {.agent = true});

  // The mail server's refusal is the caller's; nothing follows it.
  sim.fail("mail.sync", {.status = 500, .msg = "cannot write the configuration", .times = 1});
  try {
    web::syncMail(*s, ctx);
    ADD_FAILURE() << "the refusal was not thrown";
  } catch (const client::Error& e) {
    EXPECT_EQ(e.Status, 500);
  }
  EXPECT_EQ(sim.raw("webmail.apply"), "");

  // A failed webmail push is logged, and the push counts as done.
  sim.fail("webmail.apply", {.status = 500, .msg = "no web server", .times = 1});
  auto dkim = web::syncMail(*s, ctx);
  EXPECT_TRUE(dkim.count("a.test"));
  EXPECT_TRUE(logs.has(R"(msg="webmail servers")"));

  // An unreadable reply gives no DKIM values, and no failure.
  sim.reply("mail.sync", {{"dkim", "garbage"}});
  EXPECT_TRUE(web::syncMail(*s, ctx).empty());

  // Quietly: the failure is logged; without a mail server nothing is sent.
  sim.forget("mail.sync");
  sim.fail("mail.sync", {.status = 500, .msg = "down", .times = 1});
  web::syncMailQuietly(*s, ctx);
  EXPECT_TRUE(logs.has(R"(msg="mail sync")"));
  sim.ctl("reset");
  sim.state({{"mail_installed", false}});
  web::syncMailQuietly(*s, ctx);
  EXPECT_EQ(sim.raw("mail.sync"), "");
}

// Two pushes at once: the second waits for the first (one at a time), so the
// state read last is the state the agent keeps.
TEST_F(MailPush, PushesRunOneAtATime) {
  mailDomain(carol, "a.test");
  auto s = server(agentConfig(), {.agent = true});
  sim.ctl("slow", {{"op", "mail.sync"}, {"ms", 300}});
  auto start = std::chrono::steady_clock::now();
  std::thread other([&] { web::syncMail(*s, ctx); });
  web::syncMail(*s, ctx);
  other.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
}

}  // namespace
