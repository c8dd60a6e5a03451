// The date ranges of the statistics pages: lines "from", "to", the current
// time (Unix seconds) and the zone's offset east of UTC (seconds). A range
// is either refused with a message or lies within the allowed period.
#include <charconv>
#include <string>

#include "base/strings.h"
#include "base/zone.h"
#include "input.h"
#include "web/core/dateranges.h"

using namespace velqor;
using namespace std::chrono;

namespace {
int64_t number(std::string_view s, int64_t lo, int64_t hi, int64_t def) {
  int64_t v = def;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return std::clamp(v, lo, hi);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  auto from = fuzz::take(in, '\n'), to = fuzz::take(in, '\n');
  // The panel's clock: 1970 to 2200.
  auto now = system_clock::time_point(seconds(number(fuzz::take(in, '\n'), 0, 7258118400, 1797508800)));
  auto zone = Zone::fixed(seconds(number(fuzz::take(in, '\n'), -14 * 3600, 14 * 3600, 0)));

  for (auto s : {from, to}) {
    if (auto d = parseDate(s)) fuzz::check(formatDate(*d) == s, "a date that reads otherwise", s);
    if (auto m = parseMonth(s))
      fuzz::check(m->ok() && s.size() == 7 && formatDate(*m / 1).substr(0, 7) == s, "a month that reads otherwise", s);
  }

  auto r = web::dateRange(from, to, now, zone);
  if (!r.OK) {
    if (r.Problem.empty())
      fuzz::check(str::trimSpace(from).empty() && str::trimSpace(to).empty(), "a range ignored without a word", from);
    fuzz::check(r.Start == system_clock::time_point{} && r.End == system_clock::time_point{}, "a refused range with dates");
    return 0;
  }
  fuzz::check(r.Problem.empty(), "an accepted range with a problem", r.Problem);
  auto today = zone.midnight(zone.dateOf(now));
  fuzz::check(today && r.Start <= r.End && r.End <= *today, "a range outside the past", from);
  fuzz::check(r.End - r.Start <= days(web::kMaxRangeDays), "a range too long", from);
  fuzz::check(zone.dateOf(r.Start) != zone.dateOf(r.Start - seconds(1)), "a start that is not a midnight", from);
  return 0;
}
