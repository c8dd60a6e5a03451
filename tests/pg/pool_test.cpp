#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "base/errors.h"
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
