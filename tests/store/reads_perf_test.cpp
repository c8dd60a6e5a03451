// A year of metrics and statistics: each read is one statement, and its time
// is printed for the record (no threshold beyond a sanity bound).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "seed_rows.h"

using namespace velqor;
using namespace std::chrono;

namespace {

// The median wall time of five runs of fn, in milliseconds.
template <class F>
double medianMS(F&& fn) {
  // Five runs leave one middle value once sorted. Changing the number of runs means changing the
  // index returned below as well.
  std::vector<double> t;
  for (int i = 0; i < 5; i++) {
    auto start = steady_clock::now();
    fn();
    t.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  // Index 2 is the middle of five sorted times, so a single slow run, such as a first one with
  // cold caches, does not move the result: 40, 3, 2, 9, 2.5 sorts to 2, 2.5, 3, 9, 40 and gives 3.
  return t[2];
}

TEST(StoreReads, YearOfMetricsAndStatistics) {
  seed::DB db;
  auto admin = db.user("root", "admin");
  auto res = db.user("res", "reseller");
  auto cust = db.user("cust", "customer", res);
  // 29 accounts in all, each with a year of hour rows and 48 hours of minute
  // rows, as the roll-up leaves them; the host likewise.
  db.q("INSERT INTO users (username, email, password_hash, role, parent_id) SELECT 'c' || i, 'c' || i || '@x.test', 'h', "
       "'customer', '" + res + "' FROM generate_series(1, 27) i");
  db.q("CREATE TEMP TABLE IF NOT EXISTS x (a int)");  // warm the connection
  // Stops 49 hours back, just before the minute rows start, so the two series do not overlap. Both
  // ends count: 365 * 24 - 49 + 1 = 8,712 hours.
  const std::string hourSeries =
      "generate_series(date_trunc('hour', now()) - interval '365 days', date_trunc('hour', now()) - interval '49 hours', "
      "interval '1 hour')";
  // Both ends count here too: 48 * 60 + 1 = 2,881 minutes.
  const std::string minuteSeries =
      "generate_series(date_trunc('minute', now()) - interval '48 hours', date_trunc('minute', now()), interval '1 minute')";
  for (const auto& [bucket, series] : {std::pair{"hour", hourSeries}, std::pair{"min", minuteSeries}}) {
    db.q(std::string("INSERT INTO metrics_host SELECT '") + bucket + "', t, random() * 100, 100, 1.5, 4e9, 8e9, 0, 5e10, 1e11, 1e5, 2e5 FROM " + series + " t");
    // The join pairs every time with every account but the admin: 27 generated ones plus res and
    // cust, so the hour series alone gives 29 * 8,712 = 252,648 rows.
    db.q(std::string("INSERT INTO metrics_user SELECT '") + bucket + "', t, u.id, random() * 10, 50, 1e8, 2e8 FROM " + series +
         " t, users u WHERE u.role <> 'admin'");
  }
  // One site with a year of days: 280 counts a day.
  auto d = db.domain(cust, "a.test");
  // 364 days back plus today makes 365 days, the same range the reads below ask for.
  const std::string daySeries = "generate_series(current_date - 364, current_date, interval '1 day')";
  db.q("INSERT INTO site_stats_day SELECT '" + d + "', t::date, 1000, 300, 50 FROM " + daySeries + " t");
  // The series runs to 100 for every kind and i <= n cuts it to that kind's count, which sums to
  // 280: 280 * 365 = 102,200 rows.
  db.q("INSERT INTO site_stats_dim SELECT '" + d + "', t::date, k, k || '-' || i, (random() * 100)::bigint FROM " + daySeries +
       " t, (VALUES ('page', 100), ('referrer', 100), ('not_found', 30), ('country', 10), ('language', 10), "
       "('device', 10), ('browser', 10), ('os', 10)) AS kinds(k, n), generate_series(1, 100) i WHERE i <= n");
  // Gives the planner statistics on the rows just loaded, so the times do not hinge on when
  // autovacuum gets to them.
  db.q("ANALYZE");

  auto& st = db.store();
  auto now = system_clock::now();
  auto yearAgo = now - hours{365 * 24};
  auto today = sys_days{Zone::local().dateOf(now)};
  auto adminV = seed::viewer(admin, "admin");
  auto resV = seed::viewer(res, "reseller");

  // run returns a row count so the loop can tell a real read from an empty one. RollupMetrics has
  // no rows to count and reports 1.
  struct Read {
    const char* what;
    std::function<size_t()> run;
  };
  const std::vector<Read> reads = {
      {"HostMetrics hour, 1 year", [&] { return st.HostMetrics(db.ctx, "hour", yearAgo, now).size(); }},
      {"HostMetrics min, 48 h", [&] { return st.HostMetrics(db.ctx, "min", now - 48h, now).size(); }},
      {"UserMetrics hour, 1 year", [&] { return st.UserMetrics(db.ctx, cust, "hour", yearAgo, now).size(); }},
      {"UserMetrics min, 48 h", [&] { return st.UserMetrics(db.ctx, cust, "min", now - 48h, now).size(); }},
      {"UserLoads admin hour, 1 year (29 accounts)", [&] { return st.UserLoads(db.ctx, adminV, "hour", yearAgo, now).size(); }},
      {"UserLoads reseller hour, 1 year", [&] { return st.UserLoads(db.ctx, resV, "hour", yearAgo, now).size(); }},
      {"UserLoads admin min, 1 hour", [&] { return st.UserLoads(db.ctx, adminV, "min", now - 1h, now).size(); }},
      {"SiteStatsRange 365 days", [&] { return st.SiteStatsRange(db.ctx, d, today - days{364}, today).Days.size(); }},
      {"SiteStatsBreakdown 365 days", [&] { return st.SiteStatsBreakdown(db.ctx, d, today - days{364}, today).size(); }},
      {"VisitorsByDay admin 365 days", [&] { return st.VisitorsByDay(db.ctx, adminV, today - days{364}, today).size(); }},
      {"RollupMetrics (48 h of minutes, 30 accounts)", [&] { st.RollupMetrics(db.ctx, now); return size_t{1}; }},
  };
  for (const auto& r : reads) {
    size_t n = 0;
    double ms = medianMS([&] { n = r.run(); });
    std::printf("  %-48s %8.2f ms  (%zu rows)\n", r.what, ms, n);
    RecordProperty(r.what, std::to_string(ms));
    // A read that finds nothing would be fast and prove nothing, so an empty result fails.
    EXPECT_GT(n, 0u) << r.what;
    EXPECT_LT(ms, 2000) << r.what;
  }
}

}  // namespace
