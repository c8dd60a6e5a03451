// The site pages through the whole handler chain, against a real database and
// the stand-in agent over its socket: creation of every kind with what the
// agent receives and how every refusal is undone, the list, the site page,
// and the certificate, address, www and deletion actions.
#include <gmock/gmock.h>

#include "web/panel.h"

using namespace paneltest;
using testing::HasSubstr;
using testing::Not;
using json = nlohmann::json;

namespace {

// Two separate trees of accounts, rita with her customer ann and rolf with his customer bob, let a
// test act as the owner, as those above the owner and as strangers. googletest builds a new
// fixture object for each test, so the accounts are added and the panel started every time.
struct Sites : Panel {
  static web::Config config() {
    auto cfg = zoneConfig();
    // The port matters: 2087 is the one a proxy site is refused as the panel's own.
    cfg.Listen = "127.0.0.1:2087";
    cfg.Hostname = "server.b.test";  // none of the base zone's own names
    return cfg;
  }
  // Runs after the member initialisers below, so the accounts and the two tokens exist before the
  // panel starts. A member initialiser must therefore not need the running server.
  Sites() { start(config(), {.agent = true}); }

  // A user with a home folder; a reseller or customer with a package of 50
  // sites, domains and subdomains and these PHP versions.
  std::string add(const std::string& name, const std::string& role, const std::string& parent = "",
                  std::vector<std::string> php = {}) {
    // Stays empty for an administrator, who gets no package at all. For the others an empty php
    // list leaves the package without named versions, and ann may still create PHP sites with it.
    std::optional<store::Package> p;
    if (role != "admin") {
      p.emplace();
      p->Name = name;
      p->MaxSites = p->MaxDomains = p->MaxSubdomains = 50;
      p->PHPVersions = std::move(php);
    }
    return user(name, role, {.parent = parent, .package = p, .home = true});
  }
  // Members are initialised in the order they are declared, and the later ones use the earlier:
  // rita must come before ann, rolf before bob, and both customers before their tokens.
  std::string admin = add("root", "admin");
  std::string rita = add("rita", "reseller");
  std::string ann = add("ann", "customer", rita);
  std::string rolf = add("rolf", "reseller");
  std::string bob = add("bob", "customer", rolf);
  std::string annT = tokenOf(ann), bobT = tokenOf(bob);

  using Fields = Pairs;
  // Starts from a valid static site for ann.test with www and a zone, and lays the changes over
  // it, so a test names only what differs. The map keeps one value per field, hence a change
  // replaces the default instead of being posted beside it.
  Fields form(Fields change = {}, const std::string& owner = "") {
    std::map<std::string, std::string> f = {{"owner", owner.empty() ? ann : owner},
                                            {"domain", "ann.test"},
                                            {"kind", "static"},
                                            {"www", "1"},
                                            {"create_zone", "1"}};
    for (auto& [k, v] : change) {
      // "-" takes the field out of the request, as a browser does with an unticked box. An empty
      // string is something else: the field is posted without a value, which the case with no app
      // chosen needs.
      if (v == "-") f.erase(k);
      else f[k] = v;
    }
    return {f.begin(), f.end()};
  }
  // Creates a site as tok and gives its domain id.
  std::string create(const std::string& tok, Fields change = {}, const std::string& owner = "") {
    auto r = with(tok, *s).post("/sites/new", form(change, owner));
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not compile
    // in a function that gives one back. The code after it therefore runs for a refused request
    // too.
    EXPECT_EQ(r.code, 303) << r.body;
    auto loc = r.header.get("Location");
    // Location is "/sites/" and the id, so the part after the last slash is the id. Without a
    // slash npos + 1 wraps to 0 and the whole string is returned.
    return loc.substr(loc.rfind('/') + 1);
  }
  // Gives an empty string when no such domain is stored; the tests use that to see that a site is
  // gone.
  std::string domainID(const std::string& name) { return q("SELECT id FROM domains WHERE name = '" + name + "'"); }
  // Turns any error of the call into null, so that a test can ask whether a zone exists without
  // handling exceptions.
  json zone(const std::string& name) {
    try {
      return sim.call("dns.zone.get", {{"domain", name}});
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  // The zone's record sets as "name type" → records.
  std::map<std::string, json> sets(const std::string& name) {
    std::map<std::string, json> out;
    auto z = zone(name);
    if (z.is_null()) return out;
    // The names are absolute, with the dot at the end, so a key reads "ann.test. A" or "ann.test.
    // MX". Looking one up without that dot finds nothing.
    for (const auto& rs : z["rrsets"]) out[rs["name"].get<std::string>() + " " + rs["type"].get<std::string>()] = rs["records"];
    return out;
  }
};

TEST_F(Sites, CreatingAStaticSitePublishesItAndSetsUpItsZone) {
  auto r = as(ann).post("/sites/new", form());
  ASSERT_EQ(r.code, 303) << r.body;
  auto id = domainID("ann.test");
  EXPECT_EQ(r.header.get("Location"), "/sites/" + id);
  EXPECT_EQ(r.flash(), "ok|Site ann.test is published. Its files go in public_html.");
  // Compared as a whole: the site goes out without HTTPS, which only a later certificate request
  // turns on, and a static site must carry neither a PHP version nor a proxy target.
  EXPECT_EQ(sim.last("site.apply"), (json{{"username", "ann"},
                                      {"parent", "rita"},
                                      {"domain", "ann.test"},
                                      {"docroot", "public_html"},
                                      {"www", true},
                                      {"kind", "static"},
                                      {"ssl", false},
                                      {"force_https", false},
                                      {"suspended", false},
                                      {"listen_ips", {"192.0.2.10"}}}));
  // The glue has an address only for ns1, which lies in the server's own zone; ns2.elsewhere.net
  // is listed with an empty one.
  EXPECT_EQ(sim.last("dns.zone.create"), (json{{"domain", "ann.test"},
                                           {"nameservers", {"ns1.b.test", "ns2.elsewhere.net"}},
                                           {"web_ipv4", "192.0.2.10"},
                                           {"web_ipv6", ""},
                                           {"www", true},
                                           {"ftp", true},
                                           {"panel_ipv4", "192.0.2.10"},
                                           {"glue", {{"ns1.b.test", "192.0.2.53"}, {"ns2.elsewhere.net", ""}}}}));
  EXPECT_FALSE(zone("ann.test").is_null());
  // The expected text has the shorter keys first, the way PostgreSQL prints jsonb, and not the
  // order in which the panel writes them.
  EXPECT_EQ(q("SELECT details::text FROM audit_log WHERE action = 'site.create' AND target_id = '" + id + "'"),
            R"({"kind": "static", "owner": "ann", "domain": "ann.test"})");

  // The second static site of the owner gets a folder of its own; a zone that
  // exists already adds nothing to the message.
  sim.call("dns.zone.create", {{"domain", "second.test"}, {"nameservers", {"ns1.b.test", ""}},
                                       {"web_ipv4", "192.0.2.10"}});
  // The blanks and capitals test the clean-up of the name: the zone made above, the message and
  // the folder all use second.test. Leaving www out switches the alias off.
  r = as(ann).post("/sites/new", form({{"domain", " Second.TEST "}, {"www", "-"}}));
  ASSERT_EQ(r.code, 303) << r.body;
  EXPECT_EQ(r.flash(), "ok|Site second.test is published. Its files go in domains/second.test/public_html.");
  // public_html already belongs to ann.test, so the folder is built from the domain name.
  EXPECT_EQ(sim.last("site.apply")["docroot"], "domains/second.test/public_html");
  EXPECT_EQ(sim.last("site.apply")["www"], false);

  // The list and the page show them.
  auto list = as(ann).get("/sites");
  EXPECT_THAT(list.body, HasSubstr("href=\"/sites/" + id + "\">ann.test</a>"));
  EXPECT_THAT(list.body, HasSubstr("second.test"));
  auto page = as(ann).get("/sites/" + id);
  EXPECT_EQ(page.code, 200);
  EXPECT_THAT(page.body, HasSubstr("<code>public_html</code>"));
  EXPECT_THAT(page.body, HasSubstr("Remove www"));
  EXPECT_THAT(page.body, HasSubstr("href=\"/dns/ann.test\""));
  EXPECT_THAT(page.body, HasSubstr("mailboxes, forwarders, mailing lists and visitor statistics"));
}

TEST_F(Sites, EveryKindSendsItsOwnDescription) {
  // Written straight into the tables, so neither the app nor the container has to be started
  // through the agent. Each has a port of its own, 21003 and 21004, which shows below where the
  // port in the payload came from.
  auto appID = q("INSERT INTO apps (user_id, name, runtime, workdir, command, port) VALUES ('" + ann +
                 "', 'web', 'node', '/home/ann/app', '[]', 21003) RETURNING id");
  // The site has to be proxied to the host port 21004; port 80 exists only inside the container.
  auto ctrID = q("INSERT INTO containers (user_id, name, image, host_port, container_port) VALUES ('" + ann +
                 "', 'shop', 'nginx', 21004, 80) RETURNING id");
  // The block runs from 21000 to 21009, so the proxy case with port 21005 lies within it.
  q("UPDATE users SET port_base = 21000, port_count = 10 WHERE id = '" + ann + "'");

  create(annT, {{"domain", "php.test"}, {"kind", "php"}, {"php_version", "8.2"}});
  // PHP is prepared for the account and the version; the domain plays no part in this call.
  EXPECT_EQ(sim.last("php.apply"), (json{{"username", "ann"}, {"parent", "rita"}, {"version", "8.2"}}));
  EXPECT_EQ(sim.last("site.apply")["php_version"], "8.2");
  EXPECT_EQ(sim.last("site.apply")["kind"], "php");

  struct Case {
    std::string domain, kind, field, value;
    int port;
  };
  // The kinds differ in the field that names their target: a port typed in by hand, an app or a
  // container. The blanks around 21005 must be trimmed before the number is read.
  for (const auto& c : {Case{"proxy.test", "proxy", "proxy_port", " 21005 ", 21005},
                        Case{"app.test", "app", "app_id", appID, 21003},
                        Case{"ctr.test", "container", "container_id", ctrID, 21004}}) {
    auto r = as(ann).post("/sites/new", form({{"domain", c.domain}, {"kind", c.kind}, {c.field, c.value}}));
    ASSERT_EQ(r.code, 303) << c.kind << r.body;
    EXPECT_EQ(r.flash(), "ok|Site " + c.domain + " is published.") << c.kind;
    auto sent = sim.last("site.apply");
    // The agent knows these three kinds only as a proxy to a local port, while the row checked at
    // the end of the loop keeps the kind the user chose.
    EXPECT_EQ(sent["kind"], "proxy") << c.kind;
    EXPECT_EQ(sent["proxy_host"], "127.0.0.1") << c.kind;
    EXPECT_EQ(sent["proxy_port"], c.port) << c.kind;
    EXPECT_FALSE(sent.contains("index")) << c.kind;
    EXPECT_EQ(q("SELECT kind::text FROM sites WHERE domain_id = '" + domainID(c.domain) + "'"), c.kind);
  }
}

TEST_F(Sites, RefusedRequestsStoreAndSendNothing) {
  // The app exists and has a port, so only its owner can be the reason for the refusal.
  auto otherApp = q("INSERT INTO apps (user_id, name, runtime, workdir, command, port) VALUES ('" + bob +
                    "', 'web', 'node', '/home/bob/app', '[]', 22000) RETURNING id");
  auto portless = q("INSERT INTO apps (user_id, name, runtime, workdir, command) VALUES ('" + ann +
                    "', 'cron', 'node', '/home/ann/cron', '[]') RETURNING id");
  // Ten ports from 21000 make the range 21000-21009 in the message. Port 2087 and the two out of
  // the general range lie outside the block as well but get their own texts, so those checks must
  // come before the one for the block.
  q("UPDATE users SET port_base = 21000, port_count = 10 WHERE id = '" + ann + "'");
  // Her package holds 8.1 only. Version 8.2 is installed and so gets as far as the package check,
  // whereas 5.6 already fails as not installed.
  add("pia", "customer", rita, {"8.1"});
  struct Case {
    std::string name;
    Fields change;
    // An empty owner means ann, through the default of form(). "pia" is only a mark that the loop
    // replaces by her id, since she is added in this test; bob is an id already.
    std::string owner, error;
  };
  const std::vector<Case> cases = {
      {"bad name", {{"domain", "nodot"}}, "", "Enter a valid domain name, for example example.com."},
      {"owner not offered", {}, bob, "Choose who owns this site."},
      {"no kind", {{"kind", "ftp"}}, "", "Choose a site type."},
      {"php not installed", {{"kind", "php"}, {"php_version", "5.6"}}, "", "Choose an installed PHP version."},
      {"php not in package", {{"kind", "php"}, {"php_version", "8.2"}}, "pia",
       "This PHP version is not included in the owner's package."},
      {"port too low", {{"kind", "proxy"}, {"proxy_port", "1023"}}, "",
       "Enter the local port of your application (1024-65535)."},
      {"port too high", {{"kind", "proxy"}, {"proxy_port", "65536"}}, "",
       "Enter the local port of your application (1024-65535)."},
      {"port outside the block", {{"kind", "proxy"}, {"proxy_port", "5432"}}, "",
       "Enter a port of the owner's own block of local ports (21000-21009)."},
      {"the panel's port", {{"kind", "proxy"}, {"proxy_port", "2087"}}, "",
       "That port is the panel's own; choose the port of your application."},
      {"app of another account", {{"kind", "app"}, {"app_id", otherApp}}, "",
       "Choose one of the owner's apps (create the app first)."},
      {"no app", {{"kind", "app"}, {"app_id", ""}}, "", "Choose one of the owner's apps (create the app first)."},
      {"app without port", {{"kind", "app"}, {"app_id", portless}}, "", "That app has no port."},
      {"no container", {{"kind", "container"}, {"container_id", "x"}}, "",
       "Choose one of the owner's containers (create the container first)."},
      {"panel domain", {{"domain", "panel.b.test"}}, "", "This name belongs to the server and cannot be used for a site."},
      {"base domain", {{"domain", "b.test"}}, "", "This name belongs to the server and cannot be used for a site."},
      {"name server", {{"domain", "ns2.elsewhere.net"}}, "",
       "This name belongs to the server and cannot be used for a site."},
      {"under the panel domain", {{"domain", "x.panel.b.test"}}, "",
       "This name belongs to the server and cannot be used for a site."},
      {"name server in the base zone", {{"domain", "ns1.b.test"}}, "",
       "This name belongs to the server and cannot be used for a site."},
      {"the base zone's web name", {{"domain", "www.b.test"}}, "",
       "This name belongs to the server and cannot be used for a site."},
      {"the base zone's mail name", {{"domain", "mail.b.test"}}, "",
       "This name belongs to the server and cannot be used for a site."},
      {"the host name", {{"domain", "Server.b.test"}}, "",
       "This name belongs to the server and cannot be used for a site."},
  };
  auto pia = q("SELECT id FROM users WHERE username = 'pia'");
  auto piaT = session(pia);
  for (const auto& c : cases) {
    // The case for pia is sent with her own session. Ann may not choose her as owner, and the
    // request would fail on that before the PHP version was looked at.
    auto tok = c.owner == "pia" ? piaT : annT;
    auto owner = c.owner == "pia" ? pia : c.owner;
    auto r = with(tok, *s).post("/sites/new", form(c.change, owner));
    EXPECT_EQ(r.code, 422) << c.name;
    // The text is searched with the end of one tag before it and the start of the next behind it,
    // so it must fill its element alone. The page escapes apostrophes, hence "owner's" has to be
    // looked for as "owner&#39;s".
    EXPECT_THAT(r.body, HasSubstr(">" + [&] {
                  std::string e;
                  for (char ch : c.error) e += ch == '\'' ? std::string("&#39;") : std::string(1, ch);
                  return e;
                }() + "<")) << c.name;
    // The text stands under the field it is about.
    std::string field = "site-domain";
    // The field is worked out from the case itself: whichever of these four the case changes,
    // otherwise the domain. A wrong owner or kind is told by its text, because kind is also
    // changed in cases that fail on another field.
    for (auto [k, id] : {std::pair{"php_version", "site-php"}, {"proxy_port", "site-port"}, {"app_id", "site-app"},
                         {"container_id", "site-container"}})
      for (const auto& [ck, cv] : c.change)
        if (ck == k) field = id;
    if (c.error == "Choose who owns this site.") field = "site-owner";
    if (c.error == "Choose a site type.") field = "site-kind";
    EXPECT_EQ(invalidField(r.body), field) << c.name;
  }
  // Counted once after all cases, which is enough: no site has been created in this test so far,
  // so a single refused request that left a row would show.
  EXPECT_EQ(q("SELECT count(*) FROM domains"), "0");
  EXPECT_FALSE(sim.received("site.apply"));
  EXPECT_FALSE(sim.received("php.apply"));

  // The posted values stay in the form.
  auto r = as(ann).post("/sites/new", form({{"domain", "nodot"}, {"kind", "proxy"}, {"proxy_port", "1023"}}));
  EXPECT_THAT(r.body, HasSubstr("value=\"nodot\""));
  EXPECT_THAT(r.body, HasSubstr("value=\"1023\""));

  // An administrator acting as himself may use the server's names and any
  // local port but the panel's; acting as a customer he may not.
  EXPECT_EQ(as(admin).post("/sites/new", form({{"domain", "b.test"}, {"kind", "proxy"}, {"proxy_port", "5432"}}))
                .code,
            303);
  EXPECT_EQ(as(admin).post("/sites/new", form({{"domain", "admin.test"}, {"kind", "proxy"}, {"proxy_port", "2087"}}))
                .code,
            422);
  // This is ann's session opened by the administrator. The form names ann as owner in all three
  // requests, so what lifts the limits is the account that is acting, not the owner of the site.
  auto actingT = session(ann, {admin});
  EXPECT_EQ(with(actingT, *s).post("/sites/new", form({{"domain", "ns1.b.test"}})).code, 422);
}

TEST_F(Sites, AgentRefusalsTakeTheSiteBack) {
  struct Case {
    std::string op;
    Fields change;
    std::string problem;
  };
  for (const auto& c : {Case{"php.apply", {{"kind", "php"}, {"php_version", "8.3"}},
                             "The server could not prepare PHP: pool broken (HTTP 500)"},
                        Case{"site.apply", {}, "The server could not publish the site: nginx broken (HTTP 500)"}}) {
    // Forgets the calls of the round before; otherwise its site.remove could satisfy the check
    // below although this round sent none.
    sim.ctl("reset");
    // One failure only, so it is used up by the request under test and the creation after the loop
    // goes through.
    sim.fail(c.op, {.status = 500, .msg = c.op == "php.apply" ? "pool broken" : "nginx broken", .times = 1});
    auto r = as(ann).post("/sites/new", form(c.change));
    EXPECT_EQ(r.code, 422) << c.op;
    EXPECT_THAT(r.body, HasSubstr(c.problem)) << c.op;
    EXPECT_EQ(domainID("ann.test"), "") << c.op;
    // The removal is sent after a PHP failure too, where site.apply was never answered with an
    // error. Undoing does not depend on how far the creation came.
    EXPECT_EQ(sim.last("site.remove"), (json{{"domain", "ann.test"}})) << c.op;
    // The zone comes only after the site is published, so a refusal leaves no zone behind that
    // would have to be taken back.
    EXPECT_FALSE(sim.received("dns.zone.create")) << c.op;
  }
  // The name is free again at once.
  EXPECT_EQ(as(ann).post("/sites/new", form()).code, 303);
}

TEST_F(Sites, SubdomainsAndTheZonesTheyLiveIn) {
  // Brings the zone ann.test into being, which the subdomain below needs for its records.
  create(annT);
  // A subdomain of the owner's domain goes into its zone.
  auto r = as(ann).post("/sites/new", form({{"domain", "shop.ann.test"}}));
  ASSERT_EQ(r.code, 303) << r.body;
  EXPECT_EQ(r.flash(), "ok|Site shop.ann.test is published. Its files go in domains/shop.ann.test/public_html. "
                      "Its DNS records are in the zone ann.test.");
  EXPECT_EQ(sim.last("dns.record.set"), (json{{"domain", "ann.test"},
                                          {"records",
                                           {{{"name", "shop"}, {"type", "A"}, {"content", "192.0.2.10"}},
                                            {{"name", "www.shop"}, {"type", "CNAME"}, {"content", "shop.ann.test."}}}}}));
  // Another account's domain cannot be nested into.
  r = as(bob).post("/sites/new", form({{"domain", "x.ann.test"}}, bob));
  EXPECT_THAT(r.body, HasSubstr("This domain is part of a domain of another account."));

  // A customer's name under the base domain, whose zone the server holds,
  // never writes into that zone.
  sim.call("dns.zone.create", {{"domain", "b.test"}, {"nameservers", {"ns1.b.test", ""}},
                                       {"web_ipv4", "192.0.2.10"}});
  // Taken before the site is created and compared at the very end, so one comparison covers both
  // the creation and the www switch.
  auto before = sets("b.test");
  r = as(ann).post("/sites/new", form({{"domain", "x.b.test"}}));
  ASSERT_EQ(r.code, 303) << r.body;
  EXPECT_THAT(r.flash(), HasSubstr(" The DNS zone b.test belongs to another account: point x.b.test at this server there."));
  auto x = domainID("x.b.test");
  // Nor do the www switch and the address change.
  r = as(ann).post("/sites/" + x + "/www", {});
  EXPECT_EQ(r.flash(), "ok|The site no longer answers on www.x.b.test. The DNS zone b.test belongs to another "
                      "account: point www.x.b.test at this server there.");
  EXPECT_EQ(sets("b.test"), before);
}

TEST_F(Sites, OtherAccountsSitesAreNotFound) {
  auto id = create(annT);
  // One stranger of each rank: a customer of another reseller, and that reseller himself. Being a
  // reseller opens only the sites of his own customers.
  for (const auto& tok : {bobT, session(rolf)}) {
    EXPECT_EQ(with(tok, *s).get("/sites/" + id).code, 404);
    // The correct name is sent as confirmation, so the deletion is stopped by the missing access
    // alone and not by an empty field.
    for (auto action : {"ssl", "ip", "www", "delete"})
      EXPECT_EQ(with(tok, *s).post("/sites/" + id + "/" + action, {{"confirm", "ann.test"}}).code, 404) << action;
    EXPECT_THAT(with(tok, *s).get("/sites").body, Not(HasSubstr("ann.test")));
  }
  EXPECT_EQ(as(rita).get("/sites/" + id).code, 200);  // his customer's
  EXPECT_EQ(as(admin).get("/sites/" + id).code, 200);
  // An id that is no UUID must end as not found, like the well-formed but unknown one below, and
  // not as a database error.
  EXPECT_EQ(as(ann).get("/sites/not-a-uuid").code, 404);
  EXPECT_EQ(as(ann).get("/sites/00000000-0000-0000-0000-000000000000").code, 404);
  // The statistics follow the site's scope.
  for (auto path : {"/stats", "/stats.csv"}) {
    EXPECT_EQ(as(ann).get("/sites/" + id + path).code, 200) << path;
    EXPECT_EQ(with(bobT, *s).get("/sites/" + id + path).code, 404) << path;
  }
  // Proves that none of the four delete requests and their like above had an effect behind the
  // 404.
  EXPECT_EQ(domainID("ann.test"), id);
}

TEST_F(Sites, CertificateRequests) {
  auto id = create(annT);
  auto r = as(ann).post("/sites/" + id + "/ssl", {{"force_https", "1"}});
  EXPECT_EQ(r.flash(), "ok|HTTPS is active for ann.test.");
  // The www name is requested because the site answers on it.
  EXPECT_EQ(sim.last("ssl.issue"), (json{{"domain", "ann.test"}, {"names", {"ann.test", "www.ann.test"}}, {"method", "http-01"}}));
  EXPECT_EQ(sim.last("site.apply")["ssl"], true);
  EXPECT_EQ(sim.last("site.apply")["force_https"], true);
  // Joined with ||, a boolean is cast to text and reads "true"; selected on its own, as in the
  // next query, it comes back as "t".
  EXPECT_EQ(q("SELECT status || ' ' || cert_path || ' ' || (expires_at IS NOT NULL) FROM ssl_certs WHERE domain_id = '" + id + "'"),
            "active /etc/velqor/certs/ann.test/fullchain.pem true");
  EXPECT_EQ(q("SELECT force_https FROM sites WHERE domain_id = '" + id + "'"), "t");
  auto page = as(ann).get("/sites/" + id);
  EXPECT_THAT(page.body, HasSubstr("Renew the certificate"));
  EXPECT_THAT(page.body, HasSubstr("days left"));

  // A failed request replaces the active state; the list says so.
  sim.fail("ssl.issue", {.status = 502, .msg = "acme says no", .times = 1});
  r = as(ann).post("/sites/" + id + "/ssl", {});
  // The agent's own words are carried through to the message and, without the panel's sentence
  // around them, into last_error.
  EXPECT_EQ(r.flash(), "error|Certificate request failed. Check that ann.test points to this server. acme says no (HTTP 502)");
  EXPECT_EQ(q("SELECT status || '|' || last_error FROM ssl_certs WHERE domain_id = '" + id + "'"),
            "failed|acme says no (HTTP 502)");
  EXPECT_THAT(as(ann).get("/sites").body, HasSubstr("badge-error\">failed<"));

  // Issued, but the web server refuses: nothing stored.
  sim.fail("site.apply", {.status = 500, .msg = "reload failed", .times = 1});
  r = as(ann).post("/sites/" + id + "/ssl", {});
  EXPECT_EQ(r.flash(), "error|The certificate was issued but the site could not be switched to HTTPS: reload failed (HTTP 500)");
  // The "failed" is left from the refused request before. Had the new certificate been stored, the
  // status would read active.
  EXPECT_EQ(q("SELECT status FROM ssl_certs WHERE domain_id = '" + id + "'"), "failed");
  // Three requests have been made by now and only the first succeeded, so failures leave no entry
  // under this action.
  EXPECT_EQ(audits("site.ssl").size(), 1u);

  // Issued with a reply whose times do not read: HTTPS is active, the times
  // unknown.
  sim.reply("ssl.issue", {{"not_after", 7}});
  r = as(ann).post("/sites/" + id + "/ssl", {});
  EXPECT_EQ(r.flash(), "ok|HTTPS is active for ann.test.");
  EXPECT_EQ(q("SELECT status || ' ' || (expires_at IS NULL) || ' ' || (issued_at IS NULL) FROM ssl_certs WHERE domain_id = '" +
              id + "'"),
            "active true true");
  sim.forget("ssl.issue");
}

TEST_F(Sites, WWWAliasFollowsTheZone) {
  auto id = create(annT);
  // The form without the www field stands for the unticked box, so this switches the alias off.
  auto r = as(ann).post("/sites/" + id + "/www", {});
  EXPECT_EQ(r.flash(), "ok|The site no longer answers on www.ann.test.");
  // The record is named absolutely here, and a deletion gives only name and type, no content.
  EXPECT_EQ(sim.last("dns.record.delete"), (json{{"domain", "ann.test"}, {"records", {{{"name", "www.ann.test."}, {"type", "CNAME"}}}}}));
  EXPECT_EQ(sim.last("site.apply")["www"], false);
  // The same request again finds the alias already off and must not be reported as a change.
  EXPECT_EQ(as(ann).post("/sites/" + id + "/www", {}).flash(), "ok|Nothing changed.");

  // Issued while the alias is off, so the certificate covers ann.test alone. That is why switching
  // www on afterwards asks for a renewal.
  as(ann).post("/sites/" + id + "/ssl", {});
  r = as(ann).post("/sites/" + id + "/www", {{"www", "1"}});
  EXPECT_EQ(r.flash(), "ok|The site now answers on www.ann.test too. Renew the certificate so it covers www.ann.test.");
  EXPECT_EQ(sim.last("dns.record.set"), (json{{"domain", "ann.test"},
                                          {"records", {{{"name", "www.ann.test."}, {"type", "CNAME"}, {"content", "ann.test."}}}}}));
  // The switch has been recorded before in this test, so the newest entry is taken by its id.
  EXPECT_EQ(q("SELECT details::text FROM audit_log WHERE action = 'site.www' ORDER BY id DESC LIMIT 1"),
            R"({"www": true, "domain": "ann.test"})");

  // The web server refuses: the stored flag goes back.
  sim.fail("site.apply", {.status = 500, .msg = "bad config", .times = 1});
  r = as(ann).post("/sites/" + id + "/www", {});
  EXPECT_EQ(r.flash(), "error|The web server could not take the change: bad config (HTTP 500)");
  // The alias was on before this request, so "t" is the old value put back after the refusal.
  EXPECT_EQ(q("SELECT www FROM sites WHERE domain_id = '" + id + "'"), "t");

  // A DNS failure only adds a note.
  sim.fail("dns.record.delete", {.status = 500, .msg = "zone locked", .times = 1});
  r = as(ann).post("/sites/" + id + "/www", {});
  // The message starts with ok: the web server has taken the change and it stays, only the record
  // is left for someone to correct.
  EXPECT_EQ(r.flash(), "ok|The site no longer answers on www.ann.test. The DNS record of www.ann.test could not be "
                      "changed: zone locked (HTTP 500)");

  // Without a zone nothing is sent and nothing said.
  auto bare = create(annT, {{"domain", "bare.test"}, {"create_zone", "-"}});
  // Earlier parts of this test did delete records. Without the reset the check below would find
  // those calls.
  sim.ctl("reset");
  r = as(ann).post("/sites/" + bare + "/www", {});
  EXPECT_EQ(r.flash(), "ok|The site no longer answers on www.bare.test.");
  EXPECT_FALSE(sim.received("dns.record.delete"));
}

TEST_F(Sites, MovingASiteToAnotherAddress) {
  st->SeedIPs(ctx, "192.0.2.10", "", "", "", {});
  // Reserved for bob, so it must neither be offered to ann nor be accepted from her, even when she
  // posts its id.
  auto bobs = q("INSERT INTO ips (address, use_web, dedicated_to) VALUES ('192.0.2.30', true, '" + bob + "') RETURNING id");
  auto id = create(annT);
  // With nothing to choose the page shows no choice: the refusal is the banner's.
  EXPECT_THAT(as(ann).get("/sites/" + id).body, Not(HasSubstr("id=\"site-ip\"")));
  // Compare the same refusal further down: there the page has a choice, and the message carries
  // "#site-ip" to be shown at that field. Here it has none, so the message has no field to point
  // to.
  EXPECT_EQ(as(ann).post("/sites/" + id + "/ip", {{"ip_id", bobs}}).flash(),
            "error|That address is not available for this site.");

  // From here on ann has a shared address to choose besides the default one, so the choice
  // appears.
  auto second = q("INSERT INTO ips (address, use_web) VALUES ('192.0.2.20', true) RETURNING id");
  auto page = as(ann).get("/sites/" + id);
  EXPECT_THAT(page.body, HasSubstr("192.0.2.20 (shared)"));
  EXPECT_THAT(page.body, Not(HasSubstr("192.0.2.30")));

  // "default" is posted for the server's standard address, which is stored as a NULL ip_id. The
  // query further down turns it back into that word with coalesce.
  EXPECT_EQ(as(ann).post("/sites/" + id + "/ip", {{"ip_id", "default"}}).flash(),
            "ok|The site is already on that address.");
  // Refused: the text stands under the choice, which has the focus; the
  // address stays.
  auto r = as(ann).post("/sites/" + id + "/ip", {{"ip_id", bobs}});
  EXPECT_EQ(r.flash(), "error#site-ip|That address is not available for this site.");
  // The message travels in a cookie. The redirect is therefore followed by hand, with the session
  // cookie and the flash cookie of the refused reply sent together.
  page = call(*s, "GET", r.header.get("Location"), "",
              {{"Cookie", "velqor_session=" + annT + "; velqor_flash=" + r.cookieValue("velqor_flash")}});
  EXPECT_EQ(invalidField(page.body), "site-ip");
  EXPECT_THAT(page.body, HasSubstr("<select id=\"site-ip\" name=\"ip_id\" aria-invalid=\"true\" "
                                   "aria-describedby=\"site-ip-error\" autofocus>"));
  EXPECT_THAT(page.body, HasSubstr("</select><span class=\"field-error\" id=\"site-ip-error\">That address is not "
                                   "available for this site.</span>"));
  // A message that stands at its field must not be repeated as the banner.
  EXPECT_THAT(page.body, Not(HasSubstr("role=\"alert\">That address")));
  EXPECT_EQ(q("SELECT coalesce(ip_id::text, 'default') FROM domains WHERE id = '" + id + "'"), "default");
  // The last site.apply is still that of the creation, so the refused address must not appear in
  // it.
  EXPECT_NE(sim.last("site.apply")["listen_ips"], json({"192.0.2.30"}));

  r = as(ann).post("/sites/" + id + "/ip", {{"ip_id", second}});
  EXPECT_EQ(r.flash(), "ok|The site now listens on its new address. The DNS records now point to 192.0.2.20.");
  EXPECT_EQ(sim.last("site.apply")["listen_ips"], json({"192.0.2.20"}));
  // The new address has no IPv6 part. The A record is set and the AAAA record deleted, because one
  // left over would keep sending visitors to the old address.
  EXPECT_EQ(sim.last("dns.record.set"), (json{{"domain", "ann.test"}, {"records", {{{"name", "@"}, {"type", "A"}, {"content", "192.0.2.20"}}}}}));
  EXPECT_EQ(sim.last("dns.record.delete"), (json{{"domain", "ann.test"}, {"records", {{{"name", "@"}, {"type", "AAAA"}}}}}));
  // Looks at the zone the agent holds, not just at what it was sent.
  EXPECT_EQ(sets("ann.test")["ann.test. A"], json({"192.0.2.20"}));

  // The web server refuses: the old address is stored again.
  sim.fail("site.apply", {.status = 500, .msg = "cannot bind", .times = 1});
  r = as(ann).post("/sites/" + id + "/ip", {{"ip_id", "default"}});
  EXPECT_EQ(r.flash(), "error|The web server could not use that address: cannot bind (HTTP 500)");
  // The refused request asked for the default, so finding the second address shows that the stored
  // choice went back and was not left at NULL.
  EXPECT_EQ(q("SELECT ip_id FROM domains WHERE id = '" + id + "'"), second);

  // Without a zone the user is asked to point the domain himself.
  auto bare = create(annT, {{"domain", "bare.test"}, {"create_zone", "-"}});
  r = as(ann).post("/sites/" + bare + "/ip", {{"ip_id", second}});
  EXPECT_EQ(r.flash(), "ok|The site now listens on its new address. There is no DNS zone for it on this server: "
                      "point the domain at 192.0.2.20 yourself.");
}

TEST_F(Sites, Deletion) {
  auto id = create(annT);
  auto sub = create(annT, {{"domain", "shop.ann.test"}});
  // The name has to be typed exactly; capitals are not forgiven here although they are when a site
  // is created.
  EXPECT_EQ(as(ann).post("/sites/" + id + "/delete", {{"confirm", "ANN.test"}}).flash(),
            "error#site-confirm|Type the domain name to confirm the deletion.");
  // Subdomain sites would lose their rows but keep their hosts: refused.
  EXPECT_EQ(as(ann).post("/sites/" + id + "/delete", {{"confirm", "ann.test"}}).flash(),
            "error|Delete the sites under ann.test first: shop.ann.test.");
  // Removes the obstacle for the deletion below. Its records live in the zone of ann.test, so the
  // message names that zone.
  EXPECT_EQ(as(ann).post("/sites/" + sub + "/delete", {{"confirm", "shop.ann.test"}}).flash(),
            "ok|Removed shop.ann.test. Its DNS zone (if any) was kept. Its records in the DNS zone of ann.test were kept.");

  sim.fail("site.remove", {.status = 500, .msg = "busy", .times = 1});
  auto r = as(ann).post("/sites/" + id + "/delete", {{"confirm", "ann.test"}});
  EXPECT_EQ(r.flash(), "error|The server could not remove the site: busy (HTTP 500)");
  // The agent has to remove the site before the row may go. When it refuses, the site stays listed
  // and can be deleted again.
  EXPECT_EQ(domainID("ann.test"), id);
  EXPECT_THAT(as(ann).get("/sites").body, HasSubstr("ann.test"));

  // Gives the deletion a certificate to remove; the check after it makes sure that one is really
  // there, or its absence later would prove nothing.
  as(ann).post("/sites/" + id + "/ssl", {});
  EXPECT_TRUE(sim.state()["certs"].contains("ann.test"));
  r = as(ann).post("/sites/" + id + "/delete", {{"confirm", "ann.test"}, {"remove_cert", "1"}});
  EXPECT_EQ(r.header.get("Location"), "/sites");
  // The first deletion of this domain left out remove_cert and failed. This one ticks the box, so
  // the certificate goes while the zone stays.
  EXPECT_EQ(r.flash(), "ok|Removed ann.test. Its DNS zone (if any) was kept.");
  EXPECT_EQ(sim.last("site.remove"), (json{{"domain", "ann.test"}}));
  s->waitBackground();  // the panel alias goes in the background
  EXPECT_FALSE(sim.state()["certs"].contains("ann.test"));
  EXPECT_EQ(domainID("ann.test"), "");
  EXPECT_FALSE(zone("ann.test").is_null());
  EXPECT_EQ(q("SELECT details->>'domain' FROM audit_log WHERE action = 'site.delete' ORDER BY id DESC LIMIT 1"),
            "ann.test");
  s->waitBackground();
}

TEST_F(Sites, MailComesWithTheSiteAndItsRefusalLeavesTheSiteStanding) {
  // Changes the limit in ann's package itself, which she reaches through package_id. Zero boxes is
  // how a package without mail looks to the panel.
  auto mailPackage = [&](int boxes) {
    q("UPDATE packages SET max_email_accounts = " + std::to_string(boxes) +
      " WHERE id = (SELECT package_id FROM users WHERE id = '" + ann + "')");
  };
  auto mailOn = [&](const std::string& name) {
    return q("SELECT mail_enabled FROM domains WHERE name = '" + name + "'");
  };
  mailPackage(5);

  // Mail on: the flag, the whole configuration pushed with the domain in it,
  // the mail records in the new zone and the certificate of the mail names.
  auto pushes = sim.count("mail.sync");
  auto r = as(ann).post("/sites/new", form({{"mail", "1"}}));
  ASSERT_EQ(r.code, 303) << r.body;
  EXPECT_EQ(r.flash(), "ok|Site ann.test is published. Its files go in public_html. Mail is on.");
  EXPECT_EQ(mailOn("ann.test"), "t");
  EXPECT_EQ(sim.last("mail.sync")["domains"], (json{"ann.test"}));
  auto z = sets("ann.test");
  EXPECT_EQ(z["ann.test. MX"], (json{"10 mail.ann.test."}));
  EXPECT_TRUE(z.contains("default._domainkey.ann.test. TXT"));
  // The certificate of the mail names is requested in the background. Both the check of mail_certs
  // and the count of pushes would come too early without this wait.
  s->waitBackground();
  EXPECT_TRUE(sim.state()["mail_certs"].contains("ann.test"));
  // One push for the new mail domain, one more once its certificate is there
  // (the mail servers take it from that push); none twice.
  EXPECT_EQ(sim.count("mail.sync") - pushes, 2);

  // A subdomain is no mail domain: the answer says so instead of "Mail is on.".
  r = as(ann).post("/sites/new", form({{"domain", "shop.ann.test"}, {"mail", "1"}}));
  ASSERT_EQ(r.code, 303) << r.body;
  // The site itself is created all the same; only the flag stays off.
  EXPECT_THAT(r.flash(), HasSubstr("Mail was not switched on: shop.ann.test is a subdomain; mail is switched on for "
                                   "the domain above it on the Mail domains tab."));
  EXPECT_EQ(mailOn("shop.ann.test"), "f");

  // The mail server refuses: the flag goes back, no second push is made (the
  // refused one stays the last received), and the site stands with the
  // agent's words in its message.
  sim.fail("mail.sync", {.status = 500, .msg = "config rejected", .times = 1});
  r = as(ann).post("/sites/new", form({{"domain", "two.test"}, {"mail", "1"}}));
  ASSERT_EQ(r.code, 303) << r.body;
  EXPECT_EQ(r.flash(),
            "ok|Site two.test is published. Its files go in domains/two.test/public_html. Mail could not be switched "
            "on: config rejected (HTTP 500)");
  EXPECT_EQ(mailOn("two.test"), "f");
  auto before = sim.raw("mail.sync");
  // The refused push already names two.test, so the flag is set before the push is built and has
  // to be taken back when it fails.
  EXPECT_THAT(before, HasSubstr(R"("domains":["ann.test","two.test"])"));
  // The agent's own state is unchanged by the refused push and still serves the first mail domain.
  EXPECT_EQ(sim.state()["mail"]["domains"], (json{"ann.test"}));
  EXPECT_EQ(sim.last("site.apply")["domain"], "two.test");
  // The mail records are tied to mail being on, so the zone of two.test, though new, has no MX.
  EXPECT_FALSE(sets("two.test").contains("two.test. MX"));

  // A package without mail: the site comes without it and nothing is pushed.
  mailPackage(0);
  r = as(ann).post("/sites/new", form({{"domain", "three.test"}, {"mail", "1"}}));
  EXPECT_EQ(r.flash(),
            "ok|Site three.test is published. Its files go in domains/three.test/public_html. Mail was not switched "
            "on: the owner's package has no mail.");
  EXPECT_EQ(mailOn("three.test"), "f");
  // Comparing the raw text is enough to rule out another push: with the flag of two.test taken
  // back, a new one would list ann.test alone and differ.
  EXPECT_EQ(sim.raw("mail.sync"), before);

  // Without the box ticked nothing about mail is said or done.
  mailPackage(5);
  r = as(ann).post("/sites/new", form({{"domain", "four.test"}}));
  EXPECT_EQ(r.flash(), "ok|Site four.test is published. Its files go in domains/four.test/public_html.");
  EXPECT_EQ(mailOn("four.test"), "f");
  EXPECT_EQ(sim.raw("mail.sync"), before);
  s->waitBackground();
}

TEST_F(Sites, ListSearchAndTheFormsChoices) {
  create(annT, {{"domain", "php.test"}, {"kind", "php"}, {"php_version", "8.3"}});
  create(annT, {{"domain", "plain.test"}});
  // The capitals show that the search ignores case.
  auto r = as(ann).get("/sites?q=PHP");
  EXPECT_THAT(r.body, HasSubstr("php.test"));
  EXPECT_THAT(r.body, Not(HasSubstr(">plain.test</a>")));
  EXPECT_THAT(as(ann).get("/sites?q=zzz").body, HasSubstr("No sites match “zzz”."));
  EXPECT_THAT(as(bob).get("/sites").body, HasSubstr("No sites yet."));
  // The reseller's name finds his own sites, not his customers'.
  EXPECT_THAT(as(admin).get("/sites?q=rita").body, HasSubstr("No sites match"));

  auto f = as(ann).get("/sites/new");
  EXPECT_EQ(f.code, 200);
  EXPECT_THAT(f.body, HasSubstr(">ann</option>"));
  // Ann may only pick herself as owner, so the name of her reseller must not be given away in the
  // list.
  EXPECT_THAT(f.body, Not(HasSubstr(">rita</option>")));
  EXPECT_THAT(f.body, Not(HasSubstr("value=\"container\"")));  // no container publishes a port
  EXPECT_THAT(f.body, Not(HasSubstr("name=\"ip_id\"")));       // only the default address
  EXPECT_THAT(f.body, HasSubstr("name=\"mail\" value=\"1\" checked"));  // the mail server is installed
  auto all = as(admin).get("/sites/new");
  // The administrator is offered the customers of every reseller, here bob of rolf, but not
  // himself.
  EXPECT_THAT(all.body, Not(HasSubstr(">root</option>")));
  EXPECT_THAT(all.body, HasSubstr(">bob</option>"));
}

TEST_F(Sites, AThousandSitesListOnePageAtATime) {
  // Inserted in one statement, since a thousand creations through the handler would take long and
  // call the agent each time. Only the list is measured, so no site needs to be published.
  q("INSERT INTO domains (user_id, name, docroot) SELECT '" + ann +
    "', 'site' || i || '.test', 'public_html' FROM generate_series(1, 1000) i");
  // Takes every domain there is, which is right here because the test has created no site before.
  q("INSERT INTO sites (domain_id, kind) SELECT id, 'static' FROM domains");
  as(ann).get("/sites");  // the first request prepares the statements
  auto t0 = std::chrono::steady_clock::now();
  Result r{};
  // Page 40 is the last one: 1000 sites at 25 a page. The last page has the largest offset and so
  // makes the database pass over the most rows.
  for (int i = 0; i < 10; i++) r = as(ann).get("/sites?page=40");
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 10;
  EXPECT_EQ(r.code, 200);
  EXPECT_THAT(r.body, HasSubstr("Page 40 of 40"));
  // The times are printed and not checked, so a slow machine cannot fail the test; only the status
  // and the page count can.
  std::cerr << "GET /sites with 1000 sites: " << ms << " ms a page\n";
  auto viewer = st->UserByID(ctx, ann);
  t0 = std::chrono::steady_clock::now();
  // The same page asked from the store directly: offset 975 is 39 pages of 25. Set against the
  // time of the whole request it shows the share of the query.
  for (int i = 0; i < 10; i++) st->ListSitesPage(ctx, viewer, "", 25, 975);
  std::cerr << "ListSitesPage: " << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 10 << " ms\n";
  t0 = std::chrono::steady_clock::now();
  // Serves as the base line: what a page costs for the session, the layout and the reply when no
  // long list is drawn.
  for (int i = 0; i < 10; i++) as(ann).get("/apps");
  std::cerr << "GET /apps (the same layout, no list): "
            << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 10 << " ms\n";
}

}  // namespace
