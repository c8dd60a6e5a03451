// The server's own records, the lock test as the configuration sets it up,
// and the zone finder against the stand-in's zones.
#include "web/panel.h"
#include "web/dns/dns_zones.h"

using namespace paneltest;

namespace {

// Adds nothing to Panel but a suite name. Each test builds its own server and its own zones, so a
// changed config in one test does not reach another.
struct Zones : Panel {};

TEST_F(Zones, LocksFollowTheConfiguredBaseDomain) {
  auto s = server(agentConfig(), {.agent = true});
  store::User admin, customer;
  admin.Role = "admin";
  customer.Role = "customer";
  struct Case {
    std::string zone, name, type;
    const store::User& u;
    bool want;
  };
  // Names are compared in full and without regard to case: "panel" in b.test and "PANEL.B.TEST."
  // are the same name. An administrator may change the panel's A record but not the apex NS or
  // SOA. The same absolute name asked in zone x.b.test is not locked.
  const Case cases[] = {
      {"b.test", "panel", "TXT", customer, true},       {"b.test", "PANEL.B.TEST.", "A", customer, true},
      {"b.test", "ns1", "A", customer, true},           {"b.test", "ns2.elsewhere.net.", "A", customer, false},
      {"b.test", "panel", "A", admin, false},           {"b.test", "@", "NS", admin, true},
      {"x.b.test", "panel.b.test.", "A", customer, false}, {"other.test", "x", "soa", admin, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web::lockedRecord(*s, c.zone, c.name, c.type, c.u), c.want) << c.zone << " " << c.name << " " << c.type;

  // A panel domain of two labels has no base domain: nothing but SOA and apex NS.
  auto cfg = agentConfig();
  cfg.PanelDomain = "b.test";
  auto two = server(cfg, {.agent = true});
  EXPECT_TRUE(web::lockedNames(*two, "b.test").empty());
  EXPECT_FALSE(web::lockedRecord(*two, "b.test", "b.test.", "A", customer));
}

TEST_F(Zones, ServerRecordsAreWrittenWhole) {
  auto s = server(agentConfig(), {.agent = true});
  sim.createZone("b.test");
  web::serverRecords(*s, ctx, "b.test");
  // All three records travel in one call. The expected text has its keys in alphabetical order, so
  // it matches only if record order and content are exact.
  EXPECT_EQ(sim.raw("dns.record.set"),
            R"({"domain":"b.test","records":[{"content":"192.0.2.10","name":"panel","type":"A"},)"
            R"({"content":"2001:db8::10","name":"panel","type":"AAAA"},)"
            R"({"content":"192.0.2.53","name":"ns1","type":"A"}]})");
  auto z = sim.zone("b.test");
  EXPECT_THAT(z["panel.b.test. A"], testing::ElementsAre("192.0.2.10"));
  EXPECT_THAT(z["ns1.b.test. A"], testing::ElementsAre("192.0.2.53"));

  sim.fail("dns.record.set", {.status = 500, .msg = "zone is read-only"});
  EXPECT_THROW(web::serverRecords(*s, ctx, "b.test"), client::Error);
}

TEST_F(Zones, HostedZoneIsTheNearestZoneHere) {
  auto s = server(agentConfig(), {.agent = true});
  sim.createZone("b.test");
  sim.createZone("y.b.test");
  EXPECT_EQ(web::hostedZone(*s, ctx, "b.test"), "b.test");
  EXPECT_EQ(web::hostedZone(*s, ctx, "x.b.test"), "b.test");
  // Both b.test and y.b.test contain this name; the longer one must win, or records would land in
  // the wrong zone.
  EXPECT_EQ(web::hostedZone(*s, ctx, "a.y.b.test"), "y.b.test");
  EXPECT_EQ(web::hostedZone(*s, ctx, "other.test"), "");
  // The last question is still other.test, so the search stopped before asking for the bare label
  // "test".
  EXPECT_EQ(sim.raw("dns.zone.get"), R"({"domain":"other.test"})");
  EXPECT_EQ(web::hostedZone(*s, ctx, "localhost"), "");  // a single label is never asked for
  EXPECT_EQ(sim.raw("dns.zone.get"), R"({"domain":"other.test"})");
}

TEST_F(Zones, SameOwnerReadsTheStoredOwner) {
  auto s = server(agentConfig(), {.agent = true});
  auto carol = customer("carol"), dave = customer("dave");
  st->AddDomain(ctx, carol, "c.test");
  EXPECT_TRUE(web::sameOwner(*s, ctx, "c.test", carol));
  EXPECT_FALSE(web::sameOwner(*s, ctx, "c.test", dave));
  // x.c.test was never stored as a domain, so owning its parent c.test is not enough.
  EXPECT_FALSE(web::sameOwner(*s, ctx, "x.c.test", carol));
}

}  // namespace
