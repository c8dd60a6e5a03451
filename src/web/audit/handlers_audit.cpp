// The audit log of the viewer's scope: /audit lists it 25 entries a page,
// newest first, filtered by a search text, a category (the action's first
// segment), a user and a date range; /audit.csv downloads the same
// selection, at most 50,000 entries.
#include "web/audit/audit.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/zone.h"
#include "store/audit.h"
#include "web/core/csv.h"
#include "web/core/page.h"
#include "web/core/paging.h"

namespace velqor::web {

namespace {

// The export's bounds: the most entries one file holds, and how many are
// read per statement (so the panel never holds the whole file).
constexpr int64_t kExportRows = 50000;
constexpr int64_t kExportBatch = 1000;
// The longest category and user name a filter accepts, in bytes.
constexpr size_t kMaxCategory = 40;
constexpr size_t kMaxUser = 32;

struct auditData {
  std::vector<store::AuditRow> Rows;
  pager Pager;
  std::vector<std::string> Categories;
  std::string Category;
  std::string User;
  std::string From;
  std::string To;
  bool Filtered = false;
  std::string CSVLink;

  // The accepted filter's query values, each only when set.
  http::Values values() const {
    http::Values v;
    if (!Category.empty()) v.set("category", Category);
    if (!User.empty()) v.set("user", User);
    if (!From.empty()) v.set("from", From);
    if (!To.empty()) v.set("to", To);
    return v;
  }
};

struct auditRequest {
  store::AuditFilter Filter;
  auditData Data;
  int64_t Page = 1;
};

// A text filter: trimmed, and dropped when longer than max bytes.
std::string accepted(const http::Values& q, const char* key, size_t max) {
  auto v = std::string(str::trimSpace(q.get(key)));
  return v.size() > max ? std::string() : v;
}

auditRequest auditFilter(const http::Request& r) {
  auditRequest out;
  auto list = parseList(r);
  out.Page = list.Page;
  auto& f = out.Filter;
  auto& d = out.Data;
  f.Search = list.Q;
  d.Pager.Q = list.Q;
  auto q = r.url.query();
  f.Category = d.Category = accepted(q, "category", kMaxCategory);
  f.User = d.User = accepted(q, "user", kMaxUser);
  // Calendar days of the server's zone: from its first midnight, to the
  // midnight after the "to" day, so that the whole day counts.
  const auto zone = Zone::local();
  if (auto day = parseDate(q.get("from"))) {
    if (auto at = zone.midnight(*day)) {
      f.From = *at;
      d.From = formatDate(*day);
    }
  }
  if (auto day = parseDate(q.get("to"))) {
    if (auto at = zone.midnight(std::chrono::year_month_day{std::chrono::sys_days{*day} + std::chrono::days(1)})) {
      f.To = *at;
      d.To = formatDate(*day);
    }
  }
  d.Filtered = !f.Search.empty() || !d.Category.empty() || !d.User.empty() || !d.From.empty() || !d.To.empty();
  return out;
}

void to_json(nlohmann::json& j, const auditData& d) {
  auto rows = nlohmann::json::array();
  for (const auto& a : d.Rows)
    rows.push_back({{"Time", fmtTime(a.At)},
                    {"Actor", a.Actor},
                    {"Effective", a.Effective != a.Actor ? a.Effective : ""},
                    {"Action", a.Action},
                    {"Details", a.Details.empty() || a.Details == "{}" ? "" : a.Details},
                    {"Target", a.Target},
                    {"IP", a.IP}});
  auto cats = nlohmann::json::array();
  for (const auto& c : d.Categories) cats.push_back({{"Name", c}, {"Selected", c == d.Category}});
  j = {{"Rows", rows},         {"Any", !d.Rows.empty()},   {"Pager", d.Pager},       {"Categories", cats},
       {"Category", d.Category}, {"User", d.User},         {"From", d.From},         {"To", d.To},
       {"Filtered", d.Filtered}, {"CSVLink", d.CSVLink}};
}

void auditPage(Page& p) {
  auto req = auditFilter(p.r);
  auto& d = req.Data;
  const auto& viewer = p.who().User;
  auto read = [&](int64_t page) {
    try {
      return p.st().ListAuditPage(p.ctx(), viewer, req.Filter, pageSize, pageOffset(page));
    } catch (const std::exception& e) {
      p.log().error("audit list", {{"err", e}});
      return store::Page<store::AuditRow>{};
    }
  };
  auto found = read(req.Page);
  fillPager(d.Pager, req.Filter.Search, req.Page, found.total);
  // A page beyond the last shows the last.
  if (d.Pager.Page != req.Page) found = read(d.Pager.Page);
  d.Rows = std::move(found.items);
  auto values = d.values();
  for (const auto& [k, vs] : values.items()) d.Pager.extra[k] = vs;
  try {
    d.Categories = p.st().AuditCategories(p.ctx(), viewer);
  } catch (const std::exception& e) {
    p.warn("audit categories", e);
  }
  if (!req.Filter.Search.empty()) values.set("q", req.Filter.Search);
  d.CSVLink = values.empty() ? "/audit.csv" : "/audit.csv?" + values.encode();
  p.show("audit", "Audit log", d);
}

// The time as RFC 3339 to the second in the server's zone ("Z" for UTC).
std::string rfc3339(Time t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto out = str::format("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                         tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + str::format("%c%02ld:%02ld", sign, off / 3600, off % 3600 / 60);
}

// "20260305-0907": the server's local time, for the file name.
std::string fileStamp(Time t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return str::format("%04d%02d%02d-%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

void auditCSV(Page& p) {
  auto req = auditFilter(p.r);
  const auto name = "audit-" + fileStamp(p.s.now()) + ".csv";
  // The entries go out as the store reads them, a batch at a time: the
  // answer starts with the first batch, so a selection that cannot be read
  // at all is still answered with the page and a message.
  std::optional<CSVWriter> out;
  auto start = [&] {
    for (const auto& [k, v] : csvHeaders(name)) p.w.header().set(k, v);
    p.w.writeHeader(200);
    out.emplace([&](std::string_view piece) { return p.w.write(piece); });
    out->record({"time", "signed_in_as", "acting_as", "action", "target", "address", "details"});
  };
  std::vector<std::string> rec(7);
  auto each = [&](const std::vector<store::AuditRow>& rows) {
    if (!out) start();
    for (const auto& a : rows) {
      rec = {rfc3339(a.At), csvSafe(a.Actor), csvSafe(a.Effective), csvSafe(a.Action),
             csvSafe(a.Target), a.IP,         csvSafe(a.Details)};
      if (!out->record(rec)) return false;  // the browser went away
    }
    return true;
  };
  try {
    p.st().EachAudit(p.ctx(), p.who().User, req.Filter, kExportRows, kExportBatch, each);
  } catch (const std::exception& e) {
    p.log().error("audit export", {{"err", e}});
    if (!out) return p.fail("/audit", "Could not export the audit log.");
    // Part of the file is out: cut the answer so that the browser reports a
    // failed download instead of keeping a shorter file as if whole.
    p.w.abort();
    return;
  }
  if (!out) start();
  out->flush();
}

}  // namespace

void auditRoutes(Routes& m) {
  m.page("GET /audit", auditPage);
  m.page("GET /audit.csv", {.deadline = kNoDeadline}, auditCSV);
}

}  // namespace velqor::web
