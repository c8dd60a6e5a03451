// The client against the stand-in's MongoDB server over loopback: the real
// client library's handshake, authentication, cursors and time-outs, and
// every operation of the pages with the package's own refusals.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <thread>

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

// The client takes the stronger of the mechanisms offered, and a wrong
// password fails with either: the proof is refused, not the start. For an
// unknown user the server names no mechanisms: after the refused proof of
// the handshake's SCRAM-SHA-256 start, the client starts SCRAM-SHA-1 afresh,
// which a server offering SCRAM-SHA-256 alone refuses.
TEST_F(Client, MechanismsOfferedAndUsed) {
  const json both = json::array({"SCRAM-SHA-1", "SCRAM-SHA-256"}), sha256 = json::array({"SCRAM-SHA-256"}),
             sha1 = json::array({"SCRAM-SHA-1"});
  const std::string failed = "Authentication failed.",
                    sha256Refused = "Received authentication for mechanism SCRAM-SHA-1 which is not enabled";
  struct Case {
    json offered;
    std::string user, password, error, used;
  };
  const Case cases[] = {
      {both, "shop", kPassword, "", "SCRAM-SHA-256"},
      {sha1, "shop", kPassword, "", "SCRAM-SHA-1"},
      {both, "shop", "wrong", failed, "SCRAM-SHA-256"},
      {sha256, "shop", "wrong", failed, "SCRAM-SHA-256"},
      {sha1, "shop", "wrong", failed, "SCRAM-SHA-1"},
      {sha256, "shop_ro", kPassword, failed, "SCRAM-SHA-256"},  // another user's password
      {both, "nobody", kPassword, failed, "SCRAM-SHA-1"},
      {sha256, "nobody", kPassword, sha256Refused, "SCRAM-SHA-1"},
  };
  for (const auto& k : cases) {
    state({{"mongo_mechanisms", k.offered}, {"mongo_last", nullptr}});
    auto e = err([&] { dial(k.user, k.password); });
    EXPECT_EQ(e, k.error) << k.offered << " " << k.user << " " << k.password;
    // Started within the handshake, or apart when the server did not take that start.
    auto start = last("saslStart");
    auto used = start.is_object() ? start["mechanism"] : last("isMaster")["speculativeAuthenticate"]["mechanism"];
    EXPECT_EQ(used, k.used) << k.offered << " " << k.user << " " << k.password;
    EXPECT_TRUE(last("saslContinue").is_object()) << k.offered << " " << k.user << " " << k.password;
  }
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

// The count behind every page of documents is one aggregate: the filter as
// $match, then a $group counting each document; skip and limit stay out.
TEST_F(Client, CountIsAMatchThenAGroup) {
  auto c = dial();
  const json group = {{"$group", {{"_id", 1}, {"n", {{"$sum", 1}}}}}};
  const std::pair<std::string, json> cases[] = {
      {"", json::object()},
      {" {} ", json::object()},
      {R"({"age": {"$gt": 30}, "name": {"$in": ["Ann", "Bob"]}})", {{"age", {{"$gt", 30}}}, {"name", {{"$in", {"Ann", "Bob"}}}}}},
  };
  for (const auto& [filter, match] : cases) {
    state({{"mongo_last", nullptr}});
    c->Find(ctx, "people", filter, R"({"age": 1})", 40, 20);
    auto sent = last("aggregate");
    EXPECT_EQ(sent["aggregate"], "people") << filter;
    EXPECT_EQ(sent["pipeline"], json::array({{{"$match", match}}, group})) << filter;
    EXPECT_EQ(sent["cursor"], json::object()) << filter;
  }
}

// The handshake is a connection's one OP_QUERY; what the panel's client
// sends after it is OP_MSG, a hello in the command box and closing included
// (the library's own later checks are not: LaterChecksAreHelloQueries).
TEST_F(Client, HandshakeAsQueryThenMessages) {
  auto c = dial();
  EXPECT_EQ(state()["mongo_handshake_op"], "OP_QUERY");
  c->Insert(ctx, "orders", R"({"n": 1})");
  c->Find(ctx, "orders", "", "", 0, 20);
  auto hello = json::parse(c->Command(ctx, R"({"hello": 1})"));
  EXPECT_EQ(hello["isWritablePrimary"], true) << hello;
  EXPECT_FALSE(hello.contains("ismaster")) << hello;
  c->Close(ctx);
  const json msg = "OP_MSG";
  EXPECT_EQ(state()["mongo_ops"], json({{"isMaster", "OP_QUERY"}, {"saslContinue", msg}, {"ping", msg}, {"insert", msg},
                                        {"aggregate", msg}, {"find", msg}, {"hello", msg}, {"endSessions", msg}}));
}

// The server's whole answer to a command, through the client library
// itself as shop (the panel's client keeps only the message of a refusal).
struct RawClient {
  mongoc_client_t* client = nullptr;
  explicit RawClient(const std::string& address, const std::string& options = "") {
    mongoc_init();
    mongoc_uri_t* uri = mongoc_uri_new(("mongodb://" + address + "/?directConnection=true" + options).c_str());
    mongoc_uri_set_username(uri, "shop");
    mongoc_uri_set_password(uri, kPassword.c_str());
    mongoc_uri_set_auth_source(uri, "shop");
    client = mongoc_client_new_from_uri(uri);
    mongoc_uri_destroy(uri);
  }
  ~RawClient() { mongoc_client_destroy(client); }
  json answer(const std::string& command) {
    bson_error_t err{};
    bson_t* cmd = bson_new_from_json(reinterpret_cast<const uint8_t*>(command.data()), static_cast<ssize_t>(command.size()), &err);
    if (!cmd) return {{"unreadable", err.message}};
    bson_t reply;
    mongoc_client_command_simple(client, "shop", cmd, nullptr, &reply, &err);
    char* text = bson_as_relaxed_extended_json(&reply, nullptr);
    json out = json::parse(text ? text : "null");
    bson_free(text);
    bson_destroy(&reply);
    bson_destroy(cmd);
    return out;
  }
};

// Malformed pipelines and commands, as the command box can send them, are
// refused with a command error; the server neither dies nor reads beyond
// its data, and nothing of a refused write is done.
TEST_F(Client, MalformedCommandsAreRefused) {
  auto c = dial();
  for (int n = 1; n <= 3; ++n) c->Insert(ctx, "orders", R"({"n": )" + std::to_string(n) + "}");
  RawClient raw(proc->mongo);
  auto agg = [](const std::string& stages, const std::string& cursor = "{}") {
    return R"({"aggregate": "orders", "pipeline": [)" + stages + R"(], "cursor": )" + cursor + "}";
  };
  const std::string minLong = R"({"$numberLong": "-9223372036854775808"})";
  const std::string nan = R"({"$numberDouble": "NaN"})";
  struct Case {
    std::string command;
    int code;
    std::string errmsg;
  };
  const Case cases[] = {
      {agg(R"({"$skip": -1})"), 5107200, R"(invalid argument to $skip stage: Expected a non-negative whole number in: { "$skip" : -1 })"},
      {agg(R"({"$skip": )" + minLong + "}"), 5107200,
       R"(invalid argument to $skip stage: Expected a non-negative whole number in: { "$skip" : -9223372036854775808 })"},
      {agg(R"({"$skip": 1.5})"), 5107200, R"(invalid argument to $skip stage: Expected a non-negative whole number in: { "$skip" : 1.5 })"},
      {agg(R"({"$skip": )" + nan + "}"), 5107200,
       R"(invalid argument to $skip stage: Expected a non-negative whole number in: { "$skip" : { "$numberDouble" : "NaN" } })"},
      {agg(R"({"$skip": "1"})"), 15972, "Argument to $skip must be a number"},
      {agg(R"({"$limit": -2})"), 5107201, R"(invalid argument to $limit stage: Expected a non-negative whole number in: { "$limit" : -2 })"},
      {agg(R"({"$limit": 1e19})"), 5107201, R"(invalid argument to $limit stage: Expected a non-negative whole number in: { "$limit" : 10000000000000000000.0 })"},
      {agg(R"({"$limit": 0})"), 15958, "the limit must be positive"},
      {agg(R"({"$limit": null})"), 15957, "the limit must be specified as a number"},
      {agg("{}"), 40323, "A pipeline stage specification object must contain exactly one field."},
      {agg(R"({"$skip": 1, "$limit": 1})"), 40323, "A pipeline stage specification object must contain exactly one field."},
      {agg("1"), 14, "Each element of the 'pipeline' array must be an object"},
      {agg(R"({"$match": 1})"), 15959, "the match filter must be an expression in an object"},
      {agg(R"({"$sort": []})"), 15973, "the $sort key specification must be an object"},
      {agg(R"({"$sort": {}})"), 15976, "$sort stage must have at least one sort key"},
      {agg(R"({"$sort": {"n": 0}})"), 15975, "$sort key ordering must be 1 (for ascending) or -1 (for descending)"},
      {agg(R"({"$sort": {"n": )" + nan + "}}"), 15975, "$sort key ordering must be 1 (for ascending) or -1 (for descending)"},
      {agg(R"({"$group": "n"})"), 15947, "a group's fields must be specified in an object"},
      {agg(R"({"$group": {"_id": null, "total": {}}})"), 40238, "The field 'total' must specify one accumulator"},
      {agg(R"({"$group": {"_id": null, "total": {"$sum": 1, "$max": "$n"}}})"), 40238, "The field 'total' must specify one accumulator"},
      {agg(R"({"$group": {"_id": null, "total": 1}})"), 40234, "The field 'total' must be an accumulator object"},
      {agg(R"({"$count": ""})"), 40156, "the count field must be a non-empty string"},
      {agg(R"({"$count": 1})"), 40156, "the count field must be a non-empty string"},
      {agg(R"({"$count": "$n"})"), 40158, "the count field cannot be a $-prefixed path"},
      {agg(R"({"$count": "a.b"})"), 40160, "the count field cannot contain '.'"},
      {agg(R"({"$lookup": {}})"), 40324, "Unrecognized pipeline stage name: '$lookup'"},
      {agg("", R"({"batchSize": -1})"), 51024, "BSON field 'cursor.batchSize' value must be >= 0, actual value '-1'"},
      {R"({"aggregate": "orders", "pipeline": [], "cursor": 1})", 9, "The 'cursor' option is required"},
      {R"({"find": "orders", "skip": -1})", 51024, "BSON field 'skip' value must be >= 0, actual value '-1'"},
      {R"({"find": "orders", "limit": )" + nan + "}", 2, "BSON field 'limit' must be a whole number"},
      {R"({"find": "orders", "batchSize": 0.5})", 2, "BSON field 'batchSize' must be a whole number"},
      {R"({"find": "orders", "skip": "2"})", 14, "BSON field 'skip' is the wrong type, expected a number"},
      {R"({"find": "orders", "sort": {"n": "up"}})", 15975, "$sort key ordering must be 1 (for ascending) or -1 (for descending)"},
      {R"({"getMore": {"$numberLong": "7001"}, "collection": "orders", "batchSize": -5})", 51024,
       "BSON field 'batchSize' value must be >= 0, actual value '-5'"},
      {R"({"insert": "orders", "documents": [{"n": 4}, 1]})", 14,
       "BSON field 'insert.documents.1' is the wrong type, expected type 'object'"},
      {R"({"update": "orders", "updates": ["x"]})", 14, "BSON field 'update.updates.0' is the wrong type, expected type 'object'"},
      {R"({"delete": "orders", "deletes": [{"q": {}, "limit": 0}, 5]})", 14,
       "BSON field 'delete.deletes.1' is the wrong type, expected type 'object'"},
      {R"({"delete": "orders", "deletes": [{"q": {}, "limit": 0}, {"limit": 0}]})", 40414,
       "BSON field 'delete.deletes.q' is missing but a required field"},
      {R"({"delete": "orders", "deletes": [{"q": 1, "limit": 0}]})", 14, "BSON field 'delete.deletes.q' is the wrong type, expected type 'object'"},
      {R"({"createIndexes": "orders", "indexes": [null]})", 14,
       "BSON field 'createIndexes.indexes.0' is the wrong type, expected type 'object'"},
  };
  for (const auto& k : cases) {
    auto a = raw.answer(k.command);
    EXPECT_EQ(a.value("ok", json()), 0) << k.command << "\n" << a;
    EXPECT_EQ(a.value("code", json()), k.code) << k.command << "\n" << a;
    EXPECT_EQ(a.value("errmsg", json()), k.errmsg) << k.command << "\n" << a;
    // What the command box shows.
    EXPECT_EQ(err([&] { c->Command(ctx, k.command); }), k.errmsg) << k.command;
  }

  // The client library passes a negative limit on as it was given: its
  // size is the limit, the lowest long's too.
  EXPECT_EQ(c->Find(ctx, "orders", "", "", 0, -2).Docs.size(), 2u);
  EXPECT_EQ(last("find")["limit"], -2) << last("find");
  auto lowest = raw.answer(R"({"find": "orders", "limit": )" + minLong + "}");
  EXPECT_EQ(lowest["cursor"]["firstBatch"].size(), 3u) << lowest;

  // Still serving, and no refused write was done in part.
  auto all = c->Find(ctx, "orders", "", R"({"n": 1})", 0, 20);
  ASSERT_EQ(all.Docs.size(), 3u);
  EXPECT_NE(all.Docs[2].Line.find(R"("n":3})"), std::string::npos);
  EXPECT_EQ(c->Indexes(ctx, "orders").size(), 1u);
  auto page = raw.answer(agg(R"({"$sort": {"n": -1}}, {"$skip": 1}, {"$limit": 1.0})"));
  EXPECT_EQ(page["cursor"]["firstBatch"].size(), 1u) << page;
  EXPECT_EQ(page["cursor"]["firstBatch"][0]["n"], 2) << page;
}

// A sum of longs beyond the long range comes back as a double.
TEST_F(Client, SumsBeyondALong) {
  auto c = dial();
  for (int i = 0; i < 2; ++i) c->Insert(ctx, "big", R"({"n": {"$numberLong": "9223372036854775807"}})");
  RawClient raw(proc->mongo);
  auto a = raw.answer(R"({"aggregate": "big", "pipeline": [{"$group": {"_id": null, "total": {"$sum": "$n"}}}], "cursor": {}})");
  ASSERT_EQ(a["cursor"]["firstBatch"].size(), 1u) << a;
  EXPECT_TRUE(a["cursor"]["firstBatch"][0]["total"].is_number_float()) << a;
  EXPECT_DOUBLE_EQ(a["cursor"]["firstBatch"][0]["total"].get<double>(), 18446744073709551614.0) << a;
}

// The library checks the server again after its heartbeat (60 s unless
// set) on the same connection: hello, as the handshake said helloOk, but
// still as OP_QUERY; no new handshake and no new authentication.
TEST_F(Client, LaterChecksAreHelloQueries) {
  RawClient raw(proc->mongo, "&heartbeatFrequencyMS=500");
  EXPECT_EQ(raw.answer(R"({"ping": 1})")["ok"], 1);
  state({{"mongo_last", nullptr}, {"mongo_ops", nullptr}});
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(raw.answer(R"({"ping": 1})")["ok"], 1);
  EXPECT_EQ(state()["mongo_ops"], json({{"hello", "OP_QUERY"}, {"ping", "OP_MSG"}}));
  EXPECT_EQ(last("hello"), json({{"hello", 1}, {"helloOk", true}, {"saslSupportedMechs", "shop.shop"}}));
}

// A command the server does not know comes back as it was sent, with ok 1;
// closing ends the session the commands ran in.
TEST_F(Client, UnknownCommandsEchoedAndSessionsEnded) {
  auto c = dial();
  const std::string cases[] = {
      R"({"frobnicate": 1, "x": [1, "two", {"y": null}]})",
      R"({"findAndModify": "orders", "query": {"n": 1}, "remove": true})",
      R"({"collMod": "orders", "validator": {}})",
  };
  json lsid;
  for (const auto& k : cases) {
    auto a = json::parse(c->Command(ctx, k));
    EXPECT_EQ(a["ok"], 1) << a;
    auto echo = a["echo"];
    EXPECT_EQ(echo["$db"], "shop") << a;
    if (lsid.is_null()) lsid = echo["lsid"];
    EXPECT_EQ(echo["lsid"], lsid) << a;
    echo.erase("$db");
    echo.erase("lsid");
    EXPECT_EQ(echo, json::parse(k)) << a;
  }
  ASSERT_TRUE(lsid.is_object());
  c->Close(ctx);
  EXPECT_EQ(last("endSessions"), json({{"endSessions", json::array({lsid})}, {"$db", "admin"}}));
}

}  // namespace
