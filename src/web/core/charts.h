// Charts drawn on the server as inline SVG, without a script in the page:
// line charts of readings over time and bar charts of visitors per day. The
// models carry finished geometry (plot units) and finished label texts; the
// fragments linechart and barchart of templates/_charts.html only place them.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "store/site_stats.h"

namespace velqor::web {

using Clock = std::chrono::system_clock;

// The plot box of a line chart is 720 x 140, that of a bar chart 720 x 160;
// y grows downwards, so the base line is the bottom edge.
struct chartSeries {
  std::string Name;   // shown in the legend
  std::string Class;  // "s1", "s2": the stylesheet's colour of the position
  std::string Path;   // SVG path data
};

struct chartSlot {
  double X = 0, W = 0;  // hover area, plot units
  std::string Title;    // tooltip
};

struct lineChart {
  std::string Title, Note;
  std::vector<chartSeries> Series;
  std::string Top, Half;  // scale labels
  std::vector<chartSlot> Slots;  // at most 120
  std::string From, To;          // "5 Mar 09:07", local time
  bool Empty = false;
  bool Legend = false;
  double W = 720;
  double ViewW = 824;
  std::string Now;  // the latest value of each series
};
void to_json(nlohmann::json& j, const lineChart& c);

struct statsBar {
  double X = 0, Y = 0, W = 0, H = 0;
  std::string Day;  // "Thu 5 Mar 2026"
  int64_t Visitors = 0, PageViews = 0;
};

struct barChart {
  std::string Title, Note;
  std::vector<statsBar> Bars;
  int64_t Max = 0;
  std::string HalfMax;
  double ChartW = 720;
  double ViewW = 770;
  std::string From, To;  // "5 Mar"
  bool Empty = true;
};
void to_json(nlohmann::json& j, const barChart& c);

// A chart's values into JSON (to_json) or straight into a page's
// dictionary (web/core/values.h).
struct JSONOut;
struct DictOut;
void chartValuesOf(JSONOut& o, const lineChart& c);
void chartValuesOf(DictOut& o, const lineChart& c);
void chartValuesOf(JSONOut& o, const barChart& c);
void chartValuesOf(DictOut& o, const barChart& c);

using valueFormat = std::string (*)(double);
// "%.0f%%".
std::string pct(double v);
// One decimal below 10, none from 10 on.
std::string pctFine(double v);
// Whole bytes (cut towards zero) as humanBytes writes them.
std::string bytesF(double v);
// bytesF and "/s".
std::string rate(double v);

// The automatic scale top for a largest value x: the first of 1, 2, 5, 10
// times the power of ten below x that is not below it; 0 for x <= 0.
double niceFloat(double x);

// A line chart of the readings at times (ascending) between from and to:
// one list of values per name. top > 0 fixes the scale top, else it follows
// the values. A pause longer than three average steps breaks the line.
lineChart buildChart(const std::string& title, Clock::time_point from, Clock::time_point to, valueFormat format,
                     double top, const std::vector<Clock::time_point>& times, const std::vector<std::string>& names,
                     const std::vector<std::vector<double>>& values);

// Visitors per day, one bar per entry of days (the store fills days without
// data with zeros).
barChart buildBarChart(const std::string& title, const std::vector<store::StatsDay>& days);

// Date and time texts in English whatever the locale.
// "5 Mar 09:07" in the server's local zone.
std::string shortTime(Clock::time_point t);
// "Thu 5 Mar 09:07" in the server's local zone.
std::string dayTime(Clock::time_point t);
// "Thu 5 Mar 2026" of a calendar day.
std::string longDay(std::chrono::sys_days d);
// "5 Mar" of a calendar day.
std::string shortDay(std::chrono::sys_days d);
// "5 Mar 2026" of a calendar day.
std::string dayMonthYear(std::chrono::sys_days d);

}  // namespace velqor::web
