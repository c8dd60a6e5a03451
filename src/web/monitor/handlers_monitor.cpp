// The monitor page /monitor: the host's or one account's readings over a
// period as line charts, the accounts' loads and the visitors per day, and
// the same readings as CSV.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "http/http.h"
#include "web/core/values.h"
#include "web/core/csv.h"
#include "web/core/dateranges.h"
#include "web/core/owners.h"
#include "web/core/page.h"
#include "web/monitor/monitor.h"
#include "web/monitor/period.h"

namespace velqor::web {

using namespace std::chrono;

namespace {

// "2026-03-05 09:07" in the server's zone.
std::string localMinute(Clock::time_point t) {
  // floor drops the fraction downwards for times before 1970 as well, where a plain cast would
  // round towards zero.
  time_t tt = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm tm {};
  // localtime_r writes into the caller's struct; plain localtime shares one buffer between
  // threads, and requests may run side by side.
  localtime_r(&tt, &tm);
  return str::format("%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::string twoDec(double v) { return str::format("%.2f", v); }
std::string load2(double v) { return str::format("%.2f", v); }

struct subjectResult {
  store::User User;
  bool Allowed = false;
};

// Decides whose readings are meant. No user in the query, or the viewer's own id, needs no check.
// Another id must exist and pass mayAccessOwner; an unknown id gives Allowed false, so it is
// refused just like a forbidden one.
subjectResult monitorSubject(Page& p) {
  const auto& viewer = p.who().User;
  auto id = p.r.url.query().get("user");
  if (id.empty() || id == viewer.ID) return {viewer, true};
  auto u = p.found("monitor subject", [&] { return p.st().UserByID(p.ctx(), id); });
  if (!u) return {};
  return {*u, mayAccessOwner(p.s, p.ctx(), u->ID, viewer)};
}

void monitorPage(Page& p) {
  auto sub = monitorSubject(p);
  // Not found rather than forbidden, so the answer does not tell whether the account exists.
  if (!sub.Allowed) return p.notFound();
  auto per = monitorPeriod(p.s, p.r);
  if (!per.Error.empty()) return p.fail("/monitor", per.Error);
  const auto& viewer = p.who().User;
  auto d = buildMonitor(p.s, p.ctx(), viewer, sub.User, per.Range, per.From, per.To);
  std::string title = sub.User.ID == viewer.ID ? "Resource usage" : "Resource usage of " + sub.User.Username;
  p.show("monitor", title, d);
}

// Chooses among three tables: visitors when part=visitors, the host's readings for an admin's own
// view, otherwise the account's readings. The period and the subject are found as on the page, but
// errors are plain text with a status, since the caller expects a file and not a page.
void monitorCSV(Page& p) {
  auto sub = monitorSubject(p);
  if (!sub.Allowed) return p.notFound();
  auto per = monitorPeriod(p.s, p.r);
  if (!per.Error.empty()) return plainText(p, 400, per.Error);
  const auto& viewer = p.who().User;
  // Goes into the file name: 5 to 7 March 2026 gives 20260305-20260307.
  std::string dates = compactDay(utcDay(per.From)) + "-" + compactDay(utcDay(per.To));
  std::string base = sub.User.Username + "-" + dates;
  std::vector<std::vector<std::string>> rows;
  // Tested before the host case, so an admin can get visitors as well.
  if (p.r.url.query().get("part") == "visitors") {
    std::vector<store::StatsDay> days;
    try {
      days = p.st().VisitorsByDay(p.ctx(), sub.User, utcDay(per.From), utcDay(per.To));
    } catch (const std::exception& e) {
      p.log().error("visitors by day", {{"err", e}});
      return plainText(p, 500, "could not read the statistics");
    }
    return sendCSV(p.w, base + "-visitors.csv", {"day", "visitors", "pageviews", "bot_requests"}, dayRows(days));
  }
  const auto& bucket = per.Range.Bucket;
  // The same test as host in buildMonitor; change both together, or the CSV and the charts would
  // show different subjects.
  if (viewer.Role == "admin" && sub.User.ID == viewer.ID) {
    std::vector<store::HostPoint> pts;
    try {
      pts = p.st().HostMetrics(p.ctx(), bucket, per.From, per.To);
    } catch (const std::exception& e) {
      p.log().error("host metrics", {{"err", e}});
      return plainText(p, 500, "could not read the readings");
    }
    rows.reserve(pts.size());
    // The values must stay in the order of the header list below, because nothing else ties a
    // number to its column.
    for (const auto& x : pts)
      rows.push_back({localMinute(x.At), twoDec(x.CPU), twoDec(x.CPUMax), twoDec(x.Load1), std::to_string(x.MemUsed),
                      std::to_string(x.MemTotal), std::to_string(x.SwapUsed), std::to_string(x.DiskUsed),
                      std::to_string(x.DiskTotal), twoDec(x.NetRx), twoDec(x.NetTx)});
    return sendCSV(p.w, "server-" + dates + ".csv",
                   {"time", "cpu_percent", "cpu_percent_max", "load1", "mem_used_bytes", "mem_total_bytes",
                    "swap_used_bytes", "disk_used_bytes", "disk_total_bytes", "net_in_bytes_per_s",
                    "net_out_bytes_per_s"},
                   rows);
  }
  std::vector<store::UserPoint> pts;
  try {
    pts = p.st().UserMetrics(p.ctx(), sub.User.ID, bucket, per.From, per.To);
  } catch (const std::exception& e) {
    p.log().error("user metrics", {{"err", e}});
    return plainText(p, 500, "could not read the readings");
  }
  rows.reserve(pts.size());
  for (const auto& x : pts)
    rows.push_back({localMinute(x.At), twoDec(x.CPU), twoDec(x.CPUMax), std::to_string(x.Mem), std::to_string(x.MemMax)});
  sendCSV(p.w, base + "-resources.csv", {"time", "cpu_percent", "cpu_percent_max", "mem_bytes", "mem_bytes_max"}, rows);
}

}  // namespace

const std::vector<monitorRange>& monitorRanges() {
  // The first entry is the default of monitorPeriod. Only the shortest range reads minute
  // readings; a year of them would be 525600 points, against 8760 hourly ones.
  static const std::vector<monitorRange> table = {
      {"24h", "24 hours", hours(24), "min"},
      {"7d", "7 days", hours(168), "hour"},
      {"30d", "30 days", hours(720), "hour"},
      {"365d", "12 months", hours(8760), "hour"},
  };
  return table;
}

// A usable pair of dates wins over the range key. A problem with the dates is returned in Error,
// and the other fields are then not to be used.
monitorPeriodResult monitorPeriod(const Server& s, const http::Request& r) {
  monitorPeriodResult out;
  auto now = s.now();
  auto dr = dateRange(r, now);
  if (!dr.Problem.empty()) {
    out.Error = dr.Problem;
    return out;
  }
  if (!dr.OK) {
    // Set before the search, so a missing or unknown key ends as the 24-hour range instead of an
    // error.
    out.Range = monitorRanges().front();
    auto key = r.url.query().get("range");
    for (const auto& x : monitorRanges())
      if (x.Key == key) out.Range = x;
    out.From = now - out.Range.Span;
    out.To = now;
    return out;
  }
  // The last day counts in full, up to 23:59:59, but not beyond now: a period ending today stops
  // at the current time.
  auto end = dr.End + hours(23) + minutes(59) + seconds(59);
  if (end > now) end = now;
  // Range.Key stays empty for chosen dates. buildMonitor and monitorValues tell the two kinds of
  // period apart by that.
  out.Range.Name = dayMonthYear(utcDay(dr.Start)) + " \xE2\x80\x93 " + dayMonthYear(utcDay(dr.End));
  out.Range.Span = duration_cast<seconds>(end - dr.Start);
  // Minute readings need a short period that is also recent. At noon on 5 March, 4 to 5 March
  // spans 36 hours and started 36 hours ago: minutes. 2 to 3 March spans just under 48 hours but
  // started 84 hours ago: hours.
  out.Range.Bucket = out.Range.Span <= hours(48) && dr.Start > now - hours(48) ? "min" : "hour";
  out.From = dr.Start;
  out.To = end;
  return out;
}

// Gathers all the page shows. Each read that fails is logged and leaves its part empty, so one
// broken query does not take the page down. With tables false only the charts and what belongs to
// them are filled in.
monitorData buildMonitor(const Server& s, const Context& ctx, const store::User& viewer, const store::User& subject,
                         const monitorRange& range, Clock::time_point from, Clock::time_point to, bool tables) {
  monitorData d;
  d.Ranges = monitorRanges();
  d.Range = range;
  d.From = from;
  d.To = to;
  // An admin looking at their own account sees the whole machine; an admin looking at someone else
  // sees that account.
  bool host = viewer.Role == "admin" && subject.ID == viewer.ID;
  const auto& log = s.logger();
  if (host) {
    std::vector<store::HostPoint> pts;
    try {
      pts = s.store().HostMetrics(ctx, range.Bucket, from, to);
    } catch (const std::exception& e) {
      log.error("host metrics", {{"err", e}});
    }
    std::vector<Clock::time_point> times;
    std::vector<double> cpu, cpuMax, mem, load, rx, tx;
    int64_t memTop = 0;
    for (const auto& x : pts) {
      times.push_back(x.At);
      cpu.push_back(x.CPU);
      cpuMax.push_back(x.CPUMax);
      mem.push_back(static_cast<double>(x.MemUsed));
      load.push_back(x.Load1);
      rx.push_back(x.NetRx);
      tx.push_back(x.NetTx);
      // The total can change within a period, so the largest one is taken: with 8 GB at first and
      // 16 GB later, the chart and its note use 16 GB.
      memTop = std::max(memTop, x.MemTotal);
    }
    // The second line is drawn for hourly averages only, where a short peak would be lost. A
    // minute bucket has no finer readings to show.
    auto cpuChart = range.Bucket == "hour"
                        ? buildChart("Processor", from, to, pct, 100, times, {"average", "highest minute"}, {cpu, cpuMax})
                        : buildChart("Processor", from, to, pct, 100, times, {"average"}, {cpu});
    cpuChart.Note = "percent of all cores";
    auto memChart = buildChart("Memory in use", from, to, bytesF, static_cast<double>(memTop), times, {"used"}, {mem});
    memChart.Note = "of " + humanBytes(memTop);
    auto loadChart = buildChart("Load", from, to, load2, 0, times, {"load"}, {load});
    loadChart.Note = "processes running or waiting, 1-minute average";
    auto netChart = buildChart("Network", from, to, rate, 0, times, {"in", "out"}, {rx, tx});
    d.Charts = {std::move(cpuChart), std::move(memChart), std::move(loadChart), std::move(netChart)};
    // Disk use is shown as one current figure, taken from the last point returned. Without points
    // Disk stays unset and the page gets no such object.
    if (!pts.empty()) {
      d.Disk = pts.back();
      // Guards the division; 45 GB used of 60 GB gives 75%. With an unknown total DiskPct stays
      // empty.
      if (d.Disk->DiskTotal > 0)
        d.DiskPct = str::format("%.0f%%", 100.0 * static_cast<double>(d.Disk->DiskUsed) /
                                              static_cast<double>(d.Disk->DiskTotal));
    }
    d.LoadsTitle = "Accounts";
  } else {
    d.Subject = subject;
    // Appended to links so that they keep the chosen account. For the viewer's own readings it
    // stays empty, as no user in the query already means the viewer.
    if (subject.ID != viewer.ID) d.UserQuery = "&user=" + http::queryEscape(subject.ID);
    std::vector<store::UserPoint> pts;
    try {
      pts = s.store().UserMetrics(ctx, subject.ID, range.Bucket, from, to);
    } catch (const std::exception& e) {
      log.error("user metrics", {{"err", e}});
    }
    std::vector<Clock::time_point> times;
    std::vector<double> cpu, mem;
    for (const auto& x : pts) {
      times.push_back(x.At);
      cpu.push_back(x.CPU);
      mem.push_back(static_cast<double>(x.Mem));
    }
    auto cpuChart = buildChart("Processor", from, to, pctFine, 0, times, {"processor"}, {cpu});
    cpuChart.Note = "percent of all the server's cores, used by the sites, apps and containers";
    auto memChart = buildChart("Memory", from, to, bytesF, 0, times, {"memory"}, {mem});
    memChart.Note = "resident memory of the account's processes";
    d.Charts = {std::move(cpuChart), std::move(memChart)};
    // LoadsTitle also acts as the switch for the load table below: a customer's stays empty, and
    // no loads are read.
    if (subject.Role == "reseller") d.LoadsTitle = "Customers";
  }
  // Repeats the period for links: a named range by its key, so that it moves on with the clock,
  // chosen dates by the days themselves.
  d.Query = !range.Key.empty() ? "range=" + range.Key
                               : "from=" + isoDay(utcDay(from)) + "&to=" + isoDay(utcDay(to));
  if (!tables) {
    // Cleared because a title without its table would announce something that was not read.
    d.LoadsTitle.clear();
    return d;
  }
  if (!d.LoadsTitle.empty()) {
    try {
      d.Loads = s.store().UserLoads(ctx, subject, range.Bucket, from, to);
    } catch (const std::exception& e) {
      log.error("user loads", {{"err", e}});
    }
    // The subject's own load is already in the charts above; the table is for the accounts below
    // it. The host's table keeps the admin's row.
    if (!host) std::erase_if(d.Loads, [&](const store::UserLoad& l) { return l.UserID == subject.ID; });
  }
  auto first = utcDay(from), last = utcDay(to);
  // At least seven bars are drawn: for 4 to 5 March 2026 the first day moves back to 27 February.
  // The visitors CSV uses the period as chosen.
  if (last - first < days(6)) first = last - days(6);
  std::vector<store::StatsDay> visitors;
  try {
    visitors = s.store().VisitorsByDay(ctx, subject, first, last);
  } catch (const std::exception& e) {
    log.error("visitors by day", {{"err", e}});
  }
  d.Visitors = buildBarChart("Visitors per day", visitors);
  d.Visitors.Note = host ? "all the sites of the server together, each visitor counted once a day"
                         : "all sites together, each visitor counted once a day";
  return d;
}

namespace {

// Written once for both outputs, JSON and template dictionary, so their keys cannot drift apart.
// Out needs text, flag, number, list and object.
template <class Out>
void monitorValues(Out& o, const monitorData& d) {
  o.list("Ranges", d.Ranges, [&](auto& e, const monitorRange& r) {
    e.text("Key", r.Key);
    e.text("Name", r.Name);
    e.flag("Active", r.Key == d.Range.Key);
  });
  o.text("RangeName", d.Range.Name);
  // For chosen dates the key is empty and matches no entry of Ranges, so none is marked active and
  // this flag is set instead.
  o.flag("DatePeriod", d.Range.Key.empty());
  o.text("BucketHint", d.Range.Bucket == "min" ? "one reading a minute" : "hourly averages");
  o.text("From", isoDay(utcDay(d.From)));
  o.text("To", isoDay(utcDay(d.To)));
  o.text("Query", d.Query);
  o.list("Charts", d.Charts, [](auto& e, const lineChart& c) { chartValuesOf(e, c); });
  o.object("Visitors", [&](auto& e) { chartValuesOf(e, d.Visitors); });
  o.text("DiskPct", d.DiskPct);
  o.list("Loads", d.Loads, [](auto& e, const store::UserLoad& l) {
    e.text("UserID", l.UserID);
    e.text("UserIDQ", http::queryEscape(l.UserID));
    e.text("Username", l.Username);
    e.text("Role", l.Role);
    e.text("CPU", str::format("%.1f%%", l.CPU));
    e.text("CPUMax", str::format("%.1f%%", l.CPUMax));
    e.text("Mem", humanBytes(l.Mem));
    e.text("MemMax", humanBytes(l.MemMax));
  });
  o.flag("AnyLoads", !d.Loads.empty());
  o.text("LoadsTitle", d.LoadsTitle);
  o.text("UserQuery", d.UserQuery);
  // Empty in the host view, where Subject is unset. The view points into d, so nothing is copied.
  o.text("SubjectID", d.Subject ? std::string_view(d.Subject->ID) : std::string_view());
  if (d.Disk) {
    const auto& x = *d.Disk;
    o.object("Disk", [&](auto& e) {
      e.text("DiskUsedText", humanBytes(x.DiskUsed));
      e.text("DiskTotalText", humanBytes(x.DiskTotal));
      e.text("MemUsedText", humanBytes(x.MemUsed));
      e.text("MemTotalText", humanBytes(x.MemTotal));
      e.number("SwapUsed", x.SwapUsed);
      e.text("SwapUsedText", humanBytes(x.SwapUsed));
    });
  }
}

}  // namespace

void to_json(nlohmann::json& j, const monitorData& d) {
  j = nlohmann::json::object();
  JSONOut o{j};
  monitorValues(o, d);
}

void fillMonitor(http::Templates::Dict d, const monitorData& m) {
  DictOut o{d};
  monitorValues(o, m);
}

std::string isoDay(sys_days d) { return formatDate(year_month_day{d}); }

// Strips the dashes for file names: 2026-03-05 becomes 20260305.
std::string compactDay(sys_days d) {
  auto s = isoDay(d);
  std::erase(s, '-');
  return s;
}

// The headers must be set before writeHeader sends them. With nosniff the browser keeps to plain
// text even if the message looks like HTML.
void plainText(Page& p, int status, const std::string& text) {
  p.w.header().set("Content-Type", "text/plain; charset=utf-8");
  p.w.header().set("X-Content-Type-Options", "nosniff");
  p.w.writeHeader(status);
  p.w.write(text);
}

// One row a day, in the order day, visitors, page views, bot requests; the header in monitorCSV
// must name the columns in that order.
std::vector<std::vector<std::string>> dayRows(const std::vector<store::StatsDay>& days) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(days.size());
  for (const auto& d : days)
    rows.push_back({isoDay(d.Day), std::to_string(d.Visitors), std::to_string(d.PageViews), std::to_string(d.BotHits)});
  return rows;
}

void monitorRoutes(Routes& m) {
  m.page("GET /monitor", monitorPage);
  // A year of readings can take long to read and send, so the export runs without the usual
  // deadline.
  m.page("GET /monitor/export.csv", {.deadline = kNoDeadline}, monitorCSV);
  statsRoutes(m);
}

}  // namespace velqor::web
