// Disk quotas and usage: the figures against a package, the host quota
// pushes and the measurement pass against the stand-in agent.
#include <thread>

#include "web/panel.h"
#include "web/users/quota.h"

using namespace paneltest;
using testing::HasSubstr;

namespace {

// Checks the quota arithmetic on plain structs first, then the host pushes and the measurement
// pass against the simulated agent and a test database. The fixture creates the customer carol
// before a test body runs; the test then shapes the agent through sim, starts a server, calls the
// function under test directly and reads back what the agent received or what the store holds.
// Agent state and the last recorded request carry over from step to step, so the order of reset,
// setState, fail and the call decides what an expectation sees.
constexpr int64_t MB = 1048576;

TEST(QuotaState, FiguresAgainstThePackage) {
  store::User c;
  c.Role = "customer";
  c.DiskMB = 100;
  // Disk and database bytes count together against the one limit: 50 MB + 25 MB = 75 MB of 100 MB,
  // which is 75 % and still below the warning.
  auto q = web::makeQuota(c, {50 * MB, 25 * MB, {}});
  EXPECT_EQ(q.Used, 75 * MB);
  EXPECT_EQ(q.Limit, 100 * MB);
  EXPECT_EQ(q.Percent, 75);
  EXPECT_FALSE(q.Warn());
  EXPECT_FALSE(q.Full());
  // Over takes the growth being asked for: 75 + 30 = 105 MB passes the limit, while a negative
  // growth frees space and does not.
  EXPECT_TRUE(q.Over(30 * MB));
  EXPECT_FALSE(q.Over(-30 * MB));

  auto full = web::makeQuota(c, {100 * MB, 0, {}});
  EXPECT_EQ(full.Percent, 100);
  EXPECT_TRUE(full.Full());
  EXPECT_TRUE(full.Warn());
  // Exactly at the limit Over is true even for no growth at all, so reaching 100 MB already counts
  // as over.
  EXPECT_TRUE(full.Over(0));

  // 300 MB of 100 MB would be 300 %, but the percentage is capped at 100.
  auto beyond = web::makeQuota(c, {300 * MB, 0, {}});
  EXPECT_EQ(beyond.Percent, 100);

  // Resellers never have a limit, whatever their package says.
  store::User r;
  r.Role = "reseller";
  r.DiskMB = 10000;
  auto rq = web::makeQuota(r, {5000 * MB, 0, {}});
  EXPECT_EQ(rq.Limit, 0);
  EXPECT_EQ(rq.Percent, 0);
  // A limit of 0 means unlimited, not "no space": neither the 5000 MB in use nor another 1 GB (1
  // << 30) trips a check.
  EXPECT_FALSE(rq.Warn() || rq.Full() || rq.Over(1 << 30));

  auto none = web::makeQuota(c, store::Usage{});
  EXPECT_EQ(none.Used, 0);
  // The zero time point stands for "never measured"; the measurement tests below rely on it to
  // tell whether a figure was stored.
  EXPECT_EQ(none.At, std::chrono::system_clock::time_point{});
}

TEST(QuotaState, HumanBytes) {
  // Units step by 1024 and the unit is chosen before rounding, so 1048575 stays in KB and rounds
  // up to 1024.0 instead of becoming 1.0 MB. Negative numbers are printed as plain bytes.
  for (auto [n, want] : std::vector<std::pair<int64_t, std::string>>{{0, "0 B"},
                                                                       {1023, "1023 B"},
                                                                       {1024, "1.0 KB"},
                                                                       {1536, "1.5 KB"},
                                                                       {1048575, "1024.0 KB"},
                                                                       {1048576, "1.0 MB"},
                                                                       {1073741824, "1.0 GB"},
                                                                       {-5, "-5 B"}})
    EXPECT_EQ(web::humanBytes(n), want) << n;
}

struct Quota : Panel {
  std::string carol = customer("carol");  // 100 MB package, home folder
  void setState(json j) { sim.state(std::move(j)); }
  store::User row(const std::string& id) { return st->UserByID(ctx, id); }
};

TEST_F(Quota, PushesCustomersTheirDiskAndEveryoneElseNone) {
  // The reseller has no home folder until the UPDATE below; accounts without one are passed over.
  auto rid = user("rita", "reseller");
  exec("UPDATE users SET home_dir = '/home/rita' WHERE id = '" + rid + "'");
  user("nohome");  // no system account yet: skipped
  auto s = server(agentConfig(), {.agent = true});
  web::applyDiskQuota(*s, ctx, row(carol));
  EXPECT_EQ(sim.raw("quota.set"), R"({"limit_mb":100,"username":"carol"})");
  web::applyDiskQuota(*s, ctx, row(rid));
  EXPECT_EQ(sim.raw("quota.set"), R"({"limit_mb":0,"username":"rita"})");

  // Clears what the direct calls above left behind, so the quotas read next come from the pass
  // alone.
  sim.ctl("reset");
  web::syncDiskQuotas(*s, ctx);
  EXPECT_EQ(sim.state()["quotas"], json({{"carol", 100}}));

  // A host without quotas: the pass sends nothing; a direct call's
  // "not enabled" answer is not logged.
  sim.ctl("reset");
  setState({{"quota_enabled", false}});
  web::syncDiskQuotas(*s, ctx);
  // An empty string means no such request since the reset, which is why the reset must come before
  // this pass.
  EXPECT_EQ(sim.raw("quota.set"), "");
  web::applyDiskQuota(*s, ctx, row(carol));
  EXPECT_NE(sim.raw("quota.set"), "");
  EXPECT_FALSE(logs.has("set disk quota"));

  setState({{"quota_enabled", true}});
  // A real failure, in contrast to the "not enabled" answer above, is logged together with the
  // agent's own message. It applies to one call.
  sim.fail("quota.set", {.status = 500, .msg = "quota tool crashed", .times = 1});
  web::applyDiskQuota(*s, ctx, row(carol));
  EXPECT_TRUE(logs.has("set disk quota"));
  EXPECT_TRUE(logs.has("quota tool crashed"));

  sim.fail("quota.status", {.status = 500, .msg = "down", .times = 1});
  // When the status cannot be read, the answer is "no hard quota" and nothing is thrown.
  EXPECT_FALSE(web::hardQuotaOn(*s, ctx));
}

TEST_F(Quota, MeasuresHomesAndDatabases) {
  auto dave = customer("dave");
  auto rid = user("rita", "reseller");
  exec("UPDATE users SET home_dir = '/home/rita' WHERE id = '" + rid + "'");
  exec("UPDATE users SET parent_id = '" + rid + "' WHERE id = '" + dave + "'");
  exec("UPDATE packages SET db_engines = '{postgresql,mysql}', max_postgresql_dbs = 5, max_mysql_dbs = 5");
  st->AddDatabase(ctx, {.ID = "00000000-0000-4000-8000-0000000000a1", .UserID = carol, .Owner = "", .Engine = "postgresql", .Name = "carol_a",
                        .DBUser = "carol_a", .Sealed = "", .CreatedAt = {}});
  st->AddDatabase(ctx, {.ID = "00000000-0000-4000-8000-0000000000a2", .UserID = carol, .Owner = "", .Engine = "mysql", .Name = "carol_b",
                        .DBUser = "carol_b", .Sealed = "", .CreatedAt = {}});
  // carol has one database in each engine, 20 + 5 = 25 MB. The database "stranger" has no row in
  // the panel and must not be added to anyone's figure.
  setState({{"disk_usage", {{"carol", 50 * MB}, {"dave", 7}, {"rita", 1000}}},
            {"db_sizes", {{"postgresql", {{"carol_a", 20 * MB}, {"stranger", 999}}}, {"mysql", {{"carol_b", 5 * MB}}}}}});
  auto s = server(agentConfig(), {.agent = true});
  auto m = web::MeasureOnce(*s, ctx);
  // carol, dave and rita: the count is of accounts measured, resellers included.
  EXPECT_EQ(m.count, 3);
  EXPECT_EQ(m.error, "");
  auto u = st->UsageOf(ctx, carol);
  EXPECT_EQ(u.DiskBytes, 50 * MB);
  EXPECT_EQ(u.DatabaseBytes, 25 * MB);
  EXPECT_NE(u.At, std::chrono::system_clock::time_point{});
  EXPECT_EQ(sim.raw("disk.usage"), R"({"parent":"","username":"rita"})");  // the last in name order
  EXPECT_EQ(st->UsageOf(ctx, dave).DiskBytes, 7);

  // One account failing: its figures stay, the first failure is reported,
  // the others are measured.
  setState({{"disk_usage", {{"carol", 60 * MB}, {"dave", 8}, {"rita", 2000}}}});
  // The single failure falls on carol because accounts are measured in name order.
  sim.fail("disk.usage", {.status = 500, .msg = "du failed", .times = 1});
  m = web::MeasureOnce(*s, ctx);
  EXPECT_EQ(m.count, 2);
  EXPECT_EQ(m.error, "carol: du failed (HTTP 500)");
  // Still the figure of the first pass, not the 60 MB the agent now holds, while dave moves on
  // from 7 to 8.
  EXPECT_EQ(st->UsageOf(ctx, carol).DiskBytes, 50 * MB);
  EXPECT_EQ(st->UsageOf(ctx, dave).DiskBytes, 8);
}

TEST_F(Quota, ANegativeSizeSkipsOnlyThatAccount) {
  customer("dave");
  setState({{"disk_usage", {{"carol", -1}, {"dave", 4096}}}});
  auto s = server(agentConfig(), {.agent = true});
  auto m = web::MeasureOnce(*s, ctx);
  EXPECT_EQ(m.count, 1);
  EXPECT_EQ(m.error, "");
  // No figure was stored for carol, so her time is still the zero one. The negative size goes to
  // the log and not into m.error.
  EXPECT_EQ(st->UsageOf(ctx, carol).At, std::chrono::system_clock::time_point{});
  EXPECT_EQ(st->UsageOf(ctx, st->UserByLogin(ctx, "dave").ID).DiskBytes, 4096);
  EXPECT_TRUE(logs.has("negative disk usage"));
}

TEST_F(Quota, UnreadableAnswersAreSkippedAndCancellationStops) {
  // A size that is text instead of a number is passed over without being reported as an error.
  setState({{"disk_usage", {{"carol", "lots"}}}});
  auto s = server(agentConfig(), {.agent = true});
  auto m = web::MeasureOnce(*s, ctx);
  EXPECT_EQ(m.count, 0);
  EXPECT_EQ(m.error, "");

  // With a context cancelled beforehand nothing is measured and the pass says so in its error,
  // unlike the unreadable answer above.
  auto done = ctx.withCancel();
  done.cancel();
  m = web::MeasureOnce(*s, done);
  EXPECT_EQ(m.count, 0);
  EXPECT_NE(m.error, "");
}

// The job pushes quotas, mail and FTP at once, before its first wait.
TEST_F(Quota, TheJobPushesEverythingAtStart) {
  st->AddFTPAccount(ctx, carol, "carol_up", "$2y$11$x", "uploads");
  auto s = server(agentConfig(), {.agent = true});
  auto job = ctx.withCancel();
  // RunQuota blocks until its context is cancelled, so it needs a thread of its own. The lambda
  // borrows s and job, so the thread must be joined before they go out of scope.
  std::thread run([&] { web::RunQuota(*s, job); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for the FTP push for at most 10 seconds, so a job that never sends it fails the
  // expectations below instead of hanging the test.
  while (!sim.received("ftp.sync") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  job.cancel();
  run.join();
  EXPECT_THAT(sim.raw("ftp.sync"), HasSubstr("carol_up"));
  EXPECT_EQ(sim.raw("quota.set"), R"({"limit_mb":100,"username":"carol"})");
  EXPECT_TRUE(sim.received("mail.sync"));
  // Measurement waits for the first cycle.
  EXPECT_FALSE(sim.received("disk.usage"));
}

}  // namespace
