// The ports page against the stand-in agent: which service may be controlled
// how, how a firewall entry reads, what the page asks the agent (both calls)
// and how it judges the answer, the control of services with its audit, and
// the status page of a unit.
#include "web/panel.h"
#include "web/ports/ports.h"

using namespace paneltest;

TEST(PortCheck, ServiceAllowed) {
  struct Case {
    const char* unit;
    const char* action;
    bool want;
  } cases[] = {
      {"nginx", "stop", false},        {"nginx", "restart", true},          {"php8.3-fpm", "stop", true},
      {"php8.3-fpm-extra", "restart", false}, {"php10.1-fpm", "status", false}, {"sshd", "restart", false},
      {"docker", "reload", false},     {"velqord", "status", true},         {"mariadb", "start", true},
      {"velqor-web", "stop", false},   {"postgresql", "start", false},      {"php7.4-fpm", "restart", true},
      {"../nginx", "status", false},   {"", "status", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web::portcheck::ServiceAllowed(c.unit, c.action), c.want) << c.unit << " " << c.action;
}

TEST(PortCheck, Opens) {
  std::vector<std::string> entries = {" 22 ", " 8000 - 8100 ", "x-9"};
  EXPECT_TRUE(web::portcheck::Opens(entries, 22));
  EXPECT_TRUE(web::portcheck::Opens(entries, 8050));
  EXPECT_FALSE(web::portcheck::Opens(entries, 8101));
  EXPECT_FALSE(web::portcheck::Opens(entries, 9));
  EXPECT_FALSE(web::portcheck::Opens({}, 22));
}

TEST(PortCheck, LabelsAndLoopback) {
  EXPECT_EQ(web::listenLabel({.Proto = "tcp", .Addr = "::", .Port = 993, .Program = "dovecot"}), "[::] (dovecot)");
  EXPECT_EQ(web::listenLabel({.Proto = "tcp", .Addr = "0.0.0.0", .Port = 80, .Program = ""}), "0.0.0.0");
  EXPECT_TRUE(web::isLocal("127.0.0.1"));
  EXPECT_TRUE(web::isLocal("127.0.0.53"));
  EXPECT_TRUE(web::isLocal("::1"));
  EXPECT_FALSE(web::isLocal("0.0.0.0"));
  EXPECT_FALSE(web::isLocal("localhost"));
}

namespace {

struct PortsPage : Panel {
  std::string admin = user("root", "admin");
  PortsPage() {
    auto cfg = agentConfig();
    cfg.PanelPort = 0;
    start(cfg, {.agent = true});
  }
};

}  // namespace

TEST_F(PortsPage, AdministratorsOnly) {
  for (const std::string role : {"reseller", "customer"}) {
    auto t = session(user("u-" + role, role));
    EXPECT_EQ(with(t).get("/ports").code, 403) << role;
    EXPECT_EQ(with(t).get("/ports/service/nginx").code, 403) << role;
    EXPECT_EQ(with(t).post("/ports/service", {{"unit", "nginx"}, {"action", "restart"}}).code, 403) << role;
  }
  EXPECT_EQ(sim.raw("ports.status"), "");
  EXPECT_EQ(sim.raw("service.control"), "");
}

TEST_F(PortsPage, AsksForUnitsAndProbesAndJudgesTheAnswer) {
  // sshd moved to 2222; nothing answers on the mail address at 443; pdns is
  // not installed; 8080 and a loopback port are not expected.
  auto st = sim.state();
  auto listeners = st["port_listeners"];
  listeners[0]["port"] = 2222;
  sim.state({{"port_listeners", listeners},
             {"reach_down", {"192.0.2.25:443"}},
             {"port_units", {{"pdns", {{"loaded", false}}}}}});
  auto r = as(admin).get("/ports");
  ASSERT_EQ(r.code, 200);
  EXPECT_TRUE(contains(r.body, "<title>Ports and services · Velqor</title>"));

  // The last call is the second one, with the probes.
  auto probes = sim.last("ports.status");
  ASSERT_TRUE(probes.contains("reach"));
  // Reach: every public TCP row on each public address, in order; SSH on 2222,
  // the panel on 2006 (configured 0), never UDP or the panel application.
  std::vector<std::string> tried;
  for (const auto& p : probes["reach"]) tried.push_back(p["ip"].get<std::string>() + ":" + std::to_string(p["port"].get<int>()));
  ASSERT_GE(tried.size(), 4u);
  EXPECT_EQ(tried[0], "192.0.2.10:2222");
  EXPECT_EQ(tried[1], "192.0.2.25:2222");
  EXPECT_EQ(tried[2], "192.0.2.53:2222");
  EXPECT_EQ(tried[3], "198.51.100.53:2222");
  EXPECT_NE(std::find(tried.begin(), tried.end(), "192.0.2.10:2006"), tried.end());
  EXPECT_EQ(std::find(tried.begin(), tried.end(), "192.0.2.10:2087"), tried.end());
  // 4 addresses × (SSH, 80, 443, panel, DNS tcp, 5 mail, 2 FTP) = 4 × 12.
  EXPECT_EQ(tried.size(), 48u);
  // Certificates: the panel domain on the five mail ports (no mail domain yet).
  ASSERT_EQ(probes["certs"].size(), 5u);
  EXPECT_EQ(probes["certs"][0], (json{{"name", "panel.b.test"}, {"port", 25}}));
  EXPECT_EQ(probes["certs"][4], (json{{"name", "panel.b.test"}, {"port", 995}}));

  EXPECT_TRUE(contains(r.body, "2222/tcp"));
  EXPECT_TRUE(contains(r.body, "2006/tcp"));
  EXPECT_TRUE(contains(r.body, html("no answer on 192.0.2.25")));
  EXPECT_TRUE(contains(r.body, "pdns is not installed"));
  EXPECT_TRUE(contains(r.body, "this machine only"));
  EXPECT_TRUE(contains(r.body, "Mail certificates"));
  EXPECT_FALSE(contains(r.body, "The Velqor firewall table is not loaded"));
  // Other ports: 8080 on every address first, then the loopback 5432.
  auto others = r.body.substr(r.body.find("Other listening ports"));
  ASSERT_NE(others.find("8080/tcp"), std::string::npos);
  ASSERT_NE(others.find("5432/tcp"), std::string::npos);
  EXPECT_LT(others.find("8080/tcp"), others.find("5432/tcp"));
  // Services: nginx restart only, rspamd (inactive) may be started.
  EXPECT_TRUE(contains(r.body, "data-confirm=\"Restart nginx?\""));
  EXPECT_FALSE(contains(r.body, "Stop nginx?"));
  EXPECT_TRUE(contains(r.body, "Stop docker? What it serves is unavailable until it is started again."));
}

TEST_F(PortsPage, FirstCallFailsShowsTheErrorButNoFirewallVerdict) {
  sim.fail("ports.status", {.status = 500, .msg = "ss not found"});
  auto r = as(admin).get("/ports");
  ASSERT_EQ(r.code, 200);
  EXPECT_TRUE(contains(r.body, "The check did not finish: "));
  EXPECT_TRUE(contains(r.body, "ss not found"));
  // Nothing was measured, so nothing is said about the firewall.
  EXPECT_FALSE(contains(r.body, "every port is open"));
  EXPECT_TRUE(contains(r.body, "None."));
  EXPECT_FALSE(contains(r.body, "data-confirm=\"Restart"));
}

TEST_F(PortsPage, AbsentFirewallIsShownWhenMeasured) {
  sim.state({{"port_firewall", {{"present", false}, {"tcp", json::array()}, {"udp", json::array()}}}});
  auto r = as(admin).get("/ports");
  EXPECT_TRUE(contains(r.body, "The Velqor firewall table is not loaded: every port is open, or another firewall decides."));
  EXPECT_FALSE(contains(r.body, "the firewall does not let it in"));
}

TEST_F(PortsPage, ClosedPortAndUDPVerdict) {
  sim.state({{"port_firewall", {{"present", true}, {"tcp", {"22", "80", "443", "2006"}}, {"udp", json::array()}}}});
  auto r = as(admin).get("/ports");
  EXPECT_TRUE(contains(r.body, "the firewall does not let it in"));
  // DNS over UDP is judged by the UDP entries: closed too.
  auto udp = r.body.find("53/udp");
  ASSERT_NE(udp, std::string::npos);
  auto row = r.body.substr(udp, r.body.find("</tr>", udp) - udp);
  EXPECT_TRUE(contains(row, ">closed<"));
  EXPECT_TRUE(contains(row, "<td data-label=\"Answers on\">–</td>"));
}

TEST_F(PortsPage, ServiceControl) {
  struct Case {
    std::string unit, action, flash;
    bool sent;
  } cases[] = {
      {"nginx", "restart", "ok|nginx is restarted.", true},
      {"docker", "stop", "ok|docker is stopped.", true},
      {"docker", "start", "ok|docker is started.", true},
      {"velqor-web", "restart", "ok|velqor-web restarts now: reload this page in a few seconds.", true},
      {"velqord", "restart", "ok|velqord restarts now: reload this page in a few seconds.", true},
      {"velqor-web", "stop", "error|That is not possible from the panel.", false},
      {"nginx", "status", "error|That is not possible from the panel.", false},
      {"sshd", "restart", "error|That is not possible from the panel.", false},
      {"docker", "reload", "error|That is not possible from the panel.", false},
  };
  for (const auto& c : cases) {
    sim.ctl("reset");
    auto r = as(admin).post("/ports/service", {{"unit", c.unit}, {"action", c.action}});
    EXPECT_EQ(r.code, 303) << c.unit << " " << c.action;
    EXPECT_EQ(r.flash(), c.flash) << c.unit << " " << c.action;
    EXPECT_EQ(r.header.get("Location"), c.sent ? "/ports#services" : "/ports");
    if (c.sent) {
      EXPECT_EQ(sim.last("service.control"), (json{{"unit", c.unit}, {"action", c.action}}));
      EXPECT_EQ(audit("service." + c.action), "service " + c.unit + " {}");
    } else {
      EXPECT_FALSE(sim.received("service.control")) << c.unit << " " << c.action;
    }
  }
}

TEST_F(PortsPage, ServiceControlRefusedIsNotAudited) {
  sim.fail("service.control", {.status = 500, .msg = "Job for nginx.service failed"});
  auto r = as(admin).post("/ports/service", {{"unit", "nginx"}, {"action", "restart"}});
  EXPECT_EQ(r.flash(), "error|Job for nginx.service failed (HTTP 500)");
  EXPECT_EQ(r.header.get("Location"), "/ports");
  EXPECT_TRUE(audits("service.restart").empty());
}

TEST_F(PortsPage, ServiceStatus) {
  auto r = as(admin).get("/ports/service/nginx");
  ASSERT_EQ(r.code, 200);
  EXPECT_TRUE(contains(r.body, "<h1>Status of nginx</h1>"));
  EXPECT_TRUE(contains(r.body, "Active: active"));
  EXPECT_EQ(sim.last("service.control"), (json{{"unit", "nginx"}, {"action", "status"}}));
  sim.ctl("reset");
  EXPECT_EQ(as(admin).get("/ports/service/sshd").code, 404);
  EXPECT_FALSE(sim.received("service.control"));
}

TEST_F(PortsPage, CertificateNamesStopAtAHundred) {
  // 150 mail domains with an active certificate, one with mail off and one
  // whose certificate failed: the panel domain and the first 99 active ones
  // by name are probed, each on the five mail ports.
  auto ann = customer("ann");
  exec("INSERT INTO domains (user_id, name, mail_enabled, mail_cert_status) SELECT '" + ann +
       "', 'd' || lpad(i::text, 3, '0') || '.test', true, 'active' FROM generate_series(1, 150) i");
  exec("INSERT INTO domains (user_id, name, mail_enabled, mail_cert_status) VALUES ('" + ann +
       "', 'a-off.test', false, 'active'), ('" + ann + "', 'a-failed.test', true, 'failed')");
  ASSERT_EQ(as(admin).get("/ports").code, 200);
  auto certs = sim.last("ports.status")["certs"];
  ASSERT_EQ(certs.size(), 500u);
  EXPECT_EQ(certs[0]["name"], "panel.b.test");
  EXPECT_EQ(certs[5]["name"], "mail.d001.test");
  EXPECT_EQ(certs[499]["name"], "mail.d099.test");
  EXPECT_EQ(certs[499]["port"], 995);
}
