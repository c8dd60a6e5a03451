/*
 * Builds the navigation and the breadcrumbs of a page from fixed tables and the request path. nav
 * walks groups(), keeps the rows that shown admits for the role and the package's capabilities,
 * and marks those that on matches to the path. breadcrumbs does not use that table: it takes its
 * section names from sectionTitle. The filtering decides what is displayed; no request is refused
 * here.
 */
#include "web/core/nav.h"

#include <array>

#include "base/strings.h"

namespace velqor::web {

namespace {

// Who sees a row: everyone, staff (administrators and resellers), only
// administrators, or everyone but administrators.
enum class Who { everyone, staff, admin, notAdmin };

// One row of the navigation: shown to `who`, or also to a customer whose
// package grants `cap` (a member pointer of navCaps, null for none).
struct entry {
  std::string_view name;
  std::string_view href;
  Who who;
  // A member pointer lets the fixed table name a flag that is read later from the caps of the
  // viewer at hand. Only rows for Who::staff consult it.
  bool navCaps::*cap;
  std::string_view also;  // one further path that counts as this link's own, exact match
};

// Row order matters beyond display: the first row a viewer may see becomes the link of the whole
// group.
struct groupDef {
  std::string_view name;
  std::string_view icon;
  std::vector<entry> rows;
};

// Built once, at the first call, and only read afterwards, so requests share it without a lock.
const std::vector<groupDef>& groups() {
  static const std::vector<groupDef> g = {
      {"Dashboard", "layout-dashboard",
       {{"Dashboard", "/", Who::everyone, nullptr, {}},
        {"Resource usage", "/monitor", Who::everyone, nullptr, {}},
        // Every account reads the audit log of its scope; administrators
        // find it with the server's pages.
        {"Audit log", "/audit", Who::notAdmin, nullptr, {}}}},
      {"Websites", "panels-top-left",
       {{"Sites", "/sites", Who::staff, &navCaps::Sites, {}},
        {"Apps", "/apps", Who::staff, &navCaps::Apps, {}},
        {"Containers", "/containers", Who::staff, &navCaps::Containers, {}}}},
      {"Domains", "globe", {{"DNS zones", "/dns", Who::staff, &navCaps::Sites, {}}}},
      {"Mail", "mail",
       {{"Mailboxes", "/mail/mailboxes", Who::staff, &navCaps::Mail, "/mail"},
        {"Forwarders", "/mail/forwarders", Who::staff, &navCaps::Mail, {}},
        {"Lists", "/mail/lists", Who::staff, &navCaps::Mail, {}},
        {"Mail domains", "/mail/domains", Who::staff, &navCaps::Mail, {}}}},
      {"Files", "folder",
       {{"File manager", "/files", Who::staff, &navCaps::Files, {}},
        {"FTP accounts", "/ftp", Who::staff, &navCaps::FTP, {}}}},
      {"Databases", "database",
       {{"Databases", "/databases", Who::staff, &navCaps::Databases, {}},
        {"Engines", "/engines", Who::admin, nullptr, {}}}},
      {"Backups", "archive", {{"Backups", "/backups", Who::everyone, nullptr, {}}}},
      {"Accounts", "users",
       {{"Users", "/users", Who::staff, nullptr, {}},
        {"Packages", "/packages", Who::staff, nullptr, {}},
        {"Resources", "/pool", Who::staff, nullptr, {}},
        {"Start page", "/start-page", Who::staff, nullptr, {}}}},
      {"Server", "server",
       {{"Settings", "/settings", Who::admin, nullptr, {}},
        {"System updates", "/system-updates", Who::admin, nullptr, {}},
        {"IP addresses", "/ips", Who::admin, nullptr, {}},
        {"Ports and services", "/ports", Who::admin, nullptr, {}},
        {"Import", "/import", Who::admin, nullptr, {}},
        {"Terminal", "/shell", Who::admin, nullptr, {}},
        {"Audit log", "/audit", Who::admin, nullptr, {}}}},
  };
  return g;
}

bool shown(const entry& e, bool staff, bool admin, const navCaps& caps) {
  switch (e.who) {
    case Who::everyone: return true;
    case Who::admin: return admin;
    case Who::notAdmin: return !admin;
    // The null test must come first, as reading through a null member pointer is undefined. Rows
    // without a capability, such as Users, thus stay hidden from customers whatever their package
    // grants.
    case Who::staff: return staff || (e.cap != nullptr && caps.*e.cap);
  }
  return false;
}

bool on(const entry& e, std::string_view path) {
  if (path == e.href) return true;
  // Matches whole segments: "/sites" covers "/sites/12" but not "/sites-old". The size test keeps
  // the index within the path. "/" is left out, or a path such as "//x" would light the Dashboard.
  if (e.href != "/" && path.size() > e.href.size() && str::hasPrefix(path, e.href) && path[e.href.size()] == '/')
    return true;
  // Exact on purpose: "/mail" lights Mailboxes, but as a prefix it would light Mailboxes on
  // "/mail/lists" too, next to Lists.
  return !e.also.empty() && path == e.also;
}

}  // namespace

std::vector<navGroup> nav(std::string_view role, const navCaps& caps, std::string_view path) {
  // An administrator counts as both staff and admin, a reseller as staff only.
  const bool staff = role != "customer", admin = role == "admin";
  std::vector<navGroup> out;
  for (const auto& def : groups()) {
    navGroup g{std::string(def.name), std::string(def.icon), {}, false, {}};
    for (const auto& e : def.rows) {
      // Skipped before the path is compared, so a hidden row cannot light its group. "/audit"
      // stands in two groups with opposite audiences, and one viewer gets just one of them.
      if (!shown(e, staff, admin, caps)) continue;
      bool isOn = on(e, path);
      g.Links.push_back({std::string(e.name), std::string(e.href), isOn});
      g.On = g.On || isOn;
    }
    // Drops the heading of a group with nothing to show, and keeps front() below from being called
    // on an empty list.
    if (g.Links.empty()) continue;
    // A customer granted FTP but not Files gets "/ftp" as the link of the Files group.
    g.Href = g.Links.front().Href;
    out.push_back(std::move(g));
  }
  return out;
}

void to_json(nlohmann::json& j, const navLink& l) {
  j = {{"Name", l.Name}, {"Href", l.Href}, {"On", l.On}, {"LinkOn", l.On}};
}

// Carries the same keys as fillLayout sets on a Nav section, so a change to one belongs in the
// other. The links go through the navLink overload above.
void to_json(nlohmann::json& j, const navGroup& g) {
  j = {{"Name", g.Name},          {"Icon", g.Icon},     {"Href", g.Href},
       {"On", g.On},              {"Links", g.Links},   {"Sub", g.Sub()},
       {"Open", g.On && g.Sub()}, {"Current", g.On && !g.Sub()}};
}

// Returns a view of a string literal, so it outlives the call; an unknown segment gives an empty
// view. The array size is written out and has to grow with the table. Titles may differ from the
// navigation's: "/engines" is "Engines" there and "Database engines" here.
std::string_view sectionTitle(std::string_view segment) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> sectionTitles = {{
      {"users", "Users"},
      {"packages", "Packages"},
      {"pool", "Resources"},
      {"sites", "Sites"},
      {"apps", "Apps"},
      {"containers", "Containers"},
      {"settings", "Settings"},
      {"engines", "Database engines"},
      {"mail", "Mail"},
      {"ftp", "FTP"},
      {"import", "Import"},
      {"backups", "Backups"},
      {"files", "Files"},
      {"databases", "Databases"},
      {"dns", "DNS"},
      {"audit", "Audit log"},
      {"account", "My account"},
      {"ips", "IP addresses"},
      {"monitor", "Resource usage"},
      {"ports", "Ports and services"},
      {"shell", "Terminal"},
      {"start-page", "Start page"},
  }};
  for (const auto& [seg, title] : sectionTitles)
    if (seg == segment) return title;
  return {};
}

// For "/mail/lists/" titled "Edit list" the trail is Dashboard, Mail linking to "/mail", then
// "Edit list" without a link. Segments after the first only affect the depth, not the names.
std::vector<crumb> breadcrumbs(std::string_view path, std::string_view title) {
  if (path == "/") return {};
  auto first = path.find_first_not_of('/');
  // An empty path or one of slashes alone ends here; the trimming below needs at least one other
  // character.
  if (first == std::string_view::npos) return {};
  path.remove_prefix(first);
  path.remove_suffix(path.size() - (path.find_last_not_of('/') + 1));
  auto segments = str::split(path, "/");
  auto section = sectionTitle(segments.front());
  // A first segment without a title gets no trail at all, not even the Dashboard crumb.
  if (section.empty()) return {};
  std::vector<crumb> out{{"Dashboard", "/"}};
  if (segments.size() == 1) {
    // An empty link marks the page the viewer is on.
    out.push_back({std::string(section), ""});
    return out;
  }
  out.push_back({std::string(section), "/" + std::string(segments.front())});
  // A title equal to the section's would show the same name twice, so the trail then ends with the
  // linked section.
  if (!title.empty() && title != section) out.push_back({std::string(title), ""});
  return out;
}

void to_json(nlohmann::json& j, const crumb& c) {
  j = {{"Name", c.Name}, {"Link", c.Link}, {"Here", c.Link.empty()}, {"Linked", !c.Link.empty()}};
}

}  // namespace velqor::web
