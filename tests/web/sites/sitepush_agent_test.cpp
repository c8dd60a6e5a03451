// The site push, the presence questions and the panel aliases against the
// stand-in agent over its socket: what the agent received (sim.last), what
// it keeps (sim.state), and every failure path driven by sim.fail.
#include <pqxx/pqxx>

#include <chrono>
#include <thread>

#include "web/panel.h"
#include "web/sites/panel_aliases.h"
#include "web/core/presence.h"
#include "web/sites/sitepush.h"
#include "web/startpage/startpage.h"

using namespace paneltest;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

namespace {

struct SitePushAgent : Panel {
  std::string admin = user("root", "admin");

  static web::Config pushConfig() {
    web::Config cfg;
    cfg.PanelDomain = "panel.host.test";
    cfg.WebIPv4 = "203.0.113.5";
    cfg.WebIPv6 = "2001:db8::5";
    return cfg;
  }
  std::string kindSite(const std::string& owner, const std::string& domain, const std::string& kind) {
    store::NewSite n;
    n.UserID = owner;
    n.Domain = domain;
    n.Kind = kind;
    n.Docroot = "domains/" + domain + "/public_html";
    if (kind == "php") n.PHPVersion = "8.3";
    if (kind == "proxy") n.ProxyPort = 8080;
    return st->AddSite(ctx, n);
  }
  store::PanelDomain alias(const std::string& name) {
    for (const auto& d : st->PanelDomains(ctx))
      if (d.Name == name) return d;
    throw std::runtime_error("no alias " + name);
  }
};

web::siteConfig configOf(const store::Site& x) {
  web::siteConfig sp;
  sp.DomainID = x.DomainID;
  sp.Domain = x.Domain;
  sp.Docroot = x.Docroot;
  sp.Kind = x.Kind;
  sp.PHPVersion = x.PHPVersion;
  sp.ProxyHost = x.ProxyHost;
  sp.ProxyPort = static_cast<int>(x.ProxyPort);
  sp.WWW = x.WWW;
  return sp;
}

}  // namespace

TEST_F(SitePushAgent, ApplySiteSendsTheStoredSiteWhole) {
  start(pushConfig(), {.agent = true});
  st->SeedIPs(ctx, "192.0.2.10", "2001:db8::10", "", "", {});
  auto owner = st->UserByID(ctx, admin);
  st->SetSetting(ctx, "start_page", "<h1>Welcome</h1>");
  auto id = kindSite(admin, "example.org", "static");
  st->SetSuspended(ctx, id, true);
  auto conf = configOf(st->SiteByDomainID(ctx, id));
  web::applySite(*s, ctx, owner, conf);
  EXPECT_EQ(sim.last("site.apply"), json({{"username", "root"},
                                      {"parent", ""},
                                      {"domain", "example.org"},
                                      {"docroot", "domains/example.org/public_html"},
                                      {"www", false},
                                      {"kind", "static"},
                                      {"ssl", false},
                                      {"force_https", false},
                                      {"suspended", true},
                                      {"listen_ips", {"192.0.2.10", "2001:db8::10"}},
                                      {"index", "<h1>Welcome</h1>"}}));
  // The stand-in published it and wrote the start page into the new folder.
  EXPECT_EQ(sim.state()["sites"]["example.org"]["suspended"], true);

  // TLS on for a site without a certificate: the agent's refusal comes back unchanged.
  conf.SSL = true;
  try {
    web::applySite(*s, ctx, owner, conf);
    ADD_FAILURE() << "no refusal";
  } catch (const std::exception& e) {
    EXPECT_EQ(web::daemonMessage(e), "no certificate for example.org: request one before turning on TLS (HTTP 409)");
  }

  // An app site goes out as a proxy, without the start page.
  auto app = configOf(st->SiteByDomainID(ctx, kindSite(admin, "app.example.net", "proxy")));
  app.Kind = "app";
  web::applySite(*s, ctx, owner, app);
  auto sent = sim.last("site.apply");
  EXPECT_EQ(sent["kind"], "proxy");
  EXPECT_EQ(sent["proxy_port"], 8080);
  EXPECT_FALSE(sent.contains("index"));
}

TEST_F(SitePushAgent, AddressesFallBackToTheConfiguredOnes) {
  auto cfg = pushConfig();
  cfg.WebIPv4.clear();
  cfg.WebIPv6.clear();
  start(cfg, {.agent = true});
  auto owner = st->UserByID(ctx, admin);
  auto id = kindSite(admin, "example.org", "php");
  web::applySite(*s, ctx, owner, configOf(st->SiteByDomainID(ctx, id)));
  auto sent = sim.last("site.apply");
  EXPECT_FALSE(sent.contains("listen_ips"));  // nothing stored, nothing configured
  EXPECT_EQ(sent["php_version"], "8.3");
  EXPECT_FALSE(sent.contains("index"));  // no start page set

  start(pushConfig(), {.agent = true});
  EXPECT_EQ(web::listenIPs(*s, ctx, id), (std::vector<std::string>{"203.0.113.5", "2001:db8::5"}));
  auto a = web::siteAddresses(*s, ctx, "EXAMPLE.org");
  EXPECT_EQ(a.V4 + " " + a.V6, "203.0.113.5 2001:db8::5");
  st->SeedIPs(ctx, "192.0.2.10", "", "", "", {});
  a = web::siteAddresses(*s, ctx, "example.org");
  EXPECT_EQ(a.V4 + "|" + a.V6, "192.0.2.10|");
  a = web::siteAddresses(*s, ctx, "unknown.org");
  EXPECT_EQ(a.V4, "203.0.113.5");
}

TEST_F(SitePushAgent, PresenceQuestions) {
  start(pushConfig(), {.agent = true});
  auto mail = web::mailServer(*s, ctx);
  EXPECT_TRUE(mail.Installed);
  EXPECT_EQ(mail.Hostname, "mail.example.test");
  sim.state({{"mail_hostname", ""}, {"ftp_installed", false}});
  EXPECT_EQ(web::mailServer(*s, ctx).Hostname, "panel.host.test");
  EXPECT_FALSE(web::ftpInstalled(*s, ctx));
  EXPECT_FALSE(web::zoneParams(*s, ctx, "example.org", true)["ftp"]);
  sim.state({{"ftp_installed", true}});
  EXPECT_TRUE(web::zoneParams(*s, ctx, "example.org", true)["ftp"]);

  sim.fail("mail.status", {.times = 1});
  sim.fail("ftp.status");
  mail = web::mailServer(*s, ctx);
  EXPECT_FALSE(mail.Installed);
  EXPECT_EQ(mail.Hostname, "");
  EXPECT_FALSE(web::ftpInstalled(*s, ctx));
  // A reply that does not read: no mail server, under the panel's name.
  sim.reply("mail.status", {{"installed", "yes"}});
  mail = web::mailServer(*s, ctx);
  EXPECT_FALSE(mail.Installed);
  EXPECT_EQ(mail.Hostname, "panel.host.test");
}

// The presence questions ask with the caller's context. An agent that takes
// 3.5 s still has its servers: the pages wait for it within their own
// deadline. A caller whose context has a deadline of its own (a background
// job's) is answered "not installed" when it passes, and the time-out is logged.
TEST_F(SitePushAgent, PresenceQuestionsAskWithTheCallersContext) {
  start(pushConfig(), {.agent = true});
  sim.ctl("slow", {{"op", "mail.status"}, {"ms", 3500}});
  sim.ctl("slow", {{"op", "ftp.status"}, {"ms", 3500}});
  std::string ftpPage;
  std::thread t([&] { ftpPage = as(admin).get("/ftp").body; });
  auto mailPage = as(admin).get("/mail/mailboxes").body;
  t.join();
  EXPECT_THAT(ftpPage, Not(HasSubstr("FTP is not installed on this server.")));
  EXPECT_THAT(mailPage, Not(HasSubstr("The mail server is not installed on this server.")));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(web::mailInstalled(*s, ctx.withTimeout(300ms)));
  EXPECT_FALSE(web::ftpInstalled(*s, ctx.withTimeout(300ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(logs.has(R"(msg="mail status")"));
  EXPECT_TRUE(logs.has(R"(msg="ftp status")"));
  EXPECT_TRUE(logs.has("deadline exceeded"));
}

TEST_F(SitePushAgent, PanelAliasCandidatesAndTheirList) {
  start(pushConfig(), {.agent = true});
  for (auto d : {"host.test", "a.test", "b.test", "c.test"}) kindSite(admin, d, "static");
  kindSite(admin, "sub.a.test", "static");    // a subdomain: never an alias
  kindSite(admin, "panel.b.test", "static");  // b.test's alias name is a site of its own
  std::vector<std::string> names;
  for (const auto& d : web::panelDomains(*s, ctx)) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.test", "c.test"}));
  EXPECT_EQ(web::panelHost(*s, "a.test"), "panel.a.test:2006");

  web::applyPanelDomains(*s, ctx);
  EXPECT_EQ(sim.last("panel.domains.apply"), json({{"port", 2006}, {"domains", {"a.test", "c.test"}}}));

  // Without a web IPv4 address nothing is sent, but certificates are still issued.
  sim.ctl("reset");
  auto cfg = pushConfig();
  cfg.WebIPv4.clear();
  cfg.PanelPort = 8443;
  start(cfg, {.agent = true});
  web::applyPanelDomains(*s, ctx);
  EXPECT_TRUE(sim.last("panel.domains.apply").is_null());
  EXPECT_EQ(web::issuePanelCert(*s, ctx, alias("a.test")), "panel.a.test: certificate issued");
  EXPECT_EQ(alias("a.test").CertStatus, "active");
  EXPECT_EQ(web::panelHost(*s, "a.test"), "panel.a.test:8443");
}

TEST_F(SitePushAgent, IssueAfterCreationInTheBackground) {
  start(pushConfig(), {.agent = true});
  auto a = kindSite(admin, "a.test", "static");
  kindSite(admin, "sub.a.test", "static");
  kindSite(admin, "host.test", "static");
  for (auto d : {"sub.a.test", "host.test", "A.TEST", "none.test"}) web::issuePanelCertFor(*s, ctx, d);
  s->waitBackground();
  EXPECT_TRUE(sim.last("ssl.issue").is_null()) << "no alias for a subdomain, the panel's own domain or another name";

  auto req = ctx.withCancel();
  web::issuePanelCertFor(*s, req, "a.test");
  req.cancel();  // the request is over; the issue goes on
  s->waitBackground();
  EXPECT_EQ(sim.last("ssl.issue"), json({{"domain", "panel.a.test"}, {"method", "http-01"}}));
  auto d = alias("a.test");
  EXPECT_EQ(d.CertStatus, "active");
  ASSERT_TRUE(d.CertExpiry);
  EXPECT_GT(*d.CertExpiry, std::chrono::system_clock::now() + 24h * 89);
  EXPECT_TRUE(sim.state()["certs"].contains("panel.a.test"));
  EXPECT_EQ(sim.state()["panel_domains"]["domains"], json({"a.test"}));
  auto row = rows("SELECT target_type, target_id, details::text, actor_id IS NULL, ip IS NULL FROM audit_log "
                 "WHERE action = 'ssl.panel_issued'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0].as<std::string>() + " " + row[0][1].as<std::string>() + " " + row[0][2].as<std::string>(),
            "domain " + a + " {\"domain\": \"a.test\"}");
  EXPECT_TRUE(row[0][3].as<bool>() && row[0][4].as<bool>());
}

TEST_F(SitePushAgent, IssueFailures) {
  start(pushConfig(), {.agent = true});
  kindSite(admin, "a.test", "static");
  sim.fail("ssl.issue", {.times = 1});
  EXPECT_EQ(web::issuePanelCert(*s, ctx, alias("a.test")), "panel.a.test: certificate failed: upstream refused (HTTP 502)");
  auto d = alias("a.test");
  EXPECT_EQ(d.CertStatus, "failed");
  EXPECT_EQ(d.CertError, "upstream refused (HTTP 502)");
  EXPECT_TRUE(d.CertAttempt);
  EXPECT_FALSE(d.CertExpiry);
  EXPECT_TRUE(sim.last("panel.domains.apply").is_null());

  sim.fail("panel.domains.apply", {.times = 1});
  EXPECT_EQ(web::issuePanelCert(*s, ctx, d),
            "panel.a.test: certificate issued, but nginx was not updated: upstream refused (HTTP 502)");
  EXPECT_EQ(alias("a.test").CertStatus, "active");
  EXPECT_EQ(alias("a.test").CertError, "");
  EXPECT_EQ(rows("SELECT 1 FROM audit_log WHERE action = 'ssl.panel_issued'").size(), 0u);
}

// A site whose creation was refused and is not undone yet gets no alias:
// no certificate for it, no place in the list the renewal pass pushes.
TEST_F(SitePushAgent, ASiteWaitingForItsUndoGetsNoAlias) {
  start(pushConfig(), {.agent = true});
  kindSite(admin, "a.test", "static");
  waitingSite(admin, "wait.test");
  std::vector<std::string> names;
  for (const auto& d : web::panelDomains(*s, ctx)) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.test"}));
  EXPECT_EQ(web::renewPanelCerts(*s, ctx), (std::vector<std::string>{"panel.a.test: certificate issued"}));
  EXPECT_EQ(sim.last("panel.domains.apply")["domains"], json({"a.test"}));
  EXPECT_FALSE(sim.state()["certs"].contains("panel.wait.test"));
}

TEST_F(SitePushAgent, RenewalIssuesWhatIsDueAndPushesOncePerPass) {
  start(pushConfig(), {.agent = true});
  for (auto d : {"a.test", "b.test", "c.test"}) kindSite(admin, d, "static");
  web::issuePanelCert(*s, ctx, alias("b.test"));  // active, 90 days
  sim.fail("ssl.issue", {.times = 1});
  web::issuePanelCert(*s, ctx, alias("c.test"));  // failed just now
  auto pushes = sim.state()["panel_domains"]["count"].get<int>();

  // Only a.test (never issued) is due now; the list goes out once, at the end.
  auto lines = web::renewPanelCerts(*s, ctx);
  EXPECT_EQ(lines, (std::vector<std::string>{"panel.a.test: certificate issued"}));
  EXPECT_EQ(sim.state()["panel_domains"]["count"], pushes + 1);

  // Nothing due: one push all the same.
  EXPECT_TRUE(web::renewPanelCerts(*s, ctx).empty());
  EXPECT_EQ(sim.state()["panel_domains"]["count"], pushes + 2);

  // Twelve hours on, the failed one is retried; 61 days on, the active ones
  // too, with still one push for the three.
  s->now = [] { return std::chrono::system_clock::now() + 12h + 1min; };
  sim.fail("panel.domains.apply", {.times = 1});
  lines = web::renewPanelCerts(*s, ctx);
  EXPECT_EQ(lines, (std::vector<std::string>{"panel.c.test: certificate issued",
                                             "panel domains: nginx was not updated: upstream refused (HTTP 502)"}));
  s->now = [] { return std::chrono::system_clock::now() + 24h * 61; };
  pushes = sim.state()["panel_domains"]["count"].get<int>();
  EXPECT_EQ(web::renewPanelCerts(*s, ctx).size(), 3u);
  EXPECT_EQ(sim.state()["panel_domains"]["count"], pushes + 1);

  rows("ALTER TABLE domains RENAME TO domains_gone");
  lines = web::renewPanelCerts(*s, ctx);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("cannot list the panel domains: ", 0), 0u) << lines[0];
}

TEST_F(SitePushAgent, DroppingADomainNeverTakesThePanelsOwnCertificate) {
  start(pushConfig(), {.agent = true});
  sim.state({{"panel_domain", "panel.host.test"}});
  auto host = kindSite(admin, "host.test", "static");
  auto a = kindSite(admin, "a.test", "static");
  web::issuePanelCert(*s, ctx, alias("a.test"));

  // The base domain goes: the panel's own certificate stays.
  st->DeleteDomain(ctx, host);
  web::dropPanelDomain(*s, ctx, "host.test");
  s->waitBackground();
  EXPECT_TRUE(sim.last("ssl.remove").is_null());
  auto panel = sim.call("ssl.info", {{"domain", "panel.host.test"}});
  EXPECT_TRUE(panel["present"]);
  EXPECT_EQ(panel["info"]["issuer"], "panel.host.test");

  // A customer domain goes: its alias certificate goes and the list follows.
  st->DeleteDomain(ctx, a);
  web::dropPanelDomain(*s, ctx, "a.test");
  s->waitBackground();
  EXPECT_EQ(sim.last("ssl.remove"), json({{"domain", "panel.a.test"}}));
  EXPECT_FALSE(sim.state()["certs"].contains("panel.a.test"));
  EXPECT_EQ(sim.state()["panel_domains"]["domains"], json::array());
}

TEST_F(SitePushAgent, DroppingADomainKeepsCertificatesItCannotPlace) {
  start(pushConfig(), {.agent = true});
  kindSite(admin, "b.test", "static");
  kindSite(admin, "panel.b.test", "static");
  // A domain named like the alias owns that certificate.
  web::dropPanelDomain(*s, ctx, "b.test");
  s->waitBackground();
  EXPECT_TRUE(sim.last("ssl.remove").is_null());

  // When the lookup itself fails, nobody knows: the certificate stays.
  rows("ALTER TABLE domains RENAME TO domains_gone");
  web::dropPanelDomain(*s, ctx, "c.test");
  s->waitBackground();
  EXPECT_TRUE(sim.last("ssl.remove").is_null());
  EXPECT_TRUE(logs.has("msg=\"panel alias lookup\""));
  EXPECT_TRUE(logs.has("level=WARN msg=\"panel domains\""));
}

// Pushes of the alias list overlap in time; the one that starts last reads
// the newest list and lands last.
TEST_F(SitePushAgent, AliasPushesTakeTurns) {
  start(pushConfig(), {.agent = true});
  kindSite(admin, "a.test", "static");
  sim.ctl("slow", {{"op", "panel.domains.apply"}, {"ms", 300}});
  auto t0 = std::chrono::steady_clock::now();
  std::thread first([&] { web::applyPanelDomains(*s, ctx); });
  std::this_thread::sleep_for(100ms);  // the first push is at the agent
  kindSite(admin, "b.test", "static");
  web::applyPanelDomains(*s, ctx);
  first.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);  // one after the other
  EXPECT_EQ(sim.state()["panel_domains"]["domains"], json({"a.test", "b.test"}));
}

TEST_F(SitePushAgent, SystemAuditEntries) {
  start(pushConfig(), {.agent = true});
  s->auditSystem("traffic.suspend", "  " + admin + " \n", {{"month", "2026-12"}});
  s->auditSystem("ssl.renewed", "panel.host.test");
  s->auditSystem("setup.base_domain", "   ");
  auto entries = rows("SELECT action, target_type, target_id, details::text, actor_id IS NULL AND effective_user_id IS "
                     "NULL AND ip IS NULL AND impersonation_stack = '{}' FROM audit_log ORDER BY id");
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::string> got;
  for (const auto& r : entries) {
    got.push_back(r[0].as<std::string>() + "|" + r[1].as<std::string>() + "|" + r[2].as<std::string>() + "|" +
                  r[3].as<std::string>());
    EXPECT_TRUE(r[4].as<bool>());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"traffic.suspend|domain|" + admin + "|{\"month\": \"2026-12\"}",
                                           "ssl.renewed|domain|panel.host.test|{}",
                                           "setup.base_domain|domain||{}"}));
}
