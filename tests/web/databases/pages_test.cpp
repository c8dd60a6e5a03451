// The database pages through the whole chain against the stand-in: the list
// and its search, the form, scope (404 for what is not one's own), password
// reveal and reset, drop with its confirmation, the move, and the dump.
#include <re2/re2.h>

#include "web/databases/dbpanel.h"

using namespace paneltest;
using testing::HasSubstr;

namespace {

struct DBPages : DBPanel {
  web::Server& srv = start(agentConfig(), {.agent = true, .box = true});
  std::string admin = user("root1", "admin");
  std::string rita = reseller("rita");
  std::string alice = customer("alice", rita);
  std::string bob = customer("bob");

  DBPages() {
    allowEngines();
  }
  std::string password(const std::string& id) {
    return box->Open(st->DatabaseByID(ctx, id).Sealed, "user_databases:" + id);
  }
  // An extra user of a database, in the store and at the stand-in.
  void extra(const std::string& dbID, const std::string& engine, const std::string& dbName, const std::string& name) {
    exec("INSERT INTO database_users (database_id, engine, name, password_encrypted) VALUES ('" + dbID + "', '" +
         engine + "', '" + name + "', '')");
    sim.state({{"db_users", {{engine, {{name, {{"database", dbName}, {"read_only", false}}}}}}}});
  }
};

std::string secretOf(const Result& r) {
  std::string pw;
  RE2::PartialMatch(r.body, R"(id="db-password">([A-Za-z0-9]+)<)", &pw);
  return pw;
}

TEST_F(DBPages, ListSearchesAndKeepsToScope) {
  auto shop = db(alice, "mysql", "shop");
  db(alice, "postgresql", "blog");
  db(bob, "mongodb", "logs");
  db(bob, "postgresql", "mydata");
  struct Case {
    std::string who, query;
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {admin, "", {"alice_shop", "alice_blog", "bob_logs", "bob_mydata"}, {}},
      // The engine id matches without regard to case, and so do names.
      {admin, "?q=MY", {"alice_shop", "bob_mydata"}, {"alice_blog", "bob_logs"}},
      {admin, "?q=bob", {"bob_logs", "bob_mydata"}, {"alice_shop"}},
      {rita, "", {"alice_shop", "alice_blog"}, {"bob_logs"}},
      {bob, "", {"bob_logs", "bob_mydata"}, {"alice_shop"}},
  };
  for (const auto& c : cases) {
    auto r = as(c.who).get("/databases" + c.query);
    EXPECT_EQ(r.code, 200) << c.who << c.query;
    for (const auto& n : c.shown) EXPECT_TRUE(r.has(">" + n + "</a>")) << c.query << " " << n;
    for (const auto& n : c.hidden) EXPECT_FALSE(r.has(">" + n + "</a>")) << c.query << " " << n;
  }
  auto r = as(alice).get("/databases");
  EXPECT_TRUE(r.has("<code>127.0.0.1:3306</code>"));
  EXPECT_TRUE(r.has("href=\"/databases/" + shop + "\""));
  EXPECT_FALSE(r.has("href=\"/engines\""));
  EXPECT_TRUE(as(admin).get("/databases").has("href=\"/engines\""));
  EXPECT_TRUE(as(alice).get("/databases?q=zzz").has("Nothing matches \"zzz\"."));
  EXPECT_TRUE(as(user("carol", "customer", {.home = true})).get("/databases").has("No databases yet."));

  // 30 databases: 25 on the first page, the pager leads on.
  for (int i = 0; i < 30; i++) db(bob, "mysql", "t" + std::to_string(i));
  auto page1 = as(bob).get("/databases?q=bob_t");
  EXPECT_TRUE(page1.has("Page 1 of 2"));
  EXPECT_TRUE(as(bob).get("/databases?q=bob_t&page=2").has("Page 2 of 2"));
}

TEST_F(DBPages, OutsideTheScopeIsNotFound) {
  auto bobs = db(bob, "mysql", "shop");
  auto alices = db(alice, "mysql", "shop2");
  for (const std::string& id : {bobs, std::string("5f0c6c1e-7d0a-4c5e-9a43-2b1f7f0a9c11"), std::string("no-uuid")}) {
    EXPECT_EQ(as(alice).get("/databases/" + id).code, 404) << id;
    for (const char* action : {"reveal", "reset", "delete", "owner", "backup"})
      EXPECT_EQ(as(alice).post("/databases/" + id + "/" + action, {{"confirm", "bob_shop"}}).code, 404)
          << id << " " << action;
  }
  EXPECT_FALSE(sim.received("db.password"));
  EXPECT_FALSE(sim.received("db.drop"));
  EXPECT_FALSE(sim.received("db.dump"));
  // Rita manages her customer's database, not bob's; the administrator both.
  EXPECT_EQ(as(rita).get("/databases/" + alices).code, 200);
  EXPECT_EQ(as(rita).get("/databases/" + bobs).code, 404);
  EXPECT_EQ(as(admin).get("/databases/" + bobs).code, 200);
}

TEST_F(DBPages, NewDatabaseForm) {
  auto form = as(alice).get("/databases/new");
  EXPECT_EQ(form.code, 200);
  EXPECT_TRUE(form.has("Only engines included in the owner's package can be used."));

  auto r = as(alice).post("/databases/new", {{"owner", alice}, {"engine", "mysql"}, {"suffix", "  Shop "}});
  ASSERT_EQ(r.code, 200) << formError(r.body);
  EXPECT_TRUE(r.has("Database created"));
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  auto pw = secretOf(r);
  EXPECT_EQ(pw.size(), 24u);
  EXPECT_EQ(sim.last("db.create")["name"], "alice_shop");
  EXPECT_EQ(sim.last("db.create")["password"], pw);
  auto id = q("SELECT id FROM user_databases WHERE name = 'alice_shop'");
  EXPECT_EQ(password(id), pw);
  EXPECT_EQ(audit("database.create"),
            "database " + id + " {\"name\": \"alice_shop\", \"owner\": \"alice\", \"engine\": \"mysql\"}");
  EXPECT_TRUE(r.has("data-location=\"/databases/" + id + "\""));

  struct Case {
    std::string name;
    Pairs fields;
    std::string error;
  };
  const Case cases[] = {
      {"another's owner", {{"owner", bob}, {"engine", "mysql"}, {"suffix", "x1"}}, "Choose who owns this database."},
      {"no owner", {{"engine", "mysql"}, {"suffix", "x1"}}, "Choose who owns this database."},
      {"an engine not installed", {{"owner", alice}, {"engine", "oracle"}, {"suffix", "x1"}},
       "This database engine is not installed on the server."},
      {"the same name", {{"owner", alice}, {"engine", "mysql"}, {"suffix", "shop"}},
       "A database with this name already exists."},
      {"an empty name", {{"owner", alice}, {"engine", "mysql"}, {"suffix", " "}},
       html("Name: the owner's user name plus '_' plus your part must be 2-31 characters (letters, digits, '_'); "
            "this one is \"alice_\".")},
  };
  for (const auto& c : cases) {
    auto res = as(alice).post("/databases/new", c.fields);
    EXPECT_EQ(res.code, 422) << c.name;
    EXPECT_EQ(formError(res.body), c.error) << c.name;
  }
  // The package decides, not the form: without mongodb in it.
  exec("UPDATE packages SET db_engines = '{mysql}' WHERE id = (SELECT package_id FROM users WHERE id = '" + alice +
       "')");
  auto res = as(alice).post("/databases/new", {{"owner", alice}, {"engine", "mongodb"}, {"suffix", "m"}});
  EXPECT_EQ(formError(res.body), "The owner&#39;s package does not include mongodb.");
  // A reseller creates for his customer.
  EXPECT_EQ(as(rita).post("/databases/new", {{"owner", alice}, {"engine", "mysql"}, {"suffix", "r"}}).code, 200);

  // No engine at the agent: only the note; a post naming one is refused.
  sim.reply("db.engines", {{"engines", json::array()}});
  EXPECT_TRUE(as(alice).get("/databases/new").has("No database engine is running on this server."));
  EXPECT_EQ(formError(as(alice).post("/databases/new", {{"owner", alice}, {"engine", "mysql"}, {"suffix", "z"}}).body),
            "This database engine is not installed on the server.");
}

TEST_F(DBPages, PageShowsConnectionAndSections) {
  auto id = db(alice, "postgresql", "shop");
  auto r = as(alice).get("/databases/" + id);
  ASSERT_EQ(r.code, 200);
  EXPECT_TRUE(r.has("<code>postgresql://alice_shop:PASSWORD@127.0.0.1:5432/alice_shop</code>"));
  EXPECT_TRUE(r.has("Download backup (.sql)"));
  EXPECT_TRUE(r.has("remote connections to this engine are not allowed") ||
              r.has("Remote connections to this engine are not allowed"));
  EXPECT_FALSE(r.has("id=\"owner\""));  // customers move nothing
  auto m = db(alice, "mongodb", "logs");
  auto mr = as(rita).get("/databases/" + m);
  EXPECT_TRUE(mr.has("Download backup (.archive.gz)"));
  EXPECT_TRUE(mr.has("?authSource=alice_logs"));
  EXPECT_FALSE(mr.has("id=\"remote\""));
  // Rita may give it to her other accounts, never to its current owner.
  EXPECT_TRUE(mr.has("id=\"owner\""));
  EXPECT_FALSE(mr.has("<option value=\"" + alice + "\">"));
  EXPECT_TRUE(mr.has("<option value=\"" + rita + "\">rita (reseller)</option>"));
  // Remote access on: the networks are listed.
  st->SetSetting(ctx, "remote_db_postgresql", "true");
  exec("INSERT INTO database_remote (database_id, cidr) VALUES ('" + id + "', '203.0.113.0/24')");
  auto on = as(alice).get("/databases/" + id);
  EXPECT_TRUE(on.has("<code>203.0.113.0/24</code>"));
  EXPECT_TRUE(on.has("<code>192.0.2.10</code>"));
}

TEST_F(DBPages, RevealAndReset) {
  auto id = db(alice, "mysql", "shop");
  auto first = password(id);
  auto r = as(alice).post("/databases/" + id + "/reveal");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(secretOf(r), first);
  EXPECT_TRUE(r.has("Database password"));
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(audit("database.reveal_password"), "database " + id + " {\"name\": \"alice_shop\"}");

  r = as(alice).post("/databases/" + id + "/reset");
  ASSERT_EQ(r.code, 200);
  auto second = secretOf(r);
  EXPECT_EQ(second.size(), 24u);
  EXPECT_NE(second, first);
  EXPECT_EQ(sim.raw("db.password"), R"({"engine":"mysql","name":"alice_shop","password":")" + second + "\"}");
  EXPECT_EQ(password(id), second);
  EXPECT_EQ(audit("database.reset_password"), "database " + id + " {\"name\": \"alice_shop\"}");

  // Refused by the agent: the store keeps what works.
  sim.fail("db.password", {.status = 500, .msg = "mysqld is not running", .times = 1});
  r = as(alice).post("/databases/" + id + "/reset");
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.flash(), "error|The server could not change the password: mysqld is not running (HTTP 500)");
  EXPECT_EQ(password(id), second);

  // Changed at the agent, not stored: said so, and the store's is the old one.
  breakTable("user_databases", "UPDATE");
  r = as(alice).post("/databases/" + id + "/reset");
  EXPECT_EQ(r.flash(), "error|The password was changed on the server but could not be stored. Reset it again.");
  EXPECT_NE(sim.last("db.password")["password"], second);
  EXPECT_EQ(password(id), second);
  EXPECT_TRUE(logs.has("store database password"));

  // A stored password that does not open.
  exec("DROP TRIGGER broken ON user_databases");
  exec("UPDATE user_databases SET password_encrypted = 'junk' WHERE id = '" + id + "'");
  r = as(alice).post("/databases/" + id + "/reveal");
  EXPECT_EQ(r.flash(), "error|The stored password cannot be read. Reset it to get a new one.");
}

TEST_F(DBPages, DropAfterTypingTheName) {
  auto id = db(alice, "mysql", "shop");
  for (const char* typed : {"ALICE_SHOP", "alice_shop ", "", "alice_sho"}) {
    auto r = as(alice).post("/databases/" + id + "/delete", {{"confirm", typed}});
    EXPECT_EQ(r.flash(), "error|Type the database name to confirm the deletion.") << typed;
  }
  EXPECT_FALSE(sim.received("db.drop"));

  sim.fail("db.drop", {.status = 409, .msg = "database is in use", .times = 1});
  auto r = as(alice).post("/databases/" + id + "/delete", {{"confirm", "alice_shop"}});
  EXPECT_EQ(r.flash(), "error|The server could not drop the database: database is in use (HTTP 409)");
  EXPECT_EQ(q("SELECT count(*) FROM user_databases"), "1");

  // Without extra users the list is null.
  r = as(alice).post("/databases/" + id + "/delete", {{"confirm", "alice_shop"}});
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/databases");
  EXPECT_EQ(r.flash(), "ok|Dropped database alice_shop.");
  EXPECT_EQ(sim.raw("db.drop"), R"({"engine":"mysql","name":"alice_shop","users":null})");
  EXPECT_EQ(q("SELECT count(*) FROM user_databases"), "0");
  EXPECT_FALSE(sim.state()["databases"]["mysql"].contains("alice_shop"));
  EXPECT_EQ(audit("database.delete"), "database " + id + " {\"name\": \"alice_shop\", \"engine\": \"mysql\"}");
}

TEST_F(DBPages, DropNamesTheExtraUsersOrNothingIsDropped) {
  auto id = db(alice, "postgresql", "shop");
  extra(id, "postgresql", "alice_shop", "alice_ro");
  extra(id, "postgresql", "alice_shop", "alice_rw");

  // The users cannot be read: nothing goes to the agent, nothing is forgotten.
  exec("ALTER TABLE database_users RENAME TO database_users_away");
  auto r = as(alice).post("/databases/" + id + "/delete", {{"confirm", "alice_shop"}});
  EXPECT_EQ(r.flash(), "error|The database's users could not be read; nothing was dropped. Try again.");
  EXPECT_FALSE(sim.received("db.drop"));
  EXPECT_EQ(q("SELECT count(*) FROM user_databases"), "1");
  exec("ALTER TABLE database_users_away RENAME TO database_users");

  r = as(alice).post("/databases/" + id + "/delete", {{"confirm", "alice_shop"}});
  EXPECT_EQ(r.flash(), "ok|Dropped database alice_shop.");
  EXPECT_EQ(sim.raw("db.drop"), R"({"engine":"postgresql","name":"alice_shop","users":["alice_ro","alice_rw"]})");
  // The agent dropped the users it was told of: no orphans stay.
  EXPECT_TRUE(sim.state()["db_users"]["postgresql"].empty());
  EXPECT_EQ(q("SELECT count(*) FROM database_users"), "0");

  // The row outlives a drop whose record could not be removed; a second
  // drop asks the agent again.
  auto two = db(alice, "mysql", "two");
  breakTable("user_databases", "DELETE");
  r = as(alice).post("/databases/" + two + "/delete", {{"confirm", "alice_two"}});
  EXPECT_EQ(r.flash(), "error|The database was dropped but its record could not be removed.");
  exec("DROP TRIGGER broken ON user_databases");
  r = as(alice).post("/databases/" + two + "/delete", {{"confirm", "alice_two"}});
  EXPECT_EQ(r.flash(), "ok|Dropped database alice_two.");
}

TEST_F(DBPages, MoveToAnotherOwner) {
  auto id = db(alice, "mongodb", "logs");
  auto dan = customer("dan", rita);
  // Customers have nobody to give it to; a forged post is refused.
  EXPECT_EQ(as(alice).post("/databases/" + id + "/owner", {{"owner", bob}}).flash(),
            "error|Choose who gets the database.");
  // Rita cannot give it to its owner, nor to bob who is not hers.
  for (const auto& to : {alice, bob})
    EXPECT_EQ(as(rita).post("/databases/" + id + "/owner", {{"owner", to}}).flash(),
              "error|Choose who gets the database.");
  exec("UPDATE packages SET db_engines = '{mysql}' WHERE id = (SELECT package_id FROM users WHERE id = '" + dan + "')");
  EXPECT_EQ(as(rita).post("/databases/" + id + "/owner", {{"owner", dan}}).flash(),
            "error|dan's package does not include mongodb.");
  exec("UPDATE packages SET db_engines = '{mongodb}', max_mongodb_dbs = 0 WHERE id = (SELECT package_id FROM users "
       "WHERE id = '" + dan + "')");
  EXPECT_EQ(as(rita).post("/databases/" + id + "/owner", {{"owner", dan}}).flash(),
            "error|dan's package limit is reached: package limit reached: mongodb databases (0 of 0)");

  auto r = as(admin).post("/databases/" + id + "/owner", {{"owner", bob}});
  EXPECT_EQ(r.flash(), "ok|alice_logs now belongs to bob. Its name, users and passwords are unchanged.");
  EXPECT_EQ(r.header.get("Location"), "/databases/" + id);
  EXPECT_EQ(audit("database.move"),
            "database " + id + " {\"to\": \"bob\", \"from\": \"alice\", \"name\": \"alice_logs\"}");
  EXPECT_FALSE(as(alice).get("/databases").has("alice_logs"));
  EXPECT_TRUE(as(bob).get("/databases").has(">alice_logs</a>"));
  EXPECT_EQ(as(alice).get("/databases/" + id).code, 404);
  EXPECT_FALSE(sim.received("db.password"));
}

TEST_F(DBPages, DumpDownloads) {
  auto my = db(alice, "mysql", "shop");
  auto mongo = db(alice, "mongodb", "logs");
  struct Case {
    std::string id, type, disposition, starts;
  };
  const Case cases[] = {
      {my, "application/sql", "attachment; filename=\"alice_shop.sql\"; filename*=UTF-8''alice_shop.sql",
       "-- mysql dump of database alice_shop"},
      {mongo, "application/gzip",
       "attachment; filename=\"alice_logs.archive.gz\"; filename*=UTF-8''alice_logs.archive.gz",
       "-- mongodb dump of database alice_logs"},
  };
  for (const auto& c : cases) {
    auto r = as(alice).post("/databases/" + c.id + "/backup");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.header.get("Content-Type"), c.type);
    EXPECT_EQ(r.header.get("Content-Disposition"), c.disposition);
    EXPECT_THAT(r.body, testing::StartsWith(c.starts));
  }
  EXPECT_EQ(sim.ctl("last", {{"op", "db.dump"}})["query"], (json{{"engine", "mongodb"}, {"name", "alice_logs"}}));
  EXPECT_EQ(audits("database.backup").size(), 2u);

  sim.fail("db.dump", {.status = 503, .msg = "mongod is not running", .times = 1});
  auto r = as(alice).post("/databases/" + mongo + "/backup");
  EXPECT_EQ(r.flash(), "error|Could not create the backup: mongod is not running (HTTP 503)");
  EXPECT_EQ(audits("database.backup").size(), 2u);
}

// The list reads every database in scope in one statement and pages in
// memory: a thousand of them still answer in a few milliseconds.
TEST_F(DBPages, AThousandDatabasesListQuickly) {
  exec("INSERT INTO user_databases (user_id, engine, name, db_user) SELECT '" + bob +
       "', 'mysql', 'bob_db' || i, 'bob_db' || i FROM generate_series(1, 1000) AS i");
  auto v = as(admin);
  v.get("/databases");  // warm
  auto t0 = std::chrono::steady_clock::now();
  const int n = 20;
  for (int i = 0; i < n; i++) ASSERT_EQ(v.get("/databases?q=db5&page=2").code, 200);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
  std::printf("list of 1000 databases, searched, page 2: %.2f ms a request\n", ms);
  EXPECT_TRUE(v.get("/databases?page=40").has("Page 40 of 40"));
  EXPECT_LT(ms, 100);
}

}  // namespace
