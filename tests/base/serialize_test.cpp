// The serializer of whole-configuration pushes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/serialize.h"
#include "support/thrown.h"

using namespace velqor;
using namespace std::chrono_literals;

using testsupport::thrown;

// The fault it mends: pushers that read the state, then send it after a
// delay of their own. Serialised, the agent always ends with the newest state
// and never sees two pushes of a kind at once.
TEST(Serializer, NewestStateLandsLastAndPushesDoNotOverlap) {
  Serializer pushes;
  auto ctx = Context::background();
  std::mutex storeMu;
  int stored = 0;          // what the store holds
  std::atomic<int> agent{-1};  // what the agent was sent last
  std::atomic<int> inside{0}, most{0};

  std::vector<std::thread> pushers;
  for (int i = 1; i <= 16; ++i)
    pushers.emplace_back([&, i] {
      {
        std::lock_guard lk(storeMu);
        stored = std::max(stored, i);
      }
      pushes.run(ctx, "panel.domains.apply", [&] {
        int now = ++inside;
        most = std::max(most.load(), now);
        int state;
        {
          std::lock_guard lk(storeMu);
          state = stored;
        }
        std::this_thread::sleep_for(std::chrono::microseconds((17 - i) * 300));  // older pushes are slower
        agent = state;
        --inside;
      });
    });
  for (auto& t : pushers) t.join();
  EXPECT_EQ(agent.load(), 16);
  EXPECT_EQ(most.load(), 1);
}

TEST(Serializer, KindsDoNotWaitForEachOther) {
  Serializer pushes;
  auto ctx = Context::background();
  std::promise<void> ftpRan;
  auto mail = std::async(std::launch::async, [&] {
    pushes.run(ctx, "mail.sync", [&] { return ftpRan.get_future().wait_for(5s); });
  });
  auto ftp = std::async(std::launch::async, [&] { pushes.run(ctx, "ftp.sync", [&] { ftpRan.set_value(); }); });
  ftp.get();
  EXPECT_EQ(mail.wait_for(5s), std::future_status::ready);
}

TEST(Serializer, TurnsInArrivalOrderAndGivingUpHoldsNobodyUp) {
  Serializer pushes;
  auto ctx = Context::background();
  std::vector<std::string> order;
  std::mutex orderMu;
  auto note = [&](const char* who) {
    std::lock_guard lk(orderMu);
    order.push_back(who);
  };

  std::promise<void> release;
  auto held = pushes.enter(ctx, "ftp.sync");
  auto first = std::async(std::launch::async, [&] { pushes.run(ctx, "ftp.sync", [&] { note("first"); }); });
  std::this_thread::sleep_for(200ms);  // it is waiting by now, even on a busy machine
  // One behind it gives up on its deadline, one is cancelled.
  auto late = ctx.withTimeout(60ms);
  auto timedOut = std::async(std::launch::async, [&] { return thrown([&] { pushes.enter(late, "ftp.sync"); }); });
  std::this_thread::sleep_for(20ms);
  auto cancelled = ctx.withCancel();
  auto gone = std::async(std::launch::async, [&] { return thrown([&] { pushes.enter(cancelled, "ftp.sync"); }); });
  std::this_thread::sleep_for(20ms);
  auto second = std::async(std::launch::async, [&] { pushes.run(ctx, "ftp.sync", [&] { note("second"); }); });
  std::this_thread::sleep_for(100ms);
  cancelled.cancel();

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(gone.get(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(timedOut.get(), "context deadline exceeded");
  {
    std::lock_guard lk(orderMu);
    EXPECT_TRUE(order.empty()) << "a push ran while another held the turn";
  }
  { auto done = std::move(held); }  // the holder's turn ends
  EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST(Serializer, AFailedPushEndsItsTurn) {
  Serializer pushes;
  auto ctx = Context::background();
  EXPECT_EQ(thrown([&] { pushes.run(ctx, "mail.sync", [] { throw std::runtime_error("agent refused"); }); }),
            "agent refused");
  EXPECT_EQ(pushes.run(ctx.withTimeout(1s), "mail.sync", [] { return 7; }), 7);
}
