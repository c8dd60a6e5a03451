// The user list over 1,000 accounts with usage and traffic: the time of a
// page and the statements the database server committed for one (each read
// runs outside a transaction, so one statement is one commit). Printed for
// the record; run by name with --gtest_also_run_disabled_tests.
#include <cstdio>
#include <thread>

#include "pg/pool.h"

#include "web/panel.h"

using namespace paneltest;
using namespace std::chrono;
using testing::HasSubstr;

namespace {

struct UsersFigures : Panel {
  UsersFigures() { start(agentConfig(), {.agent = true, .box = true}); }
  std::string admin = user("root", "admin");
  int64_t committed() { return testdb::committed(dsn); }
  // Commits of n requests for target on a server over a pool of its own.
  int64_t commitsOf(const std::string& target, int n) {
    auto pool = store::Connect(ctx, dsn, 4);
    auto mst = store::New(pool);
    auto ms = web::New(mst, sim.agent(), box, logs.logger, agentConfig());
    auto before = committed();
    for (int i = 0; i < n; i++)
      EXPECT_EQ(as(admin, *ms).get(target).code, 200);
    ms.reset();
    mst.reset();
    pool->close();
    pool.reset();
    return committed() - before;
  }
};

TEST_F(UsersFigures, DISABLED_AThousandAccounts) {
  auto pkg = q("SELECT package_id FROM users WHERE id = '" + customer("seed") + "'");
  exec("INSERT INTO users (username, email, password_hash, role, package_id, home_dir) SELECT 'c' || i, 'c' || i || "
       "'@x.test', 'h', 'customer', '" + pkg + "', '/home/c' || i FROM generate_series(1, 1000) i");
  exec("INSERT INTO quota_usage (user_id, disk_bytes, database_bytes) SELECT id, 50 * 1048576, 1048576 FROM users "
       "WHERE username ~ '^c[0-9]+$'");
  exec("ANALYZE");
  tokenOf(admin);
  const std::string target = "/users?page=40";
  auto r = as(admin).get(target);
  ASSERT_EQ(r.code, 200);
  ASSERT_THAT(r.body, HasSubstr("51.0 MB / 100.0 MB"));

  // Time: the mean of 50 pages once the statements are prepared.
  auto t0 = steady_clock::now();
  for (int i = 0; i < 50; i++) as(admin).get(target);
  double ms = duration<double, std::milli>(steady_clock::now() - t0).count() / 50;

  auto timeOf = [&](auto&& fn) {
    auto t = steady_clock::now();
    for (int i = 0; i < 50; i++) fn();
    return duration<double, std::milli>(steady_clock::now() - t).count() / 50;
  };
  auto viewer = st->UserByID(ctx, admin);
  std::printf("  ListUsersPage %.2f ms, UsageFor %.2f ms, TrafficForUsers %.2f ms, GET /account %.2f ms\n",
              timeOf([&] { st->ListUsersPage(ctx, viewer, "", 25, 975); }),
              timeOf([&] { st->UsageFor(ctx, viewer); }),
              timeOf([&] { st->TrafficForUsers(ctx, std::chrono::system_clock::now()); }),
              timeOf([&] { as(admin).get("/account"); }));

  // Statements: two requests on a fresh pool less one (the first prepares).
  auto one = commitsOf(target, 1), two = commitsOf(target, 2);
  std::printf("GET %s, 1,001 accounts: %.2f ms a page, %lld statements a page (first on a connection: %lld)\n",
              target.c_str(), ms, static_cast<long long>(two - one), static_cast<long long>(one));
}

}  // namespace
