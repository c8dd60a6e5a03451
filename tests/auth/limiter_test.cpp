#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include "auth/limiter.h"

using namespace std::chrono;
using velqor::auth::Limiter;

namespace {

// A clock the test moves by hand.
struct FakeClock {
  Limiter::Clock::time_point t = Limiter::Clock::time_point(milliseconds(1'800'000'000'000));
  Limiter::NowFn fn() {
    return [this] { return t; };
  }
  int64_t ms() const { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/velqor-limiter.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

void write(const std::filesystem::path& p, const std::string& text, int64_t mtimeSec) {
  std::ofstream(p, std::ios::trunc) << text;
  struct timespec ts[2] = {{mtimeSec, 0}, {mtimeSec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

}  // namespace

TEST(Limiter, EightFailuresInFifteenMinutes) {
  FakeClock clock;
  Limiter lim("", clock.fn());
  auto start = clock.t;
  for (int i = 0; i < 7; i++) {
    lim.Fail("u:alice");
    clock.t += minutes(1);
  }
  EXPECT_FALSE(lim.Blocked("u:alice"));  // seven
  lim.Fail("u:alice");
  EXPECT_TRUE(lim.Blocked("u:alice"));  // the 9th attempt is the first refused
  EXPECT_FALSE(lim.Blocked("u:bob"));
  EXPECT_FALSE(lim.Blocked("ip:u:alice"));

  // A failure exactly 15 minutes old no longer counts.
  clock.t = start + minutes(15) - nanoseconds(1);
  EXPECT_TRUE(lim.Blocked("u:alice"));
  clock.t = start + minutes(15);
  EXPECT_FALSE(lim.Blocked("u:alice"));
  lim.Fail("u:alice");
  EXPECT_TRUE(lim.Blocked("u:alice"));
}

TEST(Limiter, ResetForgetsOneKey) {
  FakeClock clock;
  Limiter lim("", clock.fn());
  for (int i = 0; i < 8; i++) lim.Fail("u:alice"), lim.Fail("ip:10.0.0.1");
  lim.Reset("u:nobody");
  lim.Reset("u:alice");
  EXPECT_FALSE(lim.Blocked("u:alice"));
  EXPECT_TRUE(lim.Blocked("ip:10.0.0.1"));
}

TEST(Limiter, ResetFile) {
  TempDir dir;
  auto file = dir.path / "limiter-reset.json";
  FakeClock clock;
  Limiter lim(file.string(), clock.fn());
  std::vector<int64_t> at;
  for (int i = 0; i < 8; i++) {
    at.push_back(clock.ms());
    lim.Fail("u:alice");
    lim.Fail("ip:10.0.0.1");
    clock.t += seconds(10);
  }
  EXPECT_TRUE(lim.Blocked("u:alice"));  // no file yet

  // Forget up to the 5th failure: 3 are left, so no longer blocked; other
  // keys and keys without failures are not touched.
  write(file, R"({"u:alice": )" + std::to_string(at[4]) + R"(, "u:nobody": 1})", 1000);
  EXPECT_FALSE(lim.Blocked("u:alice"));
  EXPECT_TRUE(lim.Blocked("ip:10.0.0.1"));

  // Failures after the entry's instant count; the unchanged file acts once.
  for (int i = 0; i < 5; i++) lim.Fail("u:alice");
  EXPECT_TRUE(lim.Blocked("u:alice"));

  // New contents with the same modification time: not read again.
  write(file, R"({"ip:10.0.0.1": )" + std::to_string(clock.ms()) + "}", 1000);
  EXPECT_TRUE(lim.Blocked("ip:10.0.0.1"));
  // The same file with a new modification time applies again.
  write(file, R"({"ip:10.0.0.1": )" + std::to_string(clock.ms()) + R"(, "u:alice": )" + std::to_string(clock.ms()) + "}",
        1001);
  EXPECT_FALSE(lim.Blocked("ip:10.0.0.1"));
  EXPECT_FALSE(lim.Blocked("u:alice"));
}

TEST(Limiter, BrokenResetFileIgnored) {
  TempDir dir;
  auto file = dir.path / "limiter-reset.json";
  FakeClock clock;
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"not JSON", [&] { write(file, "{\"u:alice\": ", 2000); }},
      {"not an object", [&] { write(file, "[1, 2]", 2001); }},
      {"a value that is not an integer", [&] { write(file, R"({"u:alice": 1.5e300})", 2002); }},
      {"a text value", [&] { write(file, R"({"u:alice": "9999999999999"})", 2003); }},
      {"beyond 64 bits", [&] { write(file, R"({"u:alice": 18446744073709551615})", 2004); }},
      {"a directory", [&] { std::filesystem::create_directory(file); }},
      // A FIFO with no writer would block a plain open for ever, and every
      // sign-in with it.
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file);
    Limiter lim(file.string(), clock.fn());
    for (int i = 0; i < 8; i++) lim.Fail("u:alice");
    c.make();
    EXPECT_TRUE(lim.Blocked("u:alice"));
    EXPECT_TRUE(lim.Blocked("u:alice"));
    // Fixed with the same modification time: a broken file was not marked
    // as applied, so the fix is read at the next check.
    std::filesystem::remove_all(file);
    write(file, R"({"u:alice": )" + std::to_string(clock.ms()) + "}", 2000);
    EXPECT_FALSE(lim.Blocked("u:alice"));
  }
}

TEST(Limiter, ExtremeResetInstants) {
  TempDir dir;
  auto file = dir.path / "limiter-reset.json";
  FakeClock clock;
  Limiter lim(file.string(), clock.fn());
  for (int i = 0; i < 8; i++) lim.Fail("u:alice"), lim.Fail("u:bob");
  write(file, R"({"u:alice": 9223372036854775807, "u:bob": -9223372036854775808})", 3000);
  EXPECT_FALSE(lim.Blocked("u:alice"));  // forgets everything, no overflow
  EXPECT_TRUE(lim.Blocked("u:bob"));     // forgets nothing
}

// Parallel guesses for one account: checking and counting are one step, so
// no more attempts pass than the allowance, however they interleave.
TEST(Limiter, ParallelAttemptsPassAtMostTheAllowance) {
  Limiter lim;
  std::atomic<int> checked{0};
  std::vector<std::thread> guesses;
  for (int i = 0; i < 40; i++) {
    guesses.emplace_back([&] {
      if (auto a = lim.Reserve({"u:alice", "ip:10.0.0.1"})) {
        checked++;
        std::this_thread::sleep_for(milliseconds(20));  // the password check
      }
    });
  }
  for (auto& t : guesses) t.join();
  EXPECT_EQ(checked.load(), 8);
  EXPECT_TRUE(lim.Blocked("u:alice"));
  EXPECT_TRUE(lim.Blocked("ip:10.0.0.1"));
}

TEST(Limiter, ReserveCountsOnEveryKeyOrOnNone) {
  FakeClock clock;
  Limiter lim("", clock.fn());
  for (int i = 0; i < 8; i++) lim.Fail("ip:10.0.0.1");
  // The address is blocked: nothing is counted on the user key either.
  EXPECT_FALSE(lim.Reserve({"u:alice", "ip:10.0.0.1"}));
  EXPECT_EQ(lim.Keys(), 1u);

  // A success takes its count back; a failure keeps it.
  for (int i = 0; i < 20; i++) {
    auto a = lim.Reserve({"u:bob", "ip:10.0.0.2"});
    ASSERT_TRUE(a);
    lim.Withdraw(*a);
  }
  EXPECT_EQ(lim.Keys(), 1u);  // bob's and the address's entries went with their last count
  for (int i = 0; i < 8; i++) ASSERT_TRUE(lim.Reserve({"u:bob", "ip:10.0.0.2"}));
  EXPECT_FALSE(lim.Reserve({"u:bob"}));
  EXPECT_FALSE(lim.Reserve({"ip:10.0.0.2"}));

  // Withdrawing after the count aged out or was reset touches nothing else.
  auto a = lim.Reserve({"u:carol"});
  ASSERT_TRUE(a);
  lim.Reset("u:carol");
  clock.t += seconds(1);
  lim.Fail("u:carol");
  lim.Withdraw(*a);  // carol's one failure is a later one: it stays
  for (int i = 0; i < 7; i++) lim.Fail("u:carol");
  EXPECT_TRUE(lim.Blocked("u:carol"));
}

// Keys whose failures all aged out leave memory (their state is that of a
// key never seen); a key with a failure in the window stays.
TEST(Limiter, ExpiredKeysLeaveMemory) {
  FakeClock clock;
  Limiter lim("", clock.fn());
  for (int i = 0; i < 1000; i++) lim.Fail("u:guess" + std::to_string(i));
  clock.t += minutes(10);
  lim.Fail("u:recent");
  EXPECT_EQ(lim.Keys(), 1001u);
  clock.t += minutes(5);
  EXPECT_FALSE(lim.Blocked("u:someone"));
  EXPECT_EQ(lim.Keys(), 1u);
  for (int i = 0; i < 7; i++) lim.Fail("u:recent");
  EXPECT_TRUE(lim.Blocked("u:recent"));
}
