// Load metrics: minute rows from samples, the hourly roll-up in whole UTC
// hours on any session time zone, retention, and the ranking of accounts.
#include <gtest/gtest.h>

#include <cmath>

#include "seed_rows.h"

using namespace velqor;
using namespace std::chrono;

namespace {

using Time = system_clock::time_point;
// A whole UTC hour, so hour rows start at kBase, kBase + 1h and so on, and a minute offset tells
// its row: kBase + 95min belongs to the row of kBase + 1h.
const Time kBase = sys_days{2026y / 12 / 16} + 9h;  // 09:00 UTC

// Nearly every host value is derived from cpu, so a test can work out the expected row from that
// one number. The factor 1'000'003 makes an hour's mean of MemUsed rarely whole, which brings the
// rounding into play. Leaving users out means that there was no user list at all.
metrics::Sample sample(Time at, double cpu, std::optional<std::vector<metrics::User>> users = std::nullopt) {
  metrics::Sample s;
  s.At = at;
  s.Host.CPU = cpu;
  s.Host.Cores = 4;
  s.Host.Load1 = cpu / 10;
  s.Host.MemTotal = 8'000'000'000;
  s.Host.MemUsed = 1'000'000'000 + static_cast<int64_t>(cpu) * 1'000'003;
  s.Host.SwapUsed = static_cast<int64_t>(cpu) * 7;
  s.Host.Disks = {{"/", 100'000, 40'000 + static_cast<int64_t>(cpu)}, {"/home", 900'000, 1'000}};
  s.Host.NetRx = cpu * 3;
  s.Host.NetTx = cpu * 5;
  s.Users = std::move(users);
  return s;
}

TEST(Metrics, SavingSamples) {
  seed::DB db;
  auto u = db.user("amy", "customer", {}, 2001);
  auto& st = db.store();
  // Maps Linux ids to account ids; SaveMetrics needs it because samples name users by Linux id,
  // while rows are read back by account id.
  auto ids = st.LinuxUIDs(db.ctx);
  EXPECT_EQ(ids, (std::map<int64_t, std::string>{{2001, u}}));

  // The time is cut to the minute; a second sample of the minute is ignored;
  // unknown Linux ids are skipped; a repeated one keeps its first entry.
  st.SaveMetrics(db.ctx, sample(kBase + 10s, 40, std::vector<metrics::User>{{4242, 99, 9}, {2001, 12.5, 3000}, {2001, 80, 1}}), ids);
  // Had this sample replaced the first one, the minute would read 90 for the host and 50 for the
  // user below.
  st.SaveMetrics(db.ctx, sample(kBase + 50s, 90, std::vector<metrics::User>{{2001, 50, 5000}}), ids);
  auto noDisks = sample(kBase + 1min, 10);  // no user list, no file systems
  noDisks.Host.Disks.clear();
  st.SaveMetrics(db.ctx, noDisks, ids);

  // Both ends of the range are inclusive: the row at kBase + 1min is the second one expected.
  auto host = st.HostMetrics(db.ctx, "min", kBase, kBase + 1min);
  ASSERT_EQ(host.size(), 2u);
  EXPECT_EQ(host[0].At, kBase);
  // A minute row comes from a single sample, so its peak equals its value; NetTx is 40 * 5 = 200.
  EXPECT_EQ((std::vector<double>{host[0].CPU, host[0].CPUMax, host[0].NetTx}), (std::vector<double>{40, 40, 200}));
  // Disk figures are sums over the file systems: 40'040 + 1'000 used of 100'000 + 900'000.
  EXPECT_EQ((std::vector<int64_t>{host[0].DiskUsed, host[0].DiskTotal}), (std::vector<int64_t>{41'040, 1'000'000}));
  EXPECT_EQ((std::vector<int64_t>{host[1].DiskUsed, host[1].DiskTotal}), (std::vector<int64_t>{0, 0}));

  auto mine = st.UserMetrics(db.ctx, u, "min", kBase, kBase + 1h);
  // One row for the whole hour: the sample without a user list left none at 09:01.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ((std::vector<double>{mine[0].CPU, mine[0].CPUMax}), (std::vector<double>{12.5, 12.5}));
  EXPECT_EQ((std::vector<int64_t>{mine[0].Mem, mine[0].MemMax}), (std::vector<int64_t>{3000, 3000}));
  // A malformed id is an error, not an empty result.
  EXPECT_ANY_THROW(st.UserMetrics(db.ctx, "not-a-uuid", "min", kBase, kBase + 1h));
}

// One hour's aggregate of the given minute points.
struct Agg {
  double cpu = 0, cpuMax = 0, load = 0, rx = 0;
  int64_t mem = 0, memTotal = 0, disk = 0;
};
// States the roll-up's rules independently of the SQL: means for cpu, load, traffic and used
// memory, maxima for the cpu peak, total memory and used disk. pts must not be empty, because the
// means divide by its size.
Agg aggregate(const std::vector<store::HostPoint>& pts) {
  Agg a;
  // Summed as a double, which is exact here: sixty values near 10^9 stay far below 2^53.
  double mem = 0;
  for (const auto& p : pts) {
    a.cpu += p.CPU;
    a.load += p.Load1;
    a.rx += p.NetRx;
    mem += static_cast<double>(p.MemUsed);
    a.cpuMax = std::max(a.cpuMax, p.CPUMax);
    a.memTotal = std::max(a.memTotal, p.MemTotal);
    a.disk = std::max(a.disk, p.DiskUsed);
  }
  auto n = static_cast<double>(pts.size());
  a.cpu /= n;
  a.load /= n;
  a.rx /= n;
  // Rounded to the nearest whole number, since the test compares it for equality with the stored
  // integer.
  a.mem = std::llround(mem / n);
  return a;
}

// The two other zones lie 5:45 ahead of and 3:30 behind UTC in December, so hours cut in session
// time would start at :15 or :30 UTC and fail the comparison of starts. Each zone gets its own
// database.
TEST(Metrics, RollupMakesWholeUTCHoursOnAnySessionZone) {
  for (const char* zone : {"UTC", "Asia/Kathmandu", "America/St_Johns"}) {
    SCOPED_TRACE(zone);
    seed::DB db;
    db.zone(zone);
    auto u = db.user("amy", "customer", {}, 2001);
    auto& st = db.store();
    std::map<int64_t, std::string> ids{{2001, u}};
    // Minute samples from 09:30 to 11:59 UTC.
    for (int m = 30; m < 180; m++) {
      // 37 and 101 share no factor, so 101 consecutive minutes give 101 different values in
      // scattered order: m = 30 gives 100, m = 31 gives 36. A row counted in the wrong hour
      // therefore shifts the means.
      double cpu = (m * 37) % 101;
      st.SaveMetrics(db.ctx, sample(kBase + minutes{m}, cpu, std::vector<metrics::User>{{2001, cpu / 2, m * 1000}}), ids);
    }
    auto hourStarts = [&] {
      std::vector<Time> out;
      // Reads a day to either side, so that a row with an unexpected start shows up as well.
      for (const auto& p : st.HostMetrics(db.ctx, "hour", kBase - 24h, kBase + 24h)) out.push_back(p.At);
      return out;
    };
    struct Step {
      Time now;
      std::vector<Time> want;
    };
    const std::vector<Step> steps = {
        {kBase + 1h + 59min + 59s, {kBase}},                 // 10:59:59: the hours before 10:00
        {kBase + 2h, {kBase, kBase + 1h}},                   // 11:00: 10:00 to 11:00 is added
        {kBase + 3h + 30s, {kBase, kBase + 1h, kBase + 2h}},
    };
    for (const auto& s : steps) {
      // The steps build on each other in one database. Minute rows up to 11:59 exist from the
      // start, so only the time passed in keeps the 10:00 hour out of the first step.
      st.RollupMetrics(db.ctx, s.now);
      EXPECT_EQ(hourStarts(), s.want);
    }

    // Every hour row is the aggregate of exactly its UTC hour's minute rows.
    auto minutesRows = st.HostMetrics(db.ctx, "min", kBase, kBase + 3h);
    auto userMinutes = st.UserMetrics(db.ctx, u, "min", kBase, kBase + 3h);
    auto hours = st.HostMetrics(db.ctx, "hour", kBase, kBase + 3h);
    auto userHours = st.UserMetrics(db.ctx, u, "hour", kBase, kBase + 3h);
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(hours.size(), 3u);
    ASSERT_EQ(userHours.size(), 3u);
    // The first hour has only the 30 rows from 09:30 on, so its means must divide by the rows
    // present, not by 60.
    for (size_t h = 0; h < hours.size(); h++) {
      std::vector<store::HostPoint> in;
      double userCPU = 0, userN = 0;
      int64_t userMemMax = 0;
      for (const auto& p : minutesRows)
        if (floor<std::chrono::hours>(p.At) == hours[h].At) in.push_back(p);
      for (const auto& p : userMinutes)
        if (floor<std::chrono::hours>(p.At) == userHours[h].At) userCPU += p.CPU, userN++, userMemMax = std::max(userMemMax, p.MemMax);
      auto want = aggregate(in);
      // Means are compared with a tolerance for floating-point error; maxima and the rounded
      // memory must match exactly.
      EXPECT_NEAR(hours[h].CPU, want.cpu, 1e-4);
      EXPECT_NEAR(hours[h].Load1, want.load, 1e-5);
      EXPECT_NEAR(hours[h].NetRx, want.rx, 1e-3);
      EXPECT_EQ(hours[h].CPUMax, want.cpuMax);
      EXPECT_EQ(hours[h].MemUsed, want.mem);
      EXPECT_EQ(hours[h].MemTotal, want.memTotal);
      EXPECT_EQ(hours[h].DiskUsed, want.disk);
      EXPECT_NEAR(userHours[h].CPU, userCPU / userN, 1e-4);
      EXPECT_EQ(userHours[h].MemMax, userMemMax);
    }

    // A late minute row of an hour already rolled up changes nothing.
    st.SaveMetrics(db.ctx, sample(kBase + 5min, 100), ids);
    st.RollupMetrics(db.ctx, kBase + 3h + 1min);
    // With equal inclusive ends the range holds just the 09:00 row.
    EXPECT_EQ(st.HostMetrics(db.ctx, "hour", kBase, kBase)[0].CPU, hours[0].CPU);
  }
}

TEST(Metrics, Retention) {
  seed::DB db;
  auto& st = db.store();
  // Not on a whole hour, so a cutoff counted from the start of the hour would show; still on a
  // whole minute, so cutting samples to the minute leaves their age unchanged.
  const Time now = kBase + 17min;
  for (auto at : {now - 48h, now - 48h - 1min}) st.SaveMetrics(db.ctx, sample(at, 1), {});
  for (auto at : {now - hours{400 * 24}, now - hours{400 * 24} - 1s}) {
    auto secs = duration_cast<seconds>(at.time_since_epoch()).count();
    // Hour rows this old are written directly, as seconds added to the epoch, which keeps the
    // session time zone out of the value.
    db.q("INSERT INTO metrics_host VALUES ('hour', 'epoch'::timestamptz + " + std::to_string(secs) +
         " * interval '1 second', 1, 1, 1, 1, 1, 1, 1, 1, 1, 1)");
  }
  // The roll-up call also deletes the expired rows, each bucket with its own age limit.
  st.RollupMetrics(db.ctx, now);
  auto at = [&](const std::string& bucket, Time from, Time to) {
    std::vector<Time> out;
    for (const auto& p : st.HostMetrics(db.ctx, bucket, from, to)) out.push_back(p.At);
    return out;
  };
  // The range starts at 49 hours, so the row one minute past the limit would appear if it were
  // still there.
  EXPECT_EQ(at("min", now - 49h, now), std::vector<Time>{now - 48h});  // exactly 48 hours old: kept
  EXPECT_EQ(at("hour", now - hours{401 * 24}, now - hours{399 * 24}), std::vector<Time>{now - hours{400 * 24}});
}

TEST(Metrics, UserLoadsByScope) {
  seed::DB db;
  auto admin = db.user("root", "admin");
  auto res = db.user("res", "reseller");
  // 101 customers of the reseller, cpu rising with the number; one more
  // customer of nobody; every one has two minute rows.
  db.q("INSERT INTO users (username, email, password_hash, role, parent_id) SELECT 'c' || i, 'c' || i || '@x.test', 'h', "
       "'customer', '" + res + "' FROM generate_series(1, 101) i");
  auto lone = db.user("lone", "customer");
  // Customer number i gets cpu i and i + 1, so c101 averages 101.5; memory 10 and 11 averages
  // 10.5. Names that don't match the pattern, such as lone and res, count from 0.
  db.q("INSERT INTO metrics_user (bucket, at, user_id, cpu, cpu_max, mem, mem_max) "
       "SELECT 'min', '2026-12-16 09:00Z'::timestamptz + k * interval '1 minute', id, "
       "CASE WHEN username::text ~ '^c[0-9]+$' THEN substring(username::text from 2)::int ELSE 0 END + k, 500, 10 + k, 1000 * k "
       "FROM users, generate_series(0, 1) k WHERE role <> 'admin'");
  auto& st = db.store();
  auto loads = [&](const std::string& id, const std::string& role) {
    return st.UserLoads(db.ctx, seed::viewer(id, role), "min", kBase, kBase + 1min);
  };

  auto all = loads(admin, "admin");
  // 103 accounts have rows, but the ranking stops at 100. It goes by mean cpu, highest first;
  // cpu_max is 500 for all of them and could not order them.
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ((std::vector<std::string>{all[0].Username, all[1].Username}), (std::vector<std::string>{"c101", "c100"}));
  EXPECT_EQ((std::vector<double>{all[0].CPU, all[0].CPUMax}), (std::vector<double>{101.5, 500}));
  EXPECT_EQ((std::vector<int64_t>{all[0].Mem, all[0].MemMax}), (std::vector<int64_t>{11, 1000}));  // 10.5 rounds up

  auto mine = loads(lone, "customer");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].UserID, lone);
  EXPECT_EQ(mine[0].Role, "customer");
  auto theirs = loads(res, "reseller");
  EXPECT_EQ(theirs.size(), 100u);
  for (const auto& l : theirs) EXPECT_NE(l.UserID, lone);
  // Only minute rows were inserted, so the hour bucket has nothing to return.
  EXPECT_TRUE(st.UserLoads(db.ctx, seed::viewer(lone, "customer"), "hour", kBase, kBase + 1h).empty());
}

}  // namespace
