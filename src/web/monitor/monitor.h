// The monitor and the site visitor statistics: the host and the accounts
// sampled every minute (the job RunMetrics), the page /monitor with its
// charts and CSV downloads, and every site's statistics page with its CSV.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/metrics.h"
#include "store/site_stats.h"
#include "store/users.h"
#include "http/templates.h"
#include "web/core/charts.h"

namespace velqor::http {
class Request;
}

namespace velqor::web {

class Server;
class Routes;
class Page;

// /monitor and /monitor/export.csv, /sites/{id}/stats and /sites/{id}/stats.csv.
void monitorRoutes(Routes& m);

// The sampling job: a sample at once and then every minute until ctx ends;
// a failed sample is logged and the next minute tries again.
void RunMetrics(const Server& s, const Context& ctx);
// Takes one sample from the agent, stores it and rolls the minutes up into
// hours; throws the agent's, the decoding's or the store's error.
void SampleMetrics(const Server& s, const Context& ctx);

// A period of the monitor: one of the fixed ranges, or one chosen by dates
// (empty Key).
struct monitorRange {
  std::string Key;
  std::string Name;
  std::chrono::seconds Span{};
  std::string Bucket;  // "min" or "hour"
};
// The fixed ranges, the default first.
const std::vector<monitorRange>& monitorRanges();

// The model of the monitor page and of the dashboard's graphs.
struct monitorData {
  std::vector<monitorRange> Ranges;
  monitorRange Range;
  Clock::time_point From{}, To{};
  std::string Query;
  std::vector<lineChart> Charts;
  barChart Visitors;
  std::optional<store::HostPoint> Disk;
  std::string DiskPct;
  std::vector<store::UserLoad> Loads;
  std::string LoadsTitle;
  std::optional<store::User> Subject;
  std::string UserQuery;
};
void to_json(nlohmann::json& j, const monitorData& d);
// The same values set straight into d, a page's dictionary (no JSON in
// between: the dashboard's graphs).
void fillMonitor(http::Templates::Dict d, const monitorData& m);

// The period of the request's query: the range, its start and end, and the
// error text of bad dates ("" when the input is good).
struct monitorPeriodResult {
  monitorRange Range;
  Clock::time_point From{}, To{};
  std::string Error;
};
monitorPeriodResult monitorPeriod(const Server& s, const http::Request& r);

// The host (administrator viewing himself) or one account over the period;
// store failures are logged and leave their charts empty. Without tables
// (the dashboard, which draws visitors of its own) the loads table and the
// visitors chart are neither read nor drawn.
monitorData buildMonitor(const Server& s, const Context& ctx, const store::User& viewer, const store::User& subject,
                         const monitorRange& range, Clock::time_point from, Clock::time_point to,
                         bool tables = true);

// The calendar date of t in the server's zone, as that date's 00:00 UTC.
std::chrono::sys_days utcDay(Clock::time_point t);
// "days=30", or "from=2026-03-05&to=2026-03-07" for a date period (days 0).
std::string periodQuery(std::chrono::sys_days from, std::chrono::sys_days to, int days);
// "🇩🇪 DE" for a code of two letters A-Z, else "unknown".
std::string countryLabel(const std::string& code);

}  // namespace velqor::web
