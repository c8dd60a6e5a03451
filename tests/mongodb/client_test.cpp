// The client against the stand-in's MongoDB server over loopback: the real
// client library's handshake, authentication, cursors and time-outs, and
// every operation of the pages with the package's own refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "mongodb/mongodb.h"
#include "support/sim.h"

using namespace velqor;
using json = nlohmann::json;

namespace {

// A password with the characters a connection string would have to escape.
const std::string kPassword = "p@ss:w/rd?#";

struct Client : ::testing::Test {
  static inline std::unique_ptr<testsim::SimProcess> proc;
  static inline std::shared_ptr<client::Client> agent;
  Context ctx = Context::background();

  static void SetUpTestSuite() {
    proc = std::make_unique<testsim::SimProcess>();
    agent = client::New(proc->socket);
  }
  static void TearDownTestSuite() {
    agent.reset();
    proc.reset();
  }
  json ctl(const std::string& name, const json& p = json::object()) {
    return agent->Call(ctx, "sim." + name, p);
  }
  json state(const json& patch = json::object()) { return ctl("state", patch); }
  json last(const std::string& command) {
    auto l = state()["mongo_last"];
    return l.is_object() ? l.value(command, json()) : json();
  }

  void SetUp() override {
    ctl("reset");
    state({{"databases", {{"mongodb", {{"shop", {{"password", kPassword}, {"owner", ""}}}}}}},
           {"db_users", {{"mongodb", {{"shop_ro", {{"database", "shop"}, {"read_only", true}, {"password", "ro-pass"}}}}}}}});
  }
  std::unique_ptr<mongodb::Conn> dial(const std::string& user = "shop", const std::string& password = kPassword) {
    return mongodb::Dial(ctx, proc->mongo, "shop", user, password);
  }
  std::string err(auto f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

// The first message is the legacy handshake as OP_QUERY; the user goes in
// through the credential options, so the password's '@', ':' and '/' are no
// problem; both mechanisms work and a wrong password fails.
TEST_F(Client, HandshakeAndAuthentication) {
  for (const std::string mech : {"SCRAM-SHA-256", "SCRAM-SHA-1"}) {
    SetUp();
    state({{"mongo_mechanisms", {mech}}});
    auto c = dial();
    // The first step rides on the handshake; the second comes as saslContinue.
    auto hello = last("isMaster");
    EXPECT_EQ(state()["mongo_handshake_op"], "OP_QUERY");
    EXPECT_EQ(hello["client"]["application"]["name"], "velqor-panel");
    EXPECT_EQ(hello["saslSupportedMechs"], "shop.shop");
    EXPECT_TRUE(hello["helloOk"].get<bool>());
    EXPECT_EQ(hello["speculativeAuthenticate"]["db"], "shop");
    EXPECT_EQ(last("saslStart").is_null() ? hello["speculativeAuthenticate"]["mechanism"] : last("saslStart")["mechanism"], mech);
    EXPECT_TRUE(last("saslContinue").is_object());
    EXPECT_TRUE(last("ping").is_object());
    c->Close(ctx);
  }
  EXPECT_EQ(err([&] { dial("shop", "wrong"); }), "Authentication failed.");
  EXPECT_EQ(err([&] { dial("nobody", kPassword); }), "Authentication failed.");
  // A server that is not there: the client's own text.
  auto refused = err([&] { mongodb::Dial(ctx, "127.0.0.1:1", "shop", "shop", kPassword); });
  EXPECT_NE(refused.find("No suitable servers found"), std::string::npos) << refused;
}

TEST_F(Client, OperationsTimeOutWithTheContext) {
  auto short_ = Context::background().withTimeout(std::chrono::milliseconds(600));
  auto slow = mongodb::Dial(short_, proc->mongo, "shop", "shop", kPassword);
  state({{"mongo_delay_ms", 1500}});
  auto t0 = std::chrono::steady_clock::now();
  auto msg = err([&] { slow->Collections(short_); });
  EXPECT_NE(msg, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400)) << msg;
  state({{"mongo_delay_ms", 0}});
}

TEST_F(Client, DocumentsAndTheirIds) {
  auto c = dial();
  auto id = c->Insert(ctx, "people", R"({"name": "Ann", "age": 41})");
  EXPECT_TRUE(id.starts_with(R"({"$oid":")") && id.size() == 35) << id;
  c->Insert(ctx, "people", R"({"_id": 7, "name": "Bob", "age": 25})");
  auto blank = c->Insert(ctx, "people", "");
  auto bare = c->Find(ctx, "people", R"({"name": {"$exists": false}})", "", 0, 20);
  ASSERT_EQ(bare.Docs.size(), 1u);
  EXPECT_EQ(bare.Docs[0].ID, blank);
  EXPECT_EQ(bare.Docs[0].Line, R"({"_id":)" + blank + "}");

  auto all = c->Find(ctx, "people", "{}", "{}", 0, 20);
  EXPECT_EQ(all.Total, 3);
  EXPECT_EQ(c->Find(ctx, "people", "  ", "", 0, 20).Total, 3);
  auto older = c->Find(ctx, "people", R"({"age": {"$gt": 30}})", "", 0, 20);
  ASSERT_EQ(older.Docs.size(), 1u);
  EXPECT_EQ(older.Docs[0].ID, id);
  EXPECT_EQ(older.Docs[0].Line, R"({"_id":)" + id + R"(,"name":"Ann","age":41})");
  EXPECT_EQ(older.Docs[0].JSON, "{\n  \"_id\": {\n    \"$oid\": \"" + id.substr(9, 24) + "\"\n  },\n  \"name\": \"Ann\",\n  \"age\": 41\n}");
  EXPECT_EQ(err([&] { c->Find(ctx, "people", "[1]", "", 0, 20); }).rfind("invalid input: The filter is not a JSON object: ", 0), 0u);
  EXPECT_EQ(err([&] { c->Find(ctx, "people", "", "[1]", 0, 20); }).rfind("invalid input: The sort order is not a JSON object: ", 0), 0u);

  // An int32 id: canonical in ID; the bare 7 finds it, the string "7" does not.
  auto bob = c->Get(ctx, "people", R"({"$numberInt":"7"})");
  EXPECT_EQ(bob.ID, R"({"$numberInt":"7"})");
  EXPECT_EQ(c->Get(ctx, "people", "7").ID, bob.ID);
  EXPECT_EQ(err([&] { c->Get(ctx, "people", R"("7")"); }), "no document has this id");
  EXPECT_EQ(err([&] { c->Get(ctx, "people", "7, \"x\": 1"); }), "invalid input: unknown document");

  // A blank replacement leaves only the id; a vanished document is said so.
  c->Replace(ctx, "people", "7", "  ");
  EXPECT_EQ(c->Get(ctx, "people", "7").JSON, "{\n  \"_id\": 7\n}");
  EXPECT_EQ(err([&] { c->Replace(ctx, "people", "8", "{}"); }), "invalid input: the document is no longer there");
  c->Delete(ctx, "people", "7");
  c->Delete(ctx, "people", "7");  // gone already: no error
  EXPECT_EQ(c->Find(ctx, "people", "", "", 0, 20).Total, 2);
}

// 45 documents come in batches of 4 through getMore; a cursor that fails
// late still brings what it read.
TEST_F(Client, PagesThroughCursors) {
  auto c = dial();
  for (int i = 1; i <= 45; ++i) c->Insert(ctx, "items", R"({"n": )" + std::to_string(i) + "}");
  state({{"mongo_batch", 4}});
  auto page3 = c->Find(ctx, "items", "", R"({"n": -1})", 40, 20);
  EXPECT_EQ(page3.Total, 45);
  ASSERT_EQ(page3.Docs.size(), 5u);
  EXPECT_NE(page3.Docs.front().Line.find(R"("n":5})"), std::string::npos);
  EXPECT_EQ(c->Find(ctx, "items", "", "", 0, 20).Docs.size(), 20u);
  EXPECT_TRUE(last("getMore").is_object());

  // A cursor left open is killed by its id.
  auto open = c->Command(ctx, R"({"find": "items", "batchSize": 2})");
  auto at = open.find("\"id\": ") + 6;
  auto id = open.substr(at, open.find_first_not_of("0123456789", at) - at);
  ASSERT_NE(id, "0") << open;
  auto killed = c->Command(ctx, R"({"killCursors": "items", "cursors": [{"$numberLong": ")" + id + "\"}]}");
  EXPECT_NE(killed.find("\"cursorsKilled\": [\n    " + id + "\n  ]"), std::string::npos) << killed;
  EXPECT_NE(err([&] { c->Command(ctx, R"({"getMore": {"$numberLong": ")" + id + R"("}, "collection": "items"})"); }).find("not found"), std::string::npos);

  state({{"mongo_fail", {{"getMore", {{"code", 43}, {"message", "cursor lost"}, {"times", 1}}}}}});
  try {
    c->Find(ctx, "items", "", "", 0, 20);
    ADD_FAILURE() << "no failure";
  } catch (const mongodb::FindError& e) {
    EXPECT_EQ(std::string(e.what()), "cursor lost");
    EXPECT_EQ(e.Partial.Docs.size(), 4u);
    EXPECT_EQ(e.Partial.Total, 45);
  }
}

TEST_F(Client, CollectionsAndNames) {
  auto c = dial();
  c->CreateCollection(ctx, "orders");
  c->Insert(ctx, "orders", R"({"total": 5})");
  c->Command(ctx, R"({"create": "open_orders", "viewOn": "orders", "pipeline": []})");
  c->Command(ctx, R"({"create": "system.profile"})");
  auto list = c->Collections(ctx);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "open_orders");
  EXPECT_EQ(list[0].Type, "view");
  EXPECT_EQ(list[0].Count, 0);
  EXPECT_EQ(list[1].Name, "orders");
  EXPECT_EQ(list[1].Type, "collection");
  EXPECT_EQ(list[1].Count, 1);
  EXPECT_GT(list[1].Size, 0);
  EXPECT_EQ(list[1].Indexes, 1);

  const std::string newName = "invalid input: a collection name is 1-120 letters, digits, '_', '-' and '.', and does not start with system.";
  for (auto bad : {"", "a..b", "system.x", "-x", "a b", std::string(121, 'a').c_str()})
    EXPECT_EQ(err([&] { c->CreateCollection(ctx, bad); }), newName) << bad;
  EXPECT_EQ(err([&] { c->Find(ctx, "system.users", "", "", 0, 20); }), "invalid input: unknown collection");
  EXPECT_EQ(err([&] { c->Find(ctx, "a$b", "", "", 0, 20); }), "invalid input: unknown collection");
  EXPECT_EQ(c->Find(ctx, "a..b", "", "", 0, 20).Total, 0);  // the rule for existing names lets it pass
  EXPECT_EQ(err([&] { c->CreateCollection(ctx, "orders"); }), "Collection shop.orders already exists.");
  c->DropCollection(ctx, "orders");
  EXPECT_EQ(c->Collections(ctx).size(), 1u);
}

TEST_F(Client, Indexes) {
  auto c = dial();
  // Indexing a collection that is not there yet makes it.
  EXPECT_EQ(c->CreateIndex(ctx, "users", R"({"email": 1})", true), "email_1");
  EXPECT_EQ(last("createIndexes")["indexes"][0]["unique"], true);
  EXPECT_EQ(c->CreateIndex(ctx, "users", R"({"last": 1, "first": -1})", false), "last_1_first_-1");
  EXPECT_EQ(last("createIndexes")["indexes"][0]["unique"], false);
  auto ix = c->Indexes(ctx, "users");
  ASSERT_EQ(ix.size(), 3u);
  EXPECT_EQ(ix[0].Name, "_id_");
  EXPECT_EQ(ix[1].Keys, R"({ "email": 1 })");
  EXPECT_TRUE(ix[1].Unique);
  EXPECT_EQ(ix[2].Keys, R"({ "last": 1, "first": -1 })");
  EXPECT_FALSE(ix[2].Unique);
  c->Insert(ctx, "users", R"({"email": "a@x.test"})");
  EXPECT_NE(err([&] { c->Insert(ctx, "users", R"({"email": "a@x.test"})"); }).find("E11000 duplicate key"), std::string::npos);

  EXPECT_EQ(err([&] { c->CreateIndex(ctx, "users", " ", false); }), R"(invalid input: give the keys, such as {"email": 1})");
  EXPECT_EQ(err([&] { c->CreateIndex(ctx, "users", "[1]", false); }).rfind("invalid input: The keys is not a JSON object: ", 0), 0u);
  state({{"mongo_last", nullptr}});
  EXPECT_EQ(err([&] { c->DropIndex(ctx, "users", "_id_"); }), "invalid input: the _id index cannot be dropped");
  EXPECT_EQ(err([&] { c->DropIndex(ctx, "users", "*"); }), "multiple indexes would be dropped");
  EXPECT_TRUE(last("dropIndexes").is_null());  // neither reached the server
  c->DropIndex(ctx, "users", "email_1");
  EXPECT_EQ(c->Indexes(ctx, "users").size(), 2u);
  EXPECT_EQ(err([&] { c->DropIndex(ctx, "users", "email_1"); }), "index not found with name [email_1]");
}

TEST_F(Client, CommandsAndRights) {
  auto c = dial();
  c->Insert(ctx, "orders", R"({"status": "open"})");
  auto stats = c->Command(ctx, R"({"dbStats": 1})");
  EXPECT_TRUE(stats.starts_with("{\n  \"db\": \"shop\",\n  \"collections\": 1,")) << stats;
  EXPECT_EQ(err([&] { c->Command(ctx, " "); }), R"(invalid input: give a command, such as {"dbStats": 1})");
  auto counted = c->Command(ctx, R"({"aggregate": "orders", "pipeline": [{"$group": {"_id": "$status", "n": {"$sum": 1}}}], "cursor": {}})");
  EXPECT_NE(counted.find("\"_id\": \"open\",\n        \"n\": 1"), std::string::npos) << counted;
  // Another database is not the user's to use.
  EXPECT_EQ(err([&] { c->Command(ctx, R"({"listDatabases": 1, "$db": "admin"})"); }).rfind("not authorized on admin", 0), 0u);

  // A read-only user reads but does not write.
  auto ro = dial("shop_ro", "ro-pass");
  EXPECT_EQ(ro->Find(ctx, "orders", "", "", 0, 20).Total, 1);
  EXPECT_EQ(err([&] { ro->Insert(ctx, "orders", "{}"); }).rfind("not authorized on shop to execute command { insert", 0), 0u);
}

}  // namespace
