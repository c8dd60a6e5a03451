// The chart models and their fragments: the geometry and label texts of the
// models, and each fragment's SVG compared byte for byte with a golden file
// (UPDATE_GOLDEN=1 writes them anew after a deliberate change).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/embed.h"
#include "http/templates.h"
#include "web/core/charts.h"
#include "web/core/values.h"
#include "web/monitor/monitor.h"

using namespace velqor;
using namespace velqor::web;
using namespace std::chrono;
using Time = system_clock::time_point;

namespace {

// The labels are in the server's zone: the tests fix it.
struct Charts : ::testing::Test {
  // had tells an unset TZ from an empty one, since both would leave saved empty.
  std::string saved;
  bool had = false;
  void SetUp() override {
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    if (auto* tz = std::getenv("TZ")) had = true, saved = tz;
    setenv("TZ", "UTC", 1);
    // The C library keeps the zone it read last, so tzset has to follow each change of TZ, here
    // and in TearDown.
    tzset();
  }
  void TearDown() override {
    // An unset variable is unset again, as setting it to empty text would not bring back the
    // system's own zone.
    if (had) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
};

// 2026-03-05 00:00 UTC, a Thursday.
const Time kDay = sys_days{2026y / March / 5};

// n times, the first at from itself and the last at from + (n - 1) steps: 150 minutes from 09:00
// end at 11:29.
std::vector<Time> every(Time from, seconds step, int n) {
  std::vector<Time> out;
  for (int i = 0; i < n; i++) out.push_back(from + step * i);
  return out;
}

// The pages that hold one chart fragment each, built at the first call and shared by the tests
// after it. The chart partials draw from the values in scope, so each wrapper opens the section C
// around its partial; fragment and fragmentSet fill that section.
const http::Templates& chartPages() {
  static const std::string wrap = std::string(http::kAutoescapePragma) +
                                  "\n{{!define g-line}}{{#C}}{{>linechart}}{{/C}}{{!end}}\n"
                                  "{{!define g-bar}}{{#C}}{{>barchart}}{{/C}}{{!end}}\n";
  static const embed::File test{"golden.html", wrap};
  // The lambda needs no capture, because test is a static. Both pages are added before freeze, and
  // rendering comes after it.
  static auto t = [] {
    auto t = std::make_unique<http::Templates>();
    auto* charts = embed::find(embed::templates(), "_charts.html");
    t->addPage("line", {charts, &test}, "g-line");
    t->addPage("bar", {charts, &test}, "g-bar");
    t->freeze();
    return t;
  }();
  return *t;
}

// The model goes through its JSON conversion here, while fragmentSet bypasses JSON. Comparing both
// with one golden file holds the two ways to the same output.
std::string fragment(const std::string& name, const nlohmann::json& model) {
  return chartPages().render(name, nlohmann::json{{"C", model}});
}

// The same fragment with the chart set straight into the dictionary.
template <class Chart>
std::string fragmentSet(const std::string& name, const Chart& c) {
  return chartPages().render(name, [&](http::Templates::Dict& d) {
    DictOut o{d.section("C")};
    chartValuesOf(o, c);
  });
}

// Compares got with the golden file of that name, found below the source tree so that the working
// directory doesn't matter. When updating, the file is written first and then read back, so such a
// run compares the text with itself.
void golden(const std::string& file, const std::string& got) {
  std::string path = std::string(VELQOR_SOURCE) + "/tests/web/monitor/golden/" + file;
  // The stream is a temporary that closes at the end of this statement, so the text is on file
  // before the next line opens it for reading.
  if (std::getenv("UPDATE_GOLDEN")) std::ofstream(path) << got;
  std::ifstream in(path);
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << file;
}

TEST_F(Charts, GoldenLineChart) {
  auto times = every(kDay + hours(9) + minutes(7), minutes(1), 6);
  times.push_back(times.back() + minutes(10));  // a pause: a new segment
  // Seven values per series for the seven times: six from 09:07 to 09:12, then 09:22 alone after
  // the pause. The period starts at 09:00, so the line begins right of the left edge.
  auto c = buildChart("Network", kDay + hours(9), kDay + hours(9) + minutes(30), rate, 0, times, {"in", "out"},
                      {{100, 200, 1536, 400, 500, 600, 700}, {50, 60, 70, 80, 90, 100, 300}});
  c.Note = "a note";
  golden("line.svg", fragment("line", c));
  golden("line.svg", fragmentSet("line", c));
}

TEST_F(Charts, GoldenBarChart) {
  std::vector<store::StatsDay> days;
  int64_t v[] = {0, 3, 7, 0, 1, 0, 2};
  // The third field is the visitors, which the bars show. The second is four times as large, so a
  // chart of the wrong field would differ from the golden file.
  for (int i = 0; i < 7; i++) days.push_back({sys_days{2026y / March / 5} + std::chrono::days(i), v[i] * 4, v[i], 1});
  golden("bar.svg", fragment("bar", buildBarChart("Visitors per day", days)));
  golden("bar.svg", fragmentSet("bar", buildBarChart("Visitors per day", days)));
}

// The dashboard's graphs set straight into its dictionary and the monitor's
// set from JSON are the same page, byte for byte: both pages both ways, with
// charts of readings and a pause, visitors, disk, loads and an empty chart.
TEST_F(Charts, GraphsSetStraightAreTheGraphsOfJSON) {
  // m is filled once and feeds both ways: view is its JSON form, and fillMonitor reads the struct
  // itself. A field that only one of them carries into a graph shows up as a difference between
  // the pages.
  monitorData m;
  m.Ranges = monitorRanges();
  m.Range = m.Ranges.front();
  m.From = kDay;
  m.To = kDay + hours(24);
  m.Query = "range=" + m.Range.Key;
  auto times = every(kDay + hours(9), minutes(1), 150);
  times.push_back(times.back() + hours(2));
  std::vector<double> a, b;
  // The remainders give saw-tooth lines with fractions, a up to 36 * 1.37 = 49.32 and b up to 10 /
  // 3, so the rounding of coordinates and labels is compared as well.
  for (size_t i = 0; i < times.size(); i++) a.push_back(double(i % 37) * 1.37), b.push_back(double(i % 11) / 3);
  m.Charts.push_back(buildChart("CPU", m.From, m.To, pct, 100, times, {"average", "peak"}, {a, b}));
  m.Charts.push_back(buildChart("Network", m.From, m.To, rate, 0, times, {"in", "out"}, {b, a}));
  m.Charts.push_back(buildChart("Load", m.From, m.To, pctFine, 0, {}, {"a"}, {{}}));
  std::vector<store::StatsDay> days;
  for (int i = 0; i < 30; i++) days.push_back({sys_days{2026y / March / 5} + std::chrono::days(i), i * 7 % 40, i % 9, 1});
  m.Visitors = buildBarChart("Visitors in the last 30 days", days);
  m.Visitors.Note = "all sites together";
  m.Disk = store::HostPoint{.MemUsed = 3 << 20, .MemTotal = 8 << 20, .SwapUsed = 1 << 20, .DiskUsed = 5 << 30,
                            .DiskTotal = int64_t(9) << 30};
  m.DiskPct = "55%";
  // The id with a space needs escaping in a link, and the second account has zero for all its
  // figures.
  m.Loads = {{"u-1", "ann", "customer", 12.5, 40, 1 << 20, 2 << 20}, {"u 2", "bob", "reseller", 0, 0, 0, 0}};
  m.LoadsTitle = "Accounts";
  auto pages = http::Templates::fromTree(embed::templates());
  const nlohmann::json view = m;
  const struct {
    std::string page;
    nlohmann::json data;       // the page's view with the graphs as JSON
    std::function<void(http::Templates::Dict&)> set;  // the graphs set into the view's section
  } cases[] = {
      {"dashboard", {{"Name", "ann"}, {"Monitor", view}},
       [&](http::Templates::Dict& d) {
         d.text("Name", "ann");
         fillMonitor(d.section("Monitor"), m);
       }},
      {"monitor", view, [&](http::Templates::Dict& d) { fillMonitor(d, m); }},
  };
  // Both renderings set Public and fill Data, so they differ only in how the values get there:
  // from the JSON in c.data, or through c.set.
  for (const auto& c : cases) {
    auto fromJSON = pages->render(c.page, [&](http::Templates::Dict& d) {
      d.flag("Public", true);
      d.json("Data", c.data);
    });
    auto set = pages->render(c.page, [&](http::Templates::Dict& d) {
      d.flag("Public", true);
      auto data = d.section("Data");
      c.set(data);
    });
    // Two pages without graphs would be equal too, so first make sure that the visitors' title and
    // a drawn line are there.
    EXPECT_NE(fromJSON.find("Visitors in the last 30 days"), std::string::npos) << c.page;
    EXPECT_NE(fromJSON.find("<path"), std::string::npos) << c.page;
    EXPECT_EQ(set, fromJSON) << c.page;
  }
}

TEST_F(Charts, EmptyFragmentsShowOnlyTheirText) {
  auto line = fragment("line", buildChart("Load", kDay, kDay + hours(24), pct, 0, {}, {"a", "b"}, {{}, {}}));
  EXPECT_NE(line.find("No readings in this period yet: the panel takes one every minute."), std::string::npos);
  EXPECT_EQ(line.find("<svg"), std::string::npos);
  // Twelve in the second field and no visitors: the chart still counts as empty, since it goes by
  // the visitors.
  std::vector<store::StatsDay> days = {{sys_days{2026y / March / 5}, 12, 0, 0}};
  auto bar = fragment("bar", buildBarChart("Visitors per day", days));
  EXPECT_NE(bar.find("No visitors in this period yet. Visits are counted from the web server's log and added "
                     "every ten minutes."),
            std::string::npos)
      << bar;
  EXPECT_EQ(bar.find("<svg"), std::string::npos);
}

// The period crosses midnight, 33 hours after the start of 5 March being 09:00 on the 6th, so the
// end labels must differ in their day.
TEST_F(Charts, NoReadings) {
  auto c = buildChart("Load", kDay + hours(9) + minutes(7), kDay + hours(33) + minutes(7), pct, 0, {}, {"a", "b"},
                      {{}, {}});
  EXPECT_TRUE(c.Empty);
  EXPECT_EQ(c.From, "5 Mar 09:07");
  EXPECT_EQ(c.To, "6 Mar 09:07");
  // The legend follows the number of names, not the readings: two names show it even with nothing
  // to draw.
  EXPECT_TRUE(c.Legend);
  EXPECT_TRUE(c.Series.empty());
  EXPECT_TRUE(c.Slots.empty());
  // Joined, the three texts are empty only if each of them is.
  EXPECT_EQ(c.Top + c.Half + c.Now, "");
}

// Where lines break, how the slots fall, and the scale top.
TEST_F(Charts, GapsSlotsAndTops) {
  struct Case {
    std::string name;
    int n;                    // readings a minute apart from the start of the day
    std::vector<int> late;    // readings that come a minute later than the one before, each time listed
    // Zero lets the chart choose its top from the readings.
    double top;
    std::vector<double> values;  // per reading, cycled
    valueFormat fmt;
    // expected
    size_t segments, slots;
    double slotW;
    // An empty list leaves the slots' readings unchecked for that case.
    std::vector<std::pair<size_t, size_t>> slotReading;  // slot k shows reading r (of those kept)
    std::string Top, Half;
  };
  // The chart is 720 wide and has at most 120 slots here. A day of 1440 minutes gives 12 readings
  // to a slot, each 6 wide and showing the last of its readings: slot 0 reading 11, slot 1 reading
  // 23. Fifty readings get a slot each, 720 / 50 = 14.4 wide. With nothing but zeros the top is 1,
  // although niceFloat(0) is 0.
  std::vector<Case> cases = {
      {"day of minutes", 1440, {}, 100, {42}, pct, 1, 120, 6, {{0, 11}, {1, 23}, {119, 1439}}, "100%", "50%"},
      {"one missing is joined", 1440, {500}, 100, {42}, pct, 1, 120, 6, {}, "100%", "50%"},
      {"two missing break", 1440, {500, 500}, 100, {42}, pct, 2, 120, 6, {}, "100%", "50%"},
      {"fifty readings", 50, {}, 100, {1}, pct, 1, 50, 14.4, {{0, 0}, {1, 1}, {49, 49}}, "100%", "50%"},
      {"all zero", 10, {}, 0, {0}, pct, 1, 10, 72, {}, "1%", "0%"},
      {"fine top", 10, {}, 0, {0.37, 0.1}, pctFine, 1, 10, 72, {}, "0.5%", "0.2%"},
  };
  for (const auto& tc : cases) {
    std::vector<Time> times;
    std::vector<double> vals;
    // shift adds up and is never reset, so a late reading moves all that follow it. With 500
    // listed once, readings 499 and 500 are two minutes apart and stay joined; listed twice, they
    // are three minutes apart and the line breaks.
    int shift = 0;
    for (int i = 0; i < tc.n; i++) {
      shift += static_cast<int>(std::count(tc.late.begin(), tc.late.end(), i));
      times.push_back(kDay + minutes(i + shift));
      vals.push_back(tc.values[static_cast<size_t>(i) % tc.values.size()]);
    }
    // The short cases end one minute after their last reading; the full day ends at midnight.
    Time to = tc.n == 1440 ? kDay + hours(24) : kDay + minutes(tc.n);
    auto c = buildChart("x", kDay, to, tc.fmt, tc.top, times, {"only"}, {vals});
    ASSERT_EQ(c.Series.size(), 1u) << tc.name;
    size_t segs = 0;
    // Each segment of a path opens with a move, M, so counting them counts the segments.
    for (char ch : c.Series[0].Path) segs += ch == 'M';
    EXPECT_EQ(segs, tc.segments) << tc.name;
    EXPECT_EQ(c.Slots.size(), tc.slots) << tc.name;
    EXPECT_DOUBLE_EQ(c.Slots[0].W, tc.slotW) << tc.name;
    for (auto [k, r] : tc.slotReading) {
      EXPECT_DOUBLE_EQ(c.Slots[k].X, static_cast<double>(k) * tc.slotW) << tc.name;
      // Cut two digits after the first colon, the title is just its day and time, which makes a
      // failure easy to read. The check after it also wants the ": " that leads to the value.
      EXPECT_EQ(c.Slots[k].Title.substr(0, c.Slots[k].Title.find(':') + 3),
                dayTime(times[r]).substr(0, dayTime(times[r]).find(':') + 3))
          << tc.name << " slot " << k;
      EXPECT_TRUE(c.Slots[k].Title.starts_with(dayTime(times[r]) + ": ")) << tc.name << " slot " << k;
    }
    EXPECT_EQ(c.Top, tc.Top) << tc.name;
    EXPECT_EQ(c.Half, tc.Half) << tc.name;
    EXPECT_FALSE(c.Legend) << tc.name;
  }
}

TEST_F(Charts, PointsAndLabels) {
  // Fixed top 100 and a reading of 130: drawn at the top; a negative value
  // falls below the base line.
  auto c = buildChart("Processor", kDay, kDay + minutes(2), pct, 100, {kDay, kDay + minutes(1), kDay + minutes(2)},
                      {"average"}, {{130, 50, -10}});
  // x is the share of the period times 720, and y is 140 less the share of the top times 140: 50
  // of 100 gives 70.0, and -10 gives 154.0. The 130 would be above the chart and is held at 0.0.
  EXPECT_EQ(c.Series[0].Path, "M0.0 0.0L360.0 70.0L720.0 154.0");
  EXPECT_EQ(c.Series[0].Class, "s1");
  // Only the drawing is clamped: the texts keep the true values, -10% here and 130% in the slot's
  // title.
  EXPECT_EQ(c.Now, "-10%");
  EXPECT_EQ(c.Slots[0].Title, "Thu 5 Mar 00:00: 130%");
  auto two = buildChart("Network", kDay, kDay + minutes(1), rate, 0, {kDay, kDay + minutes(1)}, {"in", "out"},
                        {{5, 1228.8}, {1, 300}});
  // The latest reading of each series, 1228.8 / 1024 = 1.2 KB. With two series each value has its
  // name in front; a single one goes without.
  EXPECT_EQ(two.Now, "in 1.2 KB/s, out 300 B/s");
  EXPECT_EQ(two.Series[1].Class, "s2");
  EXPECT_TRUE(two.Legend);
  EXPECT_EQ(two.Slots[1].Title, "Thu 5 Mar 00:01: in 1.2 KB/s, out 300 B/s");
  // A period of no length (a date period ending at its own start) puts the
  // reading at the left edge instead of dividing by zero.
  auto flat = buildChart("Load", kDay, kDay, pct, 100, {kDay}, {"load"}, {{50}});
  EXPECT_EQ(flat.Series[0].Path, "M0.0 70.0");
}

TEST_F(Charts, Formatters) {
  // pctFine has one decimal below 10 and none from 10 on. It chooses by the value before rounding,
  // so 9.99 becomes "10.0%" and 10 becomes "10%". Bytes below 1024 are cut, not rounded: 1023.9 is
  // "1023 B".
  struct Case {
    valueFormat f;
    double v;
    std::string want;
  } cases[] = {
      {pct, 42.4, "42%"},       {pctFine, 3.4, "3.4%"},   {pctFine, 9.99, "10.0%"}, {pctFine, 10, "10%"},
      {bytesF, 1023.9, "1023 B"}, {rate, 1536, "1.5 KB/s"}, {bytesF, 1.5 * (1 << 30), "1.5 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f(c.v), c.want) << c.v;
  // Rounded up to 1, 2 or 5 times a power of ten: 0.37 to 0.5, 120 to 200. A value already on such
  // a step stays, and zero or less gives 0.
  struct Nice {
    double x, want;
  } nice[] = {{-1, 0}, {0, 0}, {0.37, 0.5}, {7, 10}, {10, 10}, {120, 200}, {2000, 2000}, {1.5, 2}};
  for (auto [x, want] : nice) EXPECT_DOUBLE_EQ(niceFloat(x), want) << x;
}

TEST_F(Charts, BarGeometry) {
  std::vector<store::StatsDay> week;
  int64_t v[] = {0, 3, 7, 0, 1, 0, 2};
  for (int i = 0; i < 7; i++) week.push_back({sys_days{2026y / March / 5} + days(i), 10, v[i], 0});
  auto c = buildBarChart("Visitors per day", week);
  // The largest day has 7 visitors, so the scale ends at 10 and its middle is 5.
  EXPECT_EQ(c.Max, 10);
  EXPECT_EQ(c.HalfMax, "5");
  EXPECT_FALSE(c.Empty);
  // A week's slot is 720 / 7 = 102.857 wide, and the bar leaves 1 free on either side: 100.857.
  // Heights are shares of 160, so 7 of 10 is 112, and the bar starts at 160 - 112 = 48.
  EXPECT_DOUBLE_EQ(c.Bars[0].X, 1);
  EXPECT_NEAR(c.Bars[0].W, 100.857, 0.001);
  EXPECT_DOUBLE_EQ(c.Bars[2].H, 112);
  EXPECT_DOUBLE_EQ(c.Bars[2].Y, 48);
  EXPECT_DOUBLE_EQ(c.Bars[0].H, 0);
  EXPECT_EQ(c.Bars[0].Day, "Thu 5 Mar 2026");
  EXPECT_EQ(c.From, "5 Mar");
  EXPECT_EQ(c.To, "11 Mar");

  std::vector<store::StatsDay> year;
  for (int i = 0; i < 365; i++) year.push_back({sys_days{2025y / March / 6} + days(i), 0, 1, 0});
  auto y = buildBarChart("Visitors per day", year);
  // A year's slot is 720 / 365 = 1.973 wide, too narrow to take 2 off. The bar gets three quarters
  // of it, 1.479.
  EXPECT_NEAR(y.Bars[1].X - y.Bars[0].X, 1.973, 0.001);
  EXPECT_NEAR(y.Bars[0].W, 1.479, 0.001);
  // In JSON the width is already text with two decimals, and bars this narrow have no rounded
  // corners.
  nlohmann::json j = y;
  EXPECT_EQ(j["Bars"][0]["Radius"], 0);
  EXPECT_EQ(j["Bars"][0]["W"], "1.48");

  struct Top {
    int64_t m, max;
    std::string half;
  } tops[] = {{0, 0, "0"}, {1, 1, "0.5"}, {3, 5, "2.5"}, {100, 100, "50"}, {101, 200, "100"}, {1999999, 2000000, "1e+06"}};
  // The half of 2000000 has more digits than the label's short number format shows, so it turns
  // into "1e+06".
  for (auto t : tops) {
    auto b = buildBarChart("x", {{sys_days{2026y / March / 5}, 0, t.m, 0}});
    EXPECT_EQ(b.Max, t.max) << t.m;
    EXPECT_EQ(b.HalfMax, t.half) << t.m;
    EXPECT_EQ(b.Empty, t.m == 0) << t.m;
  }
  // No days at all must not reach for a first or last day: both end labels stay empty.
  auto none = buildBarChart("x", {});
  EXPECT_TRUE(none.Empty);
  EXPECT_EQ(none.From + none.To, "");
}

// Only two capital letters A-Z make a flag; two bytes that upper-casing
// leaves alone ("12", "--") are no country.
TEST_F(Charts, CountryLabels) {
  // A flag is two regional indicator characters, counted from U+1F1E6 for A: D is three further,
  // U+1F1E9, whose last byte is A9. Lower case is not converted, so "de" is unknown.
  struct Case {
    std::string code, want;
  } cases[] = {
      {"DE", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA DE"},
      {"FR", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 FR"},
      {"de", "unknown"},
      {"", "unknown"},
      {"12", "unknown"},
      {"--", "unknown"},
      {"D1", "unknown"},
      {"DEU", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(countryLabel(c.code), c.want) << c.code;
}

TEST_F(Charts, PeriodQuery) {
  EXPECT_EQ(periodQuery(sys_days{2026y / March / 5}, sys_days{2026y / March / 7}, 0), "from=2026-03-05&to=2026-03-07");
  // A number of days above zero replaces the dates, even when both are given.
  EXPECT_EQ(periodQuery(sys_days{2026y / March / 5}, sys_days{2026y / March / 7}, 30), "days=30");
}

}  // namespace
