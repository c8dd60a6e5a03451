// The merge of a source domain's records into the panel's zone, against the
// stand-in's zones: what stays the panel's, what replaces it, the merged
// types, the clamps and the batches.
#include "web/import/records_merge.h"

#include "web/panel.h"

namespace {

using namespace paneltest;
using directadmin::Record;

struct RecordsMerge : Panel {
  void SetUp() override { start(agentConfig(), {.agent = true}); }
};

// A record set of a seeded zone.
json set(const std::string& name, const std::string& type, std::vector<std::string> records, int ttl = 3600) {
  // The name goes in as given: Cases passes relative names and rewrites them with absolute()
  // before seeding, while the other tests pass names that are already absolute.
  return {{"name", name}, {"type", type}, {"ttl", ttl}, {"records", records}};
}

// A relative name of domain as the zone holds it.
std::string absolute(const std::string& name, const std::string& domain) {
  return name == "@" ? domain + "." : name + "." + domain + ".";
}

// The source's own addresses, the last argument of each merge below. An apex A or AAAA holding one
// of them gives way to the panel's set, while the same address under a name that only the source
// has is written as it is.
const std::vector<std::string> kSource = {"198.51.100.10", "2001:db8::99"};

TEST_F(RecordsMerge, Cases) {
  using Zone = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::string name;
    json zone;                    // the panel's sets of the case's domain, names relative
    std::vector<Record> records;  // the source's
    // Counts record sets, not records: the case with www and api gives three records to the merge
    // and expects 2.
    int written;
    // The lists are compared with their order, which matters for the merged types: the panel's MX
    // comes before the source's, but the source's TXT come before the panel's.
    Zone want;                    // "name type" (relative) -> records afterwards; other sets not compared
    std::vector<std::string> gone{};  // "name type" no longer in the zone
  };
  // In the MX case "20 MAIL.other.test" names the panel's host once case and closing dot are
  // evened out, so it is dropped; mx.backup.test is kept with its first preference, 30, and
  // "broken" has no host to use. That leaves one set of two records. In the last case the 4
  // written sets are sel._domainkey TXT, sub NS, _sip._tcp SRV and the apex CAA: NS is the panel's
  // only at the apex, and a DKIM key only under the selector that the panel already has.
  const std::vector<Case> cases = {
      {"apex address of the source stays the panel's",
       json::array({set("@", "A", {"192.0.2.10"}), set("@", "AAAA", {"2001:db8::10"})}),
       {{"@", "A", 3600, "198.51.100.10"}, {"@", "AAAA", 3600, "2001:db8::99"}},
       0,
       {{"@ A", {"192.0.2.10"}}, {"@ AAAA", {"2001:db8::10"}}}},
      {"a name only the source has keeps the source's address",
       json::array({set("@", "A", {"192.0.2.10"})}),
       {{"old", "A", 3600, "198.51.100.10"}},
       1,
       {{"old A", {"198.51.100.10"}}}},
      {"another address replaces the panel's set and its CNAME",
       json::array({set("@", "A", {"192.0.2.10"}), set("www", "CNAME", {"other.test."}), set("api", "A", {"192.0.2.1"})}),
       {{"www", "A", 3600, "192.0.2.80"}, {"api", "A", 3600, "192.0.2.81"}, {"api", "A", 3600, "198.51.100.10"}},
       2,
       {{"www A", {"192.0.2.80"}}, {"api A", {"192.0.2.81", "198.51.100.10"}}},
       {"www CNAME"}},
      {"a CNAME only where the zone has nothing",
       json::array({set("@", "A", {"192.0.2.10"}), set("ftp", "A", {"192.0.2.10"})}),
       {{"ftp", "CNAME", 3600, "elsewhere.test."}, {"docs", "CNAME", 3600, "docs.hosted.test."}},
       1,
       {{"ftp A", {"192.0.2.10"}}, {"docs CNAME", {"docs.hosted.test."}}}},
      {"MX: the panel's first, one per host",
       json::array({set("@", "MX", {"10 mail.other.test."})}),
       {{"@", "MX", 3600, "20 MAIL.other.test"},
        {"@", "MX", 3600, "30 mx.backup.test."},
        {"@", "MX", 3600, "40 mx.backup.test"},
        {"@", "MX", 3600, "broken"}},
       1,
       {{"@ MX", {"10 mail.other.test.", "30 mx.backup.test."}}}},
      {"a source SPF replaces the panel's; its other apex texts stay after",
       json::array({set("@", "TXT", {"\"v=spf1 a mx -all\"", "\"panel-verify=1\""})}),
       {{"@", "TXT", 3600, "v=spf1 ip4:198.51.100.10 ~all"}, {"@", "TXT", 3600, "site-verify=2"},
        {"@", "TXT", 3600, "panel-verify=1"}},
       1,
       {{"@ TXT", {"\"v=spf1 ip4:198.51.100.10 ~all\"", "\"site-verify=2\"", "\"panel-verify=1\""}}}},
      {"without a source SPF the panel's stays",
       json::array({set("@", "TXT", {"\"v=spf1 a mx -all\""})}),
       {{"@", "TXT", 3600, "hello"}},
       1,
       {{"@ TXT", {"\"hello\"", "\"v=spf1 a mx -all\""}}}},
      {"an equal set writes nothing; the same in another order is written",
       json::array({set("same", "A", {"192.0.2.1", "192.0.2.2"}), set("turned", "A", {"192.0.2.1", "192.0.2.2"}),
                    set("@", "MX", {"10 mail.other.test."}), set("@", "TXT", {"\"v=spf1 mx -all\""})}),
       {{"same", "A", 3600, "192.0.2.1"}, {"same", "A", 3600, "192.0.2.2"}, {"turned", "A", 3600, "192.0.2.2"},
        {"turned", "A", 3600, "192.0.2.1"}, {"@", "MX", 3600, "10 MAIL.other.test."}, {"@", "TXT", 3600, "v=spf1 mx -all"}},
       1,
       {{"turned A", {"192.0.2.2", "192.0.2.1"}}}},
      {"what always stays the panel's",
       json::array({set("@", "NS", {"ns1.b.test."}), set("default._domainkey", "TXT", {"\"panel-key\""})}),
       {{"@", "SOA", 3600, "ns1.src. host.src. 1 2 3 4 5"},
        {"@", "NS", 3600, "ns1.src."},
        {"_acme-challenge", "TXT", 3600, "a"},
        {"_acme-challenge.www", "TXT", 3600, "b"},
        {"default._domainkey", "TXT", 3600, "source-key"},
        {"sel._domainkey", "TXT", 3600, "other-key"},
        {"sub", "NS", 3600, "ns.sub.test."},
        {"_sip._tcp", "SRV", 3600, "10 5 5060 sip.other.test."},
        {"@", "CAA", 3600, "0 issue \"ca.test\""},
        {"old", "PTR", 3600, "x.test."},
        {"old", "HINFO", 3600, "x y"}},
       4,
       {{"@ NS", {"ns1.b.test."}},
        {"default._domainkey TXT", {"\"panel-key\""}},
        {"sel._domainkey TXT", {"\"other-key\""}},
        {"sub NS", {"ns.sub.test."}},
        {"_sip._tcp SRV", {"10 5 5060 sip.other.test."}},
        {"@ CAA", {"0 issue \"ca.test\""}}},
       {"_acme-challenge TXT", "_acme-challenge.www TXT", "old PTR"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string domain = "c" + std::to_string(++n) + ".test";
    json zone = c.zone;
    for (auto& z : zone) z["name"] = absolute(z["name"], domain);
    sim.seedZone(domain, zone);
    EXPECT_EQ(web::importRecords(*s, ctx, domain, c.records, kSource), c.written) << c.name;
    auto got = sim.zone(domain);
    auto keyOf = [&](const std::string& k) { return absolute(k.substr(0, k.find(' ')), domain) + k.substr(k.find(' ')); };
    for (const auto& [key, records] : c.want) EXPECT_EQ(got[keyOf(key)], records) << c.name << ": " << key;
    for (const auto& key : c.gone) EXPECT_FALSE(got.count(keyOf(key))) << c.name << ": " << key;
    // Nothing is sent when nothing is to be written.
    bool sent = sim.received("dns.record.set") && sim.last("dns.record.set")["domain"] == domain;
    // An earlier case's write keeps received() true, so only the domain in the last request tells
    // whether this case sent anything.
    EXPECT_EQ(sent, c.written > 0) << c.name;
  }
}

// The limits are 60 and 86400 seconds: 30 is raised, 172800 lowered and 600 kept. Both records of
// "low" go out with 60 although the second came with 7200, since a set has a single time to live.
TEST_F(RecordsMerge, TimeToLiveIsClamped) {
  sim.seedZone("t.test", json::array({set("t.test.", "A", {"192.0.2.10"})}));
  EXPECT_EQ(web::importRecords(*s, ctx, "t.test",
                               {{"low", "A", 30, "192.0.2.7"}, {"low", "A", 7200, "192.0.2.8"}, {"high", "TXT", 172800, "x"},
                                {"fine", "A", 600, "192.0.2.9"}},
                               kSource),
            3);
  // The whole request is compared, so this also fixes its form: names relative to the domain,
  // records in the source's order and TXT content without the quotes that the zone shows.
  EXPECT_EQ(sim.last("dns.record.set"),
            (json{{"domain", "t.test"},
                  {"records",
                   {{{"name", "low"}, {"type", "A"}, {"content", "192.0.2.7"}, {"ttl", 60}},
                    {{"name", "low"}, {"type", "A"}, {"content", "192.0.2.8"}, {"ttl", 60}},
                    {{"name", "high"}, {"type", "TXT"}, {"content", "x"}, {"ttl", 86400}},
                    {{"name", "fine"}, {"type", "A"}, {"content", "192.0.2.9"}, {"ttl", 600}}}}}));
}

// 160 records in batches of 150 that never split a set: one set each gives
// 150 and 10; a set of the 149th to the 155th record makes the first batch
// 155 long.
TEST_F(RecordsMerge, BatchesNeverSplitASet) {
  struct Case {
    std::string name;
    int before, big, after;  // single sets, then one set of big records, then single sets
    // Only the last request is looked at. Of 160 records, 5 left over means that the set of seven
    // went whole with the 148 before it.
    std::size_t lastBatch;
  };
  for (const auto& c : {Case{"one set each", 160, 0, 0, 10}, Case{"a set across the cut", 148, 7, 5, 5}}) {
    std::string domain = c.big ? "big.test" : "flat.test";
    sim.seedZone(domain, json::array({set(domain + ".", "A", {"192.0.2.10"})}));
    std::vector<Record> recs;
    for (int i = 0; i < c.before; ++i) recs.push_back({"h" + std::to_string(i), "A", 3600, "192.0.2.1"});
    // Seven different addresses under one name and type, so they form one set of seven records.
    for (int i = 0; i < c.big; ++i) recs.push_back({"big", "A", 3600, "192.0.2." + std::to_string(i + 1)});
    for (int i = 0; i < c.after; ++i) recs.push_back({"t" + std::to_string(i), "A", 3600, "192.0.2.1"});
    // For the second case 148 + 1 + 5 = 154: the returned count runs over both batches and takes
    // the big set once.
    int sets = c.before + (c.big ? 1 : 0) + c.after;
    EXPECT_EQ(web::importRecords(*s, ctx, domain, recs, kSource), sets) << c.name;
    EXPECT_EQ(sim.last("dns.record.set")["records"].size(), c.lastBatch) << c.name;
    EXPECT_EQ(sim.zone(domain).size(), static_cast<std::size_t>(sets) + 1) << c.name;  // and the apex
  }
}

TEST_F(RecordsMerge, RefusalsEndTheMerge) {
  // No zone: the error, nothing written.
  EXPECT_THROW(web::importRecords(*s, ctx, "none.test", {{"www", "A", 3600, "192.0.2.5"}}, kSource), std::exception);
  EXPECT_FALSE(sim.received("dns.record.set"));
  // A refused deletion: nothing written.
  sim.seedZone("r.test", json::array({set("r.test.", "A", {"192.0.2.10"}), set("www.r.test.", "CNAME", {"r.test."})}));
  // The new A for www displaces the CNAME there, and the deletion has to go out before the write
  // for the check below to hold. The failure is used up by this one call.
  sim.fail("dns.record.delete", {.status = 500, .msg = "zone locked", .times = 1});
  EXPECT_THROW(web::importRecords(*s, ctx, "r.test", {{"www", "A", 3600, "192.0.2.5"}}, kSource), std::exception);
  EXPECT_FALSE(sim.received("dns.record.set"));
  // A refused batch is the error.
  sim.fail("dns.record.set", {.status = 400, .msg = "bad record", .times = 1});
  try {
    // Nothing in the zone is in the way of "x", so no deletion is needed and the write itself
    // meets the refusal.
    web::importRecords(*s, ctx, "r.test", {{"x", "A", 3600, "192.0.2.5"}}, kSource);
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("bad record"));
  }
}

// A batch the agent refuses ends the merge: the batches before it stay
// written, it writes nothing, and none after it is sent.
TEST_F(RecordsMerge, ARefusedBatchKeepsTheEarlierOnesAndSendsNoLater) {
  sim.seedZone("l.test", json::array({set("l.test.", "A", {"192.0.2.10"})}));
  std::vector<Record> recs;  // three batches: 150, 150 (one record the agent cannot read), 10
  // The unreadable record, h200, falls in the second batch, h150 to h299.
  for (int i = 0; i < 310; ++i)
    recs.push_back({"h" + std::to_string(i), "A", 3600, i == 200 ? "not-an-address" : "192.0.2.1"});
  try {
    web::importRecords(*s, ctx, "l.test", recs, kSource);
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("not-an-address"));
  }
  auto zone = sim.zone("l.test");
  for (int i = 0; i < 310; ++i)
    EXPECT_EQ(zone.count("h" + std::to_string(i) + ".l.test. A"), i < 150 ? 1u : 0u) << "h" << i;
  // The refused batch was the last one sent.
  EXPECT_EQ(sim.last("dns.record.set")["records"][0]["name"], "h150");
}

}  // namespace
