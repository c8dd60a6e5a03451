// The DNS pages through the whole handler chain against the stand-in agent:
// which domains a user sees, the zone page, creating a zone and adding,
// replacing and deleting record sets, with the server's own sets locked.
#include <gmock/gmock.h>

#include <set>

#include "web/panel.h"
#include "web/sites/sites.h"

using namespace paneltest;
using testing::HasSubstr;
using testing::Not;
using json = nlohmann::json;

namespace {

struct DNSPages : Panel {
  static web::Config config() { return zoneConfig(); }
  DNSPages() { start(config(), {.agent = true}); }

  std::string admin = user("root", "admin");
  std::string ann = user("ann");
  std::string bob = user("bob");
  std::string adminT = tokenOf(admin), annT = tokenOf(ann), bobT = tokenOf(bob);

  // A domain of owner with a static site (no package limits in the way).
  void domain(const std::string& owner, const std::string& name) {
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    tx.exec_params(
        "WITH d AS (INSERT INTO domains (user_id, name, docroot) VALUES ($1::uuid, $2, 'public_html') RETURNING id) "
        "INSERT INTO sites (domain_id, kind) SELECT id, 'static' FROM d",
        owner, name);
  }
  Result add(const std::string& tok, const std::string& domain, Pairs f) {
    return with(tok).post("/dns/" + domain + "/records", f);
  }
};

TEST_F(DNSPages, TheListShowsTheDomainsInScope) {
  domain(ann, "ann.test");
  domain(ann, "zebra.test");
  domain(bob, "bob.test");
  auto r = as(ann).get("/dns");
  EXPECT_EQ(r.code, 200);
  EXPECT_THAT(r.body, HasSubstr("href=\"/dns/ann.test\""));
  EXPECT_THAT(r.body, HasSubstr("href=\"/dns/zebra.test\""));
  EXPECT_THAT(r.body, Not(HasSubstr("bob.test")));
  EXPECT_LT(r.body.find("/dns/ann.test"), r.body.find("/dns/zebra.test"));
  EXPECT_THAT(as(ann).get("/dns?q=ZEB").body, Not(HasSubstr("/dns/ann.test\"")));
  EXPECT_THAT(as(ann).get("/dns?q=nope").body, HasSubstr("Nothing matches \"nope\"."));
  EXPECT_THAT(as(user("cid")).get("/dns").body, HasSubstr("Add a site first; its domain will appear here."));
  EXPECT_THAT(as(admin).get("/dns").body, HasSubstr("/dns/bob.test"));
}

TEST_F(DNSPages, ScopeAndNames) {
  domain(ann, "ann.test");
  sim.createZone("ann.test");
  EXPECT_EQ(as(ann).get("/dns/ANN.test").code, 200);
  for (const auto& [tok, domain] : std::vector<std::pair<std::string, std::string>>{
           {bobT, "ann.test"}, {annT, "bad_name"}, {annT, "missing.test"}}) {
    EXPECT_EQ(with(tok).get("/dns/" + domain).code, 404) << domain;
    EXPECT_EQ(with(tok).post("/dns/" + domain + "/zone").code, 404) << domain;
    EXPECT_EQ(with(tok).post("/dns/" + domain + "/records", {{"name", "x"}, {"type", "A"}, {"content", "1.2.3.4"}}).code,
              404)
        << domain;
    EXPECT_EQ(with(tok).post("/dns/" + domain + "/records/delete", {{"name", "x"}, {"type", "A"}}).code, 404) << domain;
  }
}

TEST_F(DNSPages, TheZonePage) {
  domain(ann, "ann.test");
  domain(ann, "shop.ann.test");
  // No zone yet: the page offers to create one.
  auto r = as(ann).get("/dns/ann.test");
  EXPECT_THAT(r.body, HasSubstr("does not hold a DNS zone for ann.test yet"));
  EXPECT_THAT(r.body, HasSubstr("Create the zone"));

  r = as(ann).post("/dns/ann.test/zone");
  EXPECT_EQ(r.flash(), "ok|Zone created.");
  EXPECT_EQ(sim.last("dns.zone.create")["www"], true);
  EXPECT_EQ(audits("dns.zone.create").size(), 1u);
  EXPECT_EQ(as(ann).post("/dns/ann.test/zone").flash().rfind("error|Could not create the zone: ", 0), 0u);

  add(annT, "ann.test", {{"name", "txt"}, {"type", "TXT"}, {"content", std::string(60, 'x')}});
  r = as(ann).get("/dns/ann.test");
  EXPECT_THAT(r.body, HasSubstr("<code>ann.test.</code>"));
  EXPECT_THAT(r.body, HasSubstr("<summary>&quot;xxxxxxxxxxxxxxxxxxx…</summary>"));
  // The apex NS and SOA sets are managed; the others can be deleted.
  EXPECT_THAT(r.body, HasSubstr("<td data-label=\"Type\">NS</td>\n      <td data-label=\"TTL\" class=\"num\">"));
  EXPECT_THAT(r.body, HasSubstr("<span class=\"muted\">managed</span>"));
  EXPECT_THAT(r.body, HasSubstr("name=\"name\" value=\"txt.ann.test.\""));
  // A subdomain in its parent's zone is edited on the parent's page.
  r = as(ann).get("/dns/shop.ann.test");
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/dns/ann.test");

  // A working domain takes the list to its zone, unless all are asked for.
  auto withDomain = call(*s, "GET", "/dns", "", {{"Cookie", "velqor_session=" + annT + "; velqor_domain=ann.test"}});
  EXPECT_EQ(withDomain.header.get("Location"), "/dns/ann.test");
  EXPECT_EQ(call(*s, "GET", "/dns?all=1", "", {{"Cookie", "velqor_session=" + annT + "; velqor_domain=ann.test"}}).code,
            200);
}

// A zone that cannot be read is not taken for a missing one: the page says
// so and offers no second zone; a new subdomain site gets no zone of its own.
TEST_F(DNSPages, AZoneThatCannotBeReadIsNotAbsent) {
  domain(ann, "ann.test");
  sim.createZone("ann.test");
  sim.fail("dns.zone.get", {.status = 500, .msg = "reply too large", .times = 0});
  auto r = as(ann).get("/dns/ann.test");
  EXPECT_EQ(r.code, 200);
  EXPECT_THAT(r.body, HasSubstr("The DNS zone of ann.test could not be read: reply too large (HTTP 500)"));
  EXPECT_THAT(r.body, Not(HasSubstr("Create the zone")));
  EXPECT_THAT(web::pointDNSAtSite(*s, ctx, "shop.ann.test", st->UserByID(ctx, ann)), HasSubstr("reply too large"));
  sim.unfail("dns.zone.get");
  EXPECT_EQ(sim.last("dns.zone.create")["domain"], "ann.test");  // only the test's own zone was ever made
}

TEST_F(DNSPages, AddingAndDeletingRecordSets) {
  domain(ann, "ann.test");
  sim.createZone("ann.test");
  // A refusal shows the zone page again (422) with the text under the field
  // it is about and the form as typed.
  struct Case {
    Pairs f;
    std::string field, text;
  };
  const std::string locked = "This record belongs to the server (its name servers or the panel's name) and cannot be changed here.";
  const std::string badTTL = "TTL must be between 60 and 86400 seconds.";
  for (const auto& c : std::vector<Case>{
           {{{"name", "@"}, {"type", "ns"}, {"ttl", "60"}, {"content", "x."}}, "rr-name", locked},
           {{{"name", "ann.test."}, {"type", "NS"}, {"content", "x."}}, "rr-name", locked},
           {{{"name", "any"}, {"type", "soa"}, {"content", "x"}}, "rr-name", locked},
           {{{"name", "w"}, {"type", "A"}, {"ttl", "59"}, {"content", "192.0.2.1"}}, "rr-ttl", badTTL},
           {{{"name", "w"}, {"type", "A"}, {"ttl", "86401"}, {"content", "192.0.2.1"}}, "rr-ttl", badTTL},
           {{{"name", "w"}, {"type", "A"}, {"ttl", "abc"}, {"content", "192.0.2.1"}}, "rr-ttl", badTTL},
           // Data beyond what one record carries in DNS.
           {{{"name", "t"}, {"type", "TXT"}, {"content", std::string(65280, 'x')}}, "rr-content",
            "A TXT value can be at most 65279 bytes long."},
           {{{"name", "t"}, {"type", "CAA"}, {"content", std::string(65536, 'x')}}, "rr-content",
            "The record's data can be at most 65535 bytes long."},
       }) {
    sim.ctl("reset");
    sim.createZone("ann.test");
    auto r = add(annT, "ann.test", c.f);
    EXPECT_EQ(r.code, 422) << c.text;
    EXPECT_EQ(invalidField(r.body), c.field) << c.text;
    EXPECT_EQ(formError(r.body), html(c.text)) << c.field;
    std::map<std::string, std::string> typed(c.f.begin(), c.f.end());
    EXPECT_THAT(r.body, HasSubstr("id=\"rr-name\" name=\"name\" value=\"" + html(typed["name"]) + "\"")) << c.text;
    EXPECT_THAT(r.body, HasSubstr("value=\"" + html(typed["content"]) + "\"")) << c.text;
    EXPECT_THAT(r.body, HasSubstr("value=\"" + html(typed["ttl"]) + "\"")) << c.text;
    if (std::set<std::string>{"A", "NS", "TXT", "CAA"}.count(typed["type"])) {
      EXPECT_THAT(r.body, HasSubstr("<option value=\"" + typed["type"] + "\" selected>")) << c.text;
    }
  }
  // The agent's refusal keeps the form as typed too, its text above the form.
  sim.fail("dns.record.set", {.status = 400, .msg = "invalid content", .times = 1});
  auto refused = add(annT, "ann.test", {{"name", "w"}, {"type", "MX"}, {"content", "10 mail"}});
  EXPECT_EQ(refused.code, 422);
  EXPECT_EQ(formError(refused.body), "Could not save the record: invalid content (HTTP 400)");
  EXPECT_THAT(refused.body, HasSubstr("value=\"10 mail\""));
  EXPECT_THAT(refused.body, HasSubstr("<option value=\"MX\" selected>"));
  EXPECT_EQ(audits("dns.record.set").size(), 0u);

  for (const auto& [ttl, want] : std::vector<std::pair<std::string, json>>{
           {"60", 60}, {"86400", 86400}, {" 3600 ", 3600}, {"", nullptr}}) {
    auto r = add(annT, "ann.test", {{"name", "  w "}, {"type", "A"}, {"ttl", ttl}, {"content", "192.0.2.1"}});
    EXPECT_EQ(r.flash(), "ok|Record saved.") << ttl;
    json rec = {{"name", "w"}, {"type", "A"}, {"content", "192.0.2.1"}};
    if (!want.is_null()) rec["ttl"] = want;
    EXPECT_EQ(sim.last("dns.record.set"), (json{{"domain", "ann.test"}, {"records", {rec}}})) << ttl;
  }
  EXPECT_EQ(as(ann).post("/dns/ann.test/records/delete", {{"name", "ann.test."}, {"type", "SOA"}}).flash(),
            "error|This record belongs to the server (its name servers or the panel's name) and cannot be deleted here.");
  auto r = as(ann).post("/dns/ann.test/records/delete", {{"name", "w.ann.test."}, {"type", "A"}});
  EXPECT_EQ(r.flash(), "ok|Record deleted.");
  EXPECT_EQ(sim.last("dns.record.delete"), (json{{"domain", "ann.test"}, {"records", {{{"name", "w.ann.test."}, {"type", "A"}}}}}));
  EXPECT_EQ(as(ann).post("/dns/ann.test/records/delete", {{"name", "w.ann.test."}, {"type", "A"}}).flash().rfind(
                "error|Could not delete the record: ", 0),
            0u);

  // The largest TXT value there can be is sent.
  EXPECT_EQ(add(annT, "ann.test", {{"name", "t"}, {"type", "TXT"}, {"content", std::string(65279, 'x')}}).flash(),
            "ok|Record saved.");

  // The agent's refusal of a save is shown.
  sim.fail("dns.record.set", {.status = 400, .msg = "bad content", .times = 1});
  EXPECT_EQ(add(annT, "ann.test", {{"name", "w"}, {"type", "A"}, {"content", "x"}}).answer(),
            "error|Could not save the record: bad content (HTTP 400)");
}

TEST_F(DNSPages, ThePanelsNamesInTheBaseDomainZone) {
  domain(ann, "b.test");
  domain(admin, "adm.test");
  sim.createZone("b.test");
  const std::string locked = "error|This record belongs to the server (its name servers or the panel's name) and cannot be changed here.";
  for (const auto& name : {"panel", "PANEL.B.TEST.", "ns1"})
    EXPECT_EQ(add(annT, "b.test", {{"name", name}, {"type", "TXT"}, {"content", "x"}}).answer(), locked) << name;
  EXPECT_THAT(as(ann).get("/dns/b.test").body, Not(HasSubstr("value=\"panel.b.test.\"")));
  // An administrator may change them.
  EXPECT_EQ(add(adminT, "b.test", {{"name", "panel"}, {"type", "TXT"}, {"content", "x"}}).flash(), "ok|Record saved.");
}

TEST_F(DNSPages, NoNameServerSettings) {
  auto cfg = config();
  cfg.NS1.clear();
  auto bare = server(cfg, {.agent = true});
  domain(ann, "ann.test");
  auto r = with(annT, *bare).get("/dns/ann.test");
  EXPECT_THAT(r.body, Not(HasSubstr("Create the zone")));
  EXPECT_EQ(with(annT, *bare).post("/dns/ann.test/zone").flash(),
            "error|The panel has no name server settings; the zone cannot be created from here.");
}

}  // namespace
