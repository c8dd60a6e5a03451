/*
 * Turns timed readings and daily visitor counts into chart models whose coordinates and label
 * texts are already worked out, then writes those models to JSON or to a page dictionary.
 * buildChart and buildBarChart do the geometry; the chartValues templates walk a finished model in
 * one way for both outputs, so the two carry the same keys. The caller hands buildChart a format
 * function such as pct or rate, and that one function writes scale labels, current values and
 * tooltips alike. Nothing is kept between calls.
 */
#include "web/core/charts.h"

#include "web/core/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "web/core/server.h"

namespace velqor::web {

using namespace std::chrono;

namespace {

// Fixed English names: the panel's labels never follow the process locale.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts with Sunday because both tm_wday and weekday::c_encoding count Sunday as 0. Months
// differ: tm_mon starts at 0 and fits kMonths directly, while chrono's month starts at 1 and needs
// the - 1.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// kLineW is the plot width of both chart kinds. The models repeat 720 as the defaults of W and
// ChartW, so the two places have to change together.
constexpr double kLineW = 720, kLineH = 140, kBarH = 160;

// floor goes to the earlier second even before 1970, where a plain cast would round up towards
// zero. localtime_r fills the caller's struct, so concurrent requests share no buffer.
struct tm localOf(Clock::time_point t) {
  time_t tt = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm;
}

// "%.2f" without a format call (every slot and bar has two or four).
std::string two(double v) {
  char buf[64];
  // to_chars writes no terminating zero, so the length comes from r.ptr. Plot coordinates in the
  // hundreds fit the buffer many times over.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

// "%.1f" appended without a format call: a year of hourly readings puts
// tens of thousands of points on one page.
void appendFixed1(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

std::string shortTime(Clock::time_point t) {
  auto tm = localOf(t);
  return str::format("%d %s %02d:%02d", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_hour, tm.tm_min);
}

std::string dayTime(Clock::time_point t) {
  auto tm = localOf(t);
  return str::format("%s %d %s %02d:%02d", kWeekdays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_hour,
                     tm.tm_min);
}

// Works on the calendar day itself without a zone, so the printed day cannot shift to a neighbour
// as it could by way of local time.
std::string longDay(sys_days d) {
  year_month_day ymd{d};
  weekday wd{d};
  return str::format("%s %u %s %d", kWeekdays[wd.c_encoding()], static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()));
}

std::string shortDay(sys_days d) {
  year_month_day ymd{d};
  return str::format("%u %s", static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1]);
}

std::string dayMonthYear(sys_days d) {
  year_month_day ymd{d};
  return shortDay(d) + str::format(" %d", static_cast<int>(ymd.year()));
}

std::string pct(double v) { return str::format("%.0f%%", v); }
// The choice is made before rounding: 9.96 is below 10 and prints as "10.0%", while 10 prints as
// "10%".
std::string pctFine(double v) { return v < 10 ? str::format("%.1f%%", v) : str::format("%.0f%%", v); }
std::string bytesF(double v) { return humanBytes(static_cast<int64_t>(std::trunc(v))); }
std::string rate(double v) { return bytesF(v) + "/s"; }

// For x = 37 the power p is 10; 10 and 20 are too small, so the result is 50. For 60 all three
// multiples fall short and the result is 100. The early return keeps log10 away from zero and
// negative numbers.
double niceFloat(double x) {
  if (x <= 0) return 0;
  double p = std::pow(10.0, std::floor(std::log10(x)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * p >= x) return m * p;
  return 10 * p;
}

// Settles the scale top first, since each y depends on it, then draws one path per series and last
// builds the hover areas, which reuse the series count and the same value lookup.
lineChart buildChart(const std::string& title, Clock::time_point from, Clock::time_point to, valueFormat format,
                     double top, const std::vector<Clock::time_point>& times, const std::vector<std::string>& names,
                     const std::vector<std::vector<double>>& values) {
  lineChart c;
  c.Title = title;
  c.From = shortTime(from);
  c.To = shortTime(to);
  c.Legend = names.size() > 1;
  // Must come before the code below, which reads the reading at n - 1. The title and the period
  // labels are already set, so an empty chart still shows them.
  if (times.empty()) {
    c.Empty = true;
    return c;
  }
  if (top <= 0) {
    // m starts from top, which is zero or negative here, so readings that are all zero leave it
    // there and niceFloat returns 0.
    double m = top;
    for (const auto& s : values)
      for (double v : s) m = std::max(m, v);
    top = niceFloat(m);
  }
  // Keeps the division by top in y valid: with all readings at zero the scale runs to 1 and the
  // line lies on the base.
  if (top <= 0) top = 1;
  c.Top = format(top);
  c.Half = format(top / 2);

  const size_t n = times.size();
  double span = duration<double>(to - from).count();
  // n readings are taken to cut the period into n + 1 steps. With 23 readings in 24 hours a step
  // is one hour, so a pause of more than three hours breaks the line and one of exactly three does
  // not.
  double gap = 3 * span / static_cast<double>(n + 1);
  // A period of no length puts every reading at the left edge rather than
  // dividing by zero.
  double scale = span > 0 ? kLineW / span : 0;
  // A value list shorter than times counts as 0 for the readings it lacks. i must be a valid index
  // into values, which the loops below ensure.
  auto valueAt = [&](size_t i, size_t j) { return j < values[i].size() ? values[i][j] : 0.0; };
  bool many = names.size() > 1;

  std::string now;
  // Stops at the shorter of the two lists, so a name without values gets no series.
  for (size_t i = 0; i < names.size() && i < values.size(); i++) {
    chartSeries s{names[i], str::format("s%zu", i + 1), {}};
    // A point inside the box takes at most 12 characters, such as "L720.0 140.0", so the path
    // grows without reallocating.
    s.Path.reserve(n * 14);
    for (size_t j = 0; j < n; j++) {
      // The first point has to be a move, as SVG path data must begin with one. After a long pause
      // another move starts a new stretch instead of joining across the gap.
      bool jump = j == 0 || duration<double>(times[j] - times[j - 1]).count() > gap;
      double x = duration<double>(times[j] - from).count() * scale;
      // With top 100 a value of 25 gives 140 - 25 * 140 / 100 = 105. A value above a fixed top is
      // drawn along the upper edge, while the texts below still show it uncut.
      double y = kLineH - std::min(valueAt(i, j), top) * kLineH / top;
      s.Path += jump ? 'M' : 'L';
      appendFixed1(s.Path, x);
      s.Path += ' ';
      appendFixed1(s.Path, y);
    }
    if (!now.empty()) now += ", ";
    // The name goes in front only when there are several series; a single one is already named by
    // the title.
    now += (many ? names[i] + " " : "") + format(valueAt(i, n - 1));
    c.Series.push_back(std::move(s));
  }
  c.Now = now;

  size_t slots = std::min<size_t>(n, 120);
  c.Slots.reserve(slots);
  for (size_t k = 0; k < slots; k++) {
    // Each area shows the last reading of its group. With 300 readings and 120 slots, slot 0 shows
    // reading 1, slot 1 reading 4 and slot 119 reading 299, the newest. Up to 120 readings this is
    // simply r = k. As slots never exceeds n, the quotient is at least 1 and r cannot wrap below
    // zero.
    size_t r = n * (k + 1) / slots - 1;
    std::string t = dayTime(times[r]) + ": ";
    // Counts the series actually built, not the names, so valueAt stays within values.
    for (size_t i = 0; i < c.Series.size(); i++) {
      if (i > 0) t += ", ";
      t += (many ? names[i] + " " : "") + format(valueAt(i, r));
    }
    c.Slots.push_back({static_cast<double>(k) * kLineW / static_cast<double>(slots),
                       kLineW / static_cast<double>(slots), std::move(t)});
  }
  return c;
}

barChart buildBarChart(const std::string& title, const std::vector<store::StatsDay>& days) {
  barChart c;
  c.Title = title;
  // Returns with Empty still at its default of true.
  if (days.empty()) return c;
  c.From = shortDay(days.front().Day);
  c.To = shortDay(days.back().Day);
  int64_t m = 0;
  for (const auto& d : days) m = std::max(m, d.Visitors);
  // Days without a single visitor mark the chart empty too, yet the bars are still built, with
  // height 0.
  c.Empty = m <= 0;
  int64_t top = 0;
  if (m > 0) {
    // The same 1-2-5 steps as niceFloat, in whole numbers so that no logarithm can round a power
    // of ten wrongly. A maximum of 37 passes 10 and 20 and stops at 50.
    for (int64_t p = 1;; p *= 10) {
      if (p >= m) { top = p; break; }
      if (2 * p >= m) { top = 2 * p; break; }
      if (5 * p >= m) { top = 5 * p; break; }
    }
  }
  c.Max = top;
  // %g leaves out needless zeros: a top of 50 gives "25", a top of 5 gives "2.5".
  c.HalfMax = str::format("%g", static_cast<double>(top) * 0.5);
  double col = kLineW / static_cast<double>(days.size());
  // 30 days make columns of 24 with a gap of 2, so bars are 22 wide and the first starts at 1.
  // With 400 days a column is 1.8 and the gap shrinks to 0.45, so a bar keeps at least three
  // quarters of its column.
  double gap = std::min(col / 4, 2.0);
  c.Bars.reserve(days.size());
  for (size_t i = 0; i < days.size(); i++) {
    const auto& d = days[i];
    statsBar b;
    b.X = static_cast<double>(i) * col + gap / 2;
    b.W = col - gap;
    // 37 visitors under a top of 50 give a height of 118.4 and so a Y of 41.6, as Y is the bar's
    // upper edge.
    b.H = top > 0 ? static_cast<double>(d.Visitors) * kBarH / static_cast<double>(top) : 0;
    b.Y = kBarH - b.H;
    b.Day = longDay(d.Day);
    b.Visitors = d.Visitors;
    b.PageViews = d.PageViews;
    c.Bars.push_back(std::move(b));
  }
  return c;
}

// The fragments print coordinates with two decimals: the texts travel with
// the numbers.
template <class Out>
void chartValues(Out& o, const lineChart& c) {
  o.text("Title", c.Title);
  o.text("Note", c.Note);
  o.list("Series", c.Series, [](auto& e, const chartSeries& s) {
    e.text("Name", s.Name);
    e.text("Class", s.Class);
    e.text("Path", s.Path);
  });
  o.text("Top", c.Top);
  o.text("Half", c.Half);
  o.list("Slots", c.Slots, [](auto& e, const chartSlot& s) {
    e.text("X", two(s.X));
    e.text("W", two(s.W));
    e.text("Title", s.Title);
  });
  o.text("From", c.From);
  o.text("To", c.To);
  o.flag("Empty", c.Empty);
  o.flag("Legend", c.Legend);
  o.real("W", c.W);
  o.real("ViewW", c.ViewW);
  o.text("Now", c.Now);
}

template <class Out>
void chartValues(Out& o, const barChart& c) {
  o.text("Title", c.Title);
  o.text("Note", c.Note);
  o.list("Bars", c.Bars, [](auto& e, const statsBar& b) {
    e.text("X", two(b.X));
    e.text("Y", two(b.Y));
    e.text("W", two(b.W));
    e.text("H", two(b.H));
    e.flag("Drawn", b.H != 0);
    // Corners are rounded only on bars wider than 8, which a full row reaches with up to 71 days.
    e.number("Radius", b.W > 8 ? 3 : 0);
    e.text("Day", b.Day);
    e.number("Visitors", b.Visitors);
    e.number("PageViews", b.PageViews);
  });
  o.number("Max", c.Max);
  o.text("HalfMax", c.HalfMax);
  o.real("ChartW", c.ChartW);
  o.real("ViewW", c.ViewW);
  o.text("From", c.From);
  o.text("To", c.To);
  o.flag("Empty", c.Empty);
}

// The templates are defined in this file alone; these overloads are what other files call. A
// further output type needs its own pair here.
void chartValuesOf(JSONOut& o, const lineChart& c) { chartValues(o, c); }
void chartValuesOf(DictOut& o, const lineChart& c) { chartValues(o, c); }
void chartValuesOf(JSONOut& o, const barChart& c) { chartValues(o, c); }
void chartValuesOf(DictOut& o, const barChart& c) { chartValues(o, c); }

void to_json(nlohmann::json& j, const lineChart& c) {
  // Whatever j held before is dropped; it has to be an object before JSONOut fills it.
  j = nlohmann::json::object();
  JSONOut o{j};
  chartValues(o, c);
}

void to_json(nlohmann::json& j, const barChart& c) {
  j = nlohmann::json::object();
  JSONOut o{j};
  chartValues(o, c);
}

}  // namespace velqor::web
