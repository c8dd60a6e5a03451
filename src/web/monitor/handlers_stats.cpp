// Every site's visitor statistics: the page with totals, visitors per day
// and the breakdown tables, and the two CSV downloads. The counts come from
// the traffic job; these pages only read them.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "web/core/csv.h"
#include "web/core/dateranges.h"
#include "web/core/owners.h"
#include "web/core/page.h"
#include "web/monitor/monitor.h"
#include "web/monitor/period.h"

namespace velqor::web {

using namespace std::chrono;

namespace {

// These day counts serve both as the accepted values of the days parameter and as the buttons
// to_json draws, so a value added here appears in both places.
constexpr int kStatsRanges[] = {7, 30, 90, 365};

// First and Last are both included in the period. Days is 0 for a period chosen by dates, which is
// how periodQuery and the range buttons tell the two sorts apart. When Error is set the dates are
// left unset and must not be used.
struct statsPeriodResult {
  sys_days First{}, Last{};
  int Days = 0;
  std::string Error;
};

// Dates in the query win over days: bad ones end in Error, good ones leave Days at 0, and only
// without them is the days parameter looked at.
statsPeriodResult statsPeriod(Page& p) {
  statsPeriodResult out;
  auto now = p.s.now();
  auto dr = dateRange(p.r, now);
  if (!dr.Problem.empty()) {
    out.Error = dr.Problem;
    return out;
  }
  if (dr.OK) {
    out.First = utcDay(dr.Start);
    out.Last = utcDay(dr.End);
    return out;
  }
  out.Days = 30;
  auto asked = p.r.url.query().get("days");
  // The comparison is on text, so "07", "14" or a missing value match nothing and the 30 set above
  // stays.
  for (int d : kStatsRanges)
    if (asked == std::to_string(d)) out.Days = d;
  out.Last = utcDay(now);
  // Today counts as one of the days, hence the minus one: 7 days ending on 2026-03-07 start on
  // 2026-03-01.
  out.First = out.Last - days(out.Days - 1);
  return out;
}

struct statsRow {
  std::string Label;
  int64_t N = 0;
  // Pct measures a row against the largest row of its section, Share against the section's base.
  // Counts of 40 and 10 with a base of 200 give Pct 100 and 25, but Share 20 and 5.
  double Pct = 0, Share = 0;
};
void to_json(nlohmann::json& j, const statsRow& r) {
  j = {{"Label", r.Label}, {"N", r.N}, {"Pct", str::format("%.1f", r.Pct)}, {"Share", str::format("%.0f%%", r.Share)}};
}
struct statsSection {
  std::string Title;
  std::vector<statsRow> Rows;
};
void to_json(nlohmann::json& j, const statsSection& s) {
  j = {{"Title", s.Title}, {"Rows", s.Rows}, {"Any", !s.Rows.empty()}};
}

struct rangeButton {
  std::string Label;
  int Days = 0;
  bool Active = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(rangeButton, Label, Days, Active)

struct statsData {
  store::Site Site;
  int Days = 0;
  std::string Query;
  sys_days From{}, To{};
  store::SiteStats Stats;
  barChart Chart;
  std::string PerVisitor;
  std::vector<statsSection> Sections;
  std::string Attribution = "IP geolocation by DB-IP";
};
void to_json(nlohmann::json& j, const statsData& d) {
  std::vector<rangeButton> ranges;
  // For a period chosen by dates d.Days is 0, which equals none of the ranges, so no button is
  // active.
  for (int n : kStatsRanges) ranges.push_back({n == 365 ? "12 months" : std::to_string(n) + " days", n, n == d.Days});
  j = {{"Site", {{"DomainID", d.Site.DomainID}, {"Domain", d.Site.Domain}}},
       {"Days", d.Days},
       {"Query", d.Query},
       {"Ranges", ranges},
       {"From", isoDay(d.From)},
       {"To", isoDay(d.To)},
       {"Visitors", d.Stats.Visitors},
       {"PageViews", d.Stats.PageViews},
       {"BotHits", d.Stats.BotHits},
       {"Chart", d.Chart},
       {"PerVisitor", d.PerVisitor},
       {"Sections", d.Sections},
       {"Attribution", d.Attribution}};
}

struct kindInfo {
  const char* kind;
  const char* title;
  // Names the total that a section's Share is taken from: the site's visitors, its page views, or
  // the sum of the section's own rows.
  enum { visitors, views, own } base;
};
constexpr kindInfo kKinds[] = {
    {"country", "Countries", kindInfo::visitors}, {"language", "Languages", kindInfo::visitors},
    {"device", "Devices", kindInfo::visitors},    {"browser", "Browsers", kindInfo::visitors},
    {"os", "Systems", kindInfo::visitors},        {"page", "Pages", kindInfo::views},
    {"referrer", "Coming from", kindInfo::views}, {"not_found", "Not found (404)", kindInfo::own},
};

// Builds one section for each entry of kKinds, in that order. A kind absent from Dims still gets
// its section, with no rows, and to_json then reports Any as false.
std::vector<statsSection> sectionsOf(const store::SiteStats& st) {
  std::vector<statsSection> out;
  for (const auto& k : kKinds) {
    statsSection sec{k.title, {}};
    auto it = st.Dims.find(k.kind);
    if (it != st.Dims.end()) {
      // The largest count and the sum are needed before the first row can be worked out, so the
      // counts are walked twice.
      int64_t top = 0, own = 0;
      for (const auto& c : it->second) {
        top = std::max(top, c.N);
        own += c.N;
      }
      int64_t base = k.base == kindInfo::visitors ? st.Visitors : k.base == kindInfo::views ? st.PageViews : own;
      for (const auto& c : it->second) {
        std::string label = c.Value;
        // kind is a plain character pointer; going through string_view compares the text, where ==
        // with a literal would compare addresses.
        if (k.kind == std::string_view("country")) label = countryLabel(c.Value);
        else if (k.kind == std::string_view("language") && c.Value.empty()) label = "not given";
        // A zero total gives 0 instead of a division by zero, for instance when a dimension has
        // rows but the visitor total is 0.
        sec.Rows.push_back({label, c.N, top > 0 ? static_cast<double>(c.N) * 100 / static_cast<double>(top) : 0,
                            base > 0 ? static_cast<double>(c.N) * 100 / static_cast<double>(base) : 0});
      }
    }
    out.push_back(std::move(sec));
  }
  return out;
}

void siteStats(Page& p) {
  auto site = visibleSite(p);
  if (!site) return;
  auto per = statsPeriod(p);
  // The path given here carries no query, so the bad dates are not repeated and the page falls
  // back to its default period.
  if (!per.Error.empty()) return p.fail("/sites/" + site->DomainID + "/stats", per.Error);
  statsData d;
  try {
    d.Stats = p.st().SiteStatsRange(p.ctx(), site->DomainID, per.First, per.Last);
  } catch (const std::exception& e) {
    return p.failed("/sites/" + site->DomainID, "Could not read the statistics.", "site stats", e);
  }
  d.Site = *site;
  d.Days = per.Days;
  // The query is rebuilt from the parsed period, not copied from the request, so an unknown days
  // value turns into days=30 here.
  d.Query = periodQuery(per.First, per.Last, per.Days);
  d.From = per.First;
  d.To = per.Last;
  d.Chart = buildBarChart("Visitors per day", d.Stats.Days);
  // PerVisitor stays empty when there are no visitors, as there is nothing to divide by. 30 page
  // views by 12 visitors give "2.5".
  if (d.Stats.Visitors > 0)
    d.PerVisitor = str::format("%.1f", static_cast<double>(d.Stats.PageViews) / static_cast<double>(d.Stats.Visitors));
  d.Sections = sectionsOf(d.Stats);
  p.show("site_stats", "Visitors of " + site->Domain, d);
}

// Takes its period from the same statsPeriod as the page, so equal queries cover equal days. Only
// part=breakdown selects the breakdown; any other value gets the rows per day. Errors are answered
// as plain text with a status, 400 for bad dates and 500 for a failed read.
void siteStatsCSV(Page& p) {
  auto site = visibleSite(p);
  if (!site) return;
  auto per = statsPeriod(p);
  if (!per.Error.empty()) return plainText(p, 400, per.Error);
  std::string base = site->Domain + "-" + compactDay(per.First) + "-" + compactDay(per.Last);
  std::vector<std::vector<std::string>> rows;
  if (p.r.url.query().get("part") == "breakdown") {
    std::vector<store::StatsRow> list;
    try {
      list = p.st().SiteStatsBreakdown(p.ctx(), site->DomainID, per.First, per.Last);
    } catch (const std::exception& e) {
      p.log().error("site stats", {{"err", e}});
      return plainText(p, 500, "could not read the statistics");
    }
    rows.reserve(list.size());
    for (const auto& r : list) rows.push_back({r.Kind, r.Value, std::to_string(r.N)});
    return sendCSV(p.w, base + "-breakdown.csv", {"kind", "value", "count"}, rows);
  }
  store::SiteStats st;
  try {
    st = p.st().SiteStatsRange(p.ctx(), site->DomainID, per.First, per.Last);
  } catch (const std::exception& e) {
    p.log().error("site stats", {{"err", e}});
    return plainText(p, 500, "could not read the statistics");
  }
  sendCSV(p.w, base + "-days.csv", {"day", "visitors", "pageviews", "bot_requests"}, dayRows(st.Days));
}

}  // namespace

// Once reduced to a sys_days, the date can be moved by whole days without clock changes of the
// local zone getting in the way.
sys_days utcDay(Clock::time_point t) { return sys_days{Zone::local().dateOf(t)}; }

// The days form is relative, so a link kept for later moves along with the current date, while the
// from and to form stays on its dates.
std::string periodQuery(sys_days from, sys_days to, int days) {
  if (days > 0) return "days=" + std::to_string(days);
  return "from=" + isoDay(from) + "&to=" + isoDay(to);
}

std::string countryLabel(const std::string& code) {
  // Only two letters A-Z make a flag: other bytes would land below the
  // regional indicators, on unrelated symbols.
  auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (code.size() != 2 || !letter(code[0]) || !letter(code[1])) return "unknown";
  std::string out;
  // Each letter becomes its regional indicator, which always takes four bytes in UTF-8. D is 3
  // after A, so it gives 0x1F1E9, written as F0 9F 87 A9; two such symbols in a row are shown as a
  // flag.
  for (char c : code) {
    uint32_t cp = 0x1F1E6 + static_cast<uint32_t>(c - 'A');
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out + " " + code;
}

void statsRoutes(Routes& m) {
  m.page("GET /sites/{id}/stats", siteStats);
  m.page("GET /sites/{id}/stats.csv", {.deadline = kNoDeadline}, siteStatsCSV);
}

}  // namespace velqor::web
