// The signed-in user's landing page: figure tiles, the graphs of the last
// 24 hours and the visitors of the last 30 days, the newest audit entries,
// quick links and the backup state, all in the viewer's scope (the effective
// user: while acting as someone, that account's dashboard). Administrators
// also see the setup checklist and whether the agent answers.
//
// Every source is asked in turn with the request's context; a source that
// fails leaves its part empty and the page is still shown. The page changes
// nothing.
#include "web/dashboard/dashboard.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "base/strings.h"
#include "client/ops.h"
#include "store/audit.h"
#include "web/core/layout.h"
#include "web/core/owners.h"
#include "web/core/page.h"
#include "web/core/text.h"
#include "web/jobs/traffic.h"
#include "web/monitor/monitor.h"
#include "web/setup/setup.h"
#include "web/users/quota.h"

namespace velqor::web {

namespace {

// One figure tile.
struct metric {
  std::string Label;
  std::string Icon;
  std::string Value;
  std::string Of{};    // small text behind the value ("/ 5")
  std::string Note{};  // the line under the meter
  int Percent = -1;    // -1: no meter
  bool Warn = false;   // the meter in its warning style
  std::string Badge{};
  std::string BadgeKind{};  // "bad" or "warn"
};

struct quickAction {
  std::string Name;
  std::string Icon;
  std::string Href;
};

struct dashData {
  quotaState Quota;
  trafficState Traffic;
  int64_t Users = 0;
  int64_t Sites = 0;
  int64_t Apps = 0;
  int64_t Packages = 0;
  bool DaemonOK = false;
  std::string DaemonVersion;
  std::vector<std::string> PHPVersions;
  std::string Host;
  std::vector<setupItem> Setup;
  bool SetupOK = false;
  std::string Name;
  std::vector<metric> Metrics;
  monitorData Monitor;
  std::vector<store::AuditRow> Activity;
  std::string Package;
  std::vector<quickAction> Quick;
  backup::Status Backup;
  bool BackupsSet = false;
  store::User Viewer;  // the page's account card
};

// A count of the store, 0 when it fails.
template <class F>
int64_t countOf(F&& count) {
  try {
    return count();
  } catch (const std::exception&) {
    return 0;
  }
}

// The full name or else the user name; of several words only the first.
std::string greetingName(const store::User& u) {
  const std::string& name = u.FullName.empty() ? u.Username : u.FullName;
  auto w = words(name);
  return w.size() >= 2 ? std::string(w.front()) : name;
}

std::vector<metric> tiles(const dashData& d, int64_t sites, int64_t siteLimit) {
  std::vector<metric> out;
  metric web{.Label = "Websites", .Icon = "panels-top-left", .Value = std::to_string(sites),
             .Note = str::format("%lld published", static_cast<long long>(sites))};
  if (d.Viewer.Role == "customer" && siteLimit >= 1) {
    web.Of = str::format("/ %lld", static_cast<long long>(siteLimit));
    web.Percent = static_cast<int>(std::min<int64_t>(sites * 100 / siteLimit, 100));
  }
  out.push_back(std::move(web));
  if (d.Viewer.Role == "customer") {
    const auto& q = d.Quota;
    metric disk{.Label = "Disk", .Icon = "hard-drive", .Value = humanBytes(q.Used), .Note = "no limit"};
    if (q.Limit >= 1) {
      disk.Percent = q.Percent;
      disk.Warn = q.Percent >= 90;
      disk.Note = humanBytes(q.Used) + " of " + humanBytes(q.Limit) + " used (files " + humanBytes(q.Disk);
      if (q.DB >= 1) disk.Note += ", databases " + humanBytes(q.DB);
      disk.Note += ")";
      if (q.Used >= q.Limit) {
        disk.Badge = "quota used up: uploads are blocked";
        disk.BadgeKind = "bad";
      } else if (q.Percent >= 90) {
        disk.Badge = "almost full";
        disk.BadgeKind = "warn";
      }
    }
    out.push_back(std::move(disk));
    const auto& t = d.Traffic;
    metric traffic{.Label = "Traffic this month", .Icon = "arrow-down-up", .Value = humanBytes(t.Used),
                   .Note = "no limit"};
    if (t.Limit >= 1) {
      traffic.Percent = t.Percent;
      traffic.Warn = t.Percent >= 80;
      traffic.Note = humanBytes(t.Used) + " of " + humanBytes(t.Limit) +
                     " sent; counted from the access logs, starting again each month";
      if (t.Used >= t.Limit) {
        traffic.Badge = t.Enforce ? "used up: your sites are switched off until next month" : "used up";
        traffic.BadgeKind = "bad";
      } else if (t.Percent >= 80) {
        traffic.Badge = "almost used up";
        traffic.BadgeKind = "warn";
      }
    }
    out.push_back(std::move(traffic));
  } else {
    out.push_back({.Label = "Users", .Icon = "users", .Value = std::to_string(d.Users), .Note = "accounts you manage"});
    out.push_back({.Label = "Apps", .Icon = "app-window", .Value = std::to_string(d.Apps),
                   .Note = str::format("%lld packages", static_cast<long long>(d.Packages))});
  }
  return out;
}

std::vector<quickAction> quickActions(const store::User& u) {
  struct row {
    quickAction a;
    bool store::Caps::*cap;
  };
  static const row table[] = {
      {{"Add a site", "circle-plus", "/sites/new"}, &store::Caps::Sites},
      {{"New mailbox", "mail-plus", "/mail/mailboxes"}, &store::Caps::Mail},
      {{"File manager", "folder-open", "/files"}, &store::Caps::Files},
      {{"Databases", "database", "/databases"}, &store::Caps::Databases},
      {{"New app", "app-window", "/apps/new"}, &store::Caps::Apps},
  };
  std::vector<quickAction> out;
  for (const auto& r : table)
    if (u.Role != "customer" || u.Caps.*r.cap) out.push_back(r.a);
  if (out.size() > 4) out.resize(4);
  return out;
}

void dashExtras(Page& p, dashData& d) {
  const auto& viewer = d.Viewer;
  d.Name = greetingName(viewer);
  d.Package = viewer.PackageName;
  // The sites were counted a moment ago for the page model; the Websites
  // tile uses that count rather than listing them a second time.
  const int64_t n = d.Sites;

  const auto now = p.s.now();
  const auto& day = monitorRanges().front();
  d.Monitor = buildMonitor(p.s, p.ctx(), viewer, viewer, day, now - day.Span, now, false);
  d.Monitor.Visitors = buildBarChart("Visitors per day", {});
  try {
    const auto to = utcDay(now), from = to - std::chrono::days(29);
    auto days = p.st().VisitorsByDay(p.ctx(), viewer, from, to);
    d.Monitor.Visitors = buildBarChart("Visitors in the last 30 days", days);
    d.Monitor.Visitors.Note = "all sites together, each visitor counted once a day";
  } catch (const std::exception&) {
  }

  int64_t siteLimit = 0;
  try {
    if (auto pkg = packageOf(p.s, p.ctx(), viewer)) siteLimit = pkg->MaxSites;
  } catch (const std::exception&) {
  }
  d.Metrics = tiles(d, n, siteLimit);

  try {
    d.Activity = p.st().ListAudit(p.ctx(), viewer, 5);
  } catch (const std::exception&) {
    d.Activity.clear();
  }
  d.Quick = quickActions(viewer);

  if (!p.s.hasAgent()) return;
  try {
    d.BackupsSet = client::BackupConfigGet(p.agent(), p.ctx()).Configured;
  } catch (const std::exception&) {
  }
  try {
    d.Backup = client::BackupStatus(p.agent(), p.ctx());
  } catch (const std::exception&) {
  }
}

// The backups panel: one of its states as title, text and button.
nlohmann::json backupPanel(const dashData& d) {
  const bool admin = d.Viewer.Role == "admin";
  const auto& b = d.Backup;
  nlohmann::json j = {{"Button", "See backups"}, {"Href", "/backups"}};
  if (!d.BackupsSet) {
    j["Title"] = "Backups";
    j["Text"] = std::string("Backups are not set up on this server") +
                (admin ? ": choose where they go under Settings" : "") + ".";
    if (admin) {
      j["Button"] = "Set up backups";
      j["Href"] = "/settings";
    }
    return j;
  }
  std::vector<std::string> failed;
  for (const auto& r : b.Results)
    if (!r.OK) failed.push_back(r.Name.empty() ? "(unnamed)" : r.Name);
  if (b.Finished != backup::Time{} && b.Error.empty()) {
    j["At"] = fmtTime(b.Finished);
    if (failed.empty()) {
      j["Title"] = "Backups are in place";
      j["InPlace"] = true;
    } else {
      // A run without an error of its own can still have missed accounts:
      // those are not backed up, and the panel says which.
      j["Title"] = "Backups";
      j["Failed"] = str::join(failed, ", ");
    }
    return j;
  }
  j["Title"] = "Backups";
  if (!b.Error.empty()) j["Text"] = "The last backup failed: " + b.Error;
  else if (b.Running) j["Text"] = "A backup is running.";
  else j["Text"] = "No backup has run yet.";
  return j;
}

void to_json(nlohmann::json& j, const metric& m) {
  j = {{"Label", m.Label}, {"Icon", m.Icon},        {"Value", m.Value},  {"Of", m.Of},
       {"Note", m.Note},   {"Meter", m.Percent >= 0}, {"Percent", m.Percent}, {"Warn", m.Warn},
       {"Badge", m.Badge}, {"BadgeKind", m.BadgeKind}};
}

void to_json(nlohmann::json& j, const quickAction& a) { j = {{"Name", a.Name}, {"Icon", a.Icon}, {"Href", a.Href}}; }

void to_json(nlohmann::json& j, const dashData& d) {
  const auto& u = d.Viewer;
  const bool admin = u.Role == "admin";
  auto setup = nlohmann::json::array();
  for (const auto& it : d.Setup)
    setup.push_back({{"Title", it.Title}, {"Text", it.Text}, {"OK", it.OK}, {"Action", it.Action},
                     {"Verb", it.Verb}, {"Value", it.Value}});
  auto activity = nlohmann::json::array();
  for (const auto& a : d.Activity)
    activity.push_back({{"Action", a.Action},
                        {"Time", fmtTime(a.At)},
                        {"Actor", a.Actor},
                        {"Effective", !a.Effective.empty() && a.Effective != a.Actor ? a.Effective : ""}});
  j = {{"Name", d.Name},
       {"Admin", admin},
       {"AnySetup", !d.Setup.empty()},
       {"Setup", setup},
       {"SetupOK", d.SetupOK},
       {"Metrics", d.Metrics},
       {"Subtitle", admin ? "The server" : "Your sites, apps and containers"},
       {"Activity", activity},
       {"AnyActivity", !d.Activity.empty()},
       {"Account",
        {{"Initials", initials(u.Username, u.FullName)},
         {"Name", u.FullName.empty() ? u.Username : u.FullName},
         {"Email", u.Email},
         {"Package", d.Package},
         {"Role", u.Role},
         {"Active", u.IsActive}}},
       {"Quick", d.Quick},
       {"AnyQuick", !d.Quick.empty()},
       {"Backups", backupPanel(d)},
       {"Server",
        {{"Host", d.Host},
         {"DaemonOK", d.DaemonOK},
         {"DaemonVersion", d.DaemonVersion},
         {"PHP", d.PHPVersions.empty() ? std::string("none installed") : str::join(d.PHPVersions, ", ")}}}};
}

void dashboard(Page& p) {
  dashData d;
  d.Viewer = p.who().User;
  const auto& viewer = d.Viewer;
  auto& st = p.st();
  const auto& ctx = p.ctx();
  d.Host = p.cfg().Hostname;
  // Counted by the store in the viewer's scope (the lists' own scope), one
  // statement each rather than the whole lists.
  d.Users = countOf([&] { return st.CountOtherUsers(ctx, viewer); });
  d.Sites = countOf([&] { return st.CountSites(ctx, viewer); });
  d.Apps = countOf([&] { return st.CountApps(ctx, viewer); });
  d.Packages = countOf([&] { return st.CountPackages(ctx, viewer); });
  if (viewer.Role == "admin") {
    if (p.s.hasAgent()) try {
        d.DaemonVersion = client::SystemPing(p.agent(), ctx).Version;
        d.DaemonOK = true;
      } catch (const std::exception& e) {
        // An answer that cannot be read still says the agent runs.
        d.DaemonOK = is(e, client::ErrInvalidResponse);
      }
    d.Setup = setupItems(p.s, ctx);
    d.SetupOK = std::all_of(d.Setup.begin(), d.Setup.end(), [](const setupItem& it) { return it.OK; });
  }
  d.PHPVersions = phpVersions(p);
  d.Quota = quotaOf(p.s, ctx, viewer);
  d.Traffic = trafficOf(p.s, ctx, viewer);
  dashExtras(p, d);
  // The graphs go straight into the page's dictionary: through JSON they
  // cost more than the rest of the page's values.
  p.render("dashboard", "Dashboard", nlohmann::json(d),
           [&](http::Templates::Dict& data) { fillMonitor(data.section("Monitor"), d.Monitor); });
}

}  // namespace

void dashboardRoutes(Routes& m) { m.page("GET /{$}", dashboard); }

}  // namespace velqor::web
