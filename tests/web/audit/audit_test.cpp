// The audit log pages through the whole handler chain: scope, the filters as
// the page accepts them, paging, the download link and the CSV export.
#include <regex>

#include "base/zone.h"
#include "web/panel.h"

using namespace paneltest;
using testing::HasSubstr;
using testing::Not;

namespace {

// Writes audit entries through the store or by SQL, requests /audit and /audit.csv as one of the
// accounts, and compares the HTML or CSV that comes back. The accounts are member initialisers, so
// they are created before start() runs in the constructor body, and rita must stay declared before
// carol, who is placed under her. zoe has no reseller, so her entries show where a scope ends.
// Expected lists run newest first, which makes the order of the add calls in a test matter. The
// last tests take the table away to see how the page and the export fail.
struct Audit : Panel {
  Audit() { start(); }
  std::string admin = user("root", "admin");
  std::string rita = reseller("rita");
  std::string carol = customer("carol", rita);
  std::string zoe = customer("zoe");

  // actor is the account signed in and eff the one acted for; they differ when somebody works in
  // another's account. Both are ids as the account helpers return them, not user names. No time is
  // set here: a test that needs one updates the row by SQL afterwards.
  void add(const std::string& actor, const std::string& eff, const std::string& action, nlohmann::json details = {},
           const std::string& ip = "", const std::string& target = "") {
    store::AuditEntry e;
    e.ActorID = actor;
    e.EffectiveID = eff;
    e.Action = action;
    e.Details = std::move(details);
    e.IP = ip;
    // Type and id go together: an entry without a target has both empty, which the export shows as
    // a cell of one blank.
    e.TargetType = target.empty() ? "" : "site";
    e.TargetID = target;
    st->AddAudit(ctx, e);
  }
  // The actions of the page's table, in order.
  static std::vector<std::string> actions(const std::string& body) {
    // Tied to the exact markup of the Action cell. If the template changes, this finds nothing and
    // the tests expecting an empty list still pass, so the ones with entries are what guards it.
    static const std::regex cell(R"re(<td data-label="Action"><code>([^<]*)</code>)re");
    std::vector<std::string> out;
    for (std::sregex_iterator it(body.begin(), body.end(), cell), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }
  static std::string attr(const std::string& body, const std::string& before) {
    auto at = body.find(before);
    if (at == std::string::npos) return "<none>";
    at += before.size();
    return body.substr(at, body.find('"', at) - at);
  }
  // Seconds since the epoch of t, for SQL.
  static std::string epoch(Time t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  }
};

// Scope goes by the account acted for as well as the actor: carol sees the site.create that rita
// did for her, but not rita's own package.create. A reseller sees herself and her customers, the
// administrator everything.
TEST_F(Audit, EveryoneReadsHisScope) {
  add(admin, admin, "settings.save");
  add(rita, carol, "site.create");
  add(carol, carol, "mail.account_create");
  add(zoe, zoe, "ftp.create");
  add(rita, rita, "package.create");
  struct Case {
    std::string who, query;
    std::vector<std::string> want;
  };
  // The two zoe queries by carol must come back empty, since a filter narrows the scope and cannot
  // widen it.
  const Case cases[] = {
      {admin, "", {"package.create", "ftp.create", "mail.account_create", "site.create", "settings.save"}},
      {rita, "", {"package.create", "mail.account_create", "site.create"}},
      {carol, "", {"mail.account_create", "site.create"}},
      {carol, "?q=zoe", {}},
      {carol, "?user=zoe", {}},
      {zoe, "?q=ftp", {"ftp.create"}},
  };
  for (const auto& c : cases) {
    auto r = as(c.who).get("/audit" + c.query);
    ASSERT_EQ(r.code, 200) << c.who << c.query;
    EXPECT_EQ(actions(r.body), c.want) << c.who << c.query;
    EXPECT_THAT(r.body, HasSubstr("<title>Audit log")) << c.who;
  }
  // The categories of the scope, sorted.
  auto body = as(rita).get("/audit?category=site").body;
  // The category is the part of the action before the dot. ftp and settings are missing because
  // those entries lie outside rita's scope, while mail and package stay on offer although the page
  // is filtered to site.
  EXPECT_THAT(body, HasSubstr("<option value=\"\">All actions</option>\n      <option value=\"mail\">mail</option>\n"
                              "      <option value=\"package\">package</option>\n"
                              "      <option value=\"site\" selected>site</option>\n    </select>"));
}

// A value that is not accepted is dropped without an error: the list is then unfiltered and the
// form field comes back empty. Each case checks both the rows and what the form shows.
TEST_F(Audit, FiltersAsAccepted) {
  // One length on the limit and two just past it: a category may have 40 bytes, a user 32.
  const std::string cat40(40, 'c'), cat41(41, 'c'), user33(33, 'u');
  add(carol, carol, cat40 + ".x");
  add(carol, carol, cat41 + ".y");
  add(admin, carol, "site.create", {{"domain", "a.test"}}, "203.0.113.9", "a.test");
  struct Case {
    std::string name, query;
    std::vector<std::string> want;
    std::string category, user, from, to;
    bool filtered;
  };
  // In a query + stands for a blank and %25 for a percent sign. Taken as an SQL wildcard, % would
  // match all three entries, so the empty result shows that it is searched for as a plain
  // character. ROOT finds the entry whose actor is root although it was done for carol.
  const Case cases[] = {
      {"40-byte category applies", "?category=" + cat40, {cat40 + ".x"}, cat40, "", "", "", true},
      {"41-byte category is dropped", "?category=" + cat41, {"site.create", cat41 + ".y", cat40 + ".x"}, "", "", "",
       "", false},
      {"category trimmed", "?category=+site+", {"site.create"}, "site", "", "", "", true},
      {"user over 32 bytes is dropped", "?user=" + user33, {"site.create", cat41 + ".y", cat40 + ".x"}, "", "", "",
       "", false},
      {"user matches the actor, any case", "?user=ROOT", {"site.create"}, "", "ROOT", "", "", true},
      {"dotted dates are ignored", "?from=31.01.2025&to=01.02.2025", {"site.create", cat41 + ".y", cat40 + ".x"}, "",
       "", "", "", false},
      {"a past period", "?from=2025-01-01&to=2025-01-31", {}, "", "", "2025-01-01", "2025-01-31", true},
      {"% matches literally", "?q=%25", {}, "", "", "", "", true},
  };
  for (const auto& c : cases) {
    auto body = as(carol).get("/audit" + c.query).body;
    EXPECT_EQ(actions(body), c.want) << c.name;
    EXPECT_EQ(attr(body, "name=\"user\" value=\""), c.user) << c.name;
    EXPECT_EQ(attr(body, "name=\"from\" value=\""), c.from) << c.name;
    EXPECT_EQ(attr(body, "name=\"to\" value=\""), c.to) << c.name;
    if (!c.category.empty()) {
      EXPECT_THAT(body, HasSubstr("value=\"" + c.category + "\" selected")) << c.name;
    }
    // The Clear link appears just when some filter is in force, so a request whose values were all
    // dropped has none.
    EXPECT_EQ(body.find("href=\"/audit\">Clear</a>") != std::string::npos, c.filtered) << c.name;
    if (c.want.empty()) {
      // An empty list has two texts, depending on whether filters or a log without entries are the
      // cause.
      EXPECT_THAT(body, HasSubstr(c.filtered ? "Nothing matches these filters." : "Nothing recorded yet."));
    }
  }
  // The details of an entry fold out; an entry without details has none.
  auto body = as(carol).get("/audit").body;
  EXPECT_THAT(body, HasSubstr("<details class=\"audit-details\"><summary>details</summary><pre>{&quot;domain&quot;: "
                              "&quot;a.test&quot;}</pre></details>"));
  // Acting as is filled in when the two accounts differ and left blank when they are the same. The
  // CSV names both in either case.
  EXPECT_THAT(body, HasSubstr("<td data-label=\"Signed in as\">root</td>\n      <td data-label=\"Acting as\">carol</td>"));
  EXPECT_THAT(body, HasSubstr("<td data-label=\"Signed in as\">carol</td>\n      <td data-label=\"Acting as\"></td>"));
  EXPECT_THAT(as(user("new", "customer")).get("/audit").body, HasSubstr("Nothing recorded yet."));
}

// Days are those of the local zone. The to day runs up to, but not including, the next local
// midnight: feb1 minus one second is still 31 January, feb1 itself is not.
TEST_F(Audit, TheToDayIsIncludedWhole) {
  auto zone = Zone::local();
  auto feb1 = *zone.midnight(std::chrono::year{2025} / 2 / 1);
  add(carol, carol, "site.last_second");
  add(carol, carol, "site.next_day");
  add(carol, carol, "site.first_second");
  exec("UPDATE audit_log SET at = to_timestamp(" + epoch(feb1 - std::chrono::seconds(1)) +
       ") WHERE action = 'site.last_second'");
  exec("UPDATE audit_log SET at = to_timestamp(" + epoch(feb1) + ") WHERE action = 'site.next_day'");
  exec("UPDATE audit_log SET at = to_timestamp(" + epoch(*zone.midnight(std::chrono::year{2025} / 1 / 31)) +
       ") WHERE action = 'site.first_second'");
  // first_second comes first although its time is the earlier one: it was added last, and the list
  // follows the order of adding, not the at column.
  EXPECT_EQ(actions(as(carol).get("/audit?from=2025-01-31&to=2025-01-31").body),
            (std::vector<std::string>{"site.first_second", "site.last_second"}));
  EXPECT_EQ(actions(as(carol).get("/audit?from=2025-02-01").body), std::vector<std::string>{"site.next_day"});
}

// A page holds 25 entries. The filter leaves out mail.other, so 26 remain: 25 on page 1 and the
// oldest, site.n1, on page 2. A page past the end gives the last one, and one that is no number
// gives the first.
TEST_F(Audit, PagesAndTheirLinks) {
  for (int i = 1; i <= 26; i++) add(carol, carol, "site.n" + std::to_string(i));
  add(carol, carol, "mail.other");
  struct Case {
    std::string query;
    std::vector<std::string> want;
    std::string pager;
  };
  // The keys are in alphabetical order already, so the links the page builds can be compared with
  // this text directly.
  const std::string filter = "category=site&from=2020-01-01&q=site&to=2099-12-31&user=carol";
  const Case cases[] = {
      {"?" + filter, {}, "Page 1 of 2 · 26 in total"},
      {"?" + filter + "&page=2", {"site.n1"}, "Page 2 of 2 · 26 in total"},
      {"?" + filter + "&page=7", {"site.n1"}, "Page 2 of 2 · 26 in total"},
      {"?" + filter + "&page=x", {}, "Page 1 of 2 · 26 in total"},
  };
  for (const auto& c : cases) {
    auto body = as(carol).get("/audit" + c.query).body;
    auto got = actions(body);
    // An empty want stands for a full page here, not for an empty list.
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.query;
    } else {
      EXPECT_EQ(got.size(), 25u) << c.query;
    }
    EXPECT_THAT(body, HasSubstr(c.pager)) << c.query;
  }
  auto body = as(carol).get("/audit?" + filter).body;
  // The pager and the download keep every filter (keys sorted).
  EXPECT_THAT(body, HasSubstr("<a href=\"?category=site&amp;from=2020-01-01&amp;page=2&amp;q=site&amp;to=2099-12-31&amp;"
                              "user=carol\" rel=\"next\">"));
  // The link sits in an attribute, so its & is escaped. In the default replacement format of
  // std::regex_replace a lone & is plain text, so no escape is needed.
  EXPECT_EQ(attr(body, "<a class=\"btn\" href=\""), "/audit.csv?" + std::regex_replace(filter, std::regex("&"), "&amp;"));
  EXPECT_EQ(attr(as(carol).get("/audit").body, "<a class=\"btn\" href=\""), "/audit.csv");
  EXPECT_EQ(attr(as(carol).get("/audit?q=a+b").body, "<a class=\"btn\" href=\""), "/audit.csv?q=a+b");
}

// Checks the CSV cell by cell. Cells starting with = or - get an apostrophe in front, so that a
// spreadsheet takes them as text and not as a formula.
TEST_F(Audit, ExportHoldsTheSelection) {
  add(rita, carol, "site.create", {{"domain", "a.test"}, {"note", "=1+2"}}, "2001:db8::7", "a.test");
  add(carol, carol, "=cmd.run", {}, "", "");
  add(carol, carol, "-x.y");
  add(zoe, zoe, "ftp.create");
  auto r = as(carol).get("/audit.csv");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.header.get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_THAT(r.header.get("Content-Disposition"),
              testing::MatchesRegex("attachment; filename=\"audit-[0-9]{8}-[0-9]{4}\\.csv\""));
  auto lines = str::split(r.body, "\n");
  ASSERT_EQ(lines.size(), 5u);  // header, three entries, the empty rest after the last LF
  EXPECT_EQ(lines[0], "time,signed_in_as,acting_as,action,target,address,details");
  EXPECT_EQ(lines[4], "");
  const std::regex time("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}),");
  for (int i = 1; i <= 3; i++) EXPECT_TRUE(std::regex_search(std::string(lines[i]), time)) << lines[i];
  // Drops the time column, which differs from run to run.
  auto rest = [&](int i) { return std::string(lines[i].substr(lines[i].find(',') + 1)); };
  EXPECT_EQ(rest(1), "carol,carol,'-x.y,\" \",,{}");  // a cell starting with a blank is quoted
  EXPECT_EQ(rest(2), "carol,carol,'=cmd.run,\" \",,{}");
  // The cell starts with a brace, so the =1+2 inside it needs no apostrophe, but its quotes are
  // doubled. note comes before domain because PostgreSQL's jsonb orders shorter keys first.
  EXPECT_EQ(rest(3), "rita,carol,site.create,site a.test,2001:db8::7,\"{\"\"note\"\": \"\"=1+2\"\", \"\"domain\"\": "
                     "\"\"a.test\"\"}\"");
  // The time is the entry's instant.
  exec("UPDATE audit_log SET at = timestamptz '2026-03-05 09:07:30Z'");
  auto first = std::string(str::split(as(carol).get("/audit.csv").body, "\n")[1]);
  std::tm tm{};
  int oh = 0, om = 0;
  char sign = 'Z';
  // Seven conversions when the time ends in Z, nine with an offset. With Z the offset fields keep
  // their zeros.
  ASSERT_GE(std::sscanf(first.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &sign, &oh, &om),
            7);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Seconds east of UTC, to be taken off the local reading. At +01:00 the line says 10:07:30,
  // timegm gives 1772705250, and less 3600 that is 1772701650.
  auto off = (sign == '+' ? 1 : sign == '-' ? -1 : 0) * (oh * 3600 + om * 60);
  EXPECT_EQ(timegm(&tm) - off, 1772701650) << first;

  // A filtered export: the same selection as the page.
  auto filtered = as(rita).get("/audit.csv?category=site&user=CAROL").body;
  // The header, one entry and the empty rest. carol is the one acted for here, so the user filter
  // matches that side too.
  EXPECT_EQ(str::split(filtered, "\n").size(), 3u) << filtered;
  EXPECT_THAT(filtered, HasSubstr(",site.create,"));
  // Nothing selected: the header only.
  EXPECT_EQ(as(carol).get("/audit.csv?category=none").body, "time,signed_in_as,acting_as,action,target,address,details\n");
}

// Of carol's 50003 entries the three oldest are left out. zoe's entry is newer than all of them
// but outside the scope, so it must not take up a place.
TEST_F(Audit, ExportStopsAtFiftyThousandNewestFirst) {
  exec("INSERT INTO audit_log (actor_id, effective_user_id, action, target_type, target_id) SELECT '" + carol +
       "', '" + carol + "', 'site.create', 'site', g::text FROM generate_series(1, 50003) g");
  add(zoe, zoe, "ftp.create");
  auto body = as(carol).get("/audit.csv").body;
  auto lines = str::split(body, "\n");
  ASSERT_EQ(lines.size(), 50002u);
  // Newest first, every entry once across the store's batches.
  for (size_t i = 1; i <= 50000; i++) {
    auto want = ",carol,carol,site.create,site " + std::to_string(50004 - i) + ",,{}";
    if (lines[i].find(want) == std::string_view::npos) {
      ADD_FAILURE() << "line " << i << ": " << lines[i];
      break;
    }
  }
}

TEST_F(Audit, PagesOfALargeLogAndOfAFewOfItsEntries) {
  exec("INSERT INTO audit_log (actor_id, effective_user_id, action, target_type, target_id) SELECT '" + carol +
       "', '" + carol + "', 'site.create', 'site', g::text FROM generate_series(1, 6000) g");
  add(carol, carol, "mail.one");
  // Many entries: the newest first, a page further on.
  auto body = as(carol).get("/audit?page=2").body;
  // 6001 entries at 25 a page make 240 full pages and one more. Page 2 starts at the 26th newest:
  // mail.one is the first and site 6000 the second, so the 26th is site 5976.
  EXPECT_THAT(body, HasSubstr("Page 2 of 241 · 6001 in total"));
  auto got = actions(body);
  ASSERT_EQ(got.size(), 25u);
  EXPECT_THAT(body, HasSubstr("site 5976"));
  // A few among many: found all the same.
  body = as(carol).get("/audit?category=mail").body;
  EXPECT_EQ(actions(body), std::vector<std::string>{"mail.one"});
  EXPECT_EQ(actions(as(carol).get("/audit?category=ftp").body), std::vector<std::string>{});
}

// A writer that runs a step at its first piece of body.
struct HookedWriter : http::test::ResponseRecorder {
  std::function<void()> first;
  bool write(std::string_view data) override {
    // std::exchange empties first before the step runs, so it runs once even if it should write
    // itself. The step comes before the piece is recorded.
    if (first) std::exchange(first, nullptr)();
    return ResponseRecorder::write(data);
  }
};

TEST_F(Audit, AFailedBatchCutsTheDownloadShort) {
  exec("INSERT INTO audit_log (actor_id, effective_user_id, action) SELECT '" + carol + "', '" + carol +
       "', 'site.create' FROM generate_series(1, 3000)");
  // Built by hand, with the session cookie, because the answer has to go to the hooked writer.
  auto r = http::test::newRequest("GET", "/audit.csv");
  r->header.add("Cookie", "velqor_session=" + tokenOf(carol));
  HookedWriter w;
  // The log goes away once the first batch is out: the next one fails.
  w.first = [&] { exec("DROP TABLE audit_log"); };
  s->ServeHTTP(w, *r);
  // The answer had started: it is cut, never ended as if the file were whole.
  EXPECT_EQ(w.code, 200);
  EXPECT_TRUE(w.aborted());
  // A whole file would have 3001 line ends, the header's and one for each entry.
  EXPECT_LT(std::count(w.body.begin(), w.body.end(), '\n'), 3001);
  EXPECT_TRUE(logs.has("audit export"));
}

// Here the query fails before anything is sent, so the export can still redirect with a message.
// The page answers 200 with an empty list and no categories. The entry added first makes sure that
// "Nothing recorded yet." comes from the failure.
TEST_F(Audit, FailuresAreAnsweredAndLogged) {
  add(carol, carol, "site.create");
  exec("ALTER TABLE audit_log RENAME TO audit_log_away");
  auto r = as(carol).get("/audit.csv");
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/audit");
  EXPECT_EQ(r.flash(), "error|Could not export the audit log.");
  EXPECT_TRUE(logs.has("audit export"));
  r = as(carol).get("/audit");
  EXPECT_EQ(r.code, 200);
  EXPECT_THAT(r.body, HasSubstr("Nothing recorded yet."));
  EXPECT_THAT(r.body, HasSubstr("<option value=\"\">All actions</option>\n    </select>"));
  EXPECT_TRUE(logs.has("audit list"));
  exec("ALTER TABLE audit_log_away RENAME TO audit_log");
}

}  // namespace
