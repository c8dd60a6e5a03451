// PostgreSQL going away under the panel: every way a pooled connection can
// break costs no more than the statement it cut, the pool heals without a
// restart, and the real server answers the styled 500 page during the outage
// and its pages again at once afterwards. And the real server stops in time
// on SIGTERM while an agent call hangs. And a burst of sign-ins keeps the
// real process within the password hashes' memory bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "auth/auth.h"
#include "auth/hashgate.h"
#include "auth/password.h"
#include "client/client.h"
#include "pg/pg.h"
#include "store/store.h"
#include "support/sim.h"
#include "web/core/server.h"
#include "support/live.h"
#include "support/serve.h"

using namespace velqor;
using namespace live;

namespace {

int64_t one(pg::Pool& pool, const Context& ctx) {
  return pg::autocommit(pool, ctx, [](pqxx::transaction_base& tx) { return tx.exec("SELECT 1")[0][0].as<int64_t>(); });
}

// Every connection of the pool can be borrowed at once: none was lost.
void allLendable(pg::Pool& pool) {
  auto ctx = Context::background().withTimeout(3s);
  std::vector<pg::Pool::Lease> leases;
  for (size_t i = 0; i < pool.maxConns(); i++) leases.push_back(pool.acquire(ctx));
}

// Fills the pool with idle connections.
void warm(pg::Pool& pool) {
  auto ctx = Context::background().withTimeout(3s);
  std::vector<pg::Pool::Lease> leases;
  for (size_t i = 0; i < pool.maxConns(); i++) {
    leases.push_back(pool.acquire(ctx));
    pqxx::nontransaction(*leases.back()).exec("SELECT 1");
  }
}

}  // namespace

TEST(PostgresFaults, PoolSurvivesEveryBreak) {
  Cluster pgc;
  pgc.psql("CREATE DATABASE faults");
  auto ctx = Context::background();
  pg::Pool pool(pgc.dsn("faults"), 4);
  // Ends every backend of the database and waits until they are gone (the
  // signal alone returns before the backend has closed its socket).
  auto terminateOthers = [&] {
    pgc.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'faults'");
    for (int i = 0; i < 250; i++, std::this_thread::sleep_for(20ms))
      if (pgc.psql("SELECT count(*) FROM pg_stat_activity WHERE datname = 'faults'") == "0\n") return;
    FAIL() << "backends still there";
  };
  // A statement that is cut while it runs, in a read or in a transaction.
  auto cutMidway = [&](bool tx) {
    auto run = std::async(std::launch::async, [&] {
      auto sleep = [](pqxx::transaction_base& t) { t.exec("SELECT pg_sleep(10)"); };
      tx ? pg::withTx(pool, ctx, sleep) : pg::autocommit(pool, ctx, sleep);
    });
    std::this_thread::sleep_for(300ms);
    terminateOthers();
    EXPECT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_ANY_THROW(run.get());
  };
  struct Break {
    std::string name;
    std::function<void()> make;
  };
  std::vector<Break> breaks = {
      {"server restarted under idle connections", [&] { pgc.stop(), pgc.start(); }},
      {"idle backends terminated", terminateOthers},
      {"read cut mid-way", [&] { cutMidway(false); }},
      {"transaction cut mid-way", [&] { cutMidway(true); }},
  };
  for (const auto& b : breaks) {
    SCOPED_TRACE(b.name);
    warm(pool);
    b.make();
    // The next statements run on the first try, on whichever connection.
    for (size_t i = 0; i <= pool.maxConns(); i++) EXPECT_EQ(one(pool, ctx), 1);
    allLendable(pool);
  }

  // While the server is down, statements fail at once and hold nothing.
  warm(pool);
  pgc.stop();
  for (size_t i = 0; i <= pool.maxConns(); i++) {
    auto t0 = Clock::now();
    EXPECT_ANY_THROW(one(pool, ctx));
    EXPECT_LT(Clock::now() - t0, 2s);
  }
  pgc.start();
  EXPECT_EQ(one(pool, ctx), 1);
  allLendable(pool);
}

namespace {

}  // namespace

TEST(PostgresFaults, ServerRidesOutARestart) {
  Serve s;
  ASSERT_TRUE(s.listening()) << slurp(s.log);
  auto cookie = s.session();
  const std::vector<std::string> pages = {"/", "/account"};
  for (const auto& page : pages)
    for (int status : s.burst(page, cookie, 24)) ASSERT_EQ(status, 200) << page << "\n" << slurp(s.log);

  s.pgc.stop();
  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    for (int i = 0; i < 3; i++) {
      auto r = fetch(s.port, "GET", page, cookie, "", 10s);
      // The styled page, with the hint to try again.
      EXPECT_EQ(r.status, 500);
      EXPECT_THAT(r.body, testing::HasSubstr("The panel cannot reach its database right now. Try again in a minute."));
      EXPECT_THAT(r.body, testing::HasSubstr("<html"));
      EXPECT_EQ(r.header("Retry-After"), "30");
      EXPECT_LT(r.took, 3s);
      EXPECT_TRUE(r.cookie("velqor_session").empty()) << "a database failure signs nobody out";
    }
  }
  EXPECT_EQ(fetch(s.port, "GET", "/login").status, 200);
  ASSERT_TRUE(s.alive()) << slurp(s.log);

  s.pgc.start();
  // Every request after the restart succeeds, the first ones included.
  for (const auto& page : pages)
    for (int status : s.burst(page, cookie, 24)) EXPECT_EQ(status, 200) << page;
  ::kill(s.pid, SIGTERM);
  EXPECT_EQ(s.wait(10s), 0) << slurp(s.log);
}

// The terminal reset that an administrator's sign-in starts may hang on the
// agent for the client's whole time-out; a SIGTERM still ends the process
// in time.
TEST(ServeFaults, StopsWhileTheTerminalResetHangs) {
  Serve s;
  ASSERT_TRUE(s.listening()) << slurp(s.log);
  const std::string pass = "correct horse battery";
  s.session(pass);
  client::Client control(s.sim.socket);
  control.Call(Context::background(), "sim.slow", {{"op", "shell.reset"}, {"ms", 60000}});
  auto form = formOf(fetch(s.port, "GET", "/login"));
  auto in = fetch(s.port, "POST", "/login", form.cookies, form.fields + "&login=root1&password=" + pass);
  ASSERT_EQ(in.status, 303) << in.body;
  // The reset has reached the agent, which sits on it.
  bool arrived = false;
  for (int i = 0; i < 100 && !arrived; i++, std::this_thread::sleep_for(20ms)) {
    try {
      arrived = control.Call(Context::background(), "sim.last", {{"op", "shell.reset"}})["payload"]["login"] == "root1";
    } catch (const client::Error&) {
    }
  }
  ASSERT_TRUE(arrived);
  auto t0 = Clock::now();
  ::kill(s.pid, SIGTERM);
  EXPECT_EQ(s.wait(10s), 0) << slurp(s.log);
  EXPECT_LT(Clock::now() - t0, 10s);
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A line of /proc/PID/status in KiB ("VmHWM:", "VmRSS:"), -1 when missing.
long statusKB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

}  // namespace

// A burst of sign-ins, each holding 64 MiB while its password is checked,
// stays within the gate's memory: the real process's peak resident size
// stays under 1.5 GB, and the checks the gate cannot fit in time are
// answered as blocked.
TEST(ServeLoad, ParallelSignInsStayUnderTheMemoryBound) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's quarantine keeps freed hash memory resident";
  constexpr int kRequests = 96, kAccounts = 12;
  constexpr long kBoundKiB = 1'500'000'000L / 1024;
  Serve s;
  ASSERT_TRUE(s.listening()) << slurp(s.log);
  // The limiter lets each account and each address fail 8 times: 12
  // accounts, 8 requests each, from an address per request (the peer is
  // loopback, so the panel takes X-Real-IP) all reach the password check.
  {
    auto ctx = Context::background();
    auto st = store::New(store::Connect(ctx, s.pgc.dsn("panel"), 1));
    const std::string hash = auth::HashPassword("the right password");
    for (int i = 0; i < kAccounts; i++) {
      store::User u;
      u.Username = "user" + std::to_string(i);
      u.Email = u.Username + "@x.test";
      u.PasswordHash = hash;
      u.Role = "admin";
      st->CreateUser(ctx, u);
    }
  }
  auto header = [](int i) { return "X-Real-IP: 198.51.100." + std::to_string(i + 1) + "\r\n"; };
  // Every request has its own form token and solved browser check.
  std::vector<Form> forms(kRequests);
  {
    std::vector<std::thread> open;
    for (int i = 0; i < kRequests; i++)
      open.emplace_back([&, i] { forms[i] = formOf(fetch(s.port, "GET", "/login", "", "", 30s, header(i))); });
    for (auto& t : open) t.join();
  }
  const long before = statusKB(s.pid, "VmRSS:");

  std::vector<Reply> answers(kRequests);
  std::atomic<int> ready{0};
  std::vector<std::thread> posts;
  auto t0 = Clock::now();
  for (int i = 0; i < kRequests; i++)
    posts.emplace_back([&, i] {
      const auto body =
          forms[i].fields + "&login=user" + std::to_string(i % kAccounts) + "&password=guess" + std::to_string(i);
      ready++;
      while (ready.load() < kRequests) std::this_thread::yield();
      answers[i] = fetch(s.port, "POST", "/login", forms[i].cookies, body, 30s, header(i));
    });
  for (auto& t : posts) t.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  const long peak = statusKB(s.pid, "VmHWM:");

  int checked = 0, busy = 0;
  for (int i = 0; i < kRequests; i++) {
    if (answers[i].status == 401) checked++;
    else if (answers[i].status == 429) busy++;
    else ADD_FAILURE() << "request " << i << ": " << answers[i].status << "\n" << answers[i].body;
  }
  const uint64_t slots = auth::HashGate::defaultBudgetKiB() / auth::kArgonMemoryKiB;
  std::printf("%d parallel sign-ins in %lld ms: %d checked (401), %d turned away (429); %llu checks at once; "
              "panel resident %ld MiB before, peak %ld MiB\n",
              kRequests, static_cast<long long>(took.count()), checked, busy, static_cast<unsigned long long>(slots),
              before / 1024, peak / 1024);
  // The first checks to arrive find room at once.
  EXPECT_GE(checked, static_cast<int>(std::min<uint64_t>(slots, kRequests)));
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, kBoundKiB) << "peak " << peak / 1024 << " MiB";
  EXPECT_TRUE(s.alive()) << slurp(s.log);
}
