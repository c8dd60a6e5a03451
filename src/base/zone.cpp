/*
 * Converts between instants and calendar days, and reads and writes dates as text. A Zone either
 * adds a fixed offset or asks the C library for the process's local time. midnight goes from day
 * to instant and calls dateOf, the reverse, to check that a local result really falls on the day
 * asked for. Bad dates and instants out of range come back as an empty optional.
 */
#include "base/zone.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace velqor {

using namespace std::chrono;

namespace {

// Instants the clock can hold, in seconds since the epoch.
constexpr int64_t kMinSec = std::numeric_limits<int64_t>::min() / 1'000'000'000 + 1;
// With nanosecond ticks this is 9223372035 s; the one-second margin at both ends keeps the
// conversion in fromSeconds from overflowing.
constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;

std::optional<Zone::Time> fromSeconds(int64_t s) {
  if (s < kMinSec || s > kMaxSec) return std::nullopt;
  return Zone::Time{duration_cast<Zone::Time::duration>(seconds{s})};
}

// Does no bounds check: callers must test the length of s first. Signs and blanks are refused.
bool digitsAt(std::string_view s, size_t at, size_t n, int& out) {
  out = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

year_month_day Zone::dateOf(Time t) const {
  // floor, not truncation: half a second before the epoch must count as second -1, which in UTC is
  // 1969-12-31.
  auto secs = floor<seconds>(t);
  if (!local_) return year_month_day{floor<days>(secs + off_)};
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  return year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                        day{static_cast<unsigned>(tm.tm_mday)}};
}

std::optional<Zone::Time> Zone::midnight(year_month_day d) const {
  if (!d.ok()) return std::nullopt;
  int64_t utcMidnight = duration_cast<seconds>(sys_days{d}.time_since_epoch()).count();
  // East is positive, so it is subtracted: at +3600 the day starts at 23:00 UTC the day before.
  if (!local_) return fromSeconds(utcMidnight - off_.count());
  struct tm tm {};
  tm.tm_year = static_cast<int>(d.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(d.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(d.day()));
  // A negative value makes mktime work out whether daylight time applies.
  tm.tm_isdst = -1;
  tm.tm_wday = -1;  // mktime sets it on success (-1 is also a valid time)
  time_t t = mktime(&tm);
  if (tm.tm_wday < 0) return std::nullopt;
  // A clock change that skips midnight: mktime may land before the day
  // (the offset of the day before applied); step forward to the day itself.
  auto res = fromSeconds(static_cast<int64_t>(t));
  if (!res) return std::nullopt;
  // If clocks jump from 00:00 to 01:00 and mktime answers 23:00, four steps reach 01:00. The cap
  // of 96 steps is one day.
  if (sys_days{dateOf(*res)} < sys_days{d}) {
    for (int step = 0; step < 4 * 24 && sys_days{dateOf(*res)} < sys_days{d}; step++) *res += minutes{15};
  }
  return res;
}

std::optional<year_month_day> parseDate(std::string_view s) {
  int y, m, dd;
  // The length test must stay first, since the indexing after it relies on it.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digitsAt(s, 0, 4, y) || !digitsAt(s, 5, 2, m) ||
      !digitsAt(s, 8, 2, dd))
    return std::nullopt;
  year_month_day d{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(dd)}};
  // Digits alone let 2026-02-30 through; ok() refuses it.
  if (!d.ok()) return std::nullopt;
  return d;
}

std::optional<year_month> parseMonth(std::string_view s) {
  int y, m;
  if (s.size() != 7 || s[4] != '-' || !digitsAt(s, 0, 4, y) || !digitsAt(s, 5, 2, m)) return std::nullopt;
  year_month ym{year{y}, month{static_cast<unsigned>(m)}};
  if (!ym.ok()) return std::nullopt;
  return ym;
}

std::string formatDate(year_month_day d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

}  // namespace velqor
