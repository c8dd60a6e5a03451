// Days as the monitor's pages and downloads name them: today in the
// server's zone, as an ISO date and in its compact form.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "base/zone.h"

namespace monitortest {

inline std::chrono::sys_days today() {
  return std::chrono::sys_days{velqor::Zone::local().dateOf(std::chrono::system_clock::now())};
}
inline std::string iso(std::chrono::sys_days d) { return velqor::formatDate(std::chrono::year_month_day{d}); }
// 2026-12-17 as 20261217.
inline std::string compact(std::chrono::sys_days d) {
  auto s = iso(d);
  std::erase(s, '-');
  return s;
}

}  // namespace monitortest
