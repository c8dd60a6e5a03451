// The mail records of a domain's zone, switched on and off, and their
// one-time refresh at start, against the stand-in's zones.
#include "web/panel.h"
#include "web/mail/maildns.h"

using namespace paneltest;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// The tests compare both the request sent to the agent and the zone that results. The request
// shows order and completeness, the zone shows what survived.
struct MailDNS : Panel {
  std::string carol = customer("carol");

  // m.test with an apex that mail has not touched yet: a foreign MX, an old
  // SPF record, a verification record and a value with escaped bytes.
  void seedForeign() {
    // TXT values are seeded as a name server prints them: in quotes, with other bytes as decimal
    // escapes. \195\169 is C3 A9 in hex, the UTF-8 form of é, which is why the request is expected
    // to hold the decoded bytes.
    sim.seedZone("m.test", json::array({
                           {{"name", "m.test."}, {"type", "SOA"}, {"ttl", 3600},
                            {"records", {"ns1.b.test. hostmaster.m.test. 2026121701 10800 3600 604800 3600"}}},
                           {{"name", "m.test."}, {"type", "NS"}, {"ttl", 3600}, {"records", {"ns1.b.test."}}},
                           {{"name", "m.test."}, {"type", "A"}, {"ttl", 3600}, {"records", {"192.0.2.10"}}},
                           {{"name", "m.test."}, {"type", "MX"}, {"ttl", 3600}, {"records", {"20 mx.elsewhere.net."}}},
                           {{"name", "m.test."},
                            {"type", "TXT"},
                            {"ttl", 3600},
                            {"records", {R"("v=spf1 include:old ~all")", R"("verify=abc")", R"("caf\195\169")"}}},
                       }));
  }
};

TEST_F(MailDNS, OnReplacesTheApexMailSetsAndOffKeepsWhatPointsElsewhere) {
  seedForeign();
  auto s = server(agentConfig(), {.agent = true});
  web::mailDNS(*s, ctx, "m.test", "v=DKIM1; p=KEY", true);
  // Setting records replaces the whole set of a name and type. The verification record and the
  // escaped value share the apex TXT set with SPF, so they have to be sent along or they would be
  // lost. The old SPF value is left out because two SPF records at one name make the check fail
  // for receivers.
  EXPECT_EQ(sim.raw("dns.record.set"),
            R"({"domain":"m.test","records":[{"content":"10 mail.m.test.","name":"@","type":"MX"},)"
            R"({"content":"192.0.2.25","name":"mail","type":"A"},)"
            R"({"content":"mail.m.test.","name":"imap","type":"CNAME"},)"
            R"({"content":"mail.m.test.","name":"pop","type":"CNAME"},)"
            R"({"content":"mail.m.test.","name":"smtp","type":"CNAME"},)"
            R"({"content":"192.0.2.10","name":"webmail","type":"A"},)"
            R"({"content":"192.0.2.10","name":"autoconfig","type":"A"},)"
            R"({"content":"0 1 993 mail.m.test.","name":"_imaps._tcp","type":"SRV"},)"
            R"({"content":"0 1 995 mail.m.test.","name":"_pop3s._tcp","type":"SRV"},)"
            R"({"content":"0 1 465 mail.m.test.","name":"_submissions._tcp","type":"SRV"},)"
            R"({"content":"0 1 587 mail.m.test.","name":"_submission._tcp","type":"SRV"},)"
            R"({"content":"verify=abc","name":"@","type":"TXT"},)"
            "{\"content\":\"caf\xC3\xA9\",\"name\":\"@\",\"type\":\"TXT\"},"
            R"({"content":"v=spf1 mx a ip4:192.0.2.25 ~all","name":"@","type":"TXT"},)"
            R"({"content":"v=DMARC1; p=none","name":"_dmarc","type":"TXT"},)"
            R"({"content":"v=DKIM1; p=KEY","name":"default._domainkey","type":"TXT"}]})");
  auto z = sim.zone("m.test");
  // Mail is received here once it is on: the foreign MX and the old SPF record are replaced.
  EXPECT_THAT(z["m.test. MX"], ElementsAre("10 mail.m.test."));
  // The escaped value is written back as it was read: decoded, then quoted
  // again by the name server.
  EXPECT_THAT(z["m.test. TXT"],
              ElementsAre(R"("verify=abc")", R"("caf\195\169")", R"("v=spf1 mx a ip4:192.0.2.25 ~all")"));

  web::mailDNS(*s, ctx, "m.test", "", false);
  // The apex MX is deleted outright, as it holds nothing but the panel's own host. The apex TXT
  // set is missing from the list: it has values to keep, so it is set again without SPF instead.
  EXPECT_EQ(sim.raw("dns.record.delete"),
            R"({"domain":"m.test","records":[{"name":"_dmarc","type":"TXT"},{"name":"default._domainkey","type":"TXT"},)"
            R"({"name":"mail","type":"A"},{"name":"imap","type":"CNAME"},{"name":"pop","type":"CNAME"},)"
            R"({"name":"smtp","type":"CNAME"},{"name":"webmail","type":"A"},{"name":"autoconfig","type":"A"},)"
            R"({"name":"_imaps._tcp","type":"SRV"},{"name":"_pop3s._tcp","type":"SRV"},)"
            R"({"name":"_submissions._tcp","type":"SRV"},{"name":"_submission._tcp","type":"SRV"},)"
            R"({"name":"@","type":"MX"}]})");
  z = sim.zone("m.test");
  EXPECT_FALSE(z.count("m.test. MX"));
  EXPECT_FALSE(z.count("mail.m.test. A"));
  EXPECT_FALSE(z.count("_dmarc.m.test. TXT"));
  EXPECT_THAT(z["m.test. TXT"], ElementsAre(R"("verify=abc")", R"("caf\195\169")"));
  // The apex A record is the website's and stays through both switches.
  EXPECT_THAT(z["m.test. A"], ElementsAre("192.0.2.10"));
}

// Switching off without having been on: the foreign MX and the other TXT values are written back
// as they were, and only the SPF value goes.
TEST_F(MailDNS, OffAloneSetsTheForeignRecordsAgain) {
  seedForeign();
  web::mailDNS(*server(agentConfig(), {.agent = true}), ctx, "m.test", "", false);
  // No apex set may be in the removal, since both MX and TXT hold values to keep. Deleting first
  // would leave the domain without them if the set that follows failed.
  EXPECT_THAT(sim.raw("dns.record.delete"), testing::Not(testing::HasSubstr(R"({"name":"@")")));
  EXPECT_EQ(sim.raw("dns.record.set"),
            R"({"domain":"m.test","records":[{"content":"20 mx.elsewhere.net.","name":"@","type":"MX"},)"
            R"({"content":"verify=abc","name":"@","type":"TXT"},)"
            "{\"content\":\"caf\xC3\xA9\",\"name\":\"@\",\"type\":\"TXT\"}]}");
  auto z = sim.zone("m.test");
  EXPECT_THAT(z["m.test. MX"], ElementsAre("20 mx.elsewhere.net."));
  EXPECT_THAT(z["m.test. TXT"], ElementsAre(R"("verify=abc")", R"("caf\195\169")"));
}

TEST_F(MailDNS, PanelMXIsOwnAndNothingIsKept) {
  // Three spellings of own hosts: the panel's name with and without the final dot, and the
  // domain's mail host without it. If the comparison minded the dot, one of them would pass for
  // foreign and be kept.
  sim.seedZone("m.test", json::array({{{"name", "m.test."},
                                   {"type", "MX"},
                                   {"ttl", 3600},
                                   {"records", {"10 panel.b.test", "10 panel.b.test.", "10 mail.m.test"}}},
                                  {{"name", "m.test."}, {"type", "TXT"}, {"ttl", 3600}, {"records", {R"("v=spf1 a ~all")"}}}}));
  web::mailDNS(*server(agentConfig(), {.agent = true}), ctx, "m.test", "", false);
  // With no value left to keep, MX and TXT are both removed as whole sets.
  EXPECT_THAT(sim.raw("dns.record.delete"), testing::HasSubstr(R"({"name":"@","type":"MX"},{"name":"@","type":"TXT"}]})"));
  EXPECT_EQ(sim.raw("dns.record.set"), "");  // nothing to set again
  EXPECT_THAT(sim.zone("m.test"), IsEmpty());
}

TEST_F(MailDNS, WithoutMailAddressOrDKIM) {
  sim.createZone("m.test");
  auto cfg = agentConfig();
  cfg.MailIPv4.clear();
  web::mailDNS(*server(cfg, {.agent = true}), ctx, "m.test", "", true);
  auto z = sim.zone("m.test");
  EXPECT_THAT(z["mail.m.test. A"], ElementsAre("192.0.2.10"));
  EXPECT_THAT(z["m.test. TXT"], ElementsAre(R"("v=spf1 mx a ~all")"));
  EXPECT_FALSE(z.count("default._domainkey.m.test. TXT"));
}

// A domain whose DNS is run elsewhere has no zone here; both switches end after the lookup,
// without an error.
TEST_F(MailDNS, NoZoneHereWritesNothing) {
  web::mailDNS(*server(agentConfig(), {.agent = true}), ctx, "none.test", "v=DKIM1; p=K", true);
  web::mailDNS(*server(agentConfig(), {.agent = true}), ctx, "none.test", "", false);
  EXPECT_EQ(sim.raw("dns.record.set"), "");
  EXPECT_EQ(sim.raw("dns.record.delete"), "");
}

TEST_F(MailDNS, AgentFailures) {
  seedForeign();
  auto s = server(agentConfig(), {.agent = true});
  // Gives the text of the exception, or an empty string when f returns normally.
  auto thrown = [&](auto f) -> std::string {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  sim.fail("dns.zone.get", {.status = 500, .msg = "zone store locked", .times = 1});
  EXPECT_THAT(thrown([&] { web::mailDNS(*s, ctx, "m.test", "", true); }), testing::HasSubstr("zone store locked"));

  // A refused removal stops there; nothing is set again.
  sim.fail("dns.record.delete", {.status = 500, .msg = "read-only", .times = 1});
  EXPECT_THAT(thrown([&] { web::mailDNS(*s, ctx, "m.test", "", false); }), testing::HasSubstr("read-only"));
  // Shows the order as well: the removal comes first, and its failure ends the call before
  // anything is set.
  EXPECT_EQ(sim.raw("dns.record.set"), "");

  // "Nothing there" is no failure: the kept records are set all the same.
  sim.fail("dns.record.delete", {.status = 404, .msg = "no such records", .times = 1});
  EXPECT_EQ(thrown([&] { web::mailDNS(*s, ctx, "m.test", "", false); }), "");
  EXPECT_THAT(sim.raw("dns.record.set"), testing::HasSubstr("20 mx.elsewhere.net."));

  // The final set refused: the error is the result; the apex TXT set, which
  // holds values to keep, was not removed and still has the SPF record.
  web::mailDNS(*s, ctx, "m.test", "", true);
  sim.fail("dns.record.set", {.status = 500, .msg = "disk full", .times = 1});
  EXPECT_THAT(thrown([&] { web::mailDNS(*s, ctx, "m.test", "", false); }), testing::HasSubstr("disk full"));
  auto z = sim.zone("m.test");
  EXPECT_THAT(z["m.test. TXT"], testing::Contains(R"("v=spf1 mx a ip4:192.0.2.25 ~all")"));
  // The removal that went through is not rolled back: the mail host is already gone while the old
  // SPF value remains.
  EXPECT_FALSE(z.count("mail.m.test. A"));
}

// The refresh covers the domains in order and records that it is done only when all succeeded.
// Until then every start goes through all of them again.
TEST_F(MailDNS, RefreshOnceAndStopAtTheFirstFailure) {
  for (auto d : {"r1.test", "r2.test", "r3.test"}) {
    mailDomain(carol, d, true, true);
    sim.createZone(d);
  }
  // Differs from the others in the last argument only: mail is on, but its zone must not be
  // touched.
  mailDomain(carol, "unmanaged.test", true, false);
  sim.createZone("unmanaged.test");
  // r2's zone has a CNAME where the mail A record goes: the agent refuses it.
  sim.call("dns.record.set",
              {{"domain", "r2.test"}, {"records", {{{"name", "mail"}, {"type", "CNAME"}, {"content", "elsewhere.net."}}}}});
  auto s = server(agentConfig(), {.agent = true});
  web::RefreshMailDNS(*s, ctx);
  EXPECT_TRUE(sim.zone("r1.test").count("r1.test. MX"));
  // r3.test comes after the failure and is not reached.
  EXPECT_FALSE(sim.zone("r3.test").count("r3.test. MX"));
  EXPECT_FALSE(sim.zone("unmanaged.test").count("unmanaged.test. MX"));
  EXPECT_TRUE(logs.has(R"(msg="mail DNS records" domain=r2.test)"));
  // Without this mark the next start tries again; setting it after a partial pass would leave r2
  // and r3 without records for good.
  EXPECT_FALSE(st->Setting(ctx, "mail_dns_v2").has_value());

  // The next start does it all; the DKIM values of the push are written.
  sim.call("dns.record.delete", {{"domain", "r2.test"}, {"records", {{{"name", "mail"}, {"type", "CNAME"}}}}});
  web::RefreshMailDNS(*s, ctx);
  auto keys = sim.state()["dkim_keys"];
  for (std::string d : {"r1.test", "r2.test", "r3.test"}) {
    auto z = sim.zone(d);
    EXPECT_THAT(z[d + ". MX"], ElementsAre("10 mail." + d + ".")) << d;
    ASSERT_EQ(z["default._domainkey." + d + ". TXT"].size(), 1u) << d;
    // The zone holds the quoted form, so the value is unquoted before it is compared with the key.
    EXPECT_EQ(dns::unquoteTXT(z["default._domainkey." + d + ". TXT"][0]), keys[d]) << d;
  }
  EXPECT_EQ(st->Setting(ctx, "mail_dns_v2"), "done");

  // Done once: a later start sends nothing.
  sim.ctl("reset");
  web::RefreshMailDNS(*s, ctx);
  EXPECT_EQ(sim.raw("mail.sync"), "");
  EXPECT_EQ(sim.raw("dns.zone.get"), "");
}

TEST_F(MailDNS, RefreshWaitsForAMailServer) {
  mailDomain(carol, "r1.test", true, true);
  sim.createZone("r1.test");
  sim.state({{"mail_installed", false}});
  web::RefreshMailDNS(*server(agentConfig(), {.agent = true}), ctx);
  EXPECT_EQ(sim.raw("mail.sync"), "");
  // The mark stays unset, so a start after a mail server is installed still does the refresh.
  EXPECT_FALSE(st->Setting(ctx, "mail_dns_v2").has_value());
}

}  // namespace
