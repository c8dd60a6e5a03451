/*
 * Turns two date texts into a period given by two midnights in a zone, or into a message saying
 * what is wrong with them. The request form only fetches the texts from the query; the text form
 * does all the checking.
 */
#include "web/core/dateranges.h"

#include "base/strings.h"

namespace velqor::web {

using namespace std::chrono;

namespace {
DateRange problem(std::string text) {
  DateRange r;
  r.Problem = std::move(text);
  return r;
}
}  // namespace

DateRange dateRange(std::string_view fromText, std::string_view toText, system_clock::time_point now,
                    const Zone& zone) {
  auto from = str::trimSpace(fromText);
  auto to = str::trimSpace(toText);
  if (from.empty() && to.empty()) return DateRange{};

  sys_days today{zone.dateOf(now)};
  sys_days end = today;
  if (!to.empty()) {
    auto d = parseDate(to);
    if (!d) return problem("The end date is not a date.");
    end = sys_days{*d};
  }
  // Without a start the period is 30 days counting the end day: an end of 30 March starts on 1
  // March.
  sys_days start = end - days{29};
  if (!from.empty()) {
    auto d = parseDate(from);
    if (!d) return problem("The start date is not a date.");
    start = sys_days{*d};
  }
  // A future end is cut to today before the order check, so a start after today is refused there.
  if (end > today) end = today;
  if (start > end) return problem("The start date is after the end date.");
  if ((end - start).count() > kMaxRangeDays) return problem(str::format("Choose at most %d days.", kMaxRangeDays));

  // Dates the clock cannot hold (centuries away) are not dates to it.
  auto s = zone.midnight(year_month_day{start});
  if (!s) return problem("The start date is not a date.");
  auto e = zone.midnight(year_month_day{end});
  if (!e) return problem("The end date is not a date.");
  DateRange r;
  r.Start = *s;
  r.End = *e;
  r.OK = true;
  return r;
}

}  // namespace velqor::web

#include "http/http.h"

namespace velqor::web {

DateRange dateRange(const http::Request& r, std::chrono::system_clock::time_point now) {
  auto q = r.url.query();
  return dateRange(q.get("from"), q.get("to"), now);
}

}  // namespace velqor::web
