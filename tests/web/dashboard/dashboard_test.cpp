// The dashboard through the whole handler chain with the stand-in agent:
// tiles, greeting, quick links, recent activity, the backups and server
// panels, acting as another account, and an agent that does not answer.
#include <regex>

#include "web/panel.h"

using namespace paneltest;
using testing::HasSubstr;
using testing::Not;

namespace {

// Fixture for the dashboard tests. Its helpers set up accounts through the base fixture or plain
// SQL and cut the returned HTML down to short strings, so that a test can compare whole tiles,
// links or panels with one literal. The parsers depend on the exact markup of the page, including
// the order of attributes, so a change to the templates has to be matched in the patterns below.
struct Dashboard : Panel {
  Dashboard() { start({}, {.agent = true}); }
  // A default member initializer runs before the constructor body, so this account is created
  // before start() is called. user() therefore has to work on a panel that has not been started
  // yet.
  std::string admin = user("root", "admin");

  // A customer whose package sets these columns (e.g. "max_sites = 2").
  std::string customerWith(const std::string& name, const std::string& columns) {
    // The package is named after the customer, so each name may be used once per test. The columns
    // text goes unescaped into the SET list of an UPDATE, which lets a test set several limits at
    // once; with an empty text the package stays as user() stored it.
    store::Package p;
    p.Name = name + "-pkg";
    auto id = user(name, "customer", {.package = p, .home = true});
    if (!columns.empty())
      exec("UPDATE packages SET " + columns + " WHERE id = (SELECT package_id FROM users WHERE id = '" + id + "')");
    return id;
  }

  // A static site of owner, stored past any package limit.
  void rawSite(const std::string& owner, const std::string& domain) {
    // One statement does both inserts: the CTE returns the id of the new domain and the outer
    // INSERT uses it for the site. Writing to the tables directly is what lets a customer have 3
    // sites under max_sites = 2.
    exec("WITH d AS (INSERT INTO domains (user_id, name) VALUES ('" + owner + "', '" + domain +
         "') RETURNING id) INSERT INTO sites (domain_id, kind) SELECT id, 'static' FROM d");
  }

  // The tiles as "Label | value [of] | meter P [warn] | note | badge (kind)".
  static std::vector<std::string> tiles(const std::string& body) {
    // The raw strings use the delimiter re because the patterns themselves contain a parenthesis
    // followed by a quote, which would end a plain raw string. [\s\S] also matches line breaks,
    // and the lazy *? stops at the first closing section tag, so one match cannot swallow several
    // tiles.
    static const std::regex tile(R"re(<section class="card tile metric" aria-label="([^"]*)">([\s\S]*?)</section>)re");
    static const std::regex value(R"re(class="tile-value">([^<]*)</strong>(?: <span class="muted metric-of">([^<]*))?)re");
    static const std::regex meter(R"re(<progress class="bar( bar-warn)?" max="100" value="(\d+)")re");
    static const std::regex note(R"re(metric-note">([^<]*)<)re");
    static const std::regex badge(R"re(badge-(\w+) metric-badge">([^<]*)<)re");
    std::vector<std::string> out;
    for (std::sregex_iterator it(body.begin(), body.end(), tile), end; it != end; ++it) {
      // The tile is copied into t because the match results in m point into the searched string,
      // which has to outlive them. Each search below takes the first hit in this tile, and a part
      // that is absent adds nothing. A tile with value 3, limit "/ 2", a full bar and a note
      // becomes "Websites | 3 / 2 | meter 100 | 3 published".
      std::string t = (*it)[2], line = (*it)[1].str() + " | ";
      std::smatch m;
      if (std::regex_search(t, m, value)) line += m[1].str() + (m[2].matched ? " " + m[2].str() : "");
      if (std::regex_search(t, m, meter)) line += " | meter " + m[2].str() + (m[1].matched ? " warn" : "");
      if (std::regex_search(t, m, note)) line += " | " + m[1].str();
      // The pattern captures the kind from the class name first and the text second, while the
      // output has the text first, as in "almost full (warn)".
      if (std::regex_search(t, m, badge)) line += " | " + m[2].str() + " (" + m[1].str() + ")";
      out.push_back(line);
    }
    return out;
  }
  // The quick links' names, in order.
  static std::vector<std::string> quick(const std::string& body) {
    // The whole page is searched, not just the quick links' section, so a list item anywhere else
    // with exactly this icon and link markup would be counted too.
    static const std::regex link(R"re(<li><a href="[^"]*"><svg class="icon" aria-hidden="true"><use href="/static/icons.svg#i-[a-z-]*"></use></svg>([^<]*)</a></li>)re");
    std::vector<std::string> out;
    for (std::sregex_iterator it(body.begin(), body.end(), link), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }
  // The text of the section with this id, tags removed and blanks folded.
  static std::string section(const std::string& body, const std::string& id) {
    auto at = body.find("id=\"" + id + "\"");
    // A missing section gives an empty string, which a test can use to check that a panel is not
    // shown. A section that is there but holds no text gives the same result.
    if (at == std::string::npos) return "";
    auto end = body.find("</section>", at);
    // Each tag becomes a blank, not nothing, so that the texts of neighbouring elements do not run
    // together. This is why expected strings have blanks around inline elements, as in "( time )".
    auto text = std::regex_replace(body.substr(at, end - at), std::regex("<[^>]*>"), " ");
    text = std::regex_replace(text, std::regex(R"(\s+)"), " ");
    // The cut starts at the id attribute, inside the opening tag, so the rest of that tag has no
    // "<" and survives the tag removal. Its closing ">" is the first one left, and the text proper
    // starts after it.
    auto gt = text.find('>');
    return std::string(str::trimSpace(text.substr(gt + 1)));
  }
};

constexpr int64_t MB = 1048576;

// Each case gives a new customer a set of package limits and some usage, then compares all tiles
// at once, so an extra, missing or reordered tile fails as well.
TEST_F(Dashboard, CustomerTiles) {
  struct Case {
    std::string name, columns;
    int sites;
    int64_t disk, db, traffic;
    std::vector<std::string> want;
  };
  const std::string noLimits = "Disk | 0 B | no limit";
  // A meter appears only where the package sets a limit, and it stops at 100: 3 sites of 2 and 2
  // MB of 1 MB both give 100. Files and databases share the disk quota, so 90 MB + 5 MB of 100 MB
  // gives 95, and the databases are left out of the note when they use nothing. Enforcement
  // changes only the badge text of used-up traffic, not its kind.
  const Case cases[] = {
      {"no package limits", "", 0, 0, 0, 0,
       {"Websites | 0 | 0 published", noLimits, "Traffic this month | 0 B | no limit"}},
      {"more sites than the limit", "max_sites = 2", 3, 0, 0, 0,
       {"Websites | 3 / 2 | meter 100 | 3 published", noLimits, "Traffic this month | 0 B | no limit"}},
      {"disk at 95 %, files and databases", "max_sites = 4, disk_mb = 100", 1, 90 * MB, 5 * MB, 0,
       {"Websites | 1 / 4 | meter 25 | 1 published",
        "Disk | 95.0 MB | meter 95 warn | 95.0 MB of 100.0 MB used (files 90.0 MB, databases 5.0 MB) | almost full (warn)",
        "Traffic this month | 0 B | no limit"}},
      {"disk used up, traffic at 85 %", "disk_mb = 10, bandwidth_mb = 100", 0, 10 * MB, 0, 85 * MB,
       {"Websites | 0 | 0 published",
        "Disk | 10.0 MB | meter 100 warn | 10.0 MB of 10.0 MB used (files 10.0 MB) | quota used up: uploads are blocked (bad)",
        "Traffic this month | 85.0 MB | meter 85 warn | 85.0 MB of 100.0 MB sent; counted from the access logs, starting "
        "again each month | almost used up (warn)"}},
      {"traffic used up, enforced", "bandwidth_mb = 1, bandwidth_enforce = true", 0, 0, 0, 2 * MB,
       {"Websites | 0 | 0 published", noLimits,
        "Traffic this month | 2.0 MB | meter 100 warn | 2.0 MB of 1.0 MB sent; counted from the access logs, starting "
        "again each month | used up: your sites are switched off until next month (bad)"}},
      {"traffic used up, not enforced", "bandwidth_mb = 1", 0, 0, 0, 1 * MB,
       {"Websites | 0 | 0 published", noLimits,
        "Traffic this month | 1.0 MB | meter 100 warn | 1.0 MB of 1.0 MB sent; counted from the access logs, starting "
        "again each month | used up (bad)"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto id = customerWith("c" + std::to_string(n++), c.columns);
    // The start of the customer's id is part of the domain name, which keeps the names of
    // different cases apart in the shared database.
    for (int i = 0; i < c.sites; i++) rawSite(id, "s" + std::to_string(i) + "-" + id.substr(0, 8) + ".test");
    // With no usage at all no row is written, so those cases also check that a customer without a
    // usage record is shown 0 B.
    if (c.disk || c.db) st->UpsertUsage(ctx, id, c.disk, c.db);
    // The month is taken from the database's clock, so the row falls into the current month
    // whenever the test runs. The domain x.test is not one of the customer's sites; the bytes
    // count for the account all the same.
    if (c.traffic)
      exec("INSERT INTO traffic_usage (user_id, domain, month, bytes) VALUES ('" + id +
           "', 'x.test', date_trunc('month', now())::date, " + std::to_string(c.traffic) + ")");
    auto r = as(id).get("/");
    ASSERT_EQ(r.code, 200) << c.name;
    EXPECT_EQ(tiles(r.body), c.want) << c.name;
  }
}

// There are five accounts, root, root2, rita, carol and zoe, and the administrator sees 4 because
// his own is left out. His own site does count, which makes 2 websites.
TEST_F(Dashboard, StaffTilesCountTheirScope) {
  user("root2", "admin");
  auto rita = reseller("rita");
  auto carol = customer("carol", rita);
  customer("zoe");
  site(carol, "carol.test");
  site(admin, "admin.test");
  exec("INSERT INTO apps (user_id, name, runtime, workdir, command, port) VALUES ('" + carol +
       "', 'api', 'node', 'api', 'node main.js', 21000)");
  // The administrator counts every other account, administrators too, and
  // every package; the reseller his customers and the packages he owns.
  EXPECT_EQ(tiles(as(admin).get("/").body),
            (std::vector<std::string>{"Websites | 2 | 2 published", "Users | 4 | accounts you manage",
                                      "Apps | 1 | 3 packages"}));
  // This row is added after the administrator's check, which expects 3 packages without it. It is
  // the only package counted for rita, so ownership decides here and not which packages exist on
  // the server.
  exec("INSERT INTO packages (owner_id, kind, name) VALUES ('" + rita + "', 'customer', 'rita-small')");
  EXPECT_EQ(tiles(as(rita).get("/").body),
            (std::vector<std::string>{"Websites | 1 | 1 published", "Users | 1 | accounts you manage",
                                      "Apps | 1 | 1 packages"}));
}

// The greeting uses the first word of the full name and falls back to the account name when none
// is set. The quick links follow what the package allows.
TEST_F(Dashboard, GreetingAndQuickLinks) {
  auto rita = reseller("rita");
  auto apps = customerWith("appsonly", "max_apps = 1");
  // This package allows a fifth thing, apps, yet the expected list is the same four links: the
  // list ends after four and "New app" is the one that drops out. The customer with only max_apps
  // = 1 does get it.
  auto most = customerWith("most", "max_sites = 1, max_email_accounts = 1, allow_filebrowser = true, "
                                   "db_engines = '{postgresql}', max_apps = 1");
  auto none = user("bare", "customer");
  exec("UPDATE users SET full_name = 'Ada Maria Lovelace' WHERE id = '" + admin + "'");
  exec("UPDATE users SET full_name = 'Rita' WHERE id = '" + rita + "'");
  // A name made of blanks counts as set, so there is no fallback to the account name: the heading
  // is "Hello, " followed by the three blanks.
  exec("UPDATE users SET full_name = '   ' WHERE id = '" + most + "'");
  const std::vector<std::string> four{"Add a site", "New mailbox", "File manager", "Databases"};
  struct Case {
    std::string id, hello;
    std::vector<std::string> links;
  };
  for (const auto& c : std::vector<Case>{{admin, "Hello, Ada", four},
                                         {rita, "Hello, Rita", four},
                                         {apps, "Hello, appsonly", {"New app"}},
                                         {most, "Hello,    ", four},
                                         {none, "Hello, bare", {}}}) {
    auto body = as(c.id).get("/").body;
    EXPECT_THAT(body, HasSubstr("<h1>" + c.hello + "</h1>")) << c.id;
    EXPECT_EQ(quick(body), c.links) << c.hello;
    // The heading has to come and go with the links, so the account without any link must not get
    // an empty "Quick actions" box.
    EXPECT_EQ(body.find("<h2>Quick actions</h2>") != std::string::npos, !c.links.empty()) << c.hello;
  }
}

TEST_F(Dashboard, RecentActivityInScope) {
  auto rita = reseller("rita");
  auto carol = customer("carol", rita);
  auto zoe = customer("zoe");
  // The actor is who did it, the effective account is the one it was done as. They differ when
  // somebody acts for another account, and the page then shows "rita as carol".
  auto add = [&](const std::string& actor, const std::string& eff, const std::string& action) {
    store::AuditEntry e;
    e.ActorID = actor;
    e.EffectiveID = eff;
    e.Action = action;
    st->AddAudit(ctx, e);
  };
  // Carol ends up with seven entries and zoe with one that is newer than all of them. Newest
  // first, carol's five are mail.account_create and then site.step6 down to site.step3.
  for (int i = 1; i <= 6; i++) add(carol, carol, "site.step" + std::to_string(i));
  add(rita, carol, "mail.account_create");
  add(zoe, zoe, "ftp.create");
  auto text = section(as(carol).get("/").body, "activity");
  EXPECT_THAT(text, testing::StartsWith("Recent activity All mail.account_create "));
  EXPECT_THAT(text, HasSubstr(" · rita as carol site.step6 "));
  // This also shows that the limit of five applies after the scope: if zoe's newer entry took up a
  // place, step3 would be pushed out.
  EXPECT_THAT(text, HasSubstr("site.step3"));
  EXPECT_THAT(text, Not(HasSubstr("site.step2")));  // five entries
  EXPECT_THAT(text, Not(HasSubstr("ftp.create")));
  // The separator directly before the name matches only an entry carol made herself, since rita's
  // reads "rita as carol".
  EXPECT_THAT(text, HasSubstr(" · carol"));
  // Nothing in scope: no section.
  EXPECT_EQ(section(as(user("new", "customer")).get("/").body, "activity"), "");
}

TEST_F(Dashboard, ActingAsACustomer) {
  auto carol = customerWith("carol", "max_apps = 1");
  rawSite(carol, "carol.test");
  store::AuditEntry e;
  e.ActorID = carol;
  e.EffectiveID = carol;
  e.Action = "app.create";
  st->AddAudit(ctx, e);
  // The session belongs to carol with the administrator behind it. The page has to be built
  // entirely from carol's account: her greeting, tiles, links and activity, and no server panel
  // although the person behind the session is an administrator.
  auto r = with(session(carol, {admin})).get("/");
  ASSERT_EQ(r.code, 200);
  EXPECT_THAT(r.body, HasSubstr("<h1>Hello, carol</h1>"));
  // The package limits only apps, so the websites tile has no "/ limit" and no meter.
  EXPECT_EQ(tiles(r.body)[0], "Websites | 1 | 1 published");
  EXPECT_EQ(tiles(r.body)[1].substr(0, 4), "Disk");
  EXPECT_EQ(quick(r.body), std::vector<std::string>{"New app"});
  EXPECT_THAT(section(r.body, "activity"), HasSubstr("app.create"));
  EXPECT_THAT(r.body, Not(HasSubstr("id=\"server\"")));
  EXPECT_THAT(r.body, HasSubstr("Your sites, apps and containers"));
}

TEST_F(Dashboard, BackupsPanel) {
  auto carol = customer("carol");
  // The base status is a finished run without errors; the next two are copies with one field
  // changed. A run can fail for single accounts, listed in results while the error stays empty, or
  // as a whole, with the error set.
  const json done = {{"running", false},
                     {"started", "2026-12-01T03:00:00Z"},
                     {"finished", "2026-12-01T03:10:00Z"},
                     {"results", json::array({{{"name", "carol"}, {"ok", true}}})},
                     {"error", ""}};
  auto withResults = done;
  withResults["results"] = json::array({{{"name", "carol"}, {"ok", false}, {"error", "disk full"}},
                                        {{"name", "dave"}, {"ok", true}},
                                        {{"name", "erin"}, {"ok", false}, {"error", "timeout"}}});
  auto failed = done;
  // The results copied from the good run still say ok, so this case checks that the error of the
  // whole run is what the panel reports.
  failed["error"] = "repository locked";
  const json running = {{"running", true}, {"started", "2026-12-01T03:00:00Z"}};
  const json never = json::object();
  // The expected time is 03:10 UTC, the "finished" value of the statuses above, passed through
  // web::fmtTime so that the test does not fix a display format of its own.
  const std::string at = web::fmtTime(std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + std::chrono::hours(3) +
                                 std::chrono::minutes(10));
  struct Case {
    std::string name;
    bool configured;
    json status;
    std::string admin, customer;
  };
  // Only the case that is not set up has different texts for the two viewers: the administrator is
  // pointed to the settings and the customer just to the list of backups.
  const Case cases[] = {
      {"not set up", false, never,
       "Backups Backups are not set up on this server: choose where they go under Settings. Set up backups",
       "Backups Backups are not set up on this server. See backups"},
      {"in place", true, done, "Backups are in place Last backup: " + at + " See backups",
       "Backups are in place Last backup: " + at + " See backups"},
      {"some accounts failed", true, withResults,
       "Backups The last backup ( " + at + " ) failed for carol, erin. See backups",
       "Backups The last backup ( " + at + " ) failed for carol, erin. See backups"},
      {"failed", true, failed, "Backups The last backup failed: repository locked See backups",
       "Backups The last backup failed: repository locked See backups"},
      {"running", true, running, "Backups A backup is running. See backups", "Backups A backup is running. See backups"},
      {"never ran", true, never, "Backups No backup has run yet. See backups",
       "Backups No backup has run yet. See backups"},
  };
  for (const auto& c : cases) {
    // Both answers are replaced in each round, so no case sees the previous one's. The last case's
    // answers stay in force for the checks after the loop.
    sim.reply("backup.config.get", {{"configured", c.configured}, {"config", json::object()}});
    sim.reply("backup.status", c.status);
    EXPECT_EQ(section(as(admin).get("/").body, "backups"), c.admin) << c.name;
    EXPECT_EQ(section(as(carol).get("/").body, "backups"), c.customer) << c.name;
  }
  auto body = as(admin).get("/").body;
  EXPECT_THAT(body, HasSubstr("<a class=\"btn btn-sm\" href=\"/backups\">See backups</a>"));
  // Both calls are expected to carry an empty object as their parameters.
  EXPECT_EQ(sim.last("backup.status"), json::object());
  EXPECT_EQ(sim.last("backup.config.get"), json::object());
}

TEST_F(Dashboard, ServerPanelAndAnAgentThatDoesNotAnswer) {
  web::Config cfg;
  cfg.Hostname = "host.example.test";
  // The fixture has already started the panel once; this second start brings in the host name. The
  // administrator created before it is still used below.
  start(cfg, {.agent = true});
  auto body = as(admin).get("/").body;
  EXPECT_THAT(section(body, "server"), testing::MatchesRegex(
                                           "Server Host name host.example.test Daemon running \\S+ PHP [0-9., ]+"));
  EXPECT_EQ(sim.last("system.ping"), json::object());
  // An answer that cannot be read: running, no version.
  sim.reply("system.ping", {{"version", 7}});
  EXPECT_EQ(section(as(admin).get("/").body, "server"),
            "Server Host name host.example.test Daemon running PHP " +
                section(body, "server").substr(section(body, "server").find("PHP ") + 4));
  sim.forget("system.ping");
  // The agent refuses everything: the page is still whole.
  for (auto op : {"system.ping", "php.versions", "backup.config.get", "backup.status"}) sim.fail(op);
  auto r = as(admin).get("/");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(section(r.body, "server"), "Server Host name host.example.test Daemon not reachable PHP none installed");
  // Without an answer about the configuration the panel reads as if backups were not set up, here
  // in the administrator's wording.
  EXPECT_THAT(section(r.body, "backups"), testing::StartsWith("Backups Backups are not set up on this server:"));
  EXPECT_THAT(r.body, HasSubstr("Visitors in the last 30 days"));
  // Customers are not shown the server and the agent is not pinged for them.
  for (auto op : {"system.ping", "php.versions", "backup.config.get", "backup.status"}) sim.unfail(op);
  auto carol = customer("carol");
  // The count is taken after the account is created and directly before the request, so that it
  // can only change through the page itself.
  const auto pings = sim.count("system.ping");
  r = as(carol).get("/");
  EXPECT_THAT(r.body, Not(HasSubstr("id=\"server\"")));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(sim.count("system.ping"), pings);
}

// Every source that fails leaves its own part empty and the page is still
// whole; nothing is logged. (The accounts' and the sites' tables cannot go
// alone: every signed-in page reads them before it is built.)
TEST_F(Dashboard, AFailingSourceLeavesOnlyItsPartEmpty) {
  auto carol = customerWith("carol", "max_sites = 5");
  rawSite(carol, "carol.test");
  store::AuditEntry e;
  e.ActorID = e.EffectiveID = carol;
  e.Action = "site.create";
  st->AddAudit(ctx, e);
  // This adds a row for yesterday to each domain in the table, which at this point is just
  // carol.test.
  exec("INSERT INTO site_stats_day (domain_id, day, visitors, pageviews, bot_hits) SELECT id, current_date - 1, 17, "
       "40, 0 FROM domains");
  // The log is copied while the lock is held, because the panel may append to it from another
  // thread. Comparing two copies shows whether the request in between logged anything.
  auto lines = [&] {
    std::lock_guard lk(logs.mu);
    return logs.lines;
  };
  struct Case {
    std::string name, table, viewer;
    std::function<void(const std::string&)> check;
  };
  // Each case names the table to take away, who looks and what must remain. Without the packages
  // the limit is unknown, so carol's tile drops from "1 / 5" with a meter to a plain 1; without
  // the audit log it keeps the meter at 20, which is 1 of 5. at() throws on a missing tile, where
  // [] would read past the end.
  const std::vector<Case> cases = {
      {"apps", "apps", admin, [&](const std::string& b) { EXPECT_THAT(tiles(b).at(2), testing::StartsWith("Apps | 0 |")); }},
      {"packages", "packages", admin, [&](const std::string& b) { EXPECT_THAT(tiles(b).at(2), HasSubstr("| 0 packages")); }},
      {"package of a customer", "packages", carol,
       [&](const std::string& b) { EXPECT_EQ(tiles(b).at(0), "Websites | 1 | 1 published"); }},
      {"visitors", "site_stats_day", carol,
       [&](const std::string& b) {
         EXPECT_THAT(b, HasSubstr("Visitors per day"));
         EXPECT_THAT(b, Not(HasSubstr("Visitors in the last 30 days")));
       }},
      {"activity", "audit_log", carol,
       [&](const std::string& b) {
         EXPECT_THAT(b, Not(HasSubstr("Recent activity")));
         EXPECT_EQ(tiles(b).at(0), "Websites | 1 / 5 | meter 20 | 1 published");
       }},
  };
  for (const auto& c : cases) {
    // The first request, with the table in place, shows that the page works for this viewer, so a
    // later failure belongs to the missing table.
    ASSERT_EQ(as(c.viewer).get("/").code, 200) << c.name;
    exec("ALTER TABLE " + c.table + " RENAME TO " + c.table + "_away");
    const auto before = lines();
    const auto r = as(c.viewer).get("/");
    const auto after = lines();
    // The table gets its name back before anything is checked, so a failed expectation or a
    // throwing check cannot leave it renamed for what follows.
    exec("ALTER TABLE " + c.table + "_away RENAME TO " + c.table);
    EXPECT_EQ(r.code, 200) << c.name;
    EXPECT_THAT(r.body, HasSubstr("<h1>Hello, ")) << c.name;
    c.check(r.body);
    EXPECT_EQ(after, before) << c.name;
  }
}

TEST_F(Dashboard, GraphsAndAccountCard) {
  auto carol = customer("carol");
  exec("UPDATE users SET full_name = 'Carol Ann Smith' WHERE id = '" + carol + "'");
  auto dom = site(carol, "carol.test");
  // Three days ago lies within the last 30 days and within the last week, so the visitors are in
  // range for both viewers' graphs.
  exec("INSERT INTO site_stats_day (domain_id, day, visitors, pageviews, bot_hits) VALUES ('" + dom +
       "', current_date - 3, 17, 40, 0)");
  auto body = as(admin).get("/").body;
  EXPECT_THAT(body, HasSubstr("The server"));
  // The administrator's graphs are the host's; no loads table, no week of visitors.
  EXPECT_THAT(body, HasSubstr("<h2>Processor</h2>"));
  EXPECT_THAT(body, HasSubstr("<h2>Visitors in the last 30 days</h2>"));
  EXPECT_THAT(body, Not(HasSubstr("Visitors per day")));
  EXPECT_THAT(body, Not(HasSubstr("id=\"loads\"")));
  EXPECT_THAT(section(body, "quick"), HasSubstr("Add a site"));
  auto card = as(carol).get("/").body;
  EXPECT_THAT(card, HasSubstr("17 visitors"));
  EXPECT_THAT(card, HasSubstr("all sites together, each visitor counted once a day"));
  // The avatar takes the initials of the first two words of the name, Carol Ann, and leaves out
  // the last one, Smith.
  EXPECT_THAT(card, HasSubstr("<span class=\"avatar avatar-lg\" aria-hidden=\"true\">CA</span>"));
  EXPECT_THAT(card, HasSubstr("<strong>Carol Ann Smith</strong><span class=\"muted\">carol@x.test</span>"));
  EXPECT_THAT(card, HasSubstr("<dt>Hosting package</dt><dd>carol-pkg</dd>"));
  EXPECT_THAT(card, HasSubstr("<span class=\"badge badge-ok\">Active</span>"));
  EXPECT_THAT(as(admin).get("/").body, HasSubstr("<dt>Role</dt><dd>admin</dd>"));
}

}  // namespace
