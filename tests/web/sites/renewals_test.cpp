// The certificate renewal pass against the stand-in: which site certificates
// it looks at, what each outcome stores, audits and reports, the panel's own
// certificate with its retry clock, and the country database.
#include <thread>

#include "web/panel.h"
#include "web/sites/renewals.h"

using namespace paneltest;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using namespace std::chrono_literals;

namespace {

struct Renewals : Panel {
  std::string ann = customer("ann");

  Renewals() {
    start(agentConfig(), {.agent = true, .clock = true});
    agentSetup();
  }
  // The stand-in's panel name is ours, with a real certificate that is not
  // due; no mail server, so the mail part of the pass has nothing to do.
  void agentSetup() {
    sim.state({{"panel_domain", agentConfig().PanelDomain}, {"panel_cert_for", agentConfig().PanelDomain},
                   {"mail_installed", false}});
    agentCert(agentConfig().PanelDomain, 60);
  }
  // The installer's self-signed certificate of the panel domain.
  void temporaryPanelCert() {
    const auto p = agentConfig().PanelDomain;
    sim.state({{"certs", {{p, {{"issuer", p}, {"names", {p}}, {"not_before", "2026-01-01T00:00:00Z"},
                                    {"not_after", "2036-01-01T00:00:00Z"}}}}}});
  }
  // One pass, with every panel alias certificate current so that only the
  // parts under test report.
  std::vector<std::string> pass(const Context& c) {
    exec("UPDATE domains SET panel_cert_status = 'active', panel_cert_expires = now() + interval '60 days'");
    return web::RenewOnce(*s, c);
  }
  // A site whose certificate row has this state.
  std::string certSite(const std::string& domain, const std::string& provider, const std::string& status,
                       const std::string& error = "") {
    auto id = site(ann, domain, true);
    st->UpsertCert(ctx, id, provider, "http-01", {domain}, "/etc/velqor/certs/" + domain + "/fullchain.pem",
                   "/etc/velqor/certs/" + domain + "/privkey.pem", status, error, std::nullopt, std::nullopt);
    return id;
  }
  // The stand-in holds a certificate for domain that ends in days.
  void agentCert(const std::string& domain, int days, json names = nullptr) {
    auto end = std::chrono::system_clock::now() + std::chrono::hours(24 * days);
    auto t = std::chrono::system_clock::to_time_t(end);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    if (names.is_null()) names = json::array({domain, "www." + domain});
    sim.state({{"certs", {{domain, {{"issuer", "Let's Encrypt R11"}, {"names", names}, {"not_before", b}, {"not_after", b}}}}}});
  }
  store::Site row(const std::string& id) { return st->SiteByDomainID(ctx, id); }
  std::string panelIssuer() { return sim.state()["certs"][agentConfig().PanelDomain]["issuer"]; }
};

TEST_F(Renewals, WhichSitesThePassLooksAt) {
  certSite("upload.test", "upload", "active");
  site(ann, "norow.test", true);
  certSite("pending.test", "letsencrypt", "pending");
  auto recent = certSite("recent.test", "letsencrypt", "failed", "acme: rate limited");
  auto old = certSite("old.test", "letsencrypt", "failed", "");
  exec("UPDATE ssl_certs SET last_attempt = NULL WHERE domain_id = '" + old + "'");
  auto attempt = *row(recent).CertAttempt;
  sim.state({{"geoip_fresh", false}});

  clock = attempt + 11h + 59min;
  EXPECT_THAT(pass(ctx), ElementsAre("old.test: certificate files missing"));
  EXPECT_EQ(sim.last("ssl.info")["domain"], agentConfig().PanelDomain);

  // At exactly 12 hours the recent one is due; old.test was just looked at.
  clock = attempt + 12h;
  EXPECT_THAT(pass(ctx), ElementsAre("recent.test: certificate files missing"));
}

TEST_F(Renewals, MissingFilesAreRecordedAsSuch) {
  // The certificate never came into being: the agent has no files for it.
  auto first = certSite("first.test", "letsencrypt", "failed", "acme: http-01 challenge failed: connection refused");
  auto gone = certSite("gone.test", "letsencrypt", "active");
  auto before = row(first).CertAttempt;
  clock = clock.load() + 13h;
  auto lines = pass(ctx);
  EXPECT_THAT(lines, Contains("first.test: certificate files missing"));
  EXPECT_THAT(lines, Contains("gone.test: certificate files missing"));
  auto f = row(first);
  EXPECT_EQ(f.CertStatus, "failed");
  EXPECT_EQ(f.CertError, "the certificate files are missing; request a new certificate");
  EXPECT_NE(f.CertAttempt, before);  // looked at again in 12 hours, not at every pass
  // A certificate that existed and lost its files says so.
  EXPECT_EQ(row(gone).CertStatus, "failed");
  EXPECT_EQ(row(gone).CertError, "the certificate files are missing; request a new certificate");
}

TEST_F(Renewals, NotDueRecordsOnlyAChangedExpiry) {
  auto id = certSite("a.test", "letsencrypt", "active");
  agentCert("a.test", 60);
  EXPECT_THAT(web::renewSite(*s, ctx, row(id)), IsEmpty());
  auto r = row(id);
  EXPECT_EQ(r.CertStatus, "active");
  ASSERT_TRUE(r.CertExpiry);
  auto attempt = r.CertAttempt;
  auto issued = q("SELECT issued_at IS NOT NULL FROM ssl_certs WHERE domain_id = '" + id + "'");
  EXPECT_EQ(issued, "t");
  // The same expiry again: no write.
  EXPECT_THAT(web::renewSite(*s, ctx, row(id)), IsEmpty());
  EXPECT_EQ(row(id).CertAttempt, attempt);
  EXPECT_EQ(sim.last("ssl.issue"), nullptr);
}

TEST_F(Renewals, ADueCertificateIsRenewedAndPublished) {
  auto id = certSite("a.test", "letsencrypt", "active");
  agentCert("a.test", 10);
  EXPECT_EQ(web::renewSite(*s, ctx, row(id)), "a.test: renewed");
  EXPECT_EQ(sim.raw("ssl.issue"), R"({"domain":"a.test","method":"http-01","names":["a.test","www.a.test"]})");
  auto sent = sim.last("site.apply");
  EXPECT_EQ(sent["ssl"], true);
  EXPECT_EQ(sent["domain"], "a.test");
  EXPECT_EQ(sent["docroot"], "domains/a.test/public_html");
  auto r = row(id);
  EXPECT_EQ(r.CertStatus, "active");
  EXPECT_EQ(r.CertError, "");
  ASSERT_TRUE(r.CertExpiry);
  EXPECT_GT(*r.CertExpiry - std::chrono::system_clock::now(), std::chrono::hours(24 * 89));
  EXPECT_THAT(audits("ssl.renewed"), ElementsAre("domain " + id + R"( {"domain": "a.test"})"));

  // Reported without names: the domain alone. A reply without an end keeps the old one.
  agentCert("a.test", 10, json::array());
  auto expiry = row(id).CertExpiry;
  sim.reply("ssl.issue", json::object());
  EXPECT_EQ(web::renewSite(*s, ctx, row(id)), "a.test: renewed");
  EXPECT_EQ(sim.last("ssl.issue")["names"], json::array({"a.test"}));
  EXPECT_EQ(row(id).CertStatus, "active");
  EXPECT_EQ(row(id).CertExpiry, expiry);
}

TEST_F(Renewals, FailuresOfADueSite) {
  auto id = certSite("a.test", "letsencrypt", "active");
  agentCert("a.test", 10);

  sim.fail("ssl.info", {.status = 500, .msg = "cannot read /etc/velqor/certs", .times = 1});
  EXPECT_EQ(web::renewSite(*s, ctx, row(id)), "a.test: cannot read the certificate: cannot read /etc/velqor/certs (HTTP 500)");
  EXPECT_EQ(row(id).CertStatus, "active");

  sim.fail("ssl.issue", {.status = 502, .msg = "acme: too many certificates", .times = 1});
  EXPECT_EQ(web::renewSite(*s, ctx, row(id)), "a.test: renewal failed: acme: too many certificates (HTTP 502)");
  EXPECT_EQ(row(id).CertStatus, "failed");
  EXPECT_EQ(row(id).CertError, "acme: too many certificates (HTTP 502)");
  EXPECT_THAT(audits("ssl.renew_failed"),
              ElementsAre("domain " + id + R"x( {"error": "acme: too many certificates (HTTP 502)", "domain": "a.test"})x"));

  sim.fail("site.apply", {.status = 500, .msg = "nginx -t failed", .times = 1});
  EXPECT_EQ(web::renewSite(*s, ctx, row(id)),
            "a.test: certificate renewed but nginx was not reloaded: nginx -t failed (HTTP 500)");
  EXPECT_EQ(row(id).CertStatus, "failed");
  EXPECT_EQ(row(id).CertError, "certificate renewed but nginx was not reloaded: nginx -t failed (HTTP 500)");
  EXPECT_TRUE(audits("ssl.renewed").empty());

  // The owner is gone (the row stays for this test's sake).
  auto gone = row(id);
  gone.OwnerID = "00000000-0000-0000-0000-000000000000";
  agentCert("a.test", 10);
  EXPECT_EQ(web::renewSite(*s, ctx, gone), "a.test: owner not found");
}

TEST_F(Renewals, ThePanelCertificate) {
  const std::string p = agentConfig().PanelDomain;
  sim.state({{"geoip_fresh", false}});
  temporaryPanelCert();
  // The temporary certificate: its failed replacement says nothing and waits 12 hours.
  sim.fail("ssl.issue", {.status = 502, .msg = "acme: no such host", .times = 1});
  EXPECT_THAT(pass(ctx), IsEmpty());
  EXPECT_TRUE(audits("ssl.renew_failed").empty());
  EXPECT_THAT(pass(ctx), IsEmpty());
  EXPECT_EQ(panelIssuer(), p);  // not tried again: the next try would have worked
  clock = clock.load() + 12h;
  EXPECT_THAT(pass(ctx), ElementsAre(p + " (panel): replaced the temporary certificate"));
  EXPECT_EQ(sim.raw("ssl.issue"), R"({"domain":")" + p + R"(","method":"http-01"})");
  EXPECT_EQ(sim.raw("nginx.reload"), "{}");
  EXPECT_EQ(sim.raw("mail.reload"), "{}");
  EXPECT_EQ(sim.raw("ftp.reload"), "{}");
  EXPECT_THAT(audits("ssl.renewed"), ElementsAre("domain " + p + R"( {"panel": true, "domain": ")" + p + R"("})"));

  // The real one, not due: one question and nothing else.
  sim.ctl("reset");
  agentSetup();
  sim.state({{"geoip_fresh", false}});
  EXPECT_THAT(pass(ctx), IsEmpty());
  EXPECT_EQ(sim.raw("ssl.issue"), "");

  // Due: a refused issue is reported and audited.
  agentCert(p, 5);
  sim.fail("ssl.issue", {.status = 502, .msg = "acme: rate limited", .times = 1});
  EXPECT_EQ(web::renewPanel(*s, ctx), p + " (panel): renewal failed: acme: rate limited (HTTP 502)");
  EXPECT_THAT(audits("ssl.renew_failed"),
              ElementsAre("domain " + p + R"x( {"error": "acme: rate limited (HTTP 502)", "domain": ")x" + p + R"("})"));
  sim.fail("nginx.reload", {.status = 500, .msg = "nginx: bad config", .times = 1});
  EXPECT_EQ(web::renewPanel(*s, ctx), p + " (panel): certificate renewed but nginx was not reloaded: nginx: bad config (HTTP 500)");
  EXPECT_EQ(audits("ssl.renewed").size(), 1u);
  // A server that does not reload is only a warning.
  agentCert(p, 5);
  sim.fail("ftp.reload", {.status = 500, .msg = "vsftpd died", .times = 1});
  EXPECT_EQ(web::renewPanel(*s, ctx), p + " (panel): renewed");
  EXPECT_TRUE(logs.has(R"x(level=WARN msg="a server did not reload the renewed certificate" op=ftp.reload err="vsftpd died (HTTP 500)")x"));
  EXPECT_EQ(audits("ssl.renewed").size(), 2u);
}

TEST_F(Renewals, ForgettingTheAttemptMakesTheTemporaryCertificateDue) {
  const std::string p = agentConfig().PanelDomain;
  temporaryPanelCert();
  sim.fail("ssl.issue", {.status = 502, .msg = "acme: no such host", .times = 1});
  EXPECT_EQ(web::renewPanel(*s, ctx), "");
  EXPECT_FALSE(web::panelRetryDue(*s, p));
  web::forgetPanelAttempt(*s, p);
  EXPECT_TRUE(web::panelRetryDue(*s, p));
  EXPECT_EQ(web::renewPanel(*s, ctx), p + " (panel): replaced the temporary certificate");
}

TEST_F(Renewals, TheCountryDatabase) {
  EXPECT_THAT(pass(ctx), Contains("country database: updated"));
  EXPECT_THAT(pass(ctx), testing::Not(Contains(HasSubstr("country database"))));
  EXPECT_EQ(sim.raw("geoip.update"), "{}");
  sim.fail("geoip.update", {.status = 503, .msg = "download failed", .times = 1});
  EXPECT_THAT(pass(ctx), Contains("country database: download failed (HTTP 503)"));
  // Only the exact text counts.
  sim.reply("geoip.update", {{"updated", "true"}});
  EXPECT_THAT(pass(ctx), testing::Not(Contains(HasSubstr("country database"))));
}

TEST_F(Renewals, AnUnreadableSiteListEndsThePassAtOnce) {
  exec("ALTER TABLE sites RENAME TO sites_away");
  auto lines = pass(ctx);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith("cannot list sites: "));
  for (auto op : {"ssl.info", "ssl.issue", "geoip.update", "nginx.reload"}) EXPECT_EQ(sim.raw(op), "") << op;
}

TEST_F(Renewals, APassStopsWithItsContextButFinishesItsTail) {
  for (auto d : {"a.test", "b.test"}) {
    certSite(d, "letsencrypt", "active");
    agentCert(d, 10);
  }
  auto job = ctx.withCancel();
  // ssl.issue of the first site is slow; the pass is cancelled while it waits.
  sim.ctl("slow", {{"op", "ssl.issue"}, {"ms", 300}});
  std::thread stop([&] {
    std::this_thread::sleep_for(100ms);
    job.cancel();
  });
  auto lines = pass(job);
  stop.join();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], testing::StartsWith("a.test: renewal failed: "));
  EXPECT_THAT(lines, testing::Not(Contains(HasSubstr("b.test"))));
  // The country database was still asked (and failed with the context).
  EXPECT_THAT(lines.back(), testing::StartsWith("country database: "));

  // The job itself ends at once.
  std::thread run([&] { web::RunRenewals(*s, job); });
  auto start = std::chrono::steady_clock::now();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
