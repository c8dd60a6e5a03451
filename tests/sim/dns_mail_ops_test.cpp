// The stand-in agent's zone store and mail server, asked over its socket
// through the panel's agent client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "dns/dns.h"
#include "mail/wire.h"
#include "support/simclient.h"

using namespace velqor;
using json = nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// The inherited call sends an operation and gives its answer, refused gives the status and text of
// one that must fail, and last shows the request as it was received. The helpers here add the
// reading and creating of zones.
class SimOps : public testsim::AgentTest {
 protected:
  // Without a payload sim.state only reads. With one it changes the state, as the tests do to
  // switch the mail server off.
  json state() { return call("sim.state"); }

  // The zone's record sets as name/type → records.
  std::map<std::string, std::vector<std::string>> sets(const std::string& zone) {
    auto z = dns::parseZone(call("dns.zone.get", {{"domain", zone}}));
    EXPECT_TRUE(z);
    std::map<std::string, std::vector<std::string>> out;
    // The key is the full name with its final dot, a blank and the type, such as "b.test. MX". If
    // the answer cannot be read, the check above fails and the map stays empty, where using the
    // missing value would be undefined. TTLs are left out.
    for (const auto& s : z.value_or(std::vector<dns::RRSet>{})) out[s.Name + " " + s.Type] = s.Records;
    return out;
  }

  // A small zone to start from: one name server with its address and an A record at the apex. The
  // empty second name server, the empty IPv6 address and the switched-off names add no records.
  void createZone(const std::string& zone) {
    call("dns.zone.create", {{"domain", zone},
                             {"nameservers", json::array({"ns1.b.test", ""})},
                             {"web_ipv4", "192.0.2.10"},
                             {"web_ipv6", ""},
                             {"www", false},
                             {"ftp", false},
                             {"panel_ipv4", ""},
                             {"glue", {{"ns1.b.test", "192.0.2.53"}}}});
  }
};

TEST_F(SimOps, ZoneLifecycle) {
  // Created with a capital letter and read back in lower case, so zone names do not depend on
  // case.
  call("dns.zone.create", {{"domain", "B.test"},
                           {"nameservers", json::array({"ns1.b.test", "ns2.elsewhere.net"})},
                           {"web_ipv4", "192.0.2.10"},
                           {"web_ipv6", "2001:db8:0:0::10"},
                           {"www", true},
                           {"ftp", true},
                           {"panel_ipv4", "192.0.2.1"},
                           {"glue", {{"ns1.b.test", "192.0.2.53"}, {"ns2.elsewhere.net", "198.51.100.53"}}}});
  auto z = sets("b.test");
  EXPECT_THAT(z["b.test. NS"], ElementsAre("ns1.b.test.", "ns2.elsewhere.net."));
  EXPECT_THAT(z["b.test. A"], ElementsAre("192.0.2.10"));
  // The address was sent as 2001:db8:0:0::10 and comes back in its shortest form. Comparisons with
  // stored records have to expect that.
  EXPECT_THAT(z["b.test. AAAA"], ElementsAre("2001:db8::10"));
  EXPECT_THAT(z["www.b.test. CNAME"], ElementsAre("b.test."));
  EXPECT_THAT(z["ftp.b.test. CNAME"], ElementsAre("b.test."));
  EXPECT_THAT(z["panel.b.test. A"], ElementsAre("192.0.2.1"));
  EXPECT_THAT(z["ns1.b.test. A"], ElementsAre("192.0.2.53"));
  // Counted and not looked up with [], which would add an empty entry to the map.
  EXPECT_FALSE(z.count("ns2.elsewhere.net. A"));  // glue only inside the zone
  // The request names no SOA: the server makes it, and exactly one. Its content is not compared.
  ASSERT_EQ(z["b.test. SOA"].size(), 1u);

  // An existing zone is refused with 409, which the base-domain setup reads.
  auto [status, text] = refused("dns.zone.create", {{"domain", "b.test"}, {"nameservers", json::array({"ns1.b.test", ""})},
                                                    {"web_ipv4", "192.0.2.10"}});
  EXPECT_EQ(status, 409);
  EXPECT_THAT(text, HasSubstr("HTTP 409"));

  // A name below a zone is no zone of its own: the zone finder walks up.
  auto [s404, t404] = refused("dns.zone.get", {{"domain", "x.b.test"}});
  EXPECT_EQ(s404, 404);
  EXPECT_THAT(t404, HasSubstr("not found"));

  call("dns.zone.delete", {{"domain", "b.test"}});
  // Once the zone is gone, both reading and deleting it give 404, so a repeated delete is reported
  // and not silently accepted.
  EXPECT_EQ(refused("dns.zone.get", {{"domain", "b.test"}}).first, 404);
  EXPECT_EQ(refused("dns.zone.delete", {{"domain", "b.test"}}).first, 404);
  EXPECT_EQ(last("dns.zone.delete")["raw"], R"({"domain":"b.test"})");
}

TEST_F(SimOps, RecordSetReplacesWholeSetsAndShowsPresentationForm) {
  createZone("b.test");
  // 300 bytes do not fit one TXT string of at most 255, so the value has to be split into 255 and
  // 45.
  std::string longText(300, 'k');
  // Covers what needs escaping: two bytes above ASCII (0xC3 and 0xA9, in decimal 195 and 169),
  // quotes, a backslash and a tab (009).
  std::string tricky = "caf\xC3\xA9 \"quoted\" back\\slash\ttab";
  // The names come in three forms: @ for the apex, a full name with a final dot, and a name
  // relative to the zone. The two MX records differ in the case of their type and still have to
  // end up in one set.
  call("dns.record.set", {{"domain", "b.test"},
                          {"records",
                           {{{"name", "@"}, {"type", "mx"}, {"content", "10 mail.b.test"}},
                            {{"name", "@"}, {"type", "MX"}, {"content", "20 mx.elsewhere.net."}},
                            {{"name", "x.b.test."}, {"type", "A"}, {"content", "192.0.2.7"}, {"ttl", 120}},
                            {{"name", "_imaps._tcp"}, {"type", "SRV"}, {"content", "0 1 993 mail.b.test."}},
                            {{"name", "@"}, {"type", "TXT"}, {"content", longText}},
                            {{"name", "t"}, {"type", "TXT"}, {"content", tricky}}}}});
  auto z = sets("b.test");
  // "10 mail.b.test" was sent without a final dot. The target is taken as a full name and gets the
  // dot; the zone is not appended to it.
  EXPECT_THAT(z["b.test. MX"], ElementsAre("10 mail.b.test.", "20 mx.elsewhere.net."));
  EXPECT_THAT(z["x.b.test. A"], ElementsAre("192.0.2.7"));
  EXPECT_THAT(z["_imaps._tcp.b.test. SRV"], ElementsAre("0 1 993 mail.b.test."));
  // Long TXT values come in chunks of 255 bytes; other bytes escaped as a
  // name server shows them, and the panel's reader gives the value back.
  EXPECT_THAT(z["b.test. TXT"], ElementsAre("\"" + std::string(255, 'k') + "\" \"" + std::string(45, 'k') + "\""));
  EXPECT_THAT(z["t.b.test. TXT"], ElementsAre(R"("caf\195\169 \"quoted\" back\\slash\009tab")"));
  // The chunks are joined without the blank between them, so the value is again one string of 300
  // bytes.
  EXPECT_EQ(dns::unquoteTXT(z["b.test. TXT"][0]), longText);
  EXPECT_EQ(dns::unquoteTXT(z["t.b.test. TXT"][0]), tricky);

  // Read again because sets drops the TTL. The loop is sure to meet x.b.test., as its A record was
  // found above.
  auto zone = dns::parseZone(call("dns.zone.get", {{"domain", "b.test"}}));
  for (const auto& s : *zone) {
    if (s.Name == "x.b.test.") {
      EXPECT_EQ(s.TTL, 120);
    }
  }

  // A second write of a name and type replaces that set only.
  call("dns.record.set", {{"domain", "b.test"}, {"records", {{{"name", "@"}, {"type", "MX"}, {"content", "5 mail.b.test."}}}}});
  z = sets("b.test");
  EXPECT_THAT(z["b.test. MX"], ElementsAre("5 mail.b.test."));
  // The A record shares its name with the MX set but not its type, so it has to survive.
  EXPECT_THAT(z["b.test. A"], ElementsAre("192.0.2.10"));
  // JSON objects keep their keys sorted, so content comes before name and type although the
  // request was written in another order.
  EXPECT_EQ(last("dns.record.set")["raw"],
            R"({"domain":"b.test","records":[{"content":"5 mail.b.test.","name":"@","type":"MX"}]})");
}

// The status tells the causes apart: 400 for a request that is wrong in itself, 404 for a zone
// that does not exist, 409 for a valid record that conflicts with one already there.
TEST_F(SimOps, RecordRefusalsLeaveTheZoneAsItWas) {
  createZone("b.test");
  auto before = sets("b.test");
  // Wraps a single record in a list for b.test, so each such case differs only in the record.
  auto one = [](json r) { return json{{"domain", "b.test"}, {"records", json::array({r})}}; };
  struct Case {
    json payload;
    int status;
    std::string why;
  };
  const Case cases[] = {
      {one({{"name", "x"}, {"type", "A"}, {"content", "300.1.1.1"}}), 400, "bad IPv4"},
      {one({{"name", "x"}, {"type", "AAAA"}, {"content", "192.0.2.1"}}), 400, "IPv4 as AAAA"},
      {one({{"name", "x.other.test."}, {"type", "A"}, {"content", "192.0.2.1"}}), 400, "outside the zone"},
      {one({{"name", "@"}, {"type", "SOA"}, {"content", "x"}}), 400, "SOA kept by the server"},
      {one({{"name", "@"}, {"type", "HINFO"}, {"content", "x"}}), 400, "unknown type"},
      {one({{"name", "@"}, {"type", "MX"}, {"content", "mail.b.test"}}), 400, "MX without preference"},
      {one({{"name", "x"}, {"type", "A"}, {"content", "192.0.2.1"}, {"ttl", "60"}}), 400, "ttl as text"},
      {one({{"name", "@"}, {"type", "CNAME"}, {"content", "elsewhere.net."}}), 409, "CNAME beside the apex A"},
      {{{"domain", "b.test"}, {"records", json::array()}}, 400, "no records"},
      {{{"domain", "none.test"}, {"records", {{{"name", "@"}, {"type", "A"}, {"content", "192.0.2.1"}}}}}, 404,
       "no zone"},
      // One bad record refuses the whole list: the good one is not written.
      {{{"domain", "b.test"},
        {"records", {{{"name", "ok"}, {"type", "A"}, {"content", "192.0.2.2"}},
                     {{"name", "bad"}, {"type", "A"}, {"content", "x"}}}}},
       400, "all or nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("dns.record.set", c.payload).first, c.status) << c.why;
  // Compared once after all refusals: a record written by any of them would make the maps differ.
  // This also covers the valid record that stood beside a bad one.
  EXPECT_EQ(sets("b.test"), before);
}

TEST_F(SimOps, RecordDeleteRemovesWhatIsThere) {
  createZone("b.test");
  // Both sets are created first, so the delete has something to find under each of the two ways of
  // naming it.
  call("dns.record.set", {{"domain", "b.test"},
                          {"records",
                           {{{"name", "mail"}, {"type", "A"}, {"content", "192.0.2.25"}},
                            {{"name", "_dmarc"}, {"type", "TXT"}, {"content", "v=DMARC1; p=none"}}}}});
  // Sets named but absent do not stop the others from going.
  call("dns.record.delete", {{"domain", "b.test"},
                             {"records",
                              {{{"name", "_dmarc"}, {"type", "txt"}},
                               {{"name", "webmail"}, {"type", "A"}},
                               {{"name", "mail.b.test."}, {"type", "A"}}}}});
  // The type was given as txt in lower case, and one name was relative and the other complete.
  // Both sets are gone, and the apex record, which was not named, is still there.
  auto z = sets("b.test");
  EXPECT_FALSE(z.count("_dmarc.b.test. TXT"));
  EXPECT_FALSE(z.count("mail.b.test. A"));
  EXPECT_TRUE(z.count("b.test. A"));

  // Nothing of the list there: 404, which callers read as nothing to remove.
  auto [status, text] = refused("dns.record.delete", {{"domain", "b.test"}, {"records", {{{"name", "mail"}, {"type", "A"}}}}});
  EXPECT_EQ(status, 404);
  EXPECT_THAT(text, HasSubstr("404"));
  // The SOA record exists, but it belongs to the server, so the request itself is refused with 400
  // and not answered with 404.
  EXPECT_EQ(refused("dns.record.delete", {{"domain", "b.test"}, {"records", {{{"name", "@"}, {"type", "SOA"}}}}}).first,
            400);
}

TEST_F(SimOps, MailSyncKeepsTheConfigurationAndAnswersStableDKIMKeys) {
  // Two domains with mail, one that is only signed for, and a customer: enough to see which of
  // them get a key in the answer.
  mail::State s;
  s.Domains = {"a.test", "b.test"};
  s.SignOnly = {"panel.test"};
  s.Customers["carol"] = {"a.test"};
  auto payload = json(s);
  auto first = mail::dkimValues(call("mail.sync", payload));
  // One key for each entry of Domains. They must differ, so a fixed answer for all domains would
  // not pass.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_THAT(first["a.test"], testing::StartsWith("v=DKIM1; k=rsa; p="));
  EXPECT_NE(first["a.test"], first["b.test"]);
  EXPECT_FALSE(first.count("panel.test"));  // signed, but not published through the panel
  EXPECT_EQ(last("mail.sync")["raw"], payload.dump());
  EXPECT_EQ(state()["mail"], payload);

  // The same key on every push; none for a domain no longer sent.
  s.Domains = {"a.test"};
  auto second = mail::dkimValues(call("mail.sync", json(s)));
  // Exactly one pair is left: a.test with the value of the first push. A new key on each push
  // would no longer match a DNS record published earlier.
  EXPECT_THAT(second, ElementsAre(testing::Pair("a.test", first["a.test"])));

  // The empty configuration is taken.
  EXPECT_TRUE(mail::dkimValues(call("mail.sync", json(mail::State{}))).empty());

  // Each text breaks the shape in one place: accounts is null, domains is a string, customers is a
  // list, and an account has nothing but its address. Each is refused with 400.
  for (const char* bad : {R"({"domains":null,"accounts":null,"aliases":[],"lists":[],"customers":{}})",
                          R"({"domains":"a.test","accounts":[],"aliases":[],"lists":[],"customers":{}})",
                          R"({"domains":null,"accounts":[],"aliases":[],"lists":[],"customers":[]})",
                          R"({"domains":null,"accounts":[{"address":"x"}],"aliases":[],"lists":[],"customers":{}})"})
    EXPECT_EQ(refused("mail.sync", json::parse(bad)).first, 400) << bad;

  // A mailbox's hash is taken as the panel makes it (bcrypt of cost 11) or
  // as an import keeps it (SHA-512 crypt, yescrypt).
  auto withHash = [](const std::string& hash) {
    // The rest of the configuration is the same for each hash, so a refusal can only come from the
    // hash.
    return json{{"domains", {"a.test"}},
                {"accounts", {{{"address", "info@a.test"}, {"hash", hash}, {"owner", "carol"}, {"parent", ""},
                               {"quota_mb", 0}}}},
                {"aliases", json::array()},
                {"lists", json::array()},
                {"customers", json::object()}};
  };
  // The lengths are part of the format: 53 characters after the bcrypt cost, 86 for SHA-512 crypt
  // with or without a rounds field, and 43 for yescrypt.
  for (const std::string& good : {"$2b$11$" + std::string(53, 'a'), "$6$saltsalt$" + std::string(86, 'b'),
                                  "$6$rounds=5000$salt$" + std::string(86, 'c'), "$y$j9T$salt$" + std::string(43, 'd')})
    call("mail.sync", withHash(good));
  // Near misses of the accepted forms: the 2y prefix, cost 10 in place of 11, and hashes one
  // character short. Another crypt scheme, plain text and an empty hash are refused as well.
  for (const std::string& bad : {"$2y$11$" + std::string(53, 'a'), "$2b$10$" + std::string(53, 'a'),
                                 "$2b$11$" + std::string(52, 'a'), std::string("$1$Ab3dEf9h$jS8o6lKqTLCH8RHQPdRcG."),
                                 "$6$saltsalt$" + std::string(85, 'b'), std::string("secret"), std::string()}) {
    auto [status, text] = refused("mail.sync", withHash(bad));
    EXPECT_EQ(status, 400) << bad;
    EXPECT_THAT(text, HasSubstr("mailbox info@a.test: the password hash is not bcrypt of cost 11, SHA-512 crypt or yescrypt"))
        << bad;
  }

  // The same empty configuration was accepted above, so the 503 comes from the missing mail server
  // alone. This stands last because the change stays in force for the rest of the test.
  call("sim.state", {{"mail_installed", false}});
  EXPECT_EQ(refused("mail.sync", json(mail::State{})).first, 503);
}

TEST_F(SimOps, WebmailCertificatesReloadAndGreeting) {
  // One site with an address of each family, sent as a list and expected back in the state
  // unchanged.
  json sites = {{{"domain", "a.test"}, {"ips", json::array({"192.0.2.10", "2001:db8::10"})}}};
  call("webmail.apply", {{"sites", sites}});
  EXPECT_EQ(state()["webmail"], sites);
  // Each call replaces the whole list, so an empty one removes the sites. Leaving the key out is
  // not the same and is refused below.
  call("webmail.apply", {{"sites", json::array()}});
  EXPECT_EQ(state()["webmail"], json::array());
  EXPECT_EQ(refused("webmail.apply", {{"sites", {{{"domain", "a.test"}, {"ips", json::array({"nope"})}}}}}).first, 400);
  EXPECT_EQ(refused("webmail.apply", json::object()).first, 400);

  auto cert = call("ssl.mail.issue", {{"domain", "a.test"}});
  // The expiry changes from run to run, so only its form is checked: a date, a T and a final Z for
  // UTC.
  EXPECT_THAT(cert["not_after"].get<std::string>(), testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T.*Z"));
  // The answer and the stored certificate must carry the same expiry, so that the panel shows what
  // the host holds.
  EXPECT_EQ(state()["mail_certs"]["a.test"]["not_after"], cert["not_after"]);
  EXPECT_EQ(refused("ssl.mail.issue", {{"domain", "not a name"}}).first, 400);

  call("mail.reload");
  call("mail.reload");
  // Each reload is counted, even one directly after another. The exact 2 also needs a count that
  // begins at zero in this test.
  EXPECT_EQ(state()["mail_reloads"], 2);

  call("mail.hostname.set", {{"name", "mx.a.test"}});
  EXPECT_EQ(call("mail.status")["hostname"], "mx.a.test");
  // A name of a single label is no full host name and is refused; mx.a.test above is accepted.
  EXPECT_EQ(refused("mail.hostname.set", {{"name", "mx"}}).first, 400);

  // With the mail server gone, three operations that worked a moment ago must give 503. One
  // payload with both domain and name serves them all, so no missing field can be the cause.
  call("sim.state", {{"mail_installed", false}});
  for (const char* op : {"ssl.mail.issue", "mail.reload", "mail.hostname.set"})
    EXPECT_EQ(refused(op, {{"domain", "a.test"}, {"name", "mx.a.test"}}).first, 503) << op;
}

}  // namespace
