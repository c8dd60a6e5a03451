// The stand-in's customer databases beyond their creation: a new password,
// an old hash set back, the drop with the extra users named, and the dump
// stream, asked over its socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/client.h"
#include "client/ops/databases.h"
#include "support/simclient.h"

using namespace velqor;
using json = nlohmann::json;
using testing::HasSubstr;

namespace {

class SimDatabases : public testsim::AgentTest {
 protected:
  void SetUp() override {
    client::DBCreate(agent, ctx, {.Engine = "mysql", .Name = "ann_shop", .Password = "one"});
    control("state", {{"db_users", {{"mysql",
                                     {{"ann_ro", {{"database", "ann_shop"}, {"read_only", true}}},
                                      {"ann_rw", {{"database", "ann_shop"}, {"read_only", false}}},
                                      {"bob_ro", {{"database", "bob_x"}, {"read_only", true}}}}}}}});
  }
};

TEST_F(SimDatabases, PasswordOfAKnownDatabase) {
  client::DBPassword(agent, ctx, {.Engine = "mysql", .Name = "ann_shop", .Password = "two"});
  EXPECT_EQ(control("state")["databases"]["mysql"]["ann_shop"]["password"], "two");
  EXPECT_EQ(refused("db.password", {{"engine", "mysql"}, {"name", "ann_none"}, {"password", "x"}}),
            (std::pair<int, std::string>{404, "velqord: database ann_none does not exist (HTTP 404)"}));
  EXPECT_EQ(refused("db.password", {{"engine", "oracle"}, {"name", "ann_shop"}, {"password", "x"}}).first, 404);
  EXPECT_EQ(refused("db.password", {{"engine", "mysql"}, {"name", "ann_shop"}}).first, 400);
}

// An old MySQL hash takes the place of the own user's password.
TEST_F(SimDatabases, OldHashOfAnOwnUser) {
  const std::string hash = "*C3EAE9BBED54D06D446F71757ED5AD1411E6C7B5";
  client::DBUserHash(agent, ctx, {.Engine = "mysql", .User = "ann_shop", .Hash = hash});
  EXPECT_EQ(control("state")["databases"]["mysql"]["ann_shop"], (json{{"owner", ""}, {"hash", hash}}));
  EXPECT_EQ(refused("db.user.hash", {{"engine", "mysql"}, {"user", "ann_none"}, {"hash", hash}}).first, 404);
  for (const std::string& bad : {std::string("*c3eae9bbed54d06d446f71757ed5ad1411e6c7b5"), hash.substr(1), std::string()})
    EXPECT_EQ(refused("db.user.hash", {{"engine", "mysql"}, {"user", "ann_shop"}, {"hash", bad}}).first, 400) << bad;
}

TEST_F(SimDatabases, DropTakesTheNamedUsersAndLeavesOrphans) {
  // A user of another database, or one that does not exist, is refused and
  // nothing goes.
  for (const char* user : {"bob_ro", "ann_zz"}) {
    auto [status, text] = refused("db.drop", {{"engine", "mysql"}, {"name", "ann_shop"}, {"users", {user}}});
    EXPECT_EQ(status, 404) << user;
    EXPECT_THAT(text, HasSubstr(std::string("user ") + user + " of database ann_shop does not exist"));
  }
  EXPECT_TRUE(control("state")["databases"]["mysql"].contains("ann_shop"));
  EXPECT_EQ(refused("db.drop", {{"engine", "mysql"}, {"name", "ann_shop"}}).first, 400);  // users is required

  // Told of one user: the other stays behind, an orphan of a database that is gone.
  client::DBDrop(agent, ctx, {.Engine = "mysql", .Name = "ann_shop", .Users = {"ann_ro"}});
  auto st = control("state");
  EXPECT_FALSE(st["databases"]["mysql"].contains("ann_shop"));
  EXPECT_FALSE(st["db_sizes"]["mysql"].contains("ann_shop"));
  EXPECT_EQ(st["db_users"]["mysql"], (json{{"ann_rw", {{"database", "ann_shop"}, {"read_only", false}}},
                                           {"bob_ro", {{"database", "bob_x"}, {"read_only", true}}}}));
  EXPECT_EQ(last("db.drop")["raw"], R"({"engine":"mysql","name":"ann_shop","users":["ann_ro"]})");
  // Dropping again (the panel could not forget its row): the host has no
  // such database, and says so by name before it looks at the users named.
  for (const json& named : {json(nullptr), json::array({"ann_rw"})}) {
    auto [status, text] = refused("db.drop", {{"engine", "mysql"}, {"name", "ann_shop"}, {"users", named}});
    EXPECT_EQ(status, 404) << named;
    EXPECT_EQ(text, "velqord: database ann_shop does not exist (HTTP 404)") << named;
  }
  EXPECT_TRUE(control("state")["db_users"]["mysql"].contains("ann_rw")) << "the orphan stays";
  EXPECT_THROW(client::DBDrop(agent, ctx, {.Engine = "mysql", .Name = "ann_shop", .Users = {}}), client::Error);
  EXPECT_EQ(last("db.drop")["raw"], R"({"engine":"mysql","name":"ann_shop","users":null})");
}

TEST_F(SimDatabases, DumpStreamsTheFile) {
  namespace fs = std::filesystem;
  fs::create_directories(sim.root + "/db/mysql");
  std::string data;
  for (int i = 0; i < 200000; i++) data += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  std::ofstream(sim.root + "/db/mysql/ann_shop.dump", std::ios::binary) << data;
  auto dump = agent.DumpDatabase(ctx, "mysql", "ann_shop");
  EXPECT_EQ(client::readAll(*dump), data);
  EXPECT_EQ(last("db.dump")["query"], (json{{"engine", "mysql"}, {"name", "ann_shop"}}));
}

}  // namespace
