// Calendar days in a time zone. The panel's clock is the process's local
// zone; a fixed offset (UTC among them) serves callers that carry their own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velqor {

class Zone {
 public:
  using Time = std::chrono::system_clock::time_point;

  // The process's local zone (TZ, else /etc/localtime).
  static Zone local() { return Zone(true, std::chrono::seconds{0}); }
  static Zone utc() { return Zone(false, std::chrono::seconds{0}); }
  // A fixed offset east of UTC.
  static Zone fixed(std::chrono::seconds east) { return Zone(false, east); }

  // The calendar date of t as seen in this zone.
  std::chrono::year_month_day dateOf(Time t) const;
  // The first instant of day d in this zone (midnight; when a clock change
  // skips midnight, the first instant of the day that exists). Empty when
  // the clock cannot hold it.
  std::optional<Time> midnight(std::chrono::year_month_day d) const;

 private:
  Zone(bool local, std::chrono::seconds off) : local_(local), off_(off) {}
  bool local_;
  std::chrono::seconds off_;
};

// "2026-12-16": four-digit year, two-digit month and day, a real date.
std::optional<std::chrono::year_month_day> parseDate(std::string_view s);
// "2026-12": four-digit year, two-digit month 01 to 12.
std::optional<std::chrono::year_month> parseMonth(std::string_view s);
// "2026-12-16".
std::string formatDate(std::chrono::year_month_day d);

}  // namespace velqor
