// Database creation against the stand-in agent: the checks in their order,
// the sealed password, the package's room, the connection data and the undo
// of a refused database.
#include <re2/re2.h>

#include <set>

#include "secrets/secrets.h"
#include "files/files.h"
#include "web/panel.h"
#include "web/core/download.h"
#include "web/databases/databases.h"

using namespace paneltest;
using testing::HasSubstr;

namespace {

const std::string kNameMsg =
    "Name: the owner's user name plus '_' plus your part must be 2-31 characters (letters, digits, '_'); this one is ";

struct Databases : Panel {
  std::shared_ptr<secrets::Box> box = std::make_shared<secrets::Box>(secrets::NewBox(std::string(32, 'k')));
  std::unique_ptr<web::Server> s = web::New(st, sim.agent(), box, logs.logger, agentConfig());
  std::string aliceID = customer("alice");
  const std::vector<std::string> all{"postgresql", "mysql", "mongodb"};

  Databases() {
    exec("UPDATE packages SET db_engines = '{mysql,mongodb}', max_mysql_dbs = 1, max_mongodb_dbs = 5 "
         "WHERE id = (SELECT package_id FROM users WHERE id = '" + aliceID + "')");
  }
  store::User alice() { return st->UserByID(ctx, aliceID); }
  web::dbResult create(const std::string& engine, const std::string& suffix, std::optional<store::User> owner = {},
                       std::vector<std::string> installed = {"postgresql", "mysql", "mongodb"},
                       std::vector<std::string> allowed = {"mysql", "mongodb"}, const std::string& password = "") {
    return web::createDatabase(*s, ctx,
                               {.Owner = owner ? *owner : alice(),
                                .Engine = engine,
                                .Suffix = suffix,
                                .Installed = std::move(installed),
                                .Allowed = std::move(allowed),
                                .Password = password});
  }
  int64_t rows() {
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    return tx.exec1("SELECT count(*) FROM user_databases")[0].as<int64_t>();
  }
};

TEST_F(Databases, RefusalsInTheirOrder) {
  store::User longName = alice(), dashed = alice();
  longName.Username = std::string(30, 'a');
  dashed.Username = "al-ice";
  struct Case {
    std::string name;
    web::dbResult res;
    std::string problem;
  };
  const Case cases[] = {
      {"not installed", create("mysql", "shop", {}, {"postgresql"}), "This database engine is not installed on the server."},
      {"neither installed nor allowed: installed first", create("oracle", "shop"),
       "This database engine is not installed on the server."},
      {"not in the package", create("postgresql", "shop"), "The owner's package does not include postgresql."},
      {"empty suffix", create("mysql", ""), kNameMsg + "\"alice_\"."},
      {"owner name of 30 characters", create("mysql", "x", longName), kNameMsg + "\"" + longName.Username + "_x\"."},
      {"owner name with a dash", create("mysql", "shop", dashed), kNameMsg + "\"al-ice_shop\"."},
      {"upper case is the caller's to lower", create("mysql", "Shop"), kNameMsg + "\"alice_Shop\"."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.res.Problem, c.problem) << c.name;
    EXPECT_EQ(c.res.ID, "") << c.name;
    EXPECT_EQ(c.res.Secret.Password, "") << c.name;
  }
  // A reserved name gets the name message, which does not say why.
  store::User information = alice();
  information.Username = "information";
  EXPECT_EQ(create("mysql", "schema", information).Problem, kNameMsg + "\"information_schema\".");
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(sim.received("db.create"));
}

TEST_F(Databases, CreatesStoresAndShowsOnce) {
  auto res = create("mysql", "shop");
  ASSERT_EQ(res.Problem, "");
  auto sent = sim.last("db.create");
  const std::string pw = sent["password"];
  EXPECT_TRUE(RE2::FullMatch(pw, "[A-Za-z0-9]{24}")) << pw;
  EXPECT_EQ(sim.raw("db.create"), R"({"engine":"mysql","name":"alice_shop","password":")" + pw + "\"}");
  auto d = st->DatabaseByID(ctx, res.ID);
  EXPECT_EQ(d.UserID, aliceID);
  EXPECT_EQ(d.Engine, "mysql");
  EXPECT_EQ(d.Name, "alice_shop");
  EXPECT_EQ(d.DBUser, "alice_shop");
  EXPECT_EQ(box->Open(d.Sealed, "user_databases:" + res.ID), pw);
  EXPECT_THROW(box->Open(d.Sealed, "user_databases:other"), Error);
  const auto& sec = res.Secret;
  EXPECT_EQ(sec.ID, res.ID);
  EXPECT_EQ(sec.Name, "alice_shop");
  EXPECT_EQ(sec.User, "alice_shop");
  EXPECT_EQ(sec.Engine, "mysql");
  EXPECT_EQ(sec.Password, pw);
  EXPECT_EQ(sec.Host, "127.0.0.1");
  EXPECT_EQ(sec.Port, 3306);
  EXPECT_EQ(sec.URL, "mysql://alice_shop:" + pw + "@127.0.0.1:3306/alice_shop");
  EXPECT_TRUE(sec.Created);
  EXPECT_FALSE(sec.ReadOnly);
  // createDatabase leaves the audit to its callers.
  EXPECT_TRUE(audits().empty());

  // A password handed in is used as it is; MongoDB's string names where the
  // user is kept.
  auto m = create("mongodb", "logs", {}, all, {"mysql", "mongodb"}, "Abcdefghijklmnop1234");
  ASSERT_EQ(m.Problem, "");
  EXPECT_EQ(sim.last("db.create")["password"], "Abcdefghijklmnop1234");
  EXPECT_EQ(m.Secret.Port, 27017);
  EXPECT_EQ(m.Secret.URL, "mongodb://alice_logs:Abcdefghijklmnop1234@127.0.0.1:27017/alice_logs?authSource=alice_logs");
}

TEST_F(Databases, StoreRefusals) {
  ASSERT_EQ(create("mongodb", "shop").Problem, "");
  // The same name again, and a name an extra database user holds.
  EXPECT_EQ(create("mongodb", "shop").Problem, "A database with this name already exists.");
  exec("INSERT INTO database_users (id, database_id, engine, name, password_encrypted) SELECT "
       "'00000000-0000-4000-8000-0000000000c1', id, 'mongodb', 'alice_taken', '' FROM user_databases");
  EXPECT_EQ(create("mongodb", "taken").Problem, "A database with this name already exists.");
  // The package's room for the engine.
  ASSERT_EQ(create("mysql", "one").Problem, "");
  EXPECT_EQ(create("mysql", "two").Problem,
            "The owner's package limit is reached: package limit reached: mysql databases (1 of 1)");
  // The caller's list and the stored package disagree: the store decides.
  EXPECT_EQ(create("postgresql", "pg", {}, all, all).Problem, "The owner's package does not include postgresql.");
  exec("UPDATE users SET package_id = NULL WHERE id = '" + aliceID + "'");
  EXPECT_EQ(create("mysql", "three").Problem,
            "The owner's package limit is reached: package limit reached: no package assigned");
  EXPECT_EQ(rows(), 2);
}

TEST_F(Databases, RefusedByTheAgentLeavesNothing) {
  sim.fail("db.create", {.status = 500, .msg = "mysqld is not running", .times = 1});
  auto res = create("mysql", "shop");
  EXPECT_EQ(res.Problem, "The server could not create the database: mysqld is not running (HTTP 500)");
  EXPECT_EQ(res.ID, "");
  EXPECT_EQ(rows(), 0);
  // The name is free again.
  EXPECT_EQ(create("mysql", "shop").Problem, "");
  EXPECT_EQ(rows(), 1);

  // The stand-in keeps what it made: the same name is refused by it too.
  exec("DELETE FROM user_databases");
  res = create("mysql", "shop");
  EXPECT_THAT(res.Problem, HasSubstr("The server could not create the database: database alice_shop already exists"));
  EXPECT_EQ(rows(), 0);
}

TEST_F(Databases, WithoutABoxNothingIsStored) {
  auto bare = web::New(st, sim.agent(), nullptr, logs.logger, agentConfig());
  auto res = web::createDatabase(*bare, ctx,
                                 {.Owner = alice(), .Engine = "mysql", .Suffix = "shop", .Installed = all,
                                  .Allowed = all, .Password = ""});
  EXPECT_EQ(res.Problem, "Could not protect the password.");
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(sim.received("db.create"));
}

TEST_F(Databases, InstalledEnginesAndIds) {
  EXPECT_EQ(web::installedEngines(*s, ctx), all);
  sim.state({{"engines", {"mysql"}}});
  EXPECT_EQ(web::installedEngines(*s, ctx), std::vector<std::string>{"mysql"});
  sim.fail("db.engines", {.status = 500, .msg = "down", .times = 1});
  EXPECT_TRUE(web::installedEngines(*s, ctx).empty());
  sim.reply("db.engines", {{"Engines", "mysql"}});
  EXPECT_TRUE(web::installedEngines(*s, ctx).empty());
  sim.reply("db.engines", {{"ENGINES", {"postgresql"}}});
  EXPECT_EQ(web::installedEngines(*s, ctx), std::vector<std::string>{"postgresql"});
  auto none = web::New(st, nullptr, box, logs.logger, agentConfig());
  EXPECT_TRUE(web::installedEngines(*none, ctx).empty());

  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    auto id = web::newUUID();
    EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(DatabaseSecret, ConnectionStrings) {
  struct Case {
    std::string engine, url;
    int port;
  };
  const Case cases[] = {
      {"postgresql", "postgresql://a_b:pw@127.0.0.1:5432/a_b", 5432},
      {"mysql", "mysql://a_b:pw@127.0.0.1:3306/a_b", 3306},
      {"mongodb", "mongodb://a_b:pw@127.0.0.1:27017/a_b?authSource=a_b", 27017},
      {"oracle", "postgresql://a_b:pw@127.0.0.1:0/a_b", 0},
  };
  for (const auto& c : cases) {
    auto d = web::secretData("id1", "a_b", c.engine, "pw", false);
    EXPECT_EQ(d.URL, c.url) << c.engine;
    EXPECT_EQ(d.Port, c.port) << c.engine;
    EXPECT_FALSE(d.Created);
    EXPECT_EQ(d.User, "a_b");
  }
  // A password taken over from elsewhere keeps its punctuation: the string
  // stays one URL.
  EXPECT_EQ(web::secretData("id1", "a_b", "mysql", "p@ss:w/rd%?#", true).URL,
            "mysql://a_b:p%40ss%3Aw%2Frd%25%3F%23@127.0.0.1:3306/a_b");
}

TEST(Downloads, ContentDisposition) {
  struct Case {
    std::string name, header;
  };
  const Case cases[] = {
      {"alice_shop.sql", "attachment; filename=\"alice_shop.sql\"; filename*=UTF-8''alice_shop.sql"},
      {"na\xC3\xAFve;1.txt", "attachment; filename=\"na_ve_1.txt\"; filename*=UTF-8''na%C3%AFve%3B1.txt"},
      {"a\"b\\c d.txt", "attachment; filename=\"a_b_c d.txt\"; filename*=UTF-8''a%22b%5Cc%20d.txt"},
      {"x\ty\xFF@$&+:=~.gz", "attachment; filename=\"x_y_@$&+:=~.gz\"; filename*=UTF-8''x%09y%FF@$&+:=~.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::contentDisposition(c.name), c.header) << c.name;
}

}  // namespace
