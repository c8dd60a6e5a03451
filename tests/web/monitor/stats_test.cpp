// A site's visitor statistics: the period, the tables, the CSV downloads,
// the scope of the viewer and store failures.
#include "web/monitor/days.h"
#include "web/panel.h"

using namespace paneltest;
using namespace monitortest;
using namespace std::chrono;

namespace {

// Seeds one site's daily figures straight into the database, then checks through whole HTTP
// requests what its statistics page and CSV downloads make of them. The fixture starts a panel
// without an agent and gives the customer ann one site. Tests add rows with day() and dim() before
// they ask for the page, because the expected sums and shares come from those rows alone. Dates
// are counted back from today(), so the expected periods move with the calendar. The last tests
// turn to who may see a site, and to bad dates and a failing store.
struct SiteStatsPage : Panel {
  std::string ann, site;
  SiteStatsPage() {
    start();
    ann = customer("ann");
    // The string member site hides the base class function of that name, so the call has to name
    // Panel. Without the qualifier the compiler would find the string and refuse the call.
    site = this->Panel::site(ann, "ann.test");
  }
  // Mind the argument order: views come before visitors here, while the CSV prints visitors first.
  void day(sys_days d, int views, int visitors, int bots) {
    exec("INSERT INTO site_stats_day (domain_id, day, pageviews, visitors, bot_hits) VALUES ('" + site + "', '" +
         iso(d) + "', " + std::to_string(views) + ", " + std::to_string(visitors) + ", " + std::to_string(bots) + ")");
  }
  void dim(sys_days d, const std::string& kind, const std::string& value, int n) {
    exec("INSERT INTO site_stats_dim (domain_id, day, kind, value, n) VALUES ('" + site + "', '" + iso(d) + "', '" +
         kind + "', '" + value + "', " + std::to_string(n) + ")");
  }
  // q is appended as it stands and must bring its own "?". The CSV path differs before the query,
  // so tests of the downloads call as(ann).get directly.
  Result get(const std::string& q = "") { return as(ann).get("/sites/" + site + "/stats" + q); }
};

// The two days add up to 40 page views, 10 visitors and 5 bot requests, so pages per visitor is 40
// / 10 = 4.0. The breakdown rows are independent of these totals: the countries add up to 8, yet
// their shares are taken of the 10 visitors.
TEST_F(SiteStatsPage, PageShowsTotalsChartAndBreakdowns) {
  day(today(), 30, 8, 5);
  day(today() - days(1), 10, 2, 0);
  dim(today(), "country", "DE", 6);
  dim(today(), "country", "de", 1);
  dim(today(), "country", "", 1);
  dim(today(), "language", "", 3);
  dim(today(), "page", "/a", 20);
  dim(today(), "page", "/b", 5);
  dim(today(), "not_found", "/x", 3);
  dim(today(), "not_found", "/y", 1);
  auto r = get();
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_TRUE(r.has("<title>Visitors of ann.test · Velqor</title>"));
  EXPECT_TRUE(r.has("href=\"/sites/" + site + "\">Back to the site</a>"));
  EXPECT_TRUE(r.has("<a class=\"btn btn-sm btn-primary\" href=\"?days=30\" aria-current=\"true\">30 days</a>"));
  EXPECT_TRUE(r.has(">12 months</a>"));
  // Both ends count: 30 days that end today begin 29 days back.
  EXPECT_TRUE(r.has("value=\"" + iso(today() - days(29)) + "\""));
  EXPECT_TRUE(r.has("href=\"/sites/" + site + "/stats.csv?days=30\">Days (CSV)</a>"));
  // The link stands in an HTML attribute, so its & appears as &amp;.
  EXPECT_TRUE(r.has("href=\"/sites/" + site + "/stats.csv?days=30&amp;part=breakdown\">Breakdowns (CSV)</a>"));
  EXPECT_TRUE(r.has("<strong class=\"tile-value\">10</strong><span class=\"muted\">visitors (each counted once a day)"));
  EXPECT_TRUE(r.has("<strong class=\"tile-value\">4.0</strong><span class=\"muted\">pages per visitor"));
  EXPECT_TRUE(r.has("<strong class=\"tile-value\">5</strong><span class=\"muted\">requests from bots"));
  EXPECT_TRUE(r.has("class=\"stats-chart\""));
  // Country DE: 6 of 10 visitors; lower case and empty are unknown.
  EXPECT_TRUE(r.has("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA DE</span><svg class=\"stats-bar\" viewBox=\"0 0 100 4\" "
                    "preserveAspectRatio=\"none\" aria-hidden=\"true\"><rect width=\"100.0\" height=\"4\"/></svg></td><td "
                    "data-label=\"Count\" class=\"num\">6</td><td data-label=\"Share\" class=\"num\">60%</td>"))
      << r.body;
  EXPECT_TRUE(r.has(">unknown</span>"));
  // An empty language reads "not given", while an empty country reads "unknown": the label for a
  // missing value depends on the kind.
  EXPECT_TRUE(r.has(">not given</span>"));
  // Pages share the page views (40): /b is 5, a bar of 25 against /a.
  EXPECT_TRUE(r.has("/b</span><svg class=\"stats-bar\" viewBox=\"0 0 100 4\" preserveAspectRatio=\"none\" "
                    "aria-hidden=\"true\"><rect width=\"25.0\" height=\"4\"/></svg></td><td data-label=\"Count\" class=\"num\">5</td><td data-label=\"Share\" "
                    "class=\"num\">12%</td>"));
  // Not found shares its own sum (4).
  EXPECT_TRUE(r.has("<td data-label=\"Count\" class=\"num\">1</td><td data-label=\"Share\" class=\"num\">25%</td>"));
  // Rows were seeded for countries, languages, pages and not found only. The other four headings
  // must appear all the same.
  for (auto t : {"Countries", "Languages", "Devices", "Browsers", "Systems", "Pages", "Coming from", "Not found (404)"})
    EXPECT_TRUE(r.has(std::string("<h2>") + t + "</h2>")) << t;
  EXPECT_TRUE(r.has("Nothing yet."));  // devices
  EXPECT_TRUE(r.has("IP geolocation by DB-IP (<a href="));
  EXPECT_TRUE(r.has("target=\"_blank\" rel=\"noopener noreferrer\""));
}

TEST_F(SiteStatsPage, Periods) {
  struct Case {
    std::string query;
    std::string active;  // the highlighted range button; "" for Show
    std::string csv;     // the query the downloads carry
    // First day of the period, expected in the form's start box. A range of n days starts n - 1
    // days back, so 7 days give t - 6.
    sys_days from;
  };
  auto t = today();
  // An offered length is taken as it is. A length without a button (14) or one that is no number
  // falls back to 30 days without an error, and the download links then carry days=30 rather than
  // what was asked.
  std::vector<Case> cases = {
      {"", "30 days", "days=30", t - days(29)},
      {"?days=7", "7 days", "days=7", t - days(6)},
      {"?days=365", "12 months", "days=365", t - days(364)},
      {"?days=14", "30 days", "days=30", t - days(29)},
      {"?days=bogus", "30 days", "days=30", t - days(29)},
      {"?from=" + iso(t - days(3)) + "&to=" + iso(t - days(1)), "", "from=" + iso(t - days(3)) + "&to=" + iso(t - days(1)),
       t - days(3)},
      // A future end is cut to today.
      {"?from=" + iso(t - days(3)) + "&to=" + iso(t + days(5)), "", "from=" + iso(t - days(3)) + "&to=" + iso(t),
       t - days(3)},
  };
  for (const auto& c : cases) {
    auto r = get(c.query);
    ASSERT_EQ(r.code, 200) << c.query;
    // Exactly one control is highlighted. With typed dates it is the Show button and no range is
    // marked as current; with a range it is that range's link, and Show loses its primary style.
    if (c.active.empty()) {
      EXPECT_TRUE(r.has("<button class=\"btn btn-sm btn-primary\" type=\"submit\">Show</button>")) << c.query;
      EXPECT_FALSE(r.has("aria-current=\"true\"")) << c.query;
    } else {
      EXPECT_TRUE(r.has("aria-current=\"true\">" + c.active + "</a>")) << c.query;
      EXPECT_TRUE(r.has("<button class=\"btn btn-sm\" type=\"submit\">Show</button>")) << c.query;
    }
    std::string q;
    // c.csv holds the plain query. Its & is escaped here to match the link in the page's HTML.
    for (char ch : c.csv) q += ch == '&' ? std::string("&amp;") : std::string(1, ch);
    EXPECT_TRUE(r.has("stats.csv?" + q + "\">Days (CSV)")) << c.query;
    // The start box is filled for ranges too, so the page always states the first day it counted.
    EXPECT_TRUE(r.has("id=\"stats-from\" name=\"from\" value=\"" + iso(c.from) + "\"")) << c.query;
  }
}

// With 12 views and 0 visitors the ratio has no divisor, so the tile shows a dash instead of a
// number. The views alone do not bring up the chart either: the page shows its empty message.
TEST_F(SiteStatsPage, ViewsWithoutVisitors) {
  day(today(), 12, 0, 0);
  auto r = get();
  EXPECT_TRUE(r.has("<strong class=\"tile-value\">–</strong><span class=\"muted\">pages per visitor"));
  EXPECT_TRUE(r.has("No visitors in this period yet."));
  EXPECT_FALSE(r.has("class=\"stats-chart\""));
}

TEST_F(SiteStatsPage, DownloadsAreTheDaysAndEveryValue) {
  auto t = today();
  day(t - days(1), 10, 2, 1);
  // Counts fall from 100 for /p00 to 76 for /p24, so the order by count is also the order by name.
  // These rows give today breakdown values but no day row.
  for (int i = 0; i < 25; i++) dim(t, "page", str::format("/p%02d", i), 100 - i);
  dim(t, "referrer", "=cmd()", 3);
  auto r = as(ann).get("/sites/" + site + "/stats.csv?days=7");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.header.get("Content-Disposition"),
            "attachment; filename=\"ann.test-" + compact(t - days(6)) + "-" + compact(t) + "-days.csv\"");
  std::string want = "day,visitors,pageviews,bot_requests\n";
  // Seven lines, oldest first. Only yesterday (i == 1) has a row, and its 10 views and 2 visitors
  // print as 2,10. Days without a row are written as zeros, not left out.
  for (int i = 6; i >= 0; i--) want += iso(t - days(i)) + (i == 1 ? ",2,10,1\n" : ",0,0,0\n");
  EXPECT_EQ(r.body, want);

  // Typed dates work for the breakdown as well, and both ends count: t - 2 to t is three days.
  auto b = as(ann).get("/sites/" + site + "/stats.csv?from=" + iso(t - days(2)) + "&to=" + iso(t) + "&part=breakdown");
  ASSERT_EQ(b.code, 200);
  EXPECT_EQ(b.header.get("Content-Disposition"),
            "attachment; filename=\"ann.test-" + compact(t - days(2)) + "-" + compact(t) + "-breakdown.csv\"");
  // All 25 pages, no top-20 cut; a formula-like value made safe.
  EXPECT_TRUE(b.body.starts_with("kind,value,count\npage,/p00,100\npage,/p01,99\n")) << b.body;
  // /p24 has 100 - 24 = 76 and closes the pages; the referrers follow. The apostrophe is not in
  // the stored value: the download puts it before the leading "=".
  EXPECT_TRUE(b.has("page,/p24,76\nreferrer,'=cmd(),3\n")) << b.body;
}

// A site of someone else gets the same 404 as a well-formed id that no site has, on the page and
// on the download alike. An administrator opens the page of a site he does not own.
TEST_F(SiteStatsPage, OtherPeoplesSitesAreNotThere) {
  auto bob = customer("bob");
  for (auto path : {"/stats", "/stats.csv"}) {
    EXPECT_EQ(as(bob).get("/sites/" + site + path).code, 404) << path;
    EXPECT_EQ(as(ann).get(std::string("/sites/00000000-0000-0000-0000-000000000000") + path).code, 404) << path;
  }
  auto admin = user("root", "admin");
  EXPECT_EQ(as(admin).get("/sites/" + site + "/stats").code, 200);
}

TEST_F(SiteStatsPage, BadDatesAndStoreFailures) {
  // There is no month 13. The end date is valid, so the message has to name the start.
  auto r = get("?from=2026-13-01&to=2026-01-01");
  EXPECT_EQ(r.code, 303);
  // The redirect drops the query, so following it opens the default period instead of meeting the
  // bad date again.
  EXPECT_EQ(r.header.get("Location"), "/sites/" + site + "/stats");
  EXPECT_EQ(r.flash(), "error|The start date is not a date.");
  // Both dates are valid here and only their order is wrong. The download answers with a status
  // and plain text where the page redirects with a flash.
  auto c = as(ann).get("/sites/" + site + "/stats.csv?from=2026-03-05&to=2026-03-01");
  EXPECT_EQ(c.code, 400);
  EXPECT_EQ(c.body, "The start date is after the end date.");

  // Renaming the table makes the reads of it fail. It is not renamed back, since the fixture gives
  // each test a database of its own.
  exec("ALTER TABLE site_stats_day RENAME TO site_stats_day_gone");
  auto f = get();
  EXPECT_EQ(f.code, 303);
  // Unlike after a bad date, the redirect leads to the site's own page: the statistics page would
  // fail again.
  EXPECT_EQ(f.header.get("Location"), "/sites/" + site);
  EXPECT_EQ(f.flash(), "error|Could not read the statistics.");
  // The visitor gets a general message; the log must have an entry about the failure.
  EXPECT_TRUE(logs.has("site stats"));
  auto fc = as(ann).get("/sites/" + site + "/stats.csv");
  EXPECT_EQ(fc.code, 500);
  EXPECT_EQ(fc.body, "could not read the statistics");
}

}  // namespace
