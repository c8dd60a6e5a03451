// Zone texts, names and the record lists built from them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dns/dns.h"
#include "dns/mail.h"

using namespace velqor::dns;
using json = nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Builds a record without a TTL of its own, the form in which the lists made by the panel are
// expected below.
Record rec(std::string name, std::string type, std::string content) {
  return Record{std::move(name), std::move(type), std::move(content), std::nullopt};
}

// Two layers of escapes meet in these literals: C++ removes the first, and what remains is the
// zone-file text that unquoteTXT reads. The third field is printed when a case fails.
TEST(UnquoteTXT, ReadsPresentationFormAsAZoneFileDoes) {
  struct Case {
    std::string in, want, why;
  };
  // The digits after a backslash are decimal, not octal: \034 is byte 34, a double quote, so \0341
  // reads as a quote followed by 1. Without three digits of at most 255 the backslash just drops
  // out, as in \256, which leaves 256. UTF-8 is checked after decoding, so \195\169 joins into one
  // letter while \200 alone is replaced. The literals with \xFF and \xBD are split before the b
  // because C++ would take that b as another hex digit.
  const Case cases[] = {
      {"\"v=spf1 mx ~all\"", "v=spf1 mx ~all", "one chunk"},
      {"\"abc\" \"def\"", "abcdef", "chunks joined without the blank between them"},
      {"  \"a\"\t\"b\"  ", "ab", "surrounding white space and any blanks between chunks"},
      {"v=spf1 -all", "v=spf1 -all", "not quoted: unchanged"},
      {"  plain text  ", "plain text", "not quoted: trimmed"},
      {"", "", "empty"},
      {"\"\"", "", "an empty chunk"},
      {"\"say \\\"hi\\\"\"", "say \"hi\"", "an escaped quote stands for itself"},
      {"\"a\\\\b\"", "a\\b", "an escaped backslash stands for itself"},
      {"\"\\;x\"", ";x", "any escaped character stands for itself"},
      {"\"caf\\195\\169\"", "caf\xC3\xA9", "\\DDD is a byte: UTF-8 comes back whole"},
      {"\"tab\\009end\"", "tab\tend", "\\DDD below 32"},
      {"\"\\0341\"", "\"1", "three digits only: the fourth is a character"},
      {"\"x\\256y\"", "x256y", "above 255 is no byte: the digits stay"},
      {"\"x\\12y\"", "x12y", "fewer than three digits: the digits stay"},
      {"\"\\200\"", "\xEF\xBF\xBD", "a decoded byte that is not UTF-8 becomes U+FFFD"},
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b", "an invalid byte becomes U+FFFD"},
      {"\"unterminated", "unterminated", "a missing closing quote keeps what was read"},
      {"\"end\\\"", "end\"", "an escaped closing quote is part of the text"},
      {"\"trailing\\", "trailing", "a backslash at the very end adds nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(unquoteTXT(c.in), c.want) << c.why << ": " << c.in;
}

// The zone is cut off at a dot only: "xb.c" ends in "b.c" but is a different name and stays whole.
// A name outside the zone comes back unchanged instead of failing, so the result alone does not
// prove that the name was inside.
TEST(Names, RelativeToAZone) {
  struct Case {
    std::string name, zone, want;
  };
  const Case cases[] = {
      {"b.c", "b.c", "@"},
      {"x.b.c", "b.c", "x"},
      {"www.x.b.c", "b.c", "www.x"},
      {"xb.c", "b.c", "xb.c"},  // a suffix that is not a label boundary
      {"x.other.c", "b.c", "x.other.c"},
      {"x.b.c.", "b.c", "x.b.c."},  // absolute names are not the callers' input
  };
  for (const auto& c : cases) EXPECT_EQ(relName(c.name, c.zone), c.want) << c.name << " in " << c.zone;
}

// Labels are dropped from the left until two remain, so "a.b.c.d" gives three candidates and a
// bare "c" or "d" is not offered. The parent list is the same without the name itself, which
// leaves nothing for "b.c".
TEST(Names, CandidateZonesNearestFirst) {
  EXPECT_THAT(zoneCandidates("a.b.c.d"), ElementsAre("a.b.c.d", "b.c.d", "c.d"));
  EXPECT_THAT(zoneCandidates("b.c"), ElementsAre("b.c"));
  EXPECT_THAT(zoneCandidates("localhost"), IsEmpty());
  EXPECT_THAT(zoneCandidates(""), IsEmpty());
  EXPECT_THAT(parentCandidates("a.b.c.d"), ElementsAre("b.c.d", "c.d"));
  EXPECT_THAT(parentCandidates("b.c"), IsEmpty());
}

// Blanks are trimmed and letters lowered before the last character is looked at, so " B.C. " still
// counts as absolute. A closing dot marks an absolute name and is left off the result; any other
// name gets the zone appended, and an empty name or "@" is the zone itself.
TEST(Names, AbsoluteNameOfWhatThePagesPost) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"", "b.c"},          {"@", "b.c"},          {"b.c.", "b.c"},       {" B.C. ", "b.c"},
      {"www", "www.b.c"},   {"www ", "www.b.c"},   {"WWW", "www.b.c"},    {"x.b.c.", "x.b.c"},
      {"other.org.", "other.org"}, {"b.c", "b.c.b.c"},  // without the dot a name is relative
  };
  for (const auto& c : cases) EXPECT_EQ(absoluteName(c.name, "b.c"), c.want) << "[" << c.name << "]";
}

// Addresses follow the names they belong to: panel with IPv4 and IPv6, then each name server with
// its own. The second name server lies outside b.c on purpose, so the base case must give it no
// record.
ServerNames cfg() { return {"panel.b.c", "192.0.2.1", "2001:db8::1", "ns1.b.c", "192.0.2.53", "ns2.other.net", "198.51.100.53"}; }

TEST(ServerRecords, OnlyInTheBaseDomainZone) {
  EXPECT_THAT(lockedNames("b.c", "b.c", cfg()),
              ElementsAre(ServerRecord{"panel.b.c", "A", "192.0.2.1"}, ServerRecord{"panel.b.c", "AAAA", "2001:db8::1"},
                          ServerRecord{"ns1.b.c", "A", "192.0.2.53"}));
  EXPECT_THAT(lockedNames("x.b.c", "b.c", cfg()), IsEmpty());
  // Two empty names are equal, but a missing base domain must not make an empty zone count as the
  // base zone.
  EXPECT_THAT(lockedNames("", "", cfg()), IsEmpty());

  // Changes a copy of the settings: the panel loses its AAAA record, ns1 drops out, and ns2, now
  // inside the zone, gains an A record with its own address.
  auto c = cfg();
  c.webIPv6.clear();
  c.ns1IP.clear();  // an in-zone name server without an address gets nothing
  c.ns2 = "ns2.b.c";
  EXPECT_THAT(lockedNames("b.c", "b.c", c),
              ElementsAre(ServerRecord{"panel.b.c", "A", "192.0.2.1"}, ServerRecord{"ns2.b.c", "A", "198.51.100.53"}));

  // The locked names are absolute; the record list holds them relative to the zone, in the same
  // order.
  EXPECT_THAT(serverRecordList("b.c", lockedNames("b.c", "b.c", cfg())),
              ElementsAre(rec("panel", "A", "192.0.2.1"), rec("panel", "AAAA", "2001:db8::1"),
                          rec("ns1", "A", "192.0.2.53")));
}

// Two rules are at work. SOA under any name and NS at the top of the zone are locked even for an
// administrator. The server's own names are locked for everyone else whatever the record type, so
// a TXT or MX at "panel" is refused too. NS below the top, as at "www", stays open for
// delegations.
TEST(ServerRecords, LockTest) {
  auto locked = lockedNames("b.c", "b.c", cfg());
  struct Case {
    std::string zone, name, type;
    bool admin, want;
  };
  // Names and types arrive as a page may post them: "ns" and "soa" in small letters, "PANEL.B.C."
  // and "panel " with a blank must match just like the plain forms, or a different spelling would
  // get past the lock.
  const Case cases[] = {
      {"b.c", "", "NS", true, true},           {"b.c", "@", "ns", true, true},
      {"b.c", "b.c.", "NS", false, true},      {"b.c", "www", "NS", false, false},
      {"b.c", "www", "soa", true, true},       {"x.org", "anything", "SOA", false, true},
      {"b.c", "panel", "TXT", false, true},    {"b.c", "PANEL.B.C.", "A", false, true},
      {"b.c", "panel ", "MX", false, true},    {"b.c", "panel", "A", true, false},
      {"b.c", "ns1", "A", false, true},        {"b.c", "ns2.other.net.", "A", false, false},
      {"x.org", "panel", "A", false, false},   {"b.c", "www", "A", false, false},
  };
  // A zone other than b.c gets an empty list, as lockedNames would give it. So "panel" in x.org is
  // free, while its SOA stays locked, because that rule does not depend on the list.
  for (const auto& c : cases)
    EXPECT_EQ(lockedRecord(c.zone, c.name, c.type, c.admin, c.zone == "b.c" ? locked : std::vector<ServerRecord>{}),
              c.want)
        << c.zone << " [" << c.name << "] " << c.type << (c.admin ? " admin" : "");
}

TEST(SiteRecords, AddressesAndWWWInTheParentZone) {
  EXPECT_THAT(siteRecordList("b.c", "x.b.c", "192.0.2.7", "2001:db8::7", true),
              ElementsAre(rec("x", "A", "192.0.2.7"), rec("x", "AAAA", "2001:db8::7"),
                          rec("www.x", "CNAME", "x.b.c.")));
  EXPECT_THAT(siteRecordList("b.c", "x.b.c", "192.0.2.7", "", false), ElementsAre(rec("x", "A", "192.0.2.7")));
}

// Keys match in any letter case and unknown ones are skipped. Names and quoted TXT values are kept
// as sent, with their dots and quotes; the functions that use them do the converting.
TEST(Zone, ReadsTheAgentsRecordSets) {
  auto z = parseZone(json::parse(R"({"domain":"b.c","rrsets":[
      {"name":"b.c.","type":"TXT","ttl":300,"records":["\"a\"","\"b\""]},
      {"NAME":"x.b.c.","Type":"A","TTL":60,"RECORDS":["192.0.2.1"],"extra":1}]})"));
  ASSERT_TRUE(z);
  ASSERT_EQ(z->size(), 2u);
  EXPECT_EQ((*z)[0].Name, "b.c.");
  EXPECT_EQ((*z)[0].TTL, 300);
  EXPECT_THAT((*z)[0].Records, ElementsAre("\"a\"", "\"b\""));
  EXPECT_EQ((*z)[1].Type, "A");
  EXPECT_EQ((*z)[1].TTL, 60);

  // An object without "rrsets" is a valid zone with no records, which callers can tell apart from
  // a failed read.
  auto empty = parseZone(json::object());
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
  // One value of the wrong type spoils the whole zone instead of being skipped, so nobody works on
  // a partial list. The last case is a number, but too large for 32 bits.
  for (const char* bad : {R"("text")", R"({"rrsets":{}})", R"({"rrsets":[1]})", R"({"rrsets":[{"ttl":"60"}]})",
                          R"({"rrsets":[{"records":[1]}]})", R"({"rrsets":[{"ttl":99999999999}]})"})
    EXPECT_FALSE(parseZone(json::parse(bad))) << bad;
}

// A name counts as delegated when the parent zone has an NS set of exactly that name. The parent's
// own NS set at b.c says nothing about y.b.c.
TEST(Subzone, DelegationAndTheRecordsToMove) {
  std::vector<RRSet> parent{{"b.c.", "NS", 3600, {"ns1.b.c."}}, {"x.b.c.", "NS", 3600, {"ns.elsewhere."}}};
  EXPECT_TRUE(delegated(parent, "x.b.c"));
  EXPECT_FALSE(delegated(parent, "y.b.c"));

  // The SOA and NS sets describe the subzone as a zone of its own. They must not move along:
  // inside the parent, an NS set at x would delegate the name away again.
  std::vector<RRSet> sub{{"x.b.c.", "SOA", 3600, {"ns1.b.c. hostmaster.x.b.c. 1 2 3 4 5"}},
                         {"x.b.c.", "NS", 3600, {"ns1.b.c."}},
                         {"x.b.c.", "A", 300, {"192.0.2.9"}},
                         {"x.b.c.", "TXT", 600, {"\"one\"", "\"t\\\"wo\"", "\"caf\\195\\169\""}},
                         {"www.x.b.c.", "CNAME", 3600, {"x.b.c."}}};
  // Each value becomes a record of its own with the TTL of its set, so the TXT set of three gives
  // three. Names become relative to the parent and TXT values lose their quotes and escapes; the
  // CNAME target keeps its dot.
  auto moved = subzoneRecords(sub, "b.c");
  EXPECT_THAT(moved, ElementsAre(Record{"x", "A", "192.0.2.9", 300}, Record{"x", "TXT", "one", 600},
                                 Record{"x", "TXT", "t\"wo", 600}, Record{"x", "TXT", "caf\xC3\xA9", 600},
                                 Record{"www.x", "CNAME", "x.b.c.", 3600}));
  EXPECT_THAT(subzoneRecords({sub[0], sub[1]}, "b.c"), IsEmpty());
}

TEST(RecordJSON, TTLOnlyWhenGiven) {
  EXPECT_EQ(json(rec("@", "MX", "10 mail.b.c.")).dump(), R"({"content":"10 mail.b.c.","name":"@","type":"MX"})");
  EXPECT_EQ(json(Record{"x", "A", "192.0.2.1", 60}).dump(), R"({"content":"192.0.2.1","name":"x","ttl":60,"type":"A"})");
  EXPECT_EQ(json(RecordKey{"@", "TXT"}).dump(), R"({"name":"@","type":"TXT"})");
}

// Without an address the whole ip4 term goes, as an ip4: with nothing behind it would make the SPF
// record invalid.
TEST(MailRecords, SPF) {
  EXPECT_EQ(mailSPF("192.0.2.25"), "v=spf1 mx a ip4:192.0.2.25 ~all");
  EXPECT_EQ(mailSPF(""), "v=spf1 mx a ~all");
}

// An MX value counts as the panel's own when priority and host both match, with or without the
// closing dot. "5 mail.b.c." therefore is foreign although the host is the same. TXT values are
// unquoted first, and those starting with "v=spf1" are dropped; the comparison minds the letter
// case, so "V=SPF1 upper" is kept.
TEST(MailRecords, SortsTheApex) {
  std::vector<RRSet> zone{
      {"b.c.", "MX", 3600, {"10 mail.b.c.", "10 mail.b.c", "20 mx.elsewhere.net.", "10 panel.host.net.",
                            "10 panel.host.net", "5 mail.b.c."}},
      {"b.c.", "TXT", 3600, {"\"v=spf1 -all\"", "\"google-site-verification=abc\"", "\"V=SPF1 upper\""}},
      {"x.b.c.", "MX", 3600, {"10 other.net."}},     // not the apex
      {"x.b.c.", "TXT", 3600, {"\"keep-not\""}},     // not the apex
      {"b.c", "TXT", 3600, {"\"no trailing dot\""}},  // the apex is named with the dot only
  };
  auto apex = sortApex(zone, "b.c", "panel.host.net");
  EXPECT_THAT(apex.foreignMX, ElementsAre("20 mx.elsewhere.net.", "5 mail.b.c."));
  EXPECT_THAT(apex.keptTXT, ElementsAre("google-site-verification=abc", "V=SPF1 upper"));

  // Without a panel domain, "10 " alone is not an own record of anything.
  auto noPanel = sortApex({{"b.c.", "MX", 3600, {"10 panel.host.net."}}}, "b.c", "");
  EXPECT_THAT(noPanel.foreignMX, ElementsAre("10 panel.host.net."));
}

// The TXT value passed in is written again next to the new SPF value, both under "@". The SRV
// contents are priority, weight, port and target. The order of the list is part of what is
// checked.
TEST(MailRecords, SwitchedOn) {
  MailRecordInputs in{"b.c", "192.0.2.25", "192.0.2.80", mailSPF("192.0.2.25"), "v=DKIM1; p=KEY"};
  EXPECT_THAT(mailRecordsOn(in, {"verify=1"}),
              ElementsAre(rec("@", "MX", "10 mail.b.c."), rec("mail", "A", "192.0.2.25"),
                          rec("imap", "CNAME", "mail.b.c."), rec("pop", "CNAME", "mail.b.c."),
                          rec("smtp", "CNAME", "mail.b.c."), rec("webmail", "A", "192.0.2.80"),
                          rec("autoconfig", "A", "192.0.2.80"), rec("_imaps._tcp", "SRV", "0 1 993 mail.b.c."),
                          rec("_pop3s._tcp", "SRV", "0 1 995 mail.b.c."),
                          rec("_submissions._tcp", "SRV", "0 1 465 mail.b.c."),
                          rec("_submission._tcp", "SRV", "0 1 587 mail.b.c."), rec("@", "TXT", "verify=1"),
                          rec("@", "TXT", "v=spf1 mx a ip4:192.0.2.25 ~all"), rec("_dmarc", "TXT", "v=DMARC1; p=none"),
                          rec("default._domainkey", "TXT", "v=DKIM1; p=KEY")));

  // No webmail address and no DKIM value: neither record.
  in.webmailIPv4.clear();
  in.dkim.clear();
  // Checks by name alone, so a record with an empty address or value would be caught as well.
  // autoconfig shares the webmail address and goes with it.
  for (const auto& r : mailRecordsOn(in, {})) {
    EXPECT_NE(r.name, "webmail");
    EXPECT_NE(r.name, "autoconfig");
    EXPECT_NE(r.name, "default._domainkey");
  }
}

// A key is a name and a type without content, so it stands for all values of that set. When
// foreign values remain at the top of the zone, their set must not be among the keys to remove; it
// comes back from mailRecordsKept with just those values.
TEST(MailRecords, SwitchedOffKeepsWhatPointsElsewhere) {
  std::vector<RecordKey> common{
      {"_dmarc", "TXT"},      {"default._domainkey", "TXT"}, {"mail", "A"},         {"imap", "CNAME"},
      {"pop", "CNAME"},       {"smtp", "CNAME"},             {"webmail", "A"},      {"autoconfig", "A"},
      {"_imaps._tcp", "SRV"}, {"_pop3s._tcp", "SRV"},        {"_submissions._tcp", "SRV"},
      {"_submission._tcp", "SRV"}};

  // The vectors are compared in order: the keys for the top of the zone come last, MX before TXT.
  auto all = common;
  all.push_back({"@", "MX"});
  all.push_back({"@", "TXT"});
  EXPECT_EQ(mailRecordsOff({}), all);
  EXPECT_THAT(mailRecordsKept({}), IsEmpty());

  ApexMail keep{{"20 mx.elsewhere.net."}, {"verify=1"}};
  EXPECT_EQ(mailRecordsOff(keep), common);
  EXPECT_THAT(mailRecordsKept(keep), ElementsAre(rec("@", "MX", "20 mx.elsewhere.net."), rec("@", "TXT", "verify=1")));

  // MX and TXT are decided separately: with no foreign MX that set goes, while the TXT set stays
  // for the kept value.
  ApexMail txtOnly{{}, {"verify=1"}};
  auto mxGoes = common;
  mxGoes.push_back({"@", "MX"});
  EXPECT_EQ(mailRecordsOff(txtOnly), mxGoes);
}

}  // namespace
