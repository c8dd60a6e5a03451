// Traffic accounting: one transaction per domain with its cursor, monthly
// sums in the time's own zone, cursor pruning and the suspension switch.
#include <gtest/gtest.h>

#include "seed_rows.h"

using namespace velqor;
using namespace std::chrono;
using store::DayReports;
using traffic::Cursor;

namespace {

// Whole days count from midnight UTC, so without minutes this is the first instant of the day.
// Hours convert to minutes implicitly, so sums such as 23h + 30min can be passed.
system_clock::time_point utc(sys_days d, minutes m = {}) { return d + m; }

TEST(Traffic, SaveAddsMonthsStatsAndCursorTogether) {
  seed::DB db;
  auto u = db.user("amy", "customer");
  db.domain(u, "a.test");
  auto& st = db.store();
  auto dec = utc(2026y / 12 / 15);

  EXPECT_TRUE(st.TrafficCursors(db.ctx, {}).empty());
  EXPECT_TRUE(st.TrafficCursors(db.ctx, {"a.test"}).empty());  // never scanned

  // Unreadable month keys and amounts of 0 or less are skipped; the rest goes on.
  std::map<std::string, int64_t> months = {{"2026-12", 1000}, {"2026-13", 5}, {"", 7},      {"2026-1", 9},
                                           {"2026-11", 0},    {"2026-10", -3}, {"2026-09", 40}};
  // The value is 2^64 - 1, while PostgreSQL's bigint ends at 2^63 - 1, so reading this cursor back
  // unchanged shows that the inode survives the round trip through the database.
  const Cursor big{18446744073709551615ull, 4096};  // an inode above 2^63 - 1
  st.SaveTraffic(db.ctx, u, "a.test", months, big, {});
  st.SaveTraffic(db.ctx, u, "a.test", {{"2026-12", 500}}, Cursor{7, 8192}, {});
  // Bytes of one month add up over calls, 1000 + 500, while the cursor is replaced by the latest
  // one, {7, 8192}.
  EXPECT_EQ(st.TrafficOf(db.ctx, u, dec, Zone::utc()), 1500);
  EXPECT_EQ(st.TrafficByDomain(db.ctx, u, utc(2026y / 9 / 1), Zone::utc()),
            (std::map<std::string, int64_t>{{"a.test", 40}}));
  // The -3 given for October was dropped, not stored, so the month reads as 0.
  EXPECT_EQ(st.TrafficOf(db.ctx, u, utc(2026y / 10 / 1), Zone::utc()), 0);
  // A name without a cursor is absent from the result rather than present with a zero cursor.
  EXPECT_EQ(st.TrafficCursors(db.ctx, {"a.test", "b.test"}), (std::map<std::string, Cursor>{{"a.test", {7, 8192}}}));
  // With no months and no reports only the cursor moves. It becomes the known state that the
  // failing saves below must leave in place.
  st.SaveTraffic(db.ctx, u, "a.test", {}, big, {});
  EXPECT_EQ(st.TrafficCursors(db.ctx, {"a.test"}).at("a.test"), big);

  // A failing part leaves the month's bytes, the statistics and the cursor as they were.
  stats::Day badPage;
  badPage.PageViews = 3;
  badPage.Pages = {{"/ok", 1}, {"/\xff", 2}};  // not UTF-8: the database refuses it
  stats::Day good;
  good.PageViews = 5;
  struct Failure {
    const char* what;
    Cursor cursor;
    DayReports days;
  };
  // Each case has one bad part, so the named part must be what throws. In the first, a good day is
  // listed beside the bad one, and a day row left behind would show that the reports were not
  // undone together.
  const std::vector<Failure> failures = {
      {"statistics refused", Cursor{9, 1}, DayReports{{"2026-12-15", good}, {"2026-12-16", badPage}}},
      {"cursor refused", Cursor{9, -1}, DayReports{{"2026-12-15", good}}},
  };
  for (const auto& f : failures) {
    // The 10 bytes are valid by themselves: if they outlived the failure, December would read 1510
    // instead of 1500.
    EXPECT_ANY_THROW(st.SaveTraffic(db.ctx, u, "a.test", {{"2026-12", 10}}, f.cursor, f.days)) << f.what;
    EXPECT_EQ(st.TrafficOf(db.ctx, u, dec, Zone::utc()), 1500) << f.what;
    EXPECT_EQ(st.TrafficCursors(db.ctx, {"a.test"}).at("a.test"), big) << f.what;
    EXPECT_EQ(db.q("SELECT count(*) FROM site_stats_day"), "0") << f.what;
  }

  // Statistics of a domain deleted since the scan are dropped; bytes and cursor are kept.
  st.SaveTraffic(db.ctx, u, "gone.test", {{"2026-12", 1}}, Cursor{3, 30}, DayReports{{"2026-12-15", good}});
  // The save needs no domain row for its bytes: 1500 + 1 counts for the user although gone.test
  // does not exist in this database.
  EXPECT_EQ(st.TrafficOf(db.ctx, u, dec, Zone::utc()), 1501);
  EXPECT_EQ(st.TrafficCursors(db.ctx, {"gone.test"}).size(), 1u);
  EXPECT_EQ(db.q("SELECT count(*) FROM site_stats_day"), "0");
}

TEST(Traffic, MonthOfTheTimeInItsOwnZone) {
  seed::DB db;
  auto u = db.user("amy", "customer");
  auto& st = db.store();
  // The two months hold different sums, so the number returned tells which month was chosen.
  st.SaveTraffic(db.ctx, u, "a.test", {{"2026-12", 100}}, {}, {});
  st.SaveTraffic(db.ctx, u, "a.test", {{"2027-01", 7}}, {}, {});

  struct Case {
    const char* what;
    system_clock::time_point t;
    Zone zone;
    int64_t want;
  };
  // Each instant is a local wall time minus the zone's offset. 23:30 at +5:45 is 17:45 UTC on 31
  // December; 23:30 at -3:30 is 03:00 UTC on 1 January and must still count as December; 00:15 at
  // +9 is 15:15 UTC on 31 December and must count as January.
  const std::vector<Case> cases = {
      {"23:30 on 31 December, east of UTC", utc(2026y / 12 / 31, 23h + 30min) - (5h + 45min), Zone::fixed(5h + 45min), 100},
      {"23:30 on 31 December, west of UTC (already January in UTC)", utc(2026y / 12 / 31, 23h + 30min) + (3h + 30min),
       Zone::fixed(-(3h + 30min)), 100},
      {"00:15 on 1 January, east of UTC (still December in UTC)", utc(2027y / 1 / 1, 15min) - 9h, Zone::fixed(9h), 7},
      {"first instant of January in UTC", utc(2027y / 1 / 1), Zone::utc(), 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(st.TrafficOf(db.ctx, u, c.t, c.zone), c.want) << c.what;
    // The list over all users has to choose the same month as the single read above.
    auto byUser = st.TrafficForUsers(db.ctx, c.t, c.zone);
    EXPECT_EQ(byUser, (std::map<std::string, int64_t>{{u, c.want}})) << c.what;
  }
}

TEST(Traffic, PruneCursorsAndSuspension) {
  seed::DB db;
  auto u = db.user("amy", "customer");
  auto keep = db.domain(u, "keep.test");
  auto gone = db.domain(u, "gone.test");
  db.site(keep);
  auto& st = db.store();
  auto now = system_clock::now();
  // The first seven characters of the date are the month key. It comes from the local zone because
  // the TrafficOf call below passes no zone, and from the same instant, so both mean the same
  // month.
  auto month = formatDate(Zone::local().dateOf(now)).substr(0, 7);
  st.SaveTraffic(db.ctx, u, "keep.test", {{month, 10}}, Cursor{1, 1}, {});
  st.SaveTraffic(db.ctx, u, "gone.test", {{month, 20}}, Cursor{2, 2}, {});
  // The row is deleted directly in SQL, after both cursors were saved, so that the prune has a
  // cursor without a domain to find.
  db.q("DELETE FROM domains WHERE id = '" + gone + "'");
  st.PruneTrafficCursors(db.ctx);
  EXPECT_EQ(st.TrafficCursors(db.ctx, {"keep.test", "gone.test"}), (std::map<std::string, Cursor>{{"keep.test", {1, 1}}}));
  EXPECT_EQ(st.TrafficOf(db.ctx, u, now), 30);  // the deleted domain's bytes still count

  EXPECT_FALSE(st.SiteSuspended(db.ctx, keep));
  st.SetSuspended(db.ctx, keep, true);
  EXPECT_TRUE(st.SiteSuspended(db.ctx, keep));
  st.SetSuspended(db.ctx, keep, false);
  EXPECT_FALSE(st.SiteSuspended(db.ctx, keep));
  auto noSite = db.domain(u, "plain.test");
  st.SetSuspended(db.ctx, noSite, true);  // no site: nothing changes, no error
  EXPECT_FALSE(st.SiteSuspended(db.ctx, noSite));
  // An id that is no UUID reads as not suspended instead of throwing.
  EXPECT_FALSE(st.SiteSuspended(db.ctx, "not-a-uuid"));
}

}  // namespace
