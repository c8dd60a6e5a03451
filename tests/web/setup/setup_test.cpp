// The setup checklist on the administrators' dashboard, with the public DNS
// answered by the stand-in's name server on loopback: every item's texts,
// the cache and its reset, and the buttons against the stand-in agent.
#include "web/panel.h"
#include "lookup/lookup.h"
#include "web/setup/setup.h"

using namespace paneltest;
using namespace std::chrono_literals;

namespace {

// Only ns1 gets a glue record in this advice: it lies inside b.test, the zone being delegated,
// whereas ns2.elsewhere.net belongs to another domain.
const std::string kNSAdvice =
    "At the registrar of b.test, set its name servers to ns1.b.test and ns2.elsewhere.net and add the glue records "
    "(host name → address): ns1.b.test → 192.0.2.53. Changes can take a few hours to be seen everywhere.";
const std::string kGreets = "mail.example.test";  // the stand-in's mail server greeting

struct Setup : Panel {
  std::string admin = user("root", "admin");
  // The three-label panel domain gives b.test as its base domain. WhatIsLeftOut takes this
  // configuration and changes the domain to see items disappear.
  web::Config cfg() {
    web::Config c = hostConfig();
    c.PanelDomain = "panel.b.test";
    c.MailIPv4 = "192.0.2.25";
    c.NS1 = "ns1.b.test";
    c.NS1IP = "192.0.2.53";
    c.NS2 = "ns2.elsewhere.net";
    c.NS2IP = "198.51.100.53";
    c.DNSResolvers = {sim.process().dns};
    return c;
  }
  Setup() {
    start(cfg(), {.agent = true});
    sim.state({{"panel_domain", "panel.b.test"}});
  }
  static json set(const std::string& name, const std::string& type, std::vector<std::string> records) {
    return {{"name", name}, {"type", type}, {"ttl", 300}, {"records", records}};
  }
  // The public view of the world: b.test delegated here, the panel on the
  // web address, the mail address's reverse name the greeting.
  void world(json nsRecords = {"ns1.b.test.", "ns2.elsewhere.net."}, std::string panelA = "192.0.2.10",
             json extra = json::array({set("25.2.0.192.in-addr.arpa.", "PTR", {kGreets + "."})})) {
    sim.state({{"zones", {{"b.test", json::array({set("b.test.", "NS", nsRecords), set("panel.b.test.", "A", {panelA})})}}},
                      {"dns_extra", extra}});
  }
  // The kept answers are dropped first; otherwise a test that changes the world and asks again
  // within ten minutes could be given the old findings.
  std::vector<web::setupItem> items() {
    web::resetDNSChecks(*s);
    return web::setupItems(*s, ctx);
  }
  int64_t queries() { return sim.state()["dns_queries"].get<int64_t>(); }
  // An item with a button ends in its path, label and value, such as "[/setup/mail-name Greet with
  // mail.b.test =mail.b.test]". An item without an action ends after its text.
  static std::string line(const web::setupItem& i) {
    return (i.OK ? "ok " : "todo ") + i.Title + " | " + i.Text + (i.Action.empty() ? "" : " [" + i.Action + " " + i.Verb + (i.Value.empty() ? "" : " =" + i.Value) + "]");
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& i : items()) out.push_back(line(i));
    return out;
  }
};

}  // namespace

TEST_F(Setup, EverythingInOrder) {
  world();
  // The first item follows this setting, not just the zone: WhatNeedsDoing has the same zone in
  // its world but no such row, and there the domain counts as not set up.
  st->SetSetting(ctx, "setup_base_domain", "done");
  // The state holds the certificate itself and, separately, the name for which the panel's
  // certificate is in use.
  sim.state({{"certs", {{"panel.b.test", {{"issuer", "R11"}, {"names", {"panel.b.test"}}}}}}, {"panel_cert_for", "panel.b.test"}});
  // Comparing the whole list also fixes the order and the number of the items.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "ok Panel domain b.test | Its DNS zone (with panel.b.test and the name servers) is served here. "
                         "Its site and mail: make a reseller with b.test as its domain; the server's records stay "
                         "locked for it.",
                         "ok Name servers of b.test | Delegated to ns1.b.test and ns2.elsewhere.net.",
                         "ok Address of panel.b.test | Points to 192.0.2.10.",
                         "ok Reverse DNS of 192.0.2.25 | Resolves to mail.example.test, the name the mail server greets with.",
                         "ok Panel certificate | Issued by Let's Encrypt and renewed by the panel.",
                     }));
  auto r = as(admin).get("/");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("<span class=\"badge badge-ok\">all set</span>"), std::string::npos);
  EXPECT_EQ(r.body.find("needs attention"), std::string::npos);
  // Every item in order: the card stays, folded.
  EXPECT_NE(r.body.find("<details class=\"card setup\" id=\"setup\">"), std::string::npos);
  // Items that are in order offer no button, so the page holds no form that posts to a setup path.
  EXPECT_EQ(r.body.find("<form method=\"post\" action=\"/setup/"), std::string::npos);
}

TEST_F(Setup, WhatNeedsDoing) {
  // Name servers are compared as a set, without regard to case or a final dot. Both expected
  // servers are present here, but the extra a.example still makes the item fail.
  world(json::array({"NS2.Elsewhere.NET.", "ns1.b.test", "a.example."}), "203.0.113.1",
        json::array({set("25.2.0.192.in-addr.arpa.", "PTR", {"host-25.provider.example.", "mail.b.test."}),
                     set("mail.b.test.", "A", {"192.0.2.25"})}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "todo Panel domain b.test | b.test is not set up yet. [/setup/base-domain Set up b.test]",
                         "todo Name servers of b.test | b.test uses a.example, ns1.b.test, ns2.elsewhere.net, not this "
                         "server. " + kNSAdvice +
                             " Until then, the records made here are not seen by others. [/setup/recheck Check again]",
                         "todo Address of panel.b.test | panel.b.test points to 203.0.113.1, not to 192.0.2.10. "
                         "[/setup/recheck Check again]",
                         "todo Reverse DNS of 192.0.2.25 | 192.0.2.25 resolves back to mail.b.test, which points here, "
                         "but the mail server greets with mail.example.test. Mail servers trust a greeting that "
                         "matches the reverse DNS. [/setup/mail-name Greet with mail.b.test =mail.b.test]",
                         "todo Panel certificate | Temporary (self-signed): browsers warn. Let's Encrypt can issue the "
                         "real one once panel.b.test points to 192.0.2.10 in the public DNS; the panel tries by itself "
                         "every 12 hours. [/setup/panel-cert Get the certificate now]",
                     }));
  auto r = as(admin).get("/");
  // One open item is enough to unfold the card; the only difference in the markup is the open
  // attribute.
  EXPECT_NE(r.body.find("<details class=\"card setup\" id=\"setup\" open>"), std::string::npos);
  EXPECT_NE(r.body.find("needs attention"), std::string::npos);
  // The proposed name travels in the form as "value", the same field that GreetingButton posts.
  EXPECT_NE(r.body.find("<input type=\"hidden\" name=\"value\" value=\"mail.b.test\">"), std::string::npos);
  EXPECT_NE(r.body.find("<button class=\"btn btn-sm btn-primary\" type=\"submit\">Greet with mail.b.test</button>"),
            std::string::npos);
}

TEST_F(Setup, FailedLookupsAndOtherFindings) {
  struct Case {
    std::string name;
    json faults, extra;
    std::vector<std::string> want;  // the name-server, address and reverse items
  };
  const json noPTR = json::array();
  // The first case breaks both lookups in different ways and has no reverse record. The second
  // sets both faults to "none", which brings the normal answers back, so that only the reverse
  // name is at fault.
  const Case cases[] = {
      {"SERVFAIL and no such names",
       {{"b.test", "servfail"}, {"panel.b.test", "nxdomain"}},
       noPTR,
       {"todo Name servers of b.test | The public DNS cannot resolve b.test (SERVFAIL: the name servers it is "
        "delegated to do not answer for it). " + kNSAdvice + " [/setup/recheck Check again]",
        "todo Address of panel.b.test | The public DNS does not know panel.b.test (no such domain). Use the panel by "
        "its address (https://192.0.2.10:2006/login) until the name servers work. [/setup/recheck Check again]",
        "todo Reverse DNS of 192.0.2.25 | 192.0.2.25 has no reverse DNS (PTR). Ask the provider of the server to set "
        "it to mail.example.test: without it, many mail servers refuse or junk mail from here. [/setup/recheck Check "
        "again]"}},
      {"a reverse name that does not point back",
       {{"b.test", "none"}, {"panel.b.test", "none"}},
       json::array({set("25.2.0.192.in-addr.arpa.", "PTR", {"host-25.provider.example."})}),
       {"ok Name servers of b.test | Delegated to ns1.b.test and ns2.elsewhere.net.",
        "ok Address of panel.b.test | Points to 192.0.2.10.",
        "todo Reverse DNS of 192.0.2.25 | 192.0.2.25 resolves back to host-25.provider.example. Ask the provider of "
        "the server to set it to mail.example.test, the name the mail server greets with. [/setup/recheck Check "
        "again]"}},
  };
  for (const auto& c : cases) {
    // world() puts in its default reverse record, so the case's own faults and extra records have
    // to be set after it.
    world();
    sim.state({{"dns_faults", c.faults}, {"dns_extra", c.extra}});
    auto got = lines();
    // The slice below needs at least four items, so a shorter list must stop the test here.
    ASSERT_EQ(got.size(), 5u) << c.name;
    // The range takes the items at 1, 2 and 3, leaving out the panel domain before them and the
    // certificate after them.
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.begin() + 4), c.want) << c.name;
  }
}

TEST_F(Setup, WhatIsLeftOut) {
  world();
  // The mail server is not installed: no reverse-DNS item.
  sim.state({{"mail_installed", false}});
  // Five items become four. The missing one stood after the address, so the address keeps index 2.
  auto got = lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].substr(0, 28), "ok Address of panel.b.test |");

  // A panel domain of two labels: no base domain, no name servers.
  auto c = cfg();
  // The panel now sits on b.test itself, so the two items about a base domain above it go away and
  // three of five remain.
  c.PanelDomain = "b.test";
  start(c, {.agent = true});
  sim.state({{"mail_installed", true}});
  got = lines();
  ASSERT_EQ(got.size(), 3u);
  // Only panel.b.test has an address record in this world, and b.test has name servers alone, so
  // its address is still to do.
  EXPECT_EQ(got[0].substr(0, 23), "todo Address of b.test ");
  EXPECT_EQ(got[1].substr(0, 24), "ok Reverse DNS of 192.0.");
  EXPECT_EQ(got[2].substr(0, 20), "ok Panel certificate");

  // No panel domain at all: nothing, and no card on the dashboard.
  c.PanelDomain = "";
  start(c, {.agent = true});
  // Without a panel domain even the items about mail and the certificate are left out.
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(as(admin).get("/").body.find("Server setup"), std::string::npos);
}

TEST_F(Setup, AnswersAreKeptTenMinutes) {
  world();
  auto clock = std::chrono::system_clock::now();
  // The panel's clock is replaced by a local variable held by reference, so adding to it moves the
  // panel's time without any waiting. The variable must live as long as the panel is asked for
  // pages.
  s->now = [&] { return clock; };
  EXPECT_EQ(as(admin).get("/").code, 200);
  // The first view fills the cache, and its count is what the later readings are measured against.
  auto asked = queries();
  EXPECT_GT(asked, 0);
  // Nine minutes is still inside the ten for which answers are kept.
  clock += 9min;
  as(admin).get("/");
  EXPECT_EQ(queries(), asked);  // a second view sends no question
  // "Check again" (no flash), then the next view asks anew.
  auto r = as(admin).post("/setup/recheck");
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/");
  EXPECT_EQ(flashOf(r.header), "");
  as(admin).get("/");
  EXPECT_GT(queries(), asked);
  asked = queries();
  // The last lookups were made at minute 9 of this clock, so the answers are now exactly ten
  // minutes old, and that already counts as too old.
  clock += 10min;
  as(admin).get("/");
  EXPECT_GT(queries(), asked);
  // Other roles see no checklist and cause no question.
  asked = queries();
  // The cached answers are still fresh here, but the missing card is checked in the page as well
  // as the unchanged count.
  auto cust = session(user("cust", "customer"));
  r = with(cust).get("/");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body.find("Server setup"), std::string::npos);
  EXPECT_EQ(queries(), asked);
}

TEST_F(Setup, ButtonsAreForAdministrators) {
  auto res = session(user("res", "reseller"));
  // The fourth button, for the certificate, has its role check in PanelCertificateButton.
  for (const std::string path : {"/setup/base-domain", "/setup/recheck", "/setup/mail-name"})
    EXPECT_EQ(with(res).post(path, {{"value", "mail.b.test"}}).code, 403) << path;
  // An empty text means that the agent received no such call, so the refusal came before any work
  // was done.
  EXPECT_EQ(sim.raw("mail.hostname.set"), "");
  EXPECT_EQ(sim.raw("dns.zone.create"), "");
}

TEST_F(Setup, GreetingButton) {
  world();
  // The sent field is the last body the agent received for this call, not necessarily one caused
  // by this case.
  struct Case {
    std::string value, flash, sent;
  };
  // The first value is trimmed and put in lower case before it is sent. An address and an empty
  // value are refused by the panel, so the agent's last body stays that of the first case.
  const Case cases[] = {
      {"+MAIL.B.Test+", "ok|The mail server now greets with mail.b.test.", R"({"name":"mail.b.test"})"},
      {"192.0.2.1", "error|Not a host name: 192.0.2.1", R"({"name":"mail.b.test"})"},
      {"", "error|Not a host name: ", R"({"name":"mail.b.test"})"},
  };
  for (const auto& c : cases) {
    // Posted raw so that the plus signs arrive as blanks instead of being encoded as plus signs.
    auto r = as(admin).postRaw("/setup/mail-name", "value=" + c.value);
    EXPECT_EQ(r.code, 303) << c.value;
    EXPECT_EQ(r.header.get("Location"), "/") << c.value;
    EXPECT_EQ(flashOf(r.header), c.flash) << c.value;
    EXPECT_EQ(sim.raw("mail.hostname.set"), c.sent) << c.value;
  }
  // The refused values leave no entry of their own: the latest one still names mail.b.test as its
  // target.
  EXPECT_EQ(audit("mail.hostname.set"), "mail mail.b.test {}");
  EXPECT_EQ(sim.state()["mail_hostname"], "mail.b.test");

  // The agent refuses: said so, no audit entry, and the cache is reset all the same.
  auto clock = std::chrono::system_clock::now();
  // Time stands still from here, so any new question further down can only come from a reset and
  // not from answers that grew old.
  s->now = [&] { return clock; };
  // Fills the cache, so that a view without a reset would ask nothing.
  as(admin).get("/");
  auto asked = queries();
  sim.fail("mail.hostname.set", {.msg = "postfix is not running"});
  auto before = audits().size();
  auto r = as(admin).post("/setup/mail-name", {{"value", "smtp.b.test"}});
  // The agent's own message and its HTTP status are both passed on to the administrator.
  EXPECT_EQ(flashOf(r.header), "error|The mail server name was not changed: postfix is not running (HTTP 502)");
  EXPECT_EQ(audits().size(), before);
  as(admin).get("/");
  EXPECT_GT(queries(), asked);
}

// world() is not called here: the records that the checklist finds later come from the zone that
// the button creates.
TEST_F(Setup, BaseDomainButton) {
  auto r = as(admin).post("/setup/base-domain");
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(flashOf(r.header), "ok|The DNS zone of b.test is served here.");
  // This row is what the panel domain item looks for, next to the zone itself.
  EXPECT_EQ(st->Setting(ctx, "setup_base_domain").value_or(""), "done");
  // The zone made here is what the public DNS now answers (the stand-in's view).
  auto got = lines();
  // The text is cut after the first letter of its explanation, enough to tell "Its DNS zone" from
  // the texts of an open item.
  EXPECT_EQ(got[0].substr(0, 26), "ok Panel domain b.test | I");
  EXPECT_EQ(got[2], "ok Address of panel.b.test | Points to 192.0.2.10.");

  // No number of times is given, so the fault is not limited to one call.
  sim.fail("dns.zone.create", {.msg = "pdns is down"});
  sim.state({{"zones", json::object()}});
  r = as(admin).post("/setup/base-domain");
  EXPECT_EQ(flashOf(r.header), "error|The DNS zone of b.test could not be created: pdns is down (HTTP 502)");
  // The item repeats the reason from the flash and offers its button again, although an earlier
  // try had succeeded.
  EXPECT_EQ(lines()[0],
            "todo Panel domain b.test | The DNS zone of b.test could not be created: pdns is down (HTTP 502) "
            "[/setup/base-domain Set up b.test]");
}

TEST_F(Setup, PanelCertificateButton) {
  world();
  // The issue fails: the temporary certificate stays, and the flash says why.
  sim.fail("ssl.issue", {.msg = "connection refused by the CA", .times = 1});
  auto r = as(admin).post("/setup/panel-cert");
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/");
  // The flash names the usual conditions to check and does not repeat the agent's own message.
  EXPECT_EQ(flashOf(r.header),
            "error|Let's Encrypt could not issue the certificate yet: panel.b.test must point to 192.0.2.10 in the "
            "public DNS, and port 80 must be reachable.");
  // The http-01 method has the certificate authority fetch a file over port 80, which is why the
  // flash speaks of that port.
  EXPECT_EQ(sim.raw("ssl.issue"), R"({"domain":"panel.b.test","method":"http-01"})");
  // Right away again (the retry clock is forgotten), now with success.
  r = as(admin).post("/setup/panel-cert");
  EXPECT_EQ(flashOf(r.header), "ok|panel.b.test (panel): replaced the temporary certificate Reload the page.");
  // The certificate is the last item of the list, and items() drops the kept answers before it is
  // read.
  EXPECT_EQ(items().back().Text, "Issued by Let's Encrypt and renewed by the panel.");
  EXPECT_EQ(with(session(user("res", "reseller"))).post("/setup/panel-cert").code, 403);
}

TEST(SetupRules, DNSErrorsAndSets) {
  using lookup::DNSError;
  // The two flags at the end of a DNSError come first: one gives "no such domain", the other "no
  // answer". With neither set, "server misbehaving" is explained as SERVFAIL and other errors keep
  // their full text. The last case contains "no such host" but is not a DNSError, so it is not
  // translated.
  const std::pair<std::string, std::string> cases[] = {
      {web::dnsErr(DNSError("b.test", "127.0.0.1:53", "no such host", true, false)), "no such domain"},
      {web::dnsErr(DNSError("b.test", "127.0.0.1:53", "i/o timeout", false, true)), "no answer"},
      {web::dnsErr(DNSError("b.test", "127.0.0.1:53", "server misbehaving", false, false)),
       "SERVFAIL: the name servers it is delegated to do not answer for it"},
      {web::dnsErr(DNSError("b.test", "127.0.0.1:53", "connection refused", false, false)),
       "lookup b.test on 127.0.0.1:53: connection refused"},
      {web::dnsErr(std::runtime_error("wrapped: lookup b.test: no such host")), "wrapped: lookup b.test: no such host"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  std::vector<std::string> a{"b", "a"}, b{"a", "b"};
  EXPECT_TRUE(web::sameSet(a, b));
  EXPECT_EQ(a, (std::vector<std::string>{"b", "a"}));  // the inputs stay as they were
  EXPECT_FALSE(web::sameSet({"a", "b"}, {"a", "b", "c"}));
  // Equal in length, and every name on the left is also on the right, yet not the same: repeated
  // names count.
  EXPECT_FALSE(web::sameSet({"a", "a"}, {"a", "b"}));
  // Two empty lists are equal, so nothing found matches nothing wanted.
  EXPECT_TRUE(web::sameSet({}, {}));
}
