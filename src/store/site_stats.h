// Record family: daily visitor statistics of the sites, written from the
// traffic scan's day reports. Its statements are methods of Store (store.h).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/zone.h"
#include "stats/day.h"
#include "store/base.h"
#include "store/users.h"

namespace velqor::store {

// Day reports by day text ("2026-12-16"); an absent report is skipped.
using DayReports = std::map<std::string, std::optional<stats::Day>>;

struct StatsDay {
  std::chrono::sys_days Day{};  // the calendar date
  int64_t PageViews = 0;
  int64_t Visitors = 0;
  int64_t BotHits = 0;
};

struct StatsCount {
  std::string Value;
  int64_t N = 0;
};

struct SiteStats {
  std::vector<StatsDay> Days;  // one per day of the range
  int64_t PageViews = 0;
  int64_t Visitors = 0;  // a sum of daily visitors
  int64_t BotHits = 0;
  // Per kind (country, language, device, browser, os, page, referrer,
  // not_found) the 20 strongest values of the range.
  std::map<std::string, std::vector<StatsCount>> Dims;
};

struct StatsRow {
  std::string Kind;
  std::string Value;
  int64_t N = 0;
};

// Adds the day reports of the domain (by name, any letter case) inside the
// caller's transaction: each visitor counts once per domain and day. A
// domain that no longer exists is skipped without error.
void saveSiteStats(const Context& ctx, Tx tx, const std::string& domain, const DayReports& days);

class SiteStatsStore : public virtual StoreBase {
 public:
  // Keeps the visitor hashes of today and yesterday and 400 days of counts,
  // and cuts pages, referrers and missing paths of past days to their 100
  // strongest. Today is the date of now in zone.
  void PruneSiteStats(const Context& ctx, std::chrono::system_clock::time_point now,
                      const Zone& zone = Zone::local());
  // One domain's days first..last (both included), their totals and the top
  // values of each kind; one statement.
  SiteStats SiteStatsRange(const Context& ctx, const std::string& domainID, std::chrono::sys_days first,
                           std::chrono::sys_days last);
  // The day sums over every domain the viewer may see, one entry per day.
  std::vector<StatsDay> VisitorsByDay(const Context& ctx, const User& viewer, std::chrono::sys_days first,
                                      std::chrono::sys_days last);
  // Every value of every kind summed over the range, without a cut.
  std::vector<StatsRow> SiteStatsBreakdown(const Context& ctx, const std::string& domainID,
                                           std::chrono::sys_days first, std::chrono::sys_days last);
};

}  // namespace velqor::store
