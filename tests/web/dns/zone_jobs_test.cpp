// The base-domain setup, subdomain site records and the subzone repair,
// against the stand-in's zones.
#include "web/panel.h"
#include "web/dns/dns_zones.h"
#include "web/jobs/jobs.h"

using namespace paneltest;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// The tests share one customer, carol, who owns the sites whose zones are merged. The jobs leave
// their outcome in a setting: "done" stops later runs, while a missing value or a failure text
// lets the next run try again. So the tests check the setting together with the zones and the
// calls the agent received.
struct ZoneJobs : Panel {
  std::string carol = customer("carol");
};

TEST_F(ZoneJobs, BaseDomainSetupOnceUnlessForced) {
  auto s = server(agentConfig(), {.agent = true});
  EXPECT_EQ(web::SetupBaseDomain(*s, ctx, false), "The DNS zone of b.test is served here.");
  EXPECT_THAT(sim.raw("dns.zone.create"), HasSubstr(R"("domain":"b.test")"));
  auto z = sim.zone("b.test");
  EXPECT_THAT(z["panel.b.test. A"], ElementsAre("192.0.2.10"));
  EXPECT_THAT(z["panel.b.test. AAAA"], ElementsAre("2001:db8::10"));
  EXPECT_THAT(z["ns1.b.test. A"], ElementsAre("192.0.2.53"));
  EXPECT_EQ(st->Setting(ctx, "setup_base_domain"), "done");
  EXPECT_THAT(audits(), testing::Contains(R"(setup.base_domain domain b.test {"domain": "b.test"})"));

  // Done: nothing is sent again unless forced; forced, the existing zone
  // (the agent's 409) does not stop the records from being written again.
  sim.ctl("reset");
  // An empty result means the job did nothing. The reset before it cleared the recorded calls, so
  // the empty zone.create below proves that no request went out.
  EXPECT_EQ(web::SetupBaseDomain(*s, ctx, false), "");
  EXPECT_EQ(sim.raw("dns.zone.create"), "");
  sim.createZone("b.test");
  EXPECT_EQ(web::SetupBaseDomain(*s, ctx, true), "The DNS zone of b.test is served here.");
  EXPECT_THAT(sim.zone("b.test")["panel.b.test. A"], ElementsAre("192.0.2.10"));
}

TEST_F(ZoneJobs, BaseDomainSetupFailuresAreKeptInTheSetting) {
  auto s = server(agentConfig(), {.agent = true});
  // The failure is used up by one call, so the second run below gets past zone creation and meets
  // the next failure, in dns.record.set.
  sim.fail("dns.zone.create", {.status = 500, .msg = "named is down", .times = 1});
  const std::string noZone = "The DNS zone of b.test could not be created: named is down (HTTP 500)";
  EXPECT_EQ(web::SetupBaseDomain(*s, ctx, false), noZone);
  EXPECT_EQ(st->Setting(ctx, "setup_base_domain"), noZone);
  // Records are not sent when the zone could not be created.
  EXPECT_EQ(sim.raw("dns.record.set"), "");

  // A failure text is no "done": the next start tries again.
  sim.fail("dns.record.set", {.status = 500, .msg = "zone is read-only", .times = 1});
  const std::string noRecords = "The records of panel.b.test could not be set: zone is read-only (HTTP 500)";
  EXPECT_EQ(web::SetupBaseDomain(*s, ctx, false), noRecords);
  EXPECT_EQ(st->Setting(ctx, "setup_base_domain"), noRecords);
  // The zone from the second run stays although its records failed. That does no harm to a later
  // run, because an existing zone does not stop the records from being written.
  EXPECT_TRUE(sim.hasZone("b.test"));
  // The audit entry is written on success only; neither failed run may leave one.
  for (const auto& a : audits()) EXPECT_THAT(a, testing::Not(HasSubstr("setup.base_domain")));
}

TEST_F(ZoneJobs, NoBaseDomainSetupWithoutItsSettings) {
  struct Case {
    const char* why;
    void (*edit)(web::Config&);
  };
  const Case cases[] = {
      {"no name server", [](web::Config& c) { c.NS1.clear(); }},
      {"no web address", [](web::Config& c) { c.WebIPv4.clear(); }},
      {"a panel domain of two labels", [](web::Config& c) { c.PanelDomain = "b.test"; }},
  };
  for (const auto& c : cases) {
    auto cfg = agentConfig();
    c.edit(cfg);
    // The run is forced, so an empty result can only come from the edited config and not from a
    // setting that says "done".
    EXPECT_EQ(web::SetupBaseDomain(*server(cfg, {.agent = true}), ctx, true), "") << c.why;
  }
  EXPECT_EQ(sim.raw("dns.zone.create"), "");
  // Not even a failure text is kept, so the setup still runs once the config is complete.
  EXPECT_FALSE(st->Setting(ctx, "setup_base_domain").has_value());
}

TEST_F(ZoneJobs, SubdomainSiteRecordsInTheParentZone) {
  sim.createZone("b.test");
  auto s = server(agentConfig(), {.agent = true});
  // The last argument asks for the www alias. Names are sent relative to the parent zone (x.b.test
  // becomes "x"), but the CNAME target needs its trailing dot, or it would be read as relative to
  // b.test.
  web::siteRecords(*s, ctx, "b.test", "x.b.test", true);
  EXPECT_EQ(sim.raw("dns.record.set"),
            R"({"domain":"b.test","records":[{"content":"192.0.2.10","name":"x","type":"A"},)"
            R"({"content":"2001:db8::10","name":"x","type":"AAAA"},)"
            R"({"content":"x.b.test.","name":"www.x","type":"CNAME"}]})");
  EXPECT_THAT(sim.zone("b.test")["www.x.b.test. CNAME"], ElementsAre("x.b.test."));

  auto cfg = agentConfig();
  // Without an IPv6 address the AAAA record is left out instead of being sent empty.
  cfg.WebIPv6.clear();
  web::siteRecords(*server(cfg, {.agent = true}), ctx, "b.test", "y.b.test", false);
  EXPECT_EQ(sim.raw("dns.record.set"), R"({"domain":"b.test","records":[{"content":"192.0.2.10","name":"y","type":"A"}]})");
}

TEST_F(ZoneJobs, SubzonesOfTheSameOwnerAreMergedOnce) {
  site(carol, "c.test");
  sim.createZone("c.test");
  // x.c.test: records of every kind move, SOA and NS stay behind.
  site(carol, "x.c.test");
  sim.createZone("x.c.test");
  // The values test quoting: a quote inside a text, and the UTF-8 bytes C3 A9, which must come
  // back as the decimal escapes \195\169 after the move.
  sim.call("dns.record.set",
              {{"domain", "x.c.test"},
               {"records",
                {{{"name", "@"}, {"type", "TXT"}, {"content", "one"}, {"ttl", 600}},
                 {{"name", "@"}, {"type", "TXT"}, {"content", "t\"wo"}, {"ttl", 600}},
                 {{"name", "@"}, {"type", "TXT"}, {"content", "caf\xC3\xA9"}, {"ttl", 600}},
                 {{"name", "www"}, {"type", "CNAME"}, {"content", "x.c.test."}}}}});
  // y.c.test is delegated by its parent: it stays.
  site(carol, "y.c.test");
  sim.createZone("y.c.test");
  sim.call("dns.record.set",
              {{"domain", "c.test"}, {"records", {{{"name", "y"}, {"type", "NS"}, {"content", "ns.elsewhere.net."}}}}});
  // z.c.test holds only SOA and NS: nothing moves, the zone goes.
  site(carol, "z.c.test");
  // Seeded by hand because createZone also adds an apex A record, which would give the job
  // something to move.
  sim.seedZone("z.c.test", json::array({{{"name", "z.c.test."}, {"type", "NS"}, {"ttl", 3600}, {"records", {"ns1.b.test."}}}}));
  // w.c.test cannot move: its apex A meets a CNAME of the parent.
  site(carol, "w.c.test");
  sim.createZone("w.c.test");
  // A CNAME cannot share its name with other records, so the A record of w.c.test has no place in
  // c.test until this one is gone.
  sim.call("dns.record.set",
              {{"domain", "c.test"}, {"records", {{{"name", "w"}, {"type", "CNAME"}, {"content", "elsewhere.net."}}}}});
  // k.other.test has no stored parent: it stays.
  site(carol, "k.other.test");
  sim.createZone("k.other.test");

  auto s = server(agentConfig(), {.agent = true});
  web::RepairSubzones(*s, ctx);

  auto c = sim.zone("c.test");
  EXPECT_FALSE(sim.hasZone("x.c.test"));
  EXPECT_THAT(c["x.c.test. A"], ElementsAre("192.0.2.10"));
  EXPECT_THAT(c["x.c.test. TXT"], ElementsAre(R"("one")", R"("t\"wo")", R"("caf\195\169")"));
  EXPECT_THAT(c["www.x.c.test. CNAME"], ElementsAre("x.c.test."));
  // An NS record copied along would delegate x.c.test away from the parent that has just taken
  // over its records.
  EXPECT_FALSE(c.count("x.c.test. NS"));
  EXPECT_TRUE(sim.hasZone("y.c.test"));
  EXPECT_FALSE(sim.hasZone("z.c.test"));
  EXPECT_TRUE(sim.hasZone("w.c.test"));
  EXPECT_TRUE(sim.hasZone("k.other.test"));
  EXPECT_TRUE(logs.has(R"(msg="move subzone records" zone=w.c.test)"));
  EXPECT_TRUE(logs.has(R"(msg="merged a subzone into its parent" zone=x.c.test into=c.test)"));
  auto a = audits();
  // Five records: the apex A from createZone, three TXT and one CNAME.
  EXPECT_THAT(a, testing::Contains(R"(dns.subzone_merged domain x.c.test {"into": "c.test", "zone": "x.c.test", "records": 5})"));
  EXPECT_THAT(a, testing::Contains(R"(dns.subzone_merged domain z.c.test {"into": "c.test", "zone": "z.c.test", "records": 0})"));
  // One failure leaves the setting unset: the next start repeats the run.
  EXPECT_FALSE(st->Setting(ctx, "repair_subzones_v1").has_value());

  // With the CNAME gone the second run can merge w.c.test. The setting then becomes "done"
  // although y.c.test and k.other.test remain, so zones that are left alone on purpose do not
  // count as failures.
  sim.call("dns.record.delete", {{"domain", "c.test"}, {"records", {{{"name", "w"}, {"type", "CNAME"}}}}});
  web::RepairSubzones(*s, ctx);
  EXPECT_FALSE(sim.hasZone("w.c.test"));
  EXPECT_EQ(st->Setting(ctx, "repair_subzones_v1"), "done");
  sim.ctl("reset");
  web::RepairSubzones(*s, ctx);
  // The third run asks the agent for no zone at all: the setting is read first.
  EXPECT_EQ(sim.raw("dns.zone.get"), "");
}

TEST_F(ZoneJobs, FailedRemovalKeepsTheSubzone) {
  site(carol, "c.test");
  sim.createZone("c.test");
  site(carol, "x.c.test");
  sim.createZone("x.c.test");
  sim.fail("dns.zone.delete", {.status = 500, .msg = "busy", .times = 1});
  web::RepairSubzones(*server(agentConfig(), {.agent = true}), ctx);
  // Records are copied before the subzone is removed, so a failed removal leaves them in both
  // zones and loses none.
  EXPECT_TRUE(sim.hasZone("x.c.test"));
  EXPECT_THAT(sim.zone("c.test")["x.c.test. A"], ElementsAre("192.0.2.10"));  // the copies are there already
  EXPECT_TRUE(logs.has(R"(msg="remove subzone" zone=x.c.test)"));
  EXPECT_FALSE(st->Setting(ctx, "repair_subzones_v1").has_value());
}

TEST_F(ZoneJobs, StartupPassRepairsRefreshesAndSetsUp) {
  site(carol, "c.test");
  sim.createZone("c.test");
  site(carol, "x.c.test");
  sim.createZone("x.c.test");
  mailDomain(carol, "m.test", true, true);
  sim.createZone("m.test");
  auto s = server(agentConfig(), {.agent = true});
  web::startupPass(*s, ctx);
  EXPECT_FALSE(sim.hasZone("x.c.test"));
  EXPECT_THAT(sim.zone("m.test")["m.test. MX"], ElementsAre("10 mail.m.test."));
  // This test never creates b.test, so the zone can only come from the base domain setup within
  // the pass.
  EXPECT_THAT(sim.zone("b.test")["panel.b.test. A"], ElementsAre("192.0.2.10"));
  EXPECT_TRUE(logs.has(R"(msg="panel domain setup" result="The DNS zone of b.test is served here.")"));
  for (auto key : {"repair_subzones_v1", "mail_dns_v2", "setup_base_domain"}) EXPECT_EQ(st->Setting(ctx, key), "done") << key;
}

}  // namespace
