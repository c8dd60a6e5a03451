/*
 * Checks which navigation groups and links a role, its capabilities and the current path produce,
 * and which breadcrumbs a path and page title give. Most expectations are tables of short strings,
 * made by flattening the returned structures, so one comparison covers names, order, targets and
 * marks together. The flags meant for templates are read from the JSON form of a group instead,
 * which also exercises that conversion.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/core/nav.h"

using namespace velqor::web;

namespace {

// A compact picture of the navigation: one line per group, "Group>href",
// then its links, "*" marking what is on.
std::vector<std::string> picture(const std::vector<navGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) {
    std::string line = (g.On ? "*" : "") + g.Name + ">" + g.Href + ":";
    // The mark has to become a std::string first, since two plain character pointers cannot be
    // added. A group that is on might read "*Dashboard>/: *Dashboard Resource usage".
    for (const auto& l : g.Links) line += " " + std::string(l.On ? "*" : "") + l.Name;
    out.push_back(line);
  }
  return out;
}

}  // namespace

// Capabilities narrow the menu for customers only: admin and reseller get their full lists with
// none set. A group without links is left out, and a group's own address is that of its first
// remaining link, so a customer with apps but not sites gets Websites pointing at /apps. The path
// is "/" throughout, which is why Dashboard carries the marks in every row.
TEST(Nav, LinksPerRole) {
  // The three sets without an initializer rely on navCaps turning its flags off by default.
  navCaps none, all{true, true, true, true, true, true, true}, sitesOnly, appsOnly;
  sitesOnly.Sites = true;
  appsOnly.Apps = true;
  struct Case {
    const char* who;
    std::string role;
    navCaps caps;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"admin", "admin", none,
       {"*Dashboard>/: *Dashboard Resource usage", "Websites>/sites: Sites Apps Containers", "Domains>/dns: DNS zones",
        "Mail>/mail/mailboxes: Mailboxes Forwarders Lists Mail domains", "Files>/files: File manager FTP accounts",
        "Databases>/databases: Databases Engines", "Backups>/backups: Backups",
        "Accounts>/users: Users Packages Resources Start page",
        "Server>/settings: Settings System updates IP addresses Ports and services Import Terminal Audit log"}},
      {"reseller", "reseller", none,
       {"*Dashboard>/: *Dashboard Resource usage Audit log", "Websites>/sites: Sites Apps Containers", "Domains>/dns: DNS zones",
        "Mail>/mail/mailboxes: Mailboxes Forwarders Lists Mail domains", "Files>/files: File manager FTP accounts",
        "Databases>/databases: Databases", "Backups>/backups: Backups",
        "Accounts>/users: Users Packages Resources Start page"}},
      {"customer without capabilities", "customer", none,
       {"*Dashboard>/: *Dashboard Resource usage Audit log", "Backups>/backups: Backups"}},
      {"customer with sites only", "customer", sitesOnly,
       {"*Dashboard>/: *Dashboard Resource usage Audit log", "Websites>/sites: Sites", "Domains>/dns: DNS zones",
        "Backups>/backups: Backups"}},
      {"customer with apps, not sites", "customer", appsOnly,
       {"*Dashboard>/: *Dashboard Resource usage Audit log", "Websites>/apps: Apps", "Backups>/backups: Backups"}},
      {"customer with every capability", "customer", all,
       {"*Dashboard>/: *Dashboard Resource usage Audit log", "Websites>/sites: Sites Apps Containers", "Domains>/dns: DNS zones",
        "Mail>/mail/mailboxes: Mailboxes Forwarders Lists Mail domains", "Files>/files: File manager FTP accounts",
        "Databases>/databases: Databases", "Backups>/backups: Backups"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(picture(nav(c.role, c.caps, "/")), c.want);
  }
}

// A link covers its own path and what lies below it, cut at a slash: /sites/123/stats turns Sites
// on while /sitesx turns nothing on. The root link must not act as a prefix, or /nope would light
// up Dashboard.
TEST(Nav, WhatIsOn) {
  struct Case {
    std::string path;
    std::string group, link;  // empty: nothing on
  };
  const std::vector<Case> cases = {
      {"/", "Dashboard", "Dashboard"},
      {"/monitor", "Dashboard", "Resource usage"},
      {"/monitor/cpu/day", "Dashboard", "Resource usage"},
      {"/mail", "Mail", "Mailboxes"},
      {"/mail/mailboxes/new", "Mail", "Mailboxes"},
      {"/mail/forwarders/new", "Mail", "Forwarders"},
      {"/mail/", "", ""},  // the extra path matches exactly only
      {"/mailx", "", ""},
      {"/sites/123/stats", "Websites", "Sites"},
      {"/sitesx", "", ""},
      {"/system-updates", "Server", "System updates"},
      {"/settings/updates/status", "Server", "Settings"},
      {"/dns/example.com", "Domains", "DNS zones"},
      {"/account", "", ""},
      {"/nope", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Links are gathered over all groups, so a second link lit by the same path fails the
    // comparison as well.
    std::vector<std::string> on;
    for (const auto& g : nav("admin", {}, c.path)) {
      for (const auto& l : g.Links)
        if (l.On) on.push_back(g.Name + "/" + l.Name);
      // A group must be on exactly when one of its links is, including groups the path does not
      // touch.
      bool anyLink = false;
      for (const auto& l : g.Links) anyLink = anyLink || l.On;
      EXPECT_EQ(g.On, anyLink) << g.Name;
    }
    std::vector<std::string> want;
    if (!c.group.empty()) want.push_back(c.group + "/" + c.link);
    EXPECT_EQ(on, want);
  }
}

TEST(Nav, TemplateFlags) {
  // Open: an on group with a sub-list; Current: an on group whose one link is the page.
  auto groups = nav("admin", {}, "/backups");
  // Backups has a single link, so at /backups it is Current and has no Sub. No group is Open,
  // because the groups with several links are all off.
  nlohmann::json j = groups;
  for (const auto& g : j) {
    SCOPED_TRACE(g["Name"].get<std::string>());
    const bool backups = g["Name"] == "Backups";
    EXPECT_EQ(g["Current"], backups);
    EXPECT_EQ(g["Open"], false);
    EXPECT_EQ(g["Sub"], g["Links"].size() > 1);
  }
  // Server has seven links, so being on makes it Open, and no other group may be.
  j = nav("admin", {}, "/ips");
  for (const auto& g : j) EXPECT_EQ(g["Open"], g["Name"] == "Server") << g["Name"];
}

// The first path segment picks the section and the title becomes the last crumb, without a link. A
// title that is empty or repeats the section adds no crumb, so /users/7/edit titled "Users" ends
// at the linked section. On the section's own page that crumb loses its link. Segments match by
// exact case, hence /Users yields no trail at all.
TEST(Breadcrumbs, Paths) {
  struct Case {
    std::string path, title;
    std::vector<std::string> want;  // "Name->Link", or "Name" without a link
  };
  const std::vector<Case> cases = {
      {"/", "Dashboard", {}},
      {"/system-updates", "System updates", {}},
      {"/context/domain", "x", {}},
      {"/impersonate/stop", "x", {}},
      {"//", "x", {}},
      {"/users", "Users", {"Dashboard->/", "Users"}},
      {"/users/", "Users", {"Dashboard->/", "Users"}},
      {"/users/new", "New user", {"Dashboard->/", "Users->/users", "New user"}},
      {"/users/7/edit", "Users", {"Dashboard->/", "Users->/users"}},
      {"/users/7/edit", "", {"Dashboard->/", "Users->/users"}},
      {"/sites/00000000-0000-0000-0000-000000000000", "Not found", {"Dashboard->/", "Sites->/sites", "Not found"}},
      {"/start-page", "Start page", {"Dashboard->/", "Start page"}},
      {"/engines/mysql", "MySQL", {"Dashboard->/", "Database engines->/engines", "MySQL"}},
      {"/account/theme", "My account", {"Dashboard->/", "My account->/account"}},
      {"/Users", "Users", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.title);
    std::vector<std::string> got;
    for (const auto& cr : breadcrumbs(c.path, c.title)) got.push_back(cr.Link.empty() ? cr.Name : cr.Name + "->" + cr.Link);
    EXPECT_EQ(got, c.want);
  }
}
