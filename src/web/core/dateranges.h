// The period that the monitoring and statistics pages read from their query
// strings ("from" and "to", both YYYY-MM-DD).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/zone.h"

namespace velqor::web {

inline constexpr int kMaxRangeDays = 400;

struct DateRange {
  // Midnights in the zone: the first day and the beginning of the last day
  // (callers that need an exclusive end add one day themselves).
  std::chrono::system_clock::time_point Start{};
  std::chrono::system_clock::time_point End{};
  bool OK = false;      // a valid range was given
  std::string Problem;  // the message to show when one was given but is wrong
};

// Reads the period from the query values from and to (first values, as
// given) at the current time now, in zone (the server's clock: the local
// zone). Both empty: no range and no problem, the page's default applies.
// The length is counted in calendar days, so a clock change inside the
// period does not shorten what may be chosen.
DateRange dateRange(std::string_view from, std::string_view to, std::chrono::system_clock::time_point now,
                    const Zone& zone = Zone::local());

}  // namespace velqor::web

namespace velqor::http {
class Request;
}

namespace velqor::web {

// The period of a request's query ("from" and "to") at now, in the server's zone.
DateRange dateRange(const http::Request& r, std::chrono::system_clock::time_point now);

}  // namespace velqor::web
