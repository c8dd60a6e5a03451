// Visitor statistics: each visitor once per domain and day, additions by
// upsert, the prune with its top 100 of past days, and the range reads.
#include <gtest/gtest.h>

#include "seed_rows.h"

using namespace velqor;
using namespace std::chrono;
using store::DayReports;

namespace {

stats::Visitor visitor(std::string country, std::string device = "desktop") {
  return stats::Visitor{std::move(country), "en", std::move(device), "firefox", "linux"};
}

std::map<std::string, int64_t> dim(const store::SiteStats& s, const std::string& kind) {
  std::map<std::string, int64_t> out;
  if (!s.Dims.count(kind)) return out;
  for (const auto& c : s.Dims.at(kind)) out[c.Value] = c.N;
  return out;
}

const sys_days kDay = 2026y / 12 / 16;

TEST(SiteStats, VisitorsCountOncePerDay) {
  seed::DB db;
  auto u = db.user("amy", "customer");
  auto d = db.domain(u, "a.test");
  auto& st = db.store();

  stats::Day first;
  first.PageViews = 4;
  first.BotHits = 2;
  first.Visitors = {{"h1", visitor("DE")}, {"h2", visitor("")}};
  first.Pages = {{"/", 3}, {"", 1}};
  first.Referrers = {{"https://search.test/", 2}};
  first.NotFound = {{"/missing", 1}};
  stats::Day again;  // the same visitor in a later scan of the same day, and a new one
  again.PageViews = 1;
  again.Visitors = {{"h1", visitor("DE")}, {"h3", visitor("FR", "mobile")}};
  again.Pages = {{"/", 1}};
  // The key is read as a date: others are skipped; an absent report too.
  st.SaveTraffic(db.ctx, u, "A.TEST", {}, {}, DayReports{{"2026-12-16", first}, {"16.12.2026", again}, {"2026-12-17", std::nullopt}});
  st.SaveTraffic(db.ctx, u, "a.test", {}, {}, DayReports{{"2026-12-16", again}});

  auto s = st.SiteStatsRange(db.ctx, d, kDay, kDay);
  ASSERT_EQ(s.Days.size(), 1u);
  EXPECT_EQ(s.Days[0].Day, kDay);
  EXPECT_EQ((std::vector<int64_t>{s.PageViews, s.Visitors, s.BotHits}), (std::vector<int64_t>{5, 3, 2}));
  EXPECT_EQ(dim(s, "country"), (std::map<std::string, int64_t>{{"", 1}, {"DE", 1}, {"FR", 1}}));
  EXPECT_EQ(dim(s, "device"), (std::map<std::string, int64_t>{{"desktop", 2}, {"mobile", 1}}));
  EXPECT_EQ(dim(s, "language"), (std::map<std::string, int64_t>{{"en", 3}}));
  EXPECT_EQ(dim(s, "page"), (std::map<std::string, int64_t>{{"", 1}, {"/", 4}}));
  EXPECT_EQ(dim(s, "referrer"), (std::map<std::string, int64_t>{{"https://search.test/", 2}}));
  EXPECT_EQ(dim(s, "not_found"), (std::map<std::string, int64_t>{{"/missing", 1}}));

  // A report of only seen visitors and nothing else writes no day row.
  auto other = kDay + days{1};
  db.q("INSERT INTO site_stats_seen VALUES ('" + d + "', '2026-12-17', 'h1')");
  stats::Day seenOnly;
  seenOnly.Visitors = {{"h1", visitor("DE")}};
  st.SaveTraffic(db.ctx, u, "a.test", {}, {}, DayReports{{"2026-12-17", seenOnly}});
  EXPECT_EQ(db.q("SELECT count(*) FROM site_stats_day WHERE day = '2026-12-17'"), "0");
  EXPECT_EQ(st.SiteStatsRange(db.ctx, d, other, other).Days[0].Visitors, 0);
}

TEST(SiteStats, RangesAndScope) {
  seed::DB db;
  auto admin = db.user("root", "admin");
  auto res = db.user("res", "reseller");
  auto cust = db.user("bob", "customer", res);
  auto lone = db.user("amy", "customer");
  auto& st = db.store();
  auto today = sys_days{Zone::local().dateOf(system_clock::now())};
  auto dayText = [](sys_days d) { return formatDate(year_month_day{d}); };

  auto rd = db.domain(res, "r.test");
  auto cd = db.domain(cust, "c.test");
  db.domain(lone, "l.test");
  stats::Day one;
  one.PageViews = 10;
  one.Visitors = {{"x", visitor("DE")}};
  // 21 referrers: 19 strong ones, two of equal sum at the 20th place.
  for (int i = 0; i < 19; i++) one.Referrers["r" + std::to_string(100 + i)] = 50 - i;
  one.Referrers["tie-b"] = 5;
  one.Referrers["tie-a"] = 5;
  for (const auto& [dom, owner] : std::vector<std::pair<std::string, std::string>>{{"r.test", res}, {"c.test", cust}, {"l.test", lone}})
    st.SaveTraffic(db.ctx, owner, dom, {}, {}, DayReports{{dayText(today), one}, {dayText(today - days{3}), one}});

  // 30 days without data: 30 zero rows, zero totals, no values.
  auto empty = st.SiteStatsRange(db.ctx, rd, today - days{60}, today - days{31});
  ASSERT_EQ(empty.Days.size(), 30u);
  EXPECT_EQ(empty.Days.front().Day, today - days{60});
  EXPECT_EQ(empty.Days.back().Day, today - days{31});
  EXPECT_EQ(empty.PageViews + empty.Visitors + empty.BotHits, 0);
  EXPECT_TRUE(empty.Dims.empty());

  // A range ending today includes today; the 20th place goes to the first in text order.
  auto week = st.SiteStatsRange(db.ctx, cd, today - days{6}, today);
  ASSERT_EQ(week.Days.size(), 7u);
  EXPECT_EQ(week.Days.back().PageViews, 10);
  EXPECT_EQ(week.Days[3].PageViews, 10);
  EXPECT_EQ((std::vector<int64_t>{week.PageViews, week.Visitors}), (std::vector<int64_t>{20, 2}));
  const auto& refs = week.Dims.at("referrer");
  ASSERT_EQ(refs.size(), 20u);
  EXPECT_EQ(refs.front().Value, "r100");
  EXPECT_EQ(refs.front().N, 100);
  EXPECT_EQ(refs.back().Value, "tie-a");

  // The breakdown has every value, strongest first within each kind.
  auto rows = st.SiteStatsBreakdown(db.ctx, cd, today - days{6}, today);
  ASSERT_EQ(rows.size(), 5u + 21u);
  EXPECT_EQ((std::vector<std::string>{rows[0].Kind, rows[5].Kind, rows[5].Value, rows.back().Value}),
            (std::vector<std::string>{"browser", "referrer", "r100", "tie-b"}));

  struct Case {
    store::User viewer;
    int64_t perDay;
  };
  const std::vector<Case> cases = {
      {seed::viewer(admin, "admin"), 30},
      {seed::viewer(res, "reseller"), 20},
      {seed::viewer(cust, "customer"), 10},
  };
  for (const auto& c : cases) {
    auto days3 = st.VisitorsByDay(db.ctx, c.viewer, today - days{3}, today);
    ASSERT_EQ(days3.size(), 4u);
    EXPECT_EQ((std::vector<int64_t>{days3[0].PageViews, days3[1].PageViews, days3[3].PageViews}),
              (std::vector<int64_t>{c.perDay, 0, c.perDay}))
        << c.viewer.Role;
  }
}

TEST(SiteStats, PruneKeepsRecentDaysAndTheStrongestValues) {
  seed::DB db;
  auto u = db.user("amy", "customer");
  auto d = db.domain(u, "a.test");
  auto& st = db.store();
  auto now = sys_days{2026y / 12 / 16} + 10h;
  auto dayText = [](sys_days x) { return formatDate(year_month_day{x}); };

  // 105 pages with counts 105..1, but places 99 to 102 tied at 7; the same
  // spread over countries (visitor attributes are never cut).
  stats::Day big;
  for (int i = 0; i < 105; i++) {
    int n = i >= 98 && i <= 101 ? 7 : 105 - i;
    char name[16];
    std::snprintf(name, sizeof name, "/p%03d", i);
    big.Pages[name] = n;
    big.NotFound[name] = n;
    big.Visitors["v" + std::to_string(i)] = visitor("c" + std::to_string(i));
  }
  for (auto day : {kDay, kDay - days{1}, kDay - days{2}, kDay - days{400}, kDay - days{401}})
    st.SaveTraffic(db.ctx, u, "a.test", {}, {}, DayReports{{dayText(day), big}});
  st.PruneSiteStats(db.ctx, now, Zone::utc());

  auto count = [&](const std::string& where) {
    return std::stoll(db.q("SELECT count(*) FROM site_stats_dim WHERE domain_id = '" + d + "' AND " + where));
  };
  struct Case {
    sys_days day;
    int64_t pages, countries, seen;
    bool dayRow;
  };
  const std::vector<Case> cases = {
      {kDay, 105, 105, 105, true},              // today: never cut
      {kDay - days{1}, 100, 105, 105, true},    // yesterday: cut, hashes kept
      {kDay - days{2}, 100, 105, 0, true},      // the hashes of the day before yesterday go
      {kDay - days{400}, 100, 105, 0, true},    // 400 days old: kept
      {kDay - days{401}, 0, 0, 0, false},       // older: gone
  };
  for (const auto& c : cases) {
    auto at = "day = '" + dayText(c.day) + "'";
    EXPECT_EQ(count(at + " AND kind = 'page'"), c.pages) << dayText(c.day);
    EXPECT_EQ(count(at + " AND kind = 'not_found'"), c.pages) << dayText(c.day);
    EXPECT_EQ(count(at + " AND kind = 'country'"), c.countries) << dayText(c.day);
    EXPECT_EQ(std::stoll(db.q("SELECT count(*) FROM site_stats_seen WHERE " + at)), c.seen) << dayText(c.day);
    EXPECT_EQ(db.q("SELECT count(*) FROM site_stats_day WHERE " + at), c.dayRow ? "1" : "0") << dayText(c.day);
  }
  // Of the four tied at places 99 to 102, the first two in text order stay.
  auto y = "day = '" + dayText(kDay - days{1}) + "' AND kind = 'page' AND value IN ";
  EXPECT_EQ(count(y + "('/p098', '/p099')"), 2);
  EXPECT_EQ(count(y + "('/p100', '/p101', '/p104')"), 0);
}

}  // namespace
