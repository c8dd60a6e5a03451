// The JSON API's routes against the stand-in agent: sites, databases, DNS
// records, mailboxes, apps and containers, each within the caller's scope,
// with what the stand-in received and what was audited.
#include "web/panel.h"

using namespace paneltest;
using testing::HasSubstr;

namespace {

struct APIRoutes : Panel {
  web::Server& srv = start(agentConfig(), {.agent = true, .box = true});
  std::string admin = user("root", "admin");
  std::string rita = reseller("rita");
  std::string ann = customer("ann", rita);
  std::string rolf = reseller("rolf");
  std::string bob = customer("bob", rolf);

  // The store is given the hash of the text, and the text itself goes back to the caller for the
  // Authorization header. The fixed name "ci" is what the audit checks expect under api_token.
  std::string token(const std::string& userID, const std::string& scope = "write") {
    auto t = "vqr_" + auth::NewToken().text;
    st->AddAPIToken(ctx, userID, "ci", scope, sha(t), std::nullopt);
    return t;
  }
  // Write tokens by user id, filled by api() at a user's first request, so later requests of that
  // user in the same test reuse one token.
  std::map<std::string, std::string> tokens;
  // A request as userID's write token.
  Result api(const std::string& userID, const std::string& method, const std::string& target,
             const std::string& body = "") {
    // This must be a reference: operator[] inserts an empty string for a new user, and the
    // assignment below then stores the token in the map. With a copy, a further token would be
    // added at every request.
    auto& t = tokens[userID];
    if (t.empty()) t = token(userID);
    return call(srv, method, target, body, {{"Authorization", "Bearer " + t}, {"Content-Type", "application/json"}});
  }
  static json data(const Result& r) { return json::parse(r.body); }
  // Joins status and message so that one comparison checks both: code 404 with {"error":"no such
  // owner"} gives "404 no such owner". An object without an error key gives the code and a space.
  // Where a test cuts the text to four characters, as in "422 ", it checks the status and leaves
  // the wording open.
  static std::string err(const Result& r) { return std::to_string(r.code) + " " + json::parse(r.body).value("error", ""); }
};

TEST_F(APIRoutes, SitesListCreateDelete) {
  auto r = api(ann, "POST", "/api/v1/sites", R"({"domain":"  Ann.TEST "})");
  ASSERT_EQ(r.code, 201) << r.body;
  // The answer and the audit entry repeat the domain as it was typed, while the agent receives it
  // trimmed and in lower case, as the next checks show.
  EXPECT_EQ(data(r)["domain"], "  Ann.TEST ");
  EXPECT_TRUE(data(r)["note"].is_string());
  EXPECT_EQ(sim.last("site.apply")["domain"], "ann.test");
  // The body named neither www nor create_zone, so this check and the next one pin the defaults:
  // www on and a zone created.
  EXPECT_EQ(sim.last("site.apply")["www"], true);
  EXPECT_TRUE(sim.hasZone("ann.test"));
  EXPECT_THAT(audit("site.create"), HasSubstr(R"("domain": "  Ann.TEST ")"));
  EXPECT_THAT(audit("site.create"), HasSubstr(R"("api_token": "ci")"));

  // Explicit false turns www and the zone off; a proxy port is text.
  r = api(ann, "POST", "/api/v1/sites", R"({"domain":"two.test","www":false,"create_zone":false,"mail":true})");
  ASSERT_EQ(r.code, 201) << r.body;
  EXPECT_EQ(sim.last("site.apply")["www"], false);
  EXPECT_FALSE(sim.hasZone("two.test"));
  EXPECT_EQ(err(api(ann, "POST", "/api/v1/sites", R"({"domain":"c.test","kind":"app"})")).substr(0, 4), "422 ");

  // Owners: an administrator names one, a customer only himself.
  EXPECT_EQ(err(api(admin, "POST", "/api/v1/sites", R"({"domain":"x.test"})")), "404 no such owner");
  EXPECT_EQ(err(api(ann, "POST", "/api/v1/sites", R"({"domain":"x.test","owner":"ann@x.test"})")), "404 no such owner");
  EXPECT_EQ(err(api(ann, "POST", "/api/v1/sites", R"({"domain":"x.test","owner":"rita"})")), "404 no such owner");
  EXPECT_EQ(err(api(rita, "POST", "/api/v1/sites", R"({"domain":"x.test","owner":"bob"})")), "404 no such owner");
  r = api(admin, "POST", "/api/v1/sites", R"({"domain":"bob.test","owner":"BOB@x.test"})");
  EXPECT_EQ(r.code, 201) << r.body;

  // The list keeps the site's keys in their order.
  r = api(rita, "GET", "/api/v1/sites");
  ASSERT_EQ(r.code, 200);
  auto sites = json::parse(r.body, nullptr, true, false);
  // The two are ann.test and two.test. The refused requests left no site behind, and bob.test
  // belongs to rolf's branch.
  ASSERT_EQ(sites["sites"].size(), 2u);
  // No address of its own and no default one in the store: the key is left out.
  EXPECT_THAT(r.body, HasSubstr(R"({"domain":"ann.test","owner":"ann","kind":"static","www":true,"https":false})"));
  // The certificate is written straight to the table, so the list must take both https and the
  // expiry from there. The time stored at offset +00 comes out in UTC with a T and a Z.
  exec("INSERT INTO ssl_certs (domain_id, provider, names, cert_path, key_path, status, expires_at) SELECT id, "
       "'upload', '{ann.test}', '/c', '/k', 'active', '2030-01-02 03:04:05+00' FROM domains WHERE name = 'ann.test'");
  r = api(ann, "GET", "/api/v1/sites");
  EXPECT_THAT(r.body, HasSubstr(R"("https":true,"certificate_expires":"2030-01-02T03:04:05Z"})"));
  EXPECT_EQ(data(api(bob, "GET", "/api/v1/sites"))["sites"].size(), 1u);

  // Deletion: capitals in the path; the zone stays, no certificate removal.
  EXPECT_EQ(err(api(bob, "DELETE", "/api/v1/sites/ann.test")), "404 no such site");
  // The failure is arranged for one call. The site has to survive it, because the same deletion is
  // repeated right after and must find the site and succeed.
  sim.fail("site.remove", {.msg = "nginx busy", .times = 1});
  EXPECT_EQ(err(api(ann, "DELETE", "/api/v1/sites/ANN.test")).rfind("502 the server could not remove the site: ", 0), 0u);
  r = api(ann, "DELETE", "/api/v1/sites/ANN.test");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body, "{\"deleted\":\"ann.test\"}\n");
  // Comparing the whole object also proves that no further key, such as a request to remove the
  // zone, goes to the agent.
  EXPECT_EQ(sim.last("site.remove"), (json{{"domain", "ann.test"}}));
  EXPECT_TRUE(sim.hasZone("ann.test"));
  // Part of the work goes on after the answer. Without this wait the ssl.remove check below could
  // run too early and pass without having seen the call.
  srv.waitBackground();
  // Only the panel alias's certificate may go, never the site's.
  EXPECT_NE(sim.last("ssl.remove").value("domain", ""), "ann.test");
  EXPECT_EQ(q("SELECT count(*) FROM domains WHERE name = 'ann.test'"), "0");
  EXPECT_THAT(audit("site.delete"), HasSubstr(R"("domain": "ann.test")"));
  srv.waitBackground();
}

TEST_F(APIRoutes, SiteDeletionWaitsForTheSitesBelow) {
  ASSERT_EQ(api(ann, "POST", "/api/v1/sites", R"({"domain":"ann.test"})").code, 201);
  ASSERT_EQ(api(ann, "POST", "/api/v1/sites", R"({"domain":"shop.ann.test"})").code, 201);
  // The refusal names the site in the way, and the check after it shows that the agent was not
  // asked at all. Once shop.ann.test is gone, the same request for ann.test succeeds.
  EXPECT_EQ(err(api(ann, "DELETE", "/api/v1/sites/ann.test")),
            "409 delete the sites under ann.test first: shop.ann.test");
  EXPECT_FALSE(sim.received("site.remove"));
  EXPECT_EQ(api(ann, "DELETE", "/api/v1/sites/shop.ann.test").code, 200);
  EXPECT_EQ(api(ann, "DELETE", "/api/v1/sites/ann.test").code, 200);
  srv.waitBackground();
}

TEST_F(APIRoutes, Databases) {
  EXPECT_EQ(api(rita, "GET", "/api/v1/databases").body, "{\"databases\":[]}\n");
  // An administrator has to name an owner here too, while rita's request without one creates the
  // database for herself.
  EXPECT_EQ(err(api(admin, "POST", "/api/v1/databases", R"({"engine":"mysql","suffix":"shop"})")), "404 no such owner");
  // The engine must match exactly, so MySQL is refused. The suffix is more lenient: " Shop " is
  // trimmed, lowered and put behind the user name, which gives rita_shop.
  auto r = api(rita, "POST", "/api/v1/databases", R"({"engine":"MySQL","suffix":"shop"})");
  EXPECT_EQ(r.code, 422) << r.body;
  r = api(rita, "POST", "/api/v1/databases", R"({"engine":"mysql","suffix":" Shop "})");
  ASSERT_EQ(r.code, 201) << r.body;
  auto d = data(r);
  EXPECT_EQ(d["name"], "rita_shop");
  EXPECT_EQ(d["user"], "rita_shop");
  EXPECT_EQ(d["engine"], "mysql");
  EXPECT_EQ(d["host"], "127.0.0.1");
  EXPECT_TRUE(d["port"].is_number());
  // The password in the answer must be the one the agent set, or the caller would hold a login
  // that does not work. The list further down leaves it out.
  EXPECT_EQ(sim.last("db.create")["password"], d["password"]);
  EXPECT_THAT(audit("database.create"), HasSubstr(R"("name": "rita_shop")"));
  r = api(rita, "GET", "/api/v1/databases");
  EXPECT_EQ(r.body, R"({"databases":[{"engine":"mysql","name":"rita_shop","owner":"rita","user":"rita_shop"}]})" "\n");
  EXPECT_EQ(api(bob, "GET", "/api/v1/databases").body, "{\"databases\":[]}\n");
}

// The path names a database without its engine, so a name shared by two engines is ambiguous. One
// request deletes one database: mysql goes first, and repeating the request removes the postgresql
// one.
TEST_F(APIRoutes, DatabaseDeletion) {
  // The same name on two engines; the mysql one has an extra user.
  for (auto engine : {"postgresql", "mysql"})
    ASSERT_EQ(api(rita, "POST", "/api/v1/databases", json{{"engine", engine}, {"suffix", "shop"}}.dump()).code, 201);
  exec("INSERT INTO database_users (database_id, engine, name, password_encrypted) SELECT id, 'mysql', 'rita_ro', '' "
       "FROM user_databases WHERE engine = 'mysql'");
  sim.state({{"db_users", {{"mysql", {{"rita_ro", {{"database", "rita_shop"}, {"read_only", true}}}}}}}});
  auto rows = [&] { return q("SELECT count(*) FROM user_databases"); };

  // Outside the scope, another letter case, a read token: nothing is asked of the server.
  EXPECT_EQ(err(api(bob, "DELETE", "/api/v1/databases/rita_shop")), "404 no such database");
  EXPECT_EQ(err(api(ann, "DELETE", "/api/v1/databases/rita_shop")), "404 no such database");
  EXPECT_EQ(err(api(rita, "DELETE", "/api/v1/databases/RITA_shop")), "404 no such database");
  // Uses call() directly because api() would send a write token.
  auto r = call(srv, "DELETE", "/api/v1/databases/rita_shop", "", {{"Authorization", "Bearer " + token(rita, "read")}});
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(r.body, "{\"error\":\"this token may only read\"}\n");
  EXPECT_FALSE(sim.received("db.drop"));

  // Extra users that cannot be read would stay working logins: nothing is dropped.
  exec("ALTER TABLE database_users RENAME TO database_users_away");
  EXPECT_EQ(err(api(rita, "DELETE", "/api/v1/databases/rita_shop")),
            "500 the database's users could not be read; nothing was dropped");
  // The table has to be back before the next steps, which need the extra users to be readable
  // again.
  exec("ALTER TABLE database_users_away RENAME TO database_users");
  EXPECT_FALSE(sim.received("db.drop"));
  EXPECT_EQ(rows(), "2");

  // The agent's 409 reaches the caller as a 502, with the original status kept in the message.
  // Both rows stay and nothing is audited, so the deletion can be tried again.
  sim.fail("db.drop", {.status = 409, .msg = "database is in use", .times = 1});
  EXPECT_EQ(err(api(rita, "DELETE", "/api/v1/databases/rita_shop")),
            "502 the server could not drop the database: database is in use (HTTP 409)");
  EXPECT_EQ(rows(), "2");
  EXPECT_TRUE(audits("database.delete").empty());

  // The engine that sorts first goes, with its extra user.
  r = api(rita, "DELETE", "/api/v1/databases/rita_shop");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body, "{\"deleted\":\"rita_shop\"}\n");
  // The raw text shows the user list exactly as sent: rita_ro for the mysql database, and null for
  // the postgresql one below, which has no extra users.
  EXPECT_EQ(sim.raw("db.drop"), R"({"engine":"mysql","name":"rita_shop","users":["rita_ro"]})");
  EXPECT_TRUE(sim.state()["db_users"]["mysql"].empty());
  EXPECT_EQ(q("SELECT string_agg(engine::text, ',') FROM user_databases"), "postgresql");
  EXPECT_EQ(q("SELECT count(*) FROM database_users"), "0");
  EXPECT_THAT(audit("database.delete"),
              HasSubstr(R"({"name": "rita_shop", "engine": "mysql", "api_token": "ci"})"));

  // The row outlives a drop whose record could not be removed.
  breakTable("user_databases", "DELETE");
  // Here the agent has dropped the database, but the DELETE on its row fails. The row that stays
  // is what makes a retry possible: with the trigger gone, the same request asks for the drop
  // again, ends in 200 and removes the row.
  EXPECT_EQ(err(api(rita, "DELETE", "/api/v1/databases/rita_shop")),
            "500 the database was dropped but its record could not be removed");
  EXPECT_EQ(sim.raw("db.drop"), R"({"engine":"postgresql","name":"rita_shop","users":null})");
  exec("DROP TRIGGER broken ON user_databases");
  EXPECT_EQ(api(rita, "DELETE", "/api/v1/databases/rita_shop").code, 200);
  EXPECT_EQ(rows(), "0");
  EXPECT_EQ(err(api(rita, "DELETE", "/api/v1/databases/rita_shop")), "404 no such database");
}

TEST_F(APIRoutes, DNSRecords) {
  mailDomain(ann, "ann.test");
  sim.createZone("ann.test");
  // The innermost pairs form one object and the brace level around them makes an array of it. With
  // one level fewer, records would itself be an object.
  json one = {{"records", {{{"name", "www"}, {"type", "A"}, {"content", "192.0.2.99"}}}}};
  auto r = api(ann, "POST", "/api/v1/dns/ANN.test/records", one.dump());
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body, "{\"records\":1}\n");
  EXPECT_EQ(sim.last("dns.record.set"), (json{{"domain", "ann.test"}, {"records", one["records"]}}));
  // The audit entry holds the number of records, not their contents.
  EXPECT_EQ(audit("dns.record.set"), R"(domain ann.test {"records": 1, "api_token": "ci"})");
  r = api(ann, "GET", "/api/v1/dns/ann.test");
  ASSERT_EQ(r.code, 200);
  // The answer is the agent's own zone reply, passed on with the same content.
  EXPECT_EQ(json::parse(r.body), sim.call("dns.zone.get", {{"domain", "ann.test"}}));

  // Sizes and shapes, the scope before the body.
  json hundred = {{"records", json::array()}}, many = {{"records", json::array()}};
  // One loop builds both sides of the limit: i runs from 0 to 100, so many gets 101 records and
  // hundred stops at 100.
  for (int i = 0; i < 101; i++) {
    json rec = {{"name", "h" + std::to_string(i)}, {"type", "A"}, {"content", "192.0.2.1"}};
    if (i < 100) hundred["records"].push_back(rec);
    many["records"].push_back(rec);
  }
  EXPECT_EQ(err(api(ann, "POST", "/api/v1/dns/ann.test/records", R"({"records":[]})")), "400 send 1 to 100 records");
  EXPECT_EQ(err(api(ann, "POST", "/api/v1/dns/ann.test/records", "{}")), "400 send 1 to 100 records");
  EXPECT_EQ(err(api(ann, "POST", "/api/v1/dns/ann.test/records", many.dump())), "400 send 1 to 100 records");
  EXPECT_EQ(api(ann, "POST", "/api/v1/dns/ann.test/records", hundred.dump()).body, "{\"records\":100}\n");
  EXPECT_EQ(err(api(ann, "POST", "/api/v1/dns/ann.test/records", R"({"records":["www"]})")).rfind("400 the body is not", 0), 0u);
  EXPECT_EQ(err(api(bob, "POST", "/api/v1/dns/ann.test/records", "not json")), "404 no such domain");
  EXPECT_EQ(err(api(bob, "GET", "/api/v1/dns/ann.test")), "404 no such domain");

  // The agent's refusal is 422; the server's own sets are refused before it.
  sim.fail("dns.record.set", {.status = 400, .msg = "invalid content", .times = 1});
  EXPECT_EQ(err(api(ann, "POST", "/api/v1/dns/ann.test/records", one.dump())).rfind("422 ", 0), 0u);
  // The two entries name the top of the zone in different ways, "@" and the full name with its
  // dot, and the second has its type in lower case. The check must see through both spellings.
  const json locked[] = {
      {{"name", "@"}, {"type", "NS"}, {"content", "ns.evil.test."}},
      {{"name", "ann.test."}, {"type", "soa"}, {"content", "x"}},
  };
  for (const auto& rec : locked) {
    // A permitted record travels with the locked one, which shows that the batch is refused as a
    // whole and not sent in part. The error quotes the record as written, for instance "ann.test.
    // soa".
    json body = {{"records", {one["records"][0], rec}}};
    r = api(ann, "POST", "/api/v1/dns/ann.test/records", body.dump());
    EXPECT_EQ(r.code, 422) << rec;
    EXPECT_THAT(data(r)["error"].get<std::string>(), HasSubstr(rec["name"].get<std::string>() + " " + rec["type"].get<std::string>()));
    // The last call received is still the one made to fail above, with its single record; a batch
    // that got through would show two.
    EXPECT_EQ(sim.last("dns.record.set"), (json{{"domain", "ann.test"}, {"records", one["records"]}}));  // nothing sent
  }
  for (const auto& [set, recs] : sim.zone("ann.test"))
    for (const auto& rec : recs) EXPECT_EQ(rec.find("evil"), std::string::npos) << set;
  // In the base domain's zone a customer cannot touch the panel's name.
  mailDomain(bob, "b.test");
  sim.createZone("b.test");
  // The domain is bob's own, so this is a 422 about the record and not the 404 given for a domain
  // outside the scope.
  EXPECT_EQ(err(api(bob, "DELETE", "/api/v1/dns/b.test/records", R"({"records":[{"name":"panel","type":"A"}]})")).substr(0, 4), "422 ");
  r = api(ann, "DELETE", "/api/v1/dns/ann.test/records", R"({"records":[{"name":"www","type":"A"}]})");
  EXPECT_EQ(r.code, 200) << r.body;
  // Name and type are enough to delete a record set; no content is needed or added.
  EXPECT_EQ(sim.last("dns.record.delete"), (json{{"domain", "ann.test"}, {"records", {{{"name", "www"}, {"type", "A"}}}}}));

  // A domain in scope without a zone here.
  mailDomain(ann, "nozone.test");
  // The domain is known to the panel, so the message speaks of a missing zone and differs from "no
  // such domain".
  EXPECT_EQ(err(api(ann, "GET", "/api/v1/dns/nozone.test")).rfind("404 no zone on this server: ", 0), 0u);
}

// A zone that cannot be read is a failure, never a missing zone; and no call
// can store record data beyond what DNS carries (what keeps a zone readable).
TEST_F(APIRoutes, ZoneReadFailuresAndRecordBounds) {
  mailDomain(ann, "ann.test");
  sim.createZone("ann.test");
  // Each case arranges one outcome of the agent's read and gives the start of the expected answer.
  // The agent's 404 stays a 404, while an error or a reply that is too large (9 MiB of padding
  // here) becomes a 502.
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string answer;  // status and the start of the error
  } reads[] = {
      {"the agent fails the read", [&] { sim.fail("dns.zone.get", {.status = 500, .msg = "disk error", .times = 1}); },
       "502 the zone could not be read: disk error"},
      {"a reply beyond the client's limit",
       [&] { sim.reply("dns.zone.get", {{"rrsets", json::array()}, {"pad", std::string(9 << 20, 'x')}}); },
       "502 the zone could not be read: "},
      {"the agent has no such zone", [&] { sim.fail("dns.zone.get", {.status = 404, .msg = "no zone", .times = 1}); },
       "404 no zone on this server: no zone"},
  };
  for (const auto& c : reads) {
    c.arrange();
    EXPECT_EQ(err(api(ann, "GET", "/api/v1/dns/ann.test")).rfind(c.answer, 0), 0u) << c.name;
    // The oversized reply is arranged without a number of times, so it is cleared before the next
    // case and before the plain read after the loop, which must succeed.
    sim.forget("dns.zone.get");
  }
  EXPECT_EQ(api(ann, "GET", "/api/v1/dns/ann.test").code, 200);

  json good = {{"name", "www"}, {"type", "A"}, {"content", "192.0.2.7"}};
  auto rec = [](const char* type, size_t n) { return json{{"name", "big"}, {"type", type}, {"content", std::string(n, 'a')}}; };
  // Record data has a 16-bit length, hence 65535. TXT data is split into strings of up to 255
  // bytes, each with a length byte in front: 65279 bytes need 256 strings, and 65279 + 256 =
  // 65535. One byte more still fits 256 strings but makes 65536.
  const std::string dataMsg = "The record's data can be at most 65535 bytes long.",
                    txtMsg = "A TXT value can be at most 65279 bytes long.";
  // The first case puts a good record before the oversized one, so nothing may be sent although
  // part of the batch is valid. The 65280 bytes under "txt" would pass the general bound, so
  // getting the TXT message proves that the type is compared without regard to case.
  const struct {
    const char* name;
    json records;
    std::string answer;  // "" when it is sent
  } sets[] = {
      {"data above 65535 bytes", {good, rec("A", 65536)}, "400 " + dataMsg},
      {"TXT above 65279 bytes", {rec("TXT", 65280)}, "400 " + txtMsg},
      {"the type in lower case", {rec("txt", 65280)}, "400 " + txtMsg},
      {"TXT at the bound", {rec("TXT", 65279)}, ""},
  };
  for (const auto& c : sets) {
    // The count is taken anew for each case, so a call sent by an earlier case cannot hide or fake
    // one here.
    auto before = sim.count("dns.record.set");
    auto r = api(ann, "POST", "/api/v1/dns/ann.test/records", json{{"records", c.records}}.dump());
    if (c.answer.empty()) {
      EXPECT_EQ(r.code, 200) << c.name << " " << r.body;
      EXPECT_EQ(sim.count("dns.record.set"), before + 1) << c.name;
    } else {
      EXPECT_EQ(err(r), c.answer) << c.name;
      EXPECT_EQ(sim.count("dns.record.set"), before) << c.name;  // nothing sent
    }
  }
  // The largest TXT value stored leaves the zone readable.
  auto r = api(ann, "GET", "/api/v1/dns/ann.test");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(sim.zone("ann.test").count("big.ann.test. TXT"), 1u);
}

TEST_F(APIRoutes, Mailboxes) {
  mailDomain(ann, "ann.test");
  mailDomain(ann, "off.test", false);
  mailDomain(bob, "bob.test");
  // No password and no quota are given: the panel makes up a password of 20 characters and returns
  // it, and the quota becomes 0. The address is trimmed and lowered.
  auto r = api(ann, "POST", "/api/v1/mail/accounts", R"({"address":"  Info@ANN.test "})");
  ASSERT_EQ(r.code, 201) << r.body;
  auto d = data(r);
  EXPECT_EQ(d["address"], "info@ann.test");
  EXPECT_EQ(d["quota_mb"], 0);
  EXPECT_EQ(d["password"].get<std::string>().size(), 20u);
  EXPECT_TRUE(sim.received("mail.sync"));
  // The search for a space starts at index 13, beyond the first word and the space behind it. It
  // therefore stops at the space before the details, and the target is cut off.
  EXPECT_EQ(audit("mail.account_create").substr(audit("mail.account_create").find(' ', 13)),
            R"( {"address": "info@ann.test", "api_token": "ci"})");

  r = api(ann, "POST", "/api/v1/mail/accounts", R"({"address":"sales@ann.test","password":"long enough pw","quota_mb":10})");
  ASSERT_EQ(r.code, 201) << r.body;
  // A password chosen by the caller is not sent back.
  EXPECT_FALSE(data(r).contains("password"));

  struct Case {
    std::string body, want;
  };
  // The password cases sit just outside their limits: 11 characters is below 12, 201 is above 200,
  // and 73 is within 12-200 but over the separate limit of 72 bytes. Bob's domain gets the same
  // answer as one with mail switched off, so ann does not learn that it exists.
  const Case refused[] = {
      {R"({"address":"no at sign"})", "422 not a valid address"},
      {R"({"address":"a@shop.ann.test"})", "422 the domain has no mail here"},
      {R"({"address":"a@off.test"})", "422 the domain has no mail here"},
      {R"({"address":"a@bob.test"})", "422 the domain has no mail here"},
      {R"({"address":"a@ann.test","quota_mb":-1})", "422 the quota cannot be negative"},
      {R"({"address":"a@ann.test","quota_mb":2000000})", "422 The quota must be a whole number of MB."},
      {R"({"address":"a@ann.test","password":"elevenbytes"})", "422 the password must be 12-200 characters long"},
      {R"({"address":"a@ann.test","password":")" + std::string(201, 'p') + "\"}", "422 the password must be 12-200 characters long"},
      {R"({"address":"a@ann.test","password":")" + std::string(73, 'p') + "\"}", "422 the password can be at most 72 bytes long"},
      {R"({"address":"info@ann.test"})", "409 the address exists already"},
  };
  for (const auto& c : refused) EXPECT_EQ(err(api(ann, "POST", "/api/v1/mail/accounts", c.body)), c.want) << c.body;
  // A quota sent as text is a body of the wrong shape, hence 400 and not the 422 given for a
  // number out of range.
  EXPECT_EQ(err(api(ann, "POST", "/api/v1/mail/accounts", R"({"address":"a@ann.test","quota_mb":"10"})")).substr(0, 4), "400 ");

  // A mailbox the mail server refuses goes again.
  sim.fail("mail.sync", {.msg = "postfix down", .times = 1});
  EXPECT_EQ(err(api(ann, "POST", "/api/v1/mail/accounts", R"({"address":"late@ann.test"})")),
            "502 the mail server did not accept the mailbox: postfix down (HTTP 502)");
  EXPECT_EQ(q("SELECT count(*) FROM mail_accounts WHERE local_part = 'late'"), "0");

  r = api(rita, "GET", "/api/v1/mail/accounts");
  EXPECT_EQ(r.body, R"({"mailboxes":[{"address":"info@ann.test","owner":"ann","quota_mb":0},)"
                    R"({"address":"sales@ann.test","owner":"ann","quota_mb":10}]})" "\n");
  EXPECT_EQ(api(bob, "GET", "/api/v1/mail/accounts").body, "{\"mailboxes\":[]}\n");

  EXPECT_EQ(err(api(bob, "DELETE", "/api/v1/mail/accounts/info@ann.test")), "404 no such mailbox");
  r = api(ann, "DELETE", "/api/v1/mail/accounts/INFO@ann.test");
  EXPECT_EQ(r.body, "{\"deleted\":\"info@ann.test\"}\n");
  EXPECT_EQ(q("SELECT count(*) FROM mail_accounts WHERE local_part = 'info'"), "0");

  // A customer without mail: 403 on the list and creation, 404 on deletion.
  exec("UPDATE packages SET max_email_accounts = 0 WHERE id = (SELECT package_id FROM users WHERE id = '" + ann + "')");
  EXPECT_EQ(err(api(ann, "GET", "/api/v1/mail/accounts")), "403 your package has no mail");
  // The package is checked before the body is read, or this text would give a 400.
  EXPECT_EQ(err(api(ann, "POST", "/api/v1/mail/accounts", "not even json")), "403 your package has no mail");
  // The mailbox still has its row, yet the answer is the same as for one that does not exist.
  EXPECT_EQ(err(api(ann, "DELETE", "/api/v1/mail/accounts/sales@ann.test")), "404 no such mailbox");
}

TEST_F(APIRoutes, AppsAndContainers) {
  EXPECT_EQ(api(rita, "GET", "/api/v1/apps").body, "{\"apps\":[]}\n");
  EXPECT_EQ(api(rita, "GET", "/api/v1/containers").body, "{\"containers\":[]}\n");
  // A second customer under rita gives her two apps called web, which the choice of owner below
  // depends on.
  auto carl = customer("carl", rita);
  // Carl's row goes in first, but the list expects ann's first, so its order does not come from
  // insertion.
  for (const auto& [owner, port] : {std::pair{carl, 21001}, std::pair{ann, 21002}})
    exec("INSERT INTO apps (user_id, name, runtime, workdir, command, port) VALUES ('" + owner +
         "', 'web', 'node', '/home/x/app', '[]', " + std::to_string(port) + ")");
  exec("INSERT INTO containers (user_id, name, image, host_port, container_port) VALUES ('" + ann +
       "', 'db', 'nginx', 21004, 80)");
  for (auto who : {"ann", "carl"})
    sim.call("app.apply", {{"username", who}, {"parent", "rita"}, {"name", "web"}, {"runtime", "node"},
                           {"workdir", "/home/x/app"}, {"args", {"/usr/bin/node"}}, {"port", 21001},
                           {"env", json::object()}, {"memory_mb", 0}, {"cpu_pct", 0}});
  auto r = api(rita, "GET", "/api/v1/apps");
  EXPECT_EQ(r.body, R"({"apps":[{"name":"web","owner":"ann","port":21002,"runtime":"node"},)"
                    R"({"name":"web","owner":"carl","port":21001,"runtime":"node"}]})" "\n");
  EXPECT_EQ(api(rita, "GET", "/api/v1/containers").body,
            R"({"containers":[{"host_port":21004,"image":"nginx","name":"db","owner":"ann"}]})" "\n");

  // There is no app called none, so this message shows that the action is checked before the app
  // is looked up. Actions are matched by exact case, and recreate exists for containers but not
  // for apps.
  for (auto bad : {"reload", "Start", "recreate"})
    EXPECT_EQ(err(api(rita, "POST", std::string("/api/v1/apps/none/") + bad)), "404 start, stop or restart");
  EXPECT_EQ(err(api(rita, "POST", "/api/v1/containers/none/reload")), "404 start, stop, restart or recreate");
  EXPECT_EQ(err(api(rita, "POST", "/api/v1/apps/none/start")), "404 no such app");
  EXPECT_EQ(err(api(rita, "POST", "/api/v1/apps/web/start?owner=bob")), "404 no such app");
  EXPECT_EQ(err(api(bob, "POST", "/api/v1/apps/web/start")), "404 no such app");

  // Two apps fit the name and no owner is given; ann's is taken, the first in the list. Adding
  // ?owner=carl, as in the stop below, reaches the other one.
  r = api(rita, "POST", "/api/v1/apps/web/restart");
  EXPECT_EQ(r.body, "{\"app\":\"web\",\"done\":\"restart\"}\n");
  EXPECT_EQ(sim.last("app.restart"), (json{{"username", "ann"}, {"name", "web"}}));
  EXPECT_EQ(api(rita, "POST", "/api/v1/apps/web/stop?owner=carl").code, 200);
  EXPECT_EQ(sim.last("app.stop"), (json{{"username", "carl"}, {"name", "web"}}));
  EXPECT_THAT(audit("app.stop"), HasSubstr(R"({"name": "web", "api_token": "ci"})"));
  sim.fail("app.start", {.msg = "unit failed", .times = 1});
  EXPECT_EQ(err(api(rita, "POST", "/api/v1/apps/web/start")), "502 unit failed (HTTP 502)");
  // A failed action leaves no audit entry.
  EXPECT_TRUE(audits("app.start").empty());

  // Recreating sends a container.apply filled from the stored row, as the image shows. It also
  // comes before the stop because the container was so far put in the table alone.
  r = api(ann, "POST", "/api/v1/containers/db/recreate");
  EXPECT_EQ(r.body, "{\"container\":\"db\",\"done\":\"recreate\"}\n");
  EXPECT_EQ(sim.last("container.apply")["username"], "ann");
  EXPECT_EQ(sim.last("container.apply")["image"], "nginx");
  EXPECT_EQ(audits("container.recreate").size(), 1u);
  EXPECT_EQ(api(ann, "POST", "/api/v1/containers/db/stop").code, 200);
  EXPECT_EQ(sim.last("container.stop"), (json{{"username", "ann"}, {"name", "db"}}));
}

}  // namespace
