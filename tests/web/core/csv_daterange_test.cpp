// Date ranges from the query string and the CSV downloads of the monitoring
// and statistics pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "http/httptest.h"
#include "web/core/csv.h"
#include "web/core/dateranges.h"

using namespace velqor;
using namespace std::chrono;

namespace {

using Time = system_clock::time_point;

// Runs the test body with the process's local zone set to tz.
class LocalZone {
 public:
  // The zone is process-wide state, so a test holding this object must not run beside other
  // threads that read local time. tzset makes the C library take up the changed variable at once.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Runs even when an ASSERT leaves the test early, so a failed zone test does not pass its zone
  // on to the tests after it.
  ~LocalZone() {
    if (old_.empty()) unsetenv("TZ");
    else setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  // The value of TZ before the constructor ran, copied because setenv may overwrite or free the
  // memory getenv pointed to.
  std::string old_;
};

// Well past midnight, so a result that kept the time of day instead of going to the start of the
// day would fail the comparisons with day().
const Time kNow = sys_days{2026y / 12 / 16} + 15h;  // a Wednesday afternoon, UTC
Time day(year_month_day d) { return sys_days{d}; }

// Problem and OK are separate answers: with no dates given both stay empty and false, which means
// that no range was asked for, not that the input was bad. In the rows that are not OK, Start and
// End are expected to stay at the default time point.
TEST(DateRange, BoundsAndMessages) {
  const std::string after = "The start date is after the end date.";
  const std::string notEnd = "The end date is not a date.";
  const std::string notStart = "The start date is not a date.";
  struct Case {
    const char* what;
    std::string from, to;
    std::string problem;  // "" with ok: the range below
    bool ok;
    Time start, end;
  };
  // The two lengths count differently. The default of 30 days includes both ends: 7 November to 6
  // December is 24 + 6 days. The limit of 400 is the distance between the dates: 11 November 2025
  // to 16 December 2026 is 365 + 35 = 400 and passes, one day earlier is refused. A start of
  // tomorrow fails as reversed because the missing end becomes today.
  const std::vector<Case> cases = {
      {"none given", "", "", "", false, {}, {}},
      {"blanks only", "  ", "\t", "", false, {}, {}},
      {"only the end, 10 days ago: 30 days up to it", "", "2026-12-06", "", true, day(2026y / 11 / 7), day(2026y / 12 / 6)},
      {"only the start", "2026-12-01", "", "", true, day(2026y / 12 / 1), day(2026y / 12 / 16)},
      {"trimmed", " 2026-12-01 ", " 2026-12-02\n", "", true, day(2026y / 12 / 1), day(2026y / 12 / 2)},
      {"one day", "2026-12-16", "2026-12-16", "", true, day(2026y / 12 / 16), day(2026y / 12 / 16)},
      {"only the start, tomorrow", "2026-12-17", "", after, false, {}, {}},
      {"an end in the future is today", "2026-12-01", "2027-03-01", "", true, day(2026y / 12 / 1), day(2026y / 12 / 16)},
      {"reversed", "2026-12-10", "2026-12-09", after, false, {}, {}},
      {"exactly 400 days", "2025-11-11", "2026-12-16", "", true, day(2025y / 11 / 11), day(2026y / 12 / 16)},
      {"401 days", "2025-11-10", "2026-12-16", "Choose at most 400 days.", false, {}, {}},
      {"401 days ending in the past, over a leap day", "2024-01-01", "2025-02-05", "Choose at most 400 days.", false, {}, {}},
      {"30 February", "", "2026-02-30", notEnd, false, {}, {}},
      {"one-digit month", "", "2026-2-03", notEnd, false, {}, {}},
      {"time of day", "", "2026-02-03T00:00", notEnd, false, {}, {}},
      {"other order", "", "03.02.2026", notEnd, false, {}, {}},
      {"both malformed: the end is told first", "x", "y", notEnd, false, {}, {}},
      {"malformed start", "2026-12-1", "2026-12-10", notStart, false, {}, {}},
      {"29 February of a leap year", "2024-02-29", "2024-03-01", "", true, day(2024y / 2 / 29), day(2024y / 3 / 1)},
      {"a date the clock cannot hold", "0001-01-01", "0001-01-02", notStart, false, {}, {}},
  };
  for (const auto& c : cases) {
    // The zone is passed explicitly, so these rows give the same result whatever zone the machine
    // runs in.
    auto r = web::dateRange(c.from, c.to, kNow, Zone::utc());
    EXPECT_EQ(r.Problem, c.problem) << c.what;
    EXPECT_EQ(r.OK, c.ok) << c.what;
    EXPECT_EQ(r.Start, c.start) << c.what;
    EXPECT_EQ(r.End, c.end) << c.what;
  }
}

TEST(DateRange, DaysOfTheGivenZone) {
  // 01:00 UTC on 16 December is still the 15th at -03:30 and the 16th at +05:45.
  const Time now = sys_days{2026y / 12 / 16} + 1h;
  // At -03:30 it is 21:30 on the 15th, so the 16th is an end in the future and is cut to the 15th,
  // whose midnight is 03:30 UTC.
  auto west = web::dateRange("", "2026-12-16", now, Zone::fixed(-(3h + 30min)));
  EXPECT_EQ(west.End, day(2026y / 12 / 15) + 3h + 30min);  // moved back to that zone's today
  // At +05:45 it is already 06:45 on the 16th. That day began at 18:15 UTC on the 15th, and since
  // the missing end is today, both bounds are the same instant.
  auto east = web::dateRange("2026-12-16", "", now, Zone::fixed(5h + 45min));
  ASSERT_TRUE(east.OK);
  EXPECT_EQ(east.Start, day(2026y / 12 / 16) - (5h + 45min));
  EXPECT_EQ(east.End, east.Start);
}

TEST(DateRange, CalendarDaysAcrossClockChanges) {
  LocalZone tz("America/St_Johns");  // -03:30, summer -02:30
  // 400 calendar days over two autumn changes and one spring change are
  // 400 days and one hour: still 400 days.
  auto r = web::dateRange("2025-10-20", "2026-11-24", kNow);
  EXPECT_EQ(r.Problem, "");
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.Start, day(2025y / 10 / 20) + 2h + 30min);  // local midnights, in summer time
  EXPECT_EQ(r.End, day(2026y / 11 / 24) + 3h + 30min);    // and in winter time
  // One day earlier makes 401 calendar days. Together with the range above this pins the limit to
  // dates, not to elapsed hours.
  EXPECT_EQ(web::dateRange("2025-10-19", "2026-11-24", kNow).Problem, "Choose at most 400 days.");

  // The default 30 days over the spring change count calendar days too.
  auto spring = web::dateRange("", "2026-03-20", kNow);
  // 19 February to 20 March is 10 + 20 days with both ends counted. Subtracting 29 times 24 hours
  // from the end would give 02:30 UTC and miss local midnight by an hour.
  EXPECT_EQ(spring.Start, day(2026y / 2 / 19) + 3h + 30min);
  EXPECT_EQ(spring.End, day(2026y / 3 / 20) + 2h + 30min);
}

// The day has no 00:00 here: the clock goes from 23:59:59 at -04:00 straight to 01:00 at -03:00.
// The range must still be accepted and begin at that jump, 04:00 UTC.
TEST(DateRange, MidnightThatTheClockSkips) {
  LocalZone tz("America/Santiago");  // summer time begins at 24:00 on 5 September 2026
  auto r = web::dateRange("2026-09-06", "2026-09-06", kNow);
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.Start, day(2026y / 9 / 6) + 4h);  // 01:00 at -03:00, the day's first instant
}

// Two steps are told apart. csvSafe puts an apostrophe before a cell that starts with =, +, -, @,
// tab or carriage return, since spreadsheets may take such cells as formulas; formatCSV then
// quotes where the format needs it. The order shows in the tab row: after the apostrophe the tab
// no longer leads the cell, so no quotes are added, while a leading space gets them.
TEST(CSV, CellsAndRecords) {
  struct Case {
    std::string cell, safe, written;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {"=SUM(A1)", "'=SUM(A1)", "'=SUM(A1)"},
      {"-5", "'-5", "'-5"},
      {"+1", "'+1", "'+1"},
      {"@cmd", "'@cmd", "'@cmd"},
      {"\tx", "'\tx", "'\tx"},
      {"\rx", "'\rx", "\"'\rx\""},
      {"5-", "5-", "5-"},
      {" lead", " lead", "\" lead\""},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
      {"\xe3\x80\x80wide", "\xe3\x80\x80wide", "\"\xe3\x80\x80wide\""},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"a,b", "a,b", "\"a,b\""},
      {"say \"hi\"", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "two\nlines", "\"two\nlines\""},
      {"\\.", "\\.", "\"\\.\""},
      {"\\.x", "\\.x", "\\.x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::csvSafe(c.cell), c.safe) << c.cell;
    EXPECT_EQ(web::formatCSV({"h"}, {{c.cell}}), "h\n" + c.written + "\n") << c.cell;
  }
  // The header row is written as it is, only quoted where needed.
  EXPECT_EQ(web::formatCSV({"time", "-delta", " note"}, {{"2026-12-16", "-3", ""}, {}}),
            "time,-delta,\" note\"\n2026-12-16,'-3,\n\n");
  EXPECT_EQ(web::csvHeaders("audit 2026.csv"),
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/csv; charset=utf-8"},
                                                              {"Content-Disposition", "attachment; filename=\"audit 2026.csv\""},
                                                              {"Cache-Control", "no-store"}}));
}

// Each row is written as 10 bytes, row,'=1+1 and the line feed, so the whole is 4 + 2000 * 10 =
// 20004 bytes. That is enough to need several pieces of 4096 bytes or more, at most five.
TEST(CSV, SinkGetsBufferedPiecesAndMayStop) {
  std::vector<std::vector<std::string>> rows(2000, {"row", "=1+1"});
  std::string whole = web::formatCSV({"a", "b"}, rows);
  std::string got;
  std::vector<size_t> pieces;
  web::writeCSV([&](std::string_view p) { got += p, pieces.push_back(p.size()); return true; }, {"a", "b"}, rows);
  EXPECT_EQ(got, whole);
  EXPECT_GT(pieces.size(), 1u);
  // The last piece is left out because it carries whatever remains and may be shorter.
  for (size_t i = 0; i + 1 < pieces.size(); i++) EXPECT_GE(pieces[i], 4096u);

  // A reader that went away: nothing more is written after the refusal.
  size_t calls = 0;
  // Returning false is how a sink refuses. The same rows took several calls above, so a count of
  // one shows that the writer stopped.
  web::writeCSV([&](std::string_view) { calls++; return false; }, {"a", "b"}, rows);
  EXPECT_EQ(calls, 1u);
}

}  // namespace

// The cells pass through the same guarding as in formatCSV, while the header =header goes out
// without an apostrophe.
TEST(CSV, SentAsADownload) {
  velqor::http::test::ResponseRecorder w;
  velqor::web::sendCSV(w, "audit 2026.csv", {"time", "=header"}, {{"=1+1", "a,b"}, {"", " lead"}});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.result().get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(w.result().get("Content-Disposition"), "attachment; filename=\"audit 2026.csv\"");
  EXPECT_EQ(w.result().get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body, "time,=header\n'=1+1,\"a,b\"\n,\" lead\"\n");
}

// Checks that the request overload reads the parameters from and to. In the second request to is
// absent and takes its default, so the complaint is about month 13 in the start.
TEST(DateRange, FromTheQuery) {
  auto r = velqor::http::test::newRequest("GET", "/monitor?from=2026-01-01&to=2026-01-31");
  auto now = std::chrono::system_clock::now();
  auto d = velqor::web::dateRange(*r, now);
  EXPECT_TRUE(d.OK) << d.Problem;
  auto bad = velqor::http::test::newRequest("GET", "/monitor?from=2026-13-01");
  EXPECT_EQ(velqor::web::dateRange(*bad, now).Problem, "The start date is not a date.");
}
