// The MongoDB browser's figures against the stand-in's MongoDB server: the
// time of the home page (the collection list, 50 collections with their
// statistics) and of a documents page (20 of 1,000 documents, page 25), and
// the statements the panel's own database runs for each. Printed for the
// record; run by name with --gtest_also_run_disabled_tests and read the
// statements from the cluster's log between the marks.
#include <cstdio>

#include "mongodb/mongodb.h"
#include "pg/pool.h"
#include "web/databases/databases.h"
#include "web/panel.h"

using namespace paneltest;
using namespace std::chrono;

namespace {

struct MongoFigures : Panel {
  web::Config cfg = [this] {
    auto c = agentConfig();
    c.MongoAddr = sim.process().mongo;
    return c;
  }();
  MongoFigures() { start(cfg, {.agent = true, .box = true}); }
  std::string alice = customer("alice");

  // A second request of target on a server over a pool of its own (the
  // first prepared the statements), bracketed by marks in the server's log
  // (log_statement is on for this database).
  void logged(const std::string& target) {
    auto pool = store::Connect(ctx, dsn, 4);
    auto mst = store::New(pool);
    auto ms = web::New(mst, sim.agent(), box, logs.logger, cfg);
    EXPECT_EQ(as(alice, *ms).get(target).code, 200);
    q("SELECT 'mark-begin " + target + "'");  // a connection of its own, opened with the log on
    EXPECT_EQ(as(alice, *ms).get(target).code, 200);
    q("SELECT 'mark-end " + target + "'");
    ms.reset();
    mst.reset();
    pool->close();
  }
};

TEST_F(MongoFigures, DISABLED_FiftyCollectionsAndAThousandDocuments) {
  exec("UPDATE packages SET db_engines = '{mongodb}', max_mongodb_dbs = 5");
  exec("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET log_statement = ''all''', current_database()); END $$");
  auto res = web::createDatabase(*s, ctx, {.Owner = st->UserByID(ctx, alice), .Engine = "mongodb", .Suffix = "shop",
                                           .Installed = {"mongodb"}, .Allowed = {"mongodb"}, .Password = ""});
  ASSERT_EQ(res.Problem, "");
  auto pw = sim.state()["databases"]["mongodb"]["alice_shop"]["password"].get<std::string>();
  auto c = mongodb::Dial(ctx, sim.process().mongo, "alice_shop", "alice_shop", pw);
  for (int i = 0; i < 49; i++) c->Insert(ctx, "coll" + std::to_string(i), R"({"n": 1})");
  std::string batch = R"({"insert": "orders", "documents": [)";
  for (int i = 0; i < 1000; i++)
    batch += (i ? "," : "") + std::string(R"({"n": )") + std::to_string(i) + R"(, "customer": "customer )" +
             std::to_string(i) + R"(", "total": 12.5, "tags": ["a", "b"]})";
  c->Command(ctx, batch + "]}");
  c->Close(ctx);

  auto timeOf = [&](auto&& fn) {
    auto t = steady_clock::now();
    for (int i = 0; i < 50; i++) fn();
    return duration<double, std::milli>(steady_clock::now() - t).count() / 50;
  };
  std::printf("Dial and Close alone: %.2f ms\n", timeOf([&] {
                mongodb::Dial(ctx, sim.process().mongo, "alice_shop", "alice_shop", pw)->Close(ctx);
              }));
  const std::string home = "/databases/" + res.ID + "/mongo", docs = home + "/c?c=orders&p=25";
  ASSERT_TRUE(as(alice).get(docs).has("Page 25 of 50"));
  for (const auto& [name, target] : {std::pair{"home (50 collections)", home}, std::pair{"documents p=25", docs}}) {
    std::printf("GET %s: %.2f ms a page\n", name, timeOf([&] { as(alice).get(target); }));
    logged(target);
  }
}

}  // namespace
