// The serializer of whole-configuration pushes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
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

// A caller that must wait for its turn says so first (its request's server
// hands the request's place to another); one whose turn is now does not.
TEST(Serializer, ACallerThatMustWaitSaysSo) {
  struct Counted : Waiting {
    std::atomic<int> n{0};
    void leave() override { n++; }
  };
  Serializer pushes;
  auto first = std::make_shared<Counted>(), second = std::make_shared<Counted>();
  auto turn = pushes.enter(Context::background().withValue(std::static_pointer_cast<Waiting>(first)), "mail.sync");
  auto later = std::async(std::launch::async, [&] {
    pushes.enter(Context::background().withValue(std::static_pointer_cast<Waiting>(second)), "mail.sync");
  });
  while (second->n == 0 && later.wait_for(1ms) != std::future_status::ready) {
  }
  EXPECT_EQ(first->n, 0);
  EXPECT_EQ(second->n, 1);
  { auto done = std::move(turn); }
  EXPECT_EQ(later.wait_for(5s), std::future_status::ready);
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

// A burst of changes, each stored before its push is asked for: the callers
// that wait share the next push. Each gets a state that holds its own change,
// and the burst costs the push under way plus one, not one push per caller.
TEST(Serializer, WaitingCallersShareTheNextPush) {
  Serializer pushes;
  auto ctx = Context::background();
  std::mutex storeMu;
  std::set<int> stored;
  std::atomic<int> inside{0}, most{0};
  auto push = [&] {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::set<int> state;
    {
      std::lock_guard lk(storeMu);
      state = stored;
    }
    std::this_thread::sleep_for(150ms);
    --inside;
    return state;
  };

  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<bool>> callers;
  for (int i = 0; i < 24; ++i)
    callers.push_back(std::async(std::launch::async, [&, i] {
      {
        std::lock_guard lk(storeMu);
        stored.insert(i);
      }
      return pushes.share(ctx, "mail.sync", push).count(i) == 1;
    }));
  for (auto& c : callers) EXPECT_TRUE(c.get()) << "a caller got a state without its change";
  // One at a time pushed 24 times would take 3.6 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(most.load(), 1);
}

TEST(Serializer, ASharedPushHandsItsFailureToEveryone) {
  Serializer pushes;
  auto ctx = Context::background();
  auto held = pushes.enter(ctx, "mail.sync");
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 3; ++i)
    callers.push_back(std::async(std::launch::async, [&] {
      return thrown([&] { pushes.share(ctx, "mail.sync", [] { throw std::runtime_error("agent refused"); }); });
    }));
  std::this_thread::sleep_for(100ms);
  { auto done = std::move(held); }
  for (auto& c : callers) EXPECT_EQ(c.get(), "agent refused");
  // The next push is a push of its own.
  pushes.share(ctx, "mail.sync", [] {});
}

// The caller that was to run the shared push gives up while it waits for
// the turn: those who joined it are not left waiting.
TEST(Serializer, WhenTheRunnerGivesUpTheOthersStillGetAPush) {
  Serializer pushes;
  auto ctx = Context::background();
  auto held = pushes.enter(ctx, "ftp.sync");
  auto runner = ctx.withCancel();
  auto first = std::async(std::launch::async, [&] { return thrown([&] { pushes.share(runner, "ftp.sync", [] {}); }); });
  std::this_thread::sleep_for(100ms);
  std::atomic<int> ran{0};
  auto joined = std::async(std::launch::async, [&] { pushes.share(ctx, "ftp.sync", [&] { ++ran; }); });
  std::this_thread::sleep_for(100ms);
  runner.cancel();
  EXPECT_EQ(first.get(), "context canceled");
  { auto done = std::move(held); }
  EXPECT_EQ(joined.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 1);
}
