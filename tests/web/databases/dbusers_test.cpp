// Extra database users and remote networks through the whole chain against
// the stand-in: what the agent receives, what the store keeps, the undo of a
// refused change and the rule set the agent is left with.
#include <re2/re2.h>

#include <thread>

#include "web/databases/dbpanel.h"

using namespace paneltest;

namespace {

struct DBUsers : DBPanel {
  web::Server& srv = start(agentConfig(), {.agent = true, .box = true});
  std::string admin = user("root1", "admin");
  std::string alice = customer("alice");
  std::string bob = customer("bob");

  DBUsers() {
    allowEngines();
  }
  std::string uidOf(const std::string& name) { return q("SELECT id FROM database_users WHERE name = '" + name + "'"); }
  Result addUser(const std::string& id, const std::string& suffix, const std::string& access = "all") {
    return as(alice).post("/databases/" + id + "/users/new", {{"suffix", suffix}, {"access", access}});
  }
  // The rule the agent last got for a database ("" when there is none).
  json rule(const std::string& engine, const std::string& name) {
    auto r = sim.state()["db_remote"];
    if (!r.is_object() || !r.contains(engine) || !r[engine]["rules"].is_array()) return nullptr;
    for (const auto& x : r[engine]["rules"])
      if (x["name"] == name) return x;
    return nullptr;
  }
  std::vector<std::string> listed(const std::string& id) { return st->RemoteAddresses(ctx, id); }
};

std::string secretOf(const Result& r, const char* id = "db-password") {
  std::string v;
  RE2::PartialMatch(r.body, std::string("id=\"") + id + R"(">([^<]+)<)", &v);
  return v;
}

TEST_F(DBUsers, AddRevealResetAndRemove) {
  auto id = db(alice, "mysql", "shop");
  auto r = addUser(id, "  Report ", "read");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_TRUE(r.has("User created"));
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  auto pw = secretOf(r);
  ASSERT_EQ(pw.size(), 24u);
  EXPECT_EQ(secretOf(r, "db-url"), "mysql://alice_report:" + pw + "@127.0.0.1:3306/alice_shop");
  EXPECT_EQ(sim.raw("db.user.create"), R"({"database":"alice_shop","engine":"mysql","password":")" + pw +
                                           R"(","read_only":true,"user":"alice_report"})");
  auto uid = uidOf("alice_report");
  auto stored = st->DatabaseUserByID(ctx, id, uid);
  EXPECT_TRUE(stored.ReadOnly);
  EXPECT_EQ(box->Open(stored.Sealed, "database_users:" + uid), pw);
  EXPECT_EQ(audit("database.user_create"),
            "database " + id + R"( {"name": "alice_shop", "user": "alice_report", "read_only": true})");
  // The remote switch is off: nothing is pushed after the addition.
  EXPECT_FALSE(sim.received("db.remote.sync"));

  auto page = as(alice).get("/databases/" + id);
  EXPECT_TRUE(page.has("/databases/" + id + "/users/" + uid + "/reveal"));
  EXPECT_TRUE(page.has("Remove the user alice_report? Apps that use it lose access."));

  r = as(alice).post("/databases/" + id + "/users/" + uid + "/reveal");
  EXPECT_EQ(secretOf(r), pw);
  EXPECT_TRUE(r.has("Database password"));
  EXPECT_EQ(audit("database.user_reveal_password"), "database " + id + R"( {"name": "alice_shop", "user": "alice_report"})");

  sim.fail("db.user.password", {.status = 500, .msg = "mysqld is not running", .times = 1});
  r = as(alice).post("/databases/" + id + "/users/" + uid + "/reset");
  EXPECT_EQ(r.flash(), "error|The server could not change the password: mysqld is not running (HTTP 500)");
  EXPECT_EQ(st->DatabaseUserByID(ctx, id, uid).Sealed, stored.Sealed);
  r = as(alice).post("/databases/" + id + "/users/" + uid + "/reset");
  auto second = secretOf(r);
  ASSERT_EQ(second.size(), 24u);
  EXPECT_NE(second, pw);
  EXPECT_EQ(sim.last("db.user.password"),
            json({{"engine", "mysql"}, {"database", "alice_shop"}, {"user", "alice_report"}, {"password", second}}));
  EXPECT_EQ(box->Open(st->DatabaseUserByID(ctx, id, uid).Sealed, "database_users:" + uid), second);

  r = as(alice).post("/databases/" + id + "/users/" + uid + "/delete");
  EXPECT_EQ(r.flash(), "ok|Removed the user alice_report.");
  EXPECT_EQ(sim.raw("db.user.drop"), R"({"database":"alice_shop","engine":"mysql","user":"alice_report"})");
  EXPECT_FALSE(sim.state()["db_users"]["mysql"].contains("alice_report"));
  EXPECT_EQ(audits("database.user_delete").size(), 1u);
  // The second removal finds nothing.
  EXPECT_EQ(as(alice).post("/databases/" + id + "/users/" + uid + "/delete").code, 404);
}

TEST_F(DBUsers, NamesAccessAndScope) {
  auto shop = db(alice, "mysql", "shop");
  auto blog = db(alice, "mysql", "blog");
  auto pg = db(alice, "postgresql", "pg");
  ASSERT_EQ(addUser(shop, "app").code, 200);
  const std::string bad = "error|User name: the owner's user name plus '_' plus your part must be 2-31 characters "
                          "(letters, digits, '_'); this one is \"";
  struct Case {
    std::string db, suffix, flash;
  };
  const Case cases[] = {
      {shop, "   ", bad + "alice_\"."},
      {shop, "a-b", bad + "alice_a-b\"."},
      {shop, std::string(26, 'x'), bad + "alice_" + std::string(26, 'x') + "\"."},
      {shop, "shop", "error|The name alice_shop is taken."},  // the database's own user
      {blog, "app", "error|The name alice_app is taken."},    // another database of the engine
  };
  for (const auto& c : cases) EXPECT_EQ(addUser(c.db, c.suffix).flash(), c.flash) << c.suffix;
  // The same name on another engine is allowed.
  EXPECT_EQ(addUser(pg, "app").code, 200);
  // Only "read" gives read-only.
  for (const auto& [access, suffix] : std::vector<std::pair<std::string, std::string>>{{"READ", "u1"}, {"", "u2"}}) {
    ASSERT_EQ(addUser(blog, suffix, access).code, 200);
    EXPECT_EQ(sim.last("db.user.create")["read_only"], false) << access;
  }
  EXPECT_EQ(as(alice).post("/databases/" + blog + "/users/new", {{"suffix", "u3"}}).code, 200);
  EXPECT_FALSE(st->DatabaseUserByID(ctx, blog, uidOf("alice_u3")).ReadOnly);

  auto uid = uidOf("alice_app");
  // A user of another database, even one the actor manages; another's
  // database; an action that does not exist.
  EXPECT_EQ(as(alice).post("/databases/" + blog + "/users/" + uid + "/reveal").code, 404);
  EXPECT_EQ(as(bob).post("/databases/" + shop + "/users/" + uid + "/reveal").code, 404);
  EXPECT_EQ(as(bob).post("/databases/" + shop + "/users/new", {{"suffix", "x"}}).code, 404);
  EXPECT_EQ(as(alice).post("/databases/" + shop + "/users/" + uid + "/rename").code, 404);
  EXPECT_EQ(as(alice).post("/databases/" + shop + "/users/not-a-uuid/reveal").code, 404);
}

TEST_F(DBUsers, TenAtMostAndARefusedCreationLeavesNoRow) {
  auto id = db(alice, "postgresql", "shop");
  sim.fail("db.user.create", {.status = 409, .msg = "role exists", .times = 1});
  auto r = addUser(id, "x");
  EXPECT_EQ(r.flash(), "error|The server could not add the user: role exists (HTTP 409)");
  EXPECT_EQ(q("SELECT count(*) FROM database_users"), "0");
  EXPECT_TRUE(audits("database.user_create").empty());

  for (int i = 0; i < 10; ++i) ASSERT_EQ(addUser(id, "u" + std::to_string(i)).code, 200);
  auto page = as(alice).get("/databases/" + id);
  EXPECT_TRUE(page.has("This database has the most users it can have (10)."));
  EXPECT_FALSE(page.has("/users/new"));
  EXPECT_EQ(addUser(id, "u10").flash(),
            "error|This database has as many users as it can have: package limit reached: at most 10 users per "
            "database.");
  EXPECT_EQ(q("SELECT count(*) FROM database_users"), "10");
}

TEST_F(DBUsers, StoredPasswordThatCannotBeRead) {
  auto id = db(alice, "mysql", "shop");
  ASSERT_EQ(addUser(id, "app").code, 200);
  exec("UPDATE database_users SET password_encrypted = ''");
  EXPECT_EQ(as(alice).post("/databases/" + id + "/users/" + uidOf("alice_app") + "/reveal").flash(),
            "error|The stored password cannot be read. Generate a new one.");
}

// --- remote access

struct DBRemote : DBUsers {
  void on(const std::string& engine) { st->SetSetting(ctx, "remote_db_" + engine, "true"); }
  Result add(const std::string& id, const std::string& cidr, const std::string& who = "") {
    return as(who.empty() ? alice : who).post("/databases/" + id + "/remote/add", {{"cidr", cidr}});
  }
  Result remove(const std::string& id, const std::string& cidr) {
    return as(alice).post("/databases/" + id + "/remote/remove", {{"cidr", cidr}});
  }
};

TEST_F(DBRemote, AddAndRemoveWithTheWholeRuleSet) {
  auto shop = db(alice, "mysql", "shop");
  auto pg = db(alice, "postgresql", "pg");
  db(alice, "mongodb", "logs");
  EXPECT_EQ(add(shop, "203.0.113.7").flash(),
            "error|Remote connections are not allowed for this engine on this server.");
  on("mysql");
  ASSERT_EQ(as(alice).post("/databases/" + shop + "/users/new", {{"suffix", "ro"}, {"access", "read"}}).code, 200);
  // The quiet push after the addition.
  EXPECT_EQ(rule("mysql", "alice_shop"),
            json::parse(R"({"name":"alice_shop","cidrs":[],"users":[{"name":"alice_ro","read_only":true}]})"));

  auto r = add(shop, " 203.0.113.7 ");
  EXPECT_EQ(r.flash(), "ok|203.0.113.7/32 may now connect to alice_shop.");
  EXPECT_EQ(listed(shop), std::vector<std::string>{"203.0.113.7/32"});
  auto pushed = sim.last("db.remote.sync")["engines"];
  // Every installed engine that can take remote access, switched on or not;
  // a database without networks or users has [] and no "users".
  EXPECT_EQ(pushed["postgresql"], json::parse(R"({"enabled":false,"rules":[{"name":"alice_pg","cidrs":[]}]})"));
  EXPECT_EQ(pushed["mysql"]["enabled"], true);
  EXPECT_FALSE(pushed.contains("mongodb"));
  EXPECT_EQ(rule("mysql", "alice_shop")["cidrs"], json::array({"203.0.113.7/32"}));
  EXPECT_EQ(audit("database.remote_add"), "database " + shop + R"( {"cidr": "203.0.113.7/32", "name": "alice_shop"})");
  auto page = as(alice).get("/databases/" + shop);
  EXPECT_TRUE(page.has("<code>203.0.113.7/32</code>"));
  EXPECT_TRUE(page.has("name=\"cidr\" value=\"203.0.113.7/32\""));

  r = remove(shop, "203.0.113.7");
  EXPECT_EQ(r.flash(), "ok|203.0.113.7/32 can no longer connect.");
  EXPECT_TRUE(listed(shop).empty());
  EXPECT_EQ(rule("mysql", "alice_shop")["cidrs"], json::array());
  EXPECT_EQ(audits("database.remote_remove").size(), 1u);
  // With the switch off customers can neither add nor remove.
  st->SetSetting(ctx, "remote_db_mysql", "false");
  EXPECT_EQ(remove(shop, "203.0.113.7").flash(),
            "error|Remote connections are not allowed for this engine on this server.");
  EXPECT_EQ(add(pg, "203.0.113.7").flash(), "error|Remote connections are not allowed for this engine on this server.");
}

TEST_F(DBRemote, NetworksAndLimits) {
  auto shop = db(alice, "mysql", "shop");
  auto pg = db(alice, "postgresql", "pg");
  on("mysql");
  on("postgresql");
  struct Case {
    std::string db, cidr, flash;
  };
  const Case cases[] = {
      {shop, "10.0.0.0/8", "error|\"10.0.0.0/8\" is too wide: at most a /16 (IPv4) or /48 (IPv6)"},
      {shop, "db.example.com", "error|\"db.example.com\" is not an IP address or network"},
      {shop, "2001:db8::/64", "error|MariaDB takes single IPv6 addresses only."},
      {shop, "2001:db8::1", "ok|2001:db8::1/128 may now connect to alice_shop."},
      {pg, "2001:db8::/64", "ok|2001:db8::/64 may now connect to alice_pg."},
      {pg, "192.168.1.0/24", "ok|192.168.1.0/24 may now connect to alice_pg."},
      {pg, "192.168.1.99/24", "error|That address is already listed."},
  };
  for (const auto& c : cases) EXPECT_EQ(add(c.db, c.cidr).flash(), c.flash) << c.cidr;
  for (int i = 2; i < 10; ++i) ASSERT_EQ(add(pg, "198.51.100." + std::to_string(i)).code, 303);
  EXPECT_EQ(listed(pg).size(), 10u);
  EXPECT_EQ(add(pg, "198.51.100.200").flash(), "error|A database can list at most 10 addresses.");
  // Another's database is not found; removing what is not listed is no error.
  EXPECT_EQ(add(pg, "198.51.100.201", bob).code, 404);
  EXPECT_EQ(as(alice).post("/databases/" + pg + "/remote/replace", {{"cidr", "198.51.100.2"}}).code, 404);
  EXPECT_EQ(remove(shop, "198.51.100.77").flash(), "ok|198.51.100.77/32 can no longer connect.");
}

// A refused push is undone in the store and the restored state pushed again,
// also when the agent cannot say which engines are installed: a failed report
// is the push's failure, never "nothing installed".
TEST_F(DBRemote, RefusedChangesAreUndone) {
  auto shop = db(alice, "mysql", "shop");
  on("mysql");
  ASSERT_EQ(add(shop, "203.0.113.7").code, 303);

  sim.fail("db.remote.sync", {.status = 500, .msg = "firewall reload failed", .times = 1});
  auto r = add(shop, "198.51.100.0/24");
  EXPECT_EQ(r.flash(), "error|The server could not apply the change: firewall reload failed (HTTP 500)");
  EXPECT_EQ(listed(shop), std::vector<std::string>{"203.0.113.7/32"});
  EXPECT_EQ(rule("mysql", "alice_shop")["cidrs"], json::array({"203.0.113.7/32"}));
  EXPECT_TRUE(audits("database.remote_add").size() == 1u);

  sim.fail("db.engines", {.status = 500, .msg = "agent busy", .times = 1});
  r = remove(shop, "203.0.113.7");
  EXPECT_EQ(r.flash(), "error|The server could not apply the change: agent busy (HTTP 500)");
  EXPECT_EQ(listed(shop), std::vector<std::string>{"203.0.113.7/32"});
  EXPECT_EQ(rule("mysql", "alice_shop")["cidrs"], json::array({"203.0.113.7/32"}));

  // An agent with no engine installed: nothing is sent and that is success.
  sim.reply("db.engines", {{"engines", json::array()}});
  auto before = sim.state()["db_remote"];
  EXPECT_EQ(remove(shop, "203.0.113.7").flash(), "ok|203.0.113.7/32 can no longer connect.");
  EXPECT_EQ(sim.state()["db_remote"], before);
}

// Changes made at the same moment each push the whole set; whichever push
// lands last must carry every change, so none of them is lost at the agent.
TEST_F(DBRemote, ConcurrentChangesAllReachTheAgent) {
  on("postgresql");
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(db(alice, "postgresql", "d" + std::to_string(i)));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&, i] {
        auto r = add(ids[i], "198.51." + std::to_string(100 + round) + "." + std::to_string(i + 1));
        EXPECT_EQ(r.code, 303);
      });
    for (auto& t : ts) t.join();
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(rule("postgresql", "alice_d" + std::to_string(i))["cidrs"].size(), static_cast<size_t>(round + 1))
          << round << " " << i;
  }
}

TEST_F(DBRemote, EngineSwitch) {
  auto shop = db(alice, "mysql", "shop");
  EXPECT_EQ(as(alice).post("/engines/mysql/remote", {{"remote", "1"}}).code, 403);
  EXPECT_EQ(as(admin).post("/engines/mongodb/remote", {{"remote", "1"}}).code, 404);
  EXPECT_EQ(as(admin).post("/engines/mysql/remote").flash(), "ok|Nothing changed.");
  EXPECT_TRUE(audits("engine.remote").empty());

  sim.fail("db.remote.sync", {.status = 503, .msg = "mariadb did not restart", .times = 1});
  auto r = as(admin).post("/engines/mysql/remote", {{"remote", "1"}});
  EXPECT_EQ(r.flash(), "error|The server could not change remote access: mariadb did not restart (HTTP 503)");
  EXPECT_EQ(setting("remote_db_mysql"), "false");
  EXPECT_EQ(sim.last("db.remote.sync")["engines"]["mysql"]["enabled"], false);

  r = as(admin).post("/engines/mysql/remote", {{"remote", "1"}});
  EXPECT_EQ(r.flash(), "ok|Remote connections are allowed for mysql, from the addresses customers list for each "
                       "database, over TLS only.");
  EXPECT_EQ(setting("remote_db_mysql"), "true");
  EXPECT_EQ(sim.last("db.remote.sync")["engines"]["mysql"]["enabled"], true);
  EXPECT_EQ(audit("engine.remote"), R"(engine mysql {"enabled": true})");
  ASSERT_EQ(add(shop, "203.0.113.7").code, 303);
  r = as(admin).post("/engines/mysql/remote", {{"remote", ""}});
  EXPECT_EQ(r.flash(), "ok|Remote connections to mysql are closed.");
  // The networks stay listed while the switch is off.
  EXPECT_EQ(sim.last("db.remote.sync")["engines"]["mysql"]["rules"][0]["cidrs"], json::array({"203.0.113.7/32"}));

  // With no engine installed the setting is stored and nothing is pushed.
  sim.reply("db.engines", {{"engines", json::array()}});
  auto pushes = sim.state()["db_remote"];
  EXPECT_EQ(as(admin).post("/engines/postgresql/remote", {{"remote", "1"}}).flash().substr(0, 3), "ok|");
  EXPECT_EQ(setting("remote_db_postgresql"), "true");
  EXPECT_EQ(sim.state()["db_remote"], pushes);
}

}  // namespace
