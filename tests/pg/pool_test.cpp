#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "pg/listener.h"
#include "pg/pg.h"
#include "support/testdb.h"

namespace {

using namespace velqor;
using namespace std::chrono_literals;

// A released connection goes to the borrower that waits, not back to the
// thread that released it and asks again at once (which would starve the
// queue under load).
TEST(Pool, WaitingBorrowerIsServedFirst) {
  auto ctx = Context::background();
  pg::Pool pool(testdb::createEmpty(), 1);
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard lk(mu);
    order.push_back(who);
  };
  std::optional<pg::Pool::Lease> held(pool.acquire(ctx));
  std::thread waiter([&] {
    auto l = pool.acquire(ctx.withTimeout(10s));
    note("waiter");
  });
  std::this_thread::sleep_for(200ms);  // the waiter is queued by now
  held.reset();
  {
    auto again = pool.acquire(ctx.withTimeout(10s));
    note("again");
  }
  waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "again"}));
}

// A waiter whose context ends leaves the queue with the context's error; the
// connection released later is not handed to it but to the next borrower.
TEST(Pool, WaiterThatGivesUpLeavesTheQueue) {
  auto ctx = Context::background();
  pg::Pool pool(testdb::createEmpty(), 1);
  std::optional<pg::Pool::Lease> held(pool.acquire(ctx));
  try {
    pool.acquire(ctx.withTimeout(150ms));
    FAIL() << "acquire returned without a free connection";
  } catch (const std::exception& e) {
    EXPECT_TRUE(is(e, ErrDeadlineExceeded)) << e.what();
  }
  held.reset();
  auto l = pool.acquire(ctx.withTimeout(2s));
  pqxx::nontransaction tx(*l);
  EXPECT_EQ(tx.exec1("SELECT 1")[0].as<int>(), 1);
}

}  // namespace

namespace {

using namespace velqor;
using namespace std::chrono_literals;

int64_t backend(pg::Pool& pool, const Context& ctx) {
  return pg::autocommit(pool, ctx, [](pqxx::transaction_base& tx) { return tx.exec1("SELECT pg_backend_pid()")[0].as<int64_t>(); });
}

// Every statement of a request scope, in or out of a transaction, runs on one
// backend; the connection goes back to the pool when the scope ends (a pool
// of one can lend it again at once).
TEST(RequestConn, OneLeaseForTheWholeScope) {
  auto ctx = Context::background();
  pg::Pool pool(testdb::createEmpty(), 1);
  int64_t pid;
  {
    pg::RequestConn scope(pool, ctx);
    const auto& c = scope.context();
    pid = backend(pool, c);
    EXPECT_EQ(backend(pool, c.withCancel()), pid);
    auto inTx = pg::withTx(pool, c, [](pqxx::transaction_base& tx) {
      return tx.exec1("SELECT pg_backend_pid()")[0].as<int64_t>();
    });
    EXPECT_EQ(inTx, pid);
    EXPECT_EQ(backend(pool, c), pid);
  }
  EXPECT_EQ(backend(pool, ctx.withTimeout(2s)), pid);  // would wait in vain if the scope kept it

  // A context kept past the end of its scope borrows for itself.
  std::optional<Context> kept;
  {
    pg::RequestConn scope(pool, ctx);
    backend(pool, scope.context());
    kept = scope.context();
  }
  EXPECT_EQ(backend(pool, kept->withTimeout(2s)), pid);
}

// While the scope's connection is busy (inside a transaction callback, or
// held by another thread with a child context) a statement borrows its own
// connection; a detached context never uses the scope's.
TEST(RequestConn, BusyConnectionIsNeverShared) {
  auto ctx = Context::background();
  pg::Pool pool(testdb::createEmpty(), 3);
  pg::RequestConn scope(pool, ctx);
  const auto& c = scope.context();
  auto pid = backend(pool, c);
  pg::withTx(pool, c, [&](pqxx::transaction_base& tx) {
    EXPECT_EQ(tx.exec1("SELECT pg_backend_pid()")[0].as<int64_t>(), pid);
    EXPECT_NE(backend(pool, c), pid);
    int64_t other = 0;
    std::thread t([&] { other = backend(pool, c.withTimeout(5s)); });
    t.join();
    EXPECT_NE(other, 0);
    EXPECT_NE(other, pid);
  });
  EXPECT_NE(backend(pool, c.detached()), pid);
  EXPECT_EQ(backend(pool, c), pid);
}

// A scope's connection that broke, while idle or during a statement, is
// closed and replaced by a fresh one at the next statement.
TEST(RequestConn, BrokenConnectionIsReplaced) {
  auto ctx = Context::background();
  auto dsn = testdb::createEmpty();
  pg::Pool pool(dsn, 2);
  pg::RequestConn scope(pool, ctx);
  const auto& c = scope.context();

  auto idle = backend(pool, c);
  {
    pqxx::connection admin(dsn);
    pqxx::nontransaction tx(admin);
    tx.exec_params("SELECT pg_terminate_backend($1)", idle);
    // The server closes the socket shortly after.
    for (int i = 0; i < 100 && !tx.exec_params("SELECT 1 FROM pg_stat_activity WHERE pid = $1", idle).empty(); i++)
      std::this_thread::sleep_for(10ms);
  }
  auto next = backend(pool, c);
  EXPECT_NE(next, idle);
  EXPECT_EQ(backend(pool, c), next);

  EXPECT_THROW(pg::autocommit(pool, c, [](pqxx::transaction_base& tx) {
                 tx.exec("SELECT pg_terminate_backend(pg_backend_pid())");
               }),
               pqxx::broken_connection);
  auto after = backend(pool, c);
  EXPECT_NE(after, next);
  EXPECT_EQ(backend(pool, c), after);
}

// A kept connection is never a reason to wait: between the scope's
// statements it goes to a borrower who finds the pool full, at once or as
// soon as the statement running on it ends; the scope borrows again at its
// next statement.
TEST(RequestConn, KeptConnectionGoesToAWaitingBorrower) {
  auto ctx = Context::background();
  pg::Pool pool(testdb::createEmpty(), 1);
  pg::RequestConn scope(pool, ctx);
  const auto& c = scope.context();
  auto pid = backend(pool, c);
  EXPECT_EQ(backend(pool, ctx.withTimeout(2s)), pid);  // taken from the idle scope
  EXPECT_EQ(backend(pool, c), pid);                    // and borrowed back

  std::atomic<bool> served = false;
  std::thread other;
  pg::autocommit(pool, c, [&](pqxx::transaction_base& tx) {
    tx.exec("SELECT 1");
    other = std::thread([&] {
      backend(pool, ctx.withTimeout(5s));
      served = true;
    });
    std::this_thread::sleep_for(100ms);  // the other borrower waits in the queue by now
    EXPECT_FALSE(served);
  });
  other.join();  // served once the statement ended and the connection sat idle, not when the scope does
  EXPECT_TRUE(served);
  EXPECT_EQ(backend(pool, c), pid);
}

// Many requests with scopes on a small pool, with statements and
// transactions, all get through and every connection comes back.
TEST(RequestConn, ManyScopesShareASmallPool) {
  auto ctx = Context::background();
  pg::Pool pool(testdb::createEmpty(), 2);
  std::atomic<int> done = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 40; i++) {
        pg::RequestConn scope(pool, ctx.withTimeout(20s));
        const auto& c = scope.context();
        backend(pool, c);
        pg::withTx(pool, c, [&](pqxx::transaction_base& tx) { tx.exec("SELECT 1"); });
        if (i % 2) backend(pool, ctx.withTimeout(20s));  // a borrower without a scope
        backend(pool, c);
        done++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(done, 8 * 40);
  // Every connection came back: both can be borrowed at once.
  auto a = pool.acquire(ctx.withTimeout(2s));
  auto b = pool.acquire(ctx.withTimeout(2s));
}

}  // namespace

namespace {

// Both forms of a connection string libpq reads get the name, which the
// server then shows; quoting survives, and a name already given is replaced.
TEST(ConnectionString, ApplicationNameInEveryForm) {
  const std::string kw = testdb::createEmpty();  // "host=/dir port=N user=postgres dbname=x"
  pqxx::connection probe(kw);
  const std::string host = probe.hostname(), port = probe.port(), db = probe.dbname(), user = probe.username();
  struct Case {
    std::string name, dsn;
  } cases[] = {
      {"keywords", kw},
      {"keywords with a name", kw + " application_name=old"},
      {"URL", "postgresql://" + user + "@/" + db + "?host=" + host + "&port=" + port},
      {"URL with a name", "postgres:///" + db + "?host=" + host + "&port=" + port + "&user=" + user +
                              "&application_name=old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pqxx::connection conn(pg::withApplicationName(c.dsn, "it's a \\ test"));
    pqxx::nontransaction tx(conn);
    EXPECT_EQ(tx.exec1("SHOW application_name")[0].as<std::string>(), "it's a \\ test");
  }
  EXPECT_THROW(pg::withApplicationName("postgresql://[", "x"), Error);
  EXPECT_THROW(pg::withApplicationName("host=a nonsense", "x"), Error);
}

// A listener that cannot connect says so once, however often it retries,
// and once more when it is back.
TEST(Listener, FailureLoggedOnceAndRecovery) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::Logger logger([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  auto count = [&](std::string_view piece) {
    std::lock_guard lk(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(piece) != l.npos; });
  };
  const std::string dsn = testdb::createEmpty();
  pqxx::connection admin(dsn);
  // Roles belong to the cluster, which other tests share: a name of its own.
  const std::string role = std::string("late_") + admin.dbname();
  {
    pqxx::nontransaction tx(admin);
    tx.exec0("CREATE ROLE " + role + " NOLOGIN");
  }
  std::atomic<int> ready{0};
  pg::Listener::Hooks h;
  h.ready = [&](pqxx::connection&) { ready++; };
  h.changed = [](pqxx::connection&, const std::vector<std::string>&) {};
  h.lost = [] {};
  std::optional<pg::Listener> l;
  l.emplace(dsn + " user=" + role, "velqor_test_listener", "velqor_test", h, logger);
  l->start();
  std::this_thread::sleep_for(800ms);  // some retries (0.1, 0.2, 0.4 s apart)
  EXPECT_EQ(count("database listener failed"), 1);
  EXPECT_FALSE(l->quiet());
  pqxx::nontransaction tx(admin);
  tx.exec0("ALTER ROLE " + role + " LOGIN");
  for (int i = 0; i < 200 && !l->quiet(); i++) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(l->quiet());
  EXPECT_EQ(ready.load(), 1);
  EXPECT_EQ(count("database listener connected again"), 1);
  EXPECT_EQ(count("database listener failed"), 1);
  l.reset();
  tx.exec0("DROP ROLE " + role);
}

// The notice hook runs once the outermost use of the connection is over:
// after the transaction that raised it, with the notice's text.
TEST(Pool, NoticeHookRunsAfterTheTransaction) {
  auto ctx = Context::background();
  pg::Pool pool(testdb::createEmpty(), 2);
  std::vector<std::string> got;
  bool inside = false;
  pool.onNotice(
      "marker", [&](const std::string& text) { got.push_back(std::string(inside ? "inside " : "after ") + text); },
      "SET application_name = 'watched'");
  EXPECT_EQ(pg::autocommit(pool, ctx, [](pqxx::transaction_base& tx) {
              return tx.exec1("SHOW application_name")[0].as<std::string>();
            }),
            "watched");
  pg::withTx(pool, ctx, [&](pqxx::transaction_base& tx) {
    inside = true;
    tx.exec0("DO $$ BEGIN RAISE NOTICE 'marker 1'; RAISE NOTICE 'other'; END $$");
    tx.exec0("DO $$ BEGIN RAISE NOTICE 'marker 1'; END $$");  // the same again: once
    pg::autocommit(pool, ctx, [](pqxx::transaction_base& t2) { t2.exec0("DO $$ BEGIN RAISE NOTICE 'marker 2'; END $$"); });
    EXPECT_TRUE(got.empty());
    inside = false;
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("after NOTICE:  marker 1"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("after NOTICE:  marker 2"), std::string::npos) << got[1];
}

}  // namespace
