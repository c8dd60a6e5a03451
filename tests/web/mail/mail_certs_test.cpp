// Certificates of the mail names: one attempt and its outcomes, and the
// renewal pass, against the stand-in.
#include "web/panel.h"
#include "web/mail/maildns.h"

using namespace paneltest;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

struct MailCerts : Panel {
  std::string carol = customer("carol");
};

TEST_F(MailCerts, IssuedPushedReloadedAndAudited) {
  auto id = mailDomain(carol, "a.test");
  auto s = server(agentConfig(), {.agent = true});
  // The attempt runs in a fixed order: issue, store the result on the domain, sync the mail
  // servers, reload them, write the audit entry. The returned line is the one the renewal pass
  // collects per domain.
  EXPECT_EQ(web::issueMailCert(*s, ctx, mailDomainRow("a.test")), "a.test (mail): certificate issued");
  EXPECT_EQ(sim.raw("ssl.mail.issue"), R"({"domain":"a.test"})");
  auto row = mailDomainRow("a.test");
  EXPECT_EQ(row.CertStatus, "active");
  EXPECT_EQ(row.CertError, "");
  ASSERT_TRUE(row.CertExpiry);
  auto left = *row.CertExpiry - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::hours(24 * 89));
  EXPECT_LT(left, std::chrono::hours(24 * 91));
  EXPECT_THAT(sim.raw("mail.sync"), HasSubstr(R"("domains":["a.test"])"));
  EXPECT_EQ(sim.raw("mail.reload"), "{}");
  EXPECT_EQ(sim.state()["mail_reloads"], 1);
  EXPECT_THAT(audits(), testing::Contains("ssl.mail_issued domain " + id + R"( {"domain": "a.test"})"));
}

TEST_F(MailCerts, OutcomesOfFailures) {
  mailDomain(carol, "a.test");
  auto s = server(agentConfig(), {.agent = true});

  sim.fail("ssl.mail.issue", {.status = 502, .msg = "acme: the names do not resolve here", .times = 1});
  EXPECT_EQ(web::issueMailCert(*s, ctx, mailDomainRow("a.test")),
            "a.test (mail): certificate failed: acme: the names do not resolve here (HTTP 502)");
  auto row = mailDomainRow("a.test");
  EXPECT_EQ(row.CertStatus, "failed");
  EXPECT_EQ(row.CertError, "acme: the names do not resolve here (HTTP 502)");
  // The attempt's time is kept on failure too, while no expiry is made up.
  EXPECT_TRUE(row.CertAttempt);
  EXPECT_FALSE(row.CertExpiry);

  sim.fail("mail.sync", {.status = 500, .msg = "config rejected", .times = 1});
  EXPECT_EQ(web::issueMailCert(*s, ctx, mailDomainRow("a.test")),
            "a.test (mail): certificate issued, but the mail servers were not updated: config rejected (HTTP 500)");
  // The certificate exists by then, so a failed sync or reload changes the message but not the
  // status.
  EXPECT_EQ(mailDomainRow("a.test").CertStatus, "active");

  sim.fail("mail.reload", {.status = 500, .msg = "dovecot failed", .times = 1});
  EXPECT_EQ(web::issueMailCert(*s, ctx, mailDomainRow("a.test")),
            "a.test (mail): certificate issued, but the mail servers did not reload: dovecot failed (HTTP 500)");
  EXPECT_EQ(mailDomainRow("a.test").CertStatus, "active");
  // Must stay before the last attempt: none of the three so far went through to the end, so none
  // may be audited.
  for (const auto& a : audits()) EXPECT_THAT(a, testing::Not(HasSubstr("ssl.mail_issued")));

  // A reply without a readable end: issued, the expiry stays as it was.
  auto before = mailDomainRow("a.test").CertExpiry;
  // A number where a date is expected. The expiry of the earlier certificate is kept instead of
  // being cleared.
  sim.reply("ssl.mail.issue", {{"not_after", 12}});
  EXPECT_EQ(web::issueMailCert(*s, ctx, mailDomainRow("a.test")), "a.test (mail): certificate issued");
  EXPECT_EQ(mailDomainRow("a.test").CertExpiry, before);
}

TEST_F(MailCerts, RenewalPassTakesTheDueDomainsInOrder) {
  mailDomain(carol, "due1.test");
  mailDomain(carol, "due2.test");
  mailDomain(carol, "off.test", false);
  auto fresh = mailDomain(carol, "fresh.test");
  // With 60 days left the certificate is not due yet, while a domain never tried is due at once.
  exec("UPDATE domains SET mail_cert_status = 'active', mail_cert_expires = now() + interval '60 days' WHERE id = '" +
       fresh + "'");
  auto s = server(agentConfig(), {.agent = true});
  EXPECT_THAT(web::renewMailCerts(*s, ctx),
              ElementsAre("due1.test (mail): certificate issued", "due2.test (mail): certificate issued"));
  // An empty status means that no attempt was made.
  EXPECT_EQ(mailDomainRow("off.test").CertStatus, "");
  // Now nothing is due.
  EXPECT_THAT(web::renewMailCerts(*s, ctx), testing::IsEmpty());
}

TEST_F(MailCerts, RenewalPassStopsWhenCancelled) {
  for (auto d : {"a.test", "b.test", "c.test"}) mailDomain(carol, d);
  auto s = server(agentConfig(), {.agent = true});
  auto job = ctx.withCancel();
  int reads = 0;
  // The clock is read once per domain: the pass is cancelled while the
  // second domain is looked at, after the first attempt.
  s->now = [&] {
    // Read 1 belongs to a.test, read 2 to b.test. The pass gives b.test up before its attempt and
    // never gets to c.test.
    if (++reads == 2) job.cancel();
    return std::chrono::system_clock::now();
  };
  // The lines gathered before the cancel are still returned.
  EXPECT_THAT(web::renewMailCerts(*s, job), ElementsAre("a.test (mail): certificate issued"));
  EXPECT_EQ(mailDomainRow("b.test").CertStatus, "");
}

TEST_F(MailCerts, NoMailServerNoRenewal) {
  mailDomain(carol, "a.test");
  sim.state({{"mail_installed", false}});
  EXPECT_THAT(web::renewMailCerts(*server(agentConfig(), {.agent = true}), ctx), testing::IsEmpty());
  // raw() gives an empty string for an operation that was never called.
  EXPECT_EQ(sim.raw("ssl.mail.issue"), "");
}

}  // namespace
