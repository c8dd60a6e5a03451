/*
 * Converts between C++ values and the text PostgreSQL exchanges, and normalizes text. timeParam
 * writes a time point as UTC text and parseTime reads timestamps back, with digits consuming the
 * number fields and bad raising the error. The optional variants and timeOf add the handling of
 * absent values. parseIP and cutUTF8 work on their own, and no function keeps state between calls.
 */
#include "store/values.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>

#include "base/errors.h"

namespace velqor::store::sql {

using namespace std::chrono;

std::string timeParam(Time t) {
  // floor rounds towards the past, so the time of day is never negative: one microsecond before
  // the epoch becomes 23:59:59.999999 of the previous day.
  auto us = floor<microseconds>(t);
  auto days = floor<std::chrono::days>(us);
  year_month_day ymd{days};
  hh_mm_ss hms{us - days};
  char buf[64];
  // The explicit +00 keeps the session's time zone from shifting the value.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld+00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  return buf;
}

namespace {

// Reads exactly n digits (n = 0: one or more) at s[i]; false when absent.
bool digits(std::string_view s, size_t& i, size_t n, long long& out) {
  size_t start = i;
  out = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && (n == 0 || i - start < n)) out = out * 10 + (s[i++] - '0');
  // With n = 2, "7:" fails after one digit, while "123" succeeds and leaves the 3 unread. On
  // failure i may already have moved.
  return i > start && (n == 0 || i - start == n);
}

[[noreturn]] void bad(std::string_view s) { throw Error("unreadable time " + std::string(s)); }

}  // namespace

Time parseTime(std::string_view s) {
  // The ends of the Time range stand for the infinities, so comparisons still order them
  // correctly.
  if (s == "infinity") return Time::max();
  if (s == "-infinity") return Time::min();
  size_t i = 0;
  long long y, mo, d;
  // The year may have more than four digits; month and day take exactly two.
  if (!digits(s, i, 0, y) || i >= s.size() || s[i++] != '-' || !digits(s, i, 2, mo) || i >= s.size() ||
      s[i++] != '-' || !digits(s, i, 2, d))
    bad(s);
  year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Refuses days that do not exist, such as 30 February.
  if (!ymd.ok()) bad(s);
  microseconds tod{0};
  long long off = 0;  // seconds east of UTC
  // A bare date skips this block and means midnight UTC.
  if (i < s.size()) {
    long long h, mi, se, frac = 0;
    if (s[i++] != ' ' || !digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !digits(s, i, 2, mi) ||
        i >= s.size() || s[i++] != ':' || !digits(s, i, 2, se))
      bad(s);
    if (i < s.size() && s[i] == '.') {
      i++;
      size_t start = i;
      if (!digits(s, i, 0, frac) || i - start > 6) bad(s);
      // Scales the fraction to microseconds: ".5" reads as 5 with one digit, and five rounds make
      // it 500000.
      for (size_t k = i - start; k < 6; k++) frac *= 10;
    }
    tod = hours{h} + minutes{mi} + seconds{se} + microseconds{frac};
    if (i < s.size()) {
      char sign = s[i++];
      if (sign != '+' && sign != '-') bad(s);
      long long oh, om = 0, os = 0;
      if (!digits(s, i, 2, oh)) bad(s);
      if (i < s.size() && s[i] == ':') {
        i++;
        if (!digits(s, i, 2, om)) bad(s);
        if (i < s.size() && s[i] == ':') {
          i++;
          if (!digits(s, i, 2, os)) bad(s);
        }
      }
      // The sign covers the whole offset: "+05:30" gives 18000 + 1800 = 19800 seconds.
      off = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
    }
    // Leftover text, such as a trailing " BC", is refused.
    if (i != s.size()) bad(s);
  }
  // The offset counts east of UTC, so it is subtracted: 12:00 at +02 becomes 10:00 UTC.
  return Time(duration_cast<Time::duration>(sys_days{ymd}.time_since_epoch() + tod - seconds{off}));
}

std::optional<std::string> optTimeParam(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return timeParam(*t);
}

Time timeOf(const pqxx::field& f) {
  // NULL and the epoch give the same value here; optTime keeps them apart.
  if (f.is_null()) return Time{};
  return parseTime(f.c_str());
}

std::optional<Time> optTime(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return parseTime(f.c_str());
}

std::optional<std::string> parseIP(std::string_view s) {
  // inet_pton stops at a NUL, so without this check it would judge only the part before it.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(s);
  char buf[INET6_ADDRSTRLEN];
  unsigned char addr[16];
  if (inet_pton(AF_INET, text.c_str(), addr) == 1) {
    // Writing the parsed bytes back gives one spelling per address, whatever form came in.
    if (!inet_ntop(AF_INET, addr, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  if (inet_pton(AF_INET6, text.c_str(), addr) == 1) {
    if (!inet_ntop(AF_INET6, addr, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  return std::nullopt;
}

// max counts bytes, not characters: "aé" is three bytes, so a max of 2 gives "a".
std::string cutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  // Step back over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return std::string(s.substr(0, n));
}

}  // namespace velqor::store::sql
