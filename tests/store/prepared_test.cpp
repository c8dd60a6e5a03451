// Statements go out prepared: each connection prepares a statement at its
// first use, by a name that stands for its text.
#include <gtest/gtest.h>

#include <algorithm>
#include <pqxx/pqxx>

#include "fixture.h"
#include "store/sql.h"

namespace {

using namespace velqor;
using storetest::DB;
using Prepared = DB;

// The statements prepared on the connection of the scope (the pg_prepared_statements of its backend).
std::vector<std::string> preparedTexts(pg::Pool& pool, const Context& c) {
  return pg::autocommit(pool, c, [](pqxx::transaction_base& tx) {
    std::vector<std::string> out;
    for (const auto& r : tx.exec("SELECT statement FROM pg_prepared_statements ORDER BY statement"))
      out.push_back(r[0].c_str());
    return out;
  });
}

// A store read is prepared on the connection at its first use and reused
// after, including a statement with a parameter list that a Where built.
TEST_F(Prepared, StoreStatementsArePreparedOncePerConnection) {
  auto alice = user("alice", "customer");
  pg::RequestConn scope(s->pool(), ctx);
  const auto& c = scope.context();
  auto before = preparedTexts(s->pool(), c);  // what the fixture's writes prepared on it
  for (const auto& t : before) EXPECT_EQ(t.find("FROM users u LEFT JOIN packages p"), std::string::npos) << t;
  s->UserByID(c, alice);
  auto once = preparedTexts(s->pool(), c);
  ASSERT_EQ(once.size(), before.size() + 1);
  EXPECT_EQ(std::count_if(once.begin(), once.end(),
                          [](const std::string& t) { return t.find("FROM users u LEFT JOIN packages p") != t.npos; }),
            1);
  EXPECT_EQ(s->UserByID(c, alice).Username, "alice");
  EXPECT_EQ(preparedTexts(s->pool(), c), once);

  // Where-built statements: the same shape is one statement whatever the values.
  auto run = [&](const std::vector<std::optional<std::string>>& vals) {
    return pg::autocommit(s->pool(), c, [&](pqxx::transaction_base& tx) {
      store::sql::Where w;
      for (const auto& v : vals) w.add("username <> " + w.arg(v));
      return store::sql::run(tx, "SELECT count(*) FROM users" + w.clause(), w)[0][0].as<int64_t>();
    });
  };
  EXPECT_EQ(run({"alice"}), 0);
  EXPECT_EQ(run({"bob"}), 1);
  EXPECT_EQ(run({"bob", std::nullopt, "carol"}), 0);  // NULL compares to nothing
  EXPECT_EQ(run({"bob", "carol", "dave"}), 1);
  EXPECT_EQ(preparedTexts(s->pool(), c).size(), once.size() + 2);  // one and three conditions
}

// A schema change that alters a prepared statement's result type: outside a
// transaction the statement is prepared anew and answers; inside one the
// transaction fails, and the connection is replaced so the next use works.
TEST_F(Prepared, StalePlanAfterSchemaChangeRecovers) {
  exec("CREATE TABLE probe (v int); INSERT INTO probe VALUES (7)");
  pg::Pool pool(dsn, 1);
  auto read = [&](bool inTx) {
    auto fn = [](pqxx::transaction_base& tx) { return std::string(store::sql::run1(tx, "SELECT v FROM probe")[0].c_str()); };
    return inTx ? pg::withTx(pool, ctx, fn) : pg::autocommit(pool, ctx, fn);
  };
  EXPECT_EQ(read(false), "7");
  exec("ALTER TABLE probe ALTER COLUMN v TYPE text");
  EXPECT_EQ(read(false), "7");
  exec("ALTER TABLE probe ALTER COLUMN v TYPE bigint USING v::bigint");
  try {
    read(true);
    FAIL() << "the stale plan went unnoticed in a transaction";
  } catch (const std::exception& e) {
    EXPECT_TRUE(pg::stalePlan(e)) << e.what();
  }
  EXPECT_EQ(read(true), "7");
  EXPECT_EQ(read(false), "7");
}

}  // namespace
