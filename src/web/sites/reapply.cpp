#include "web/sites/reapply.h"

#include <charconv>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "client/ops/system.h"
#include "web/core/saga.h"
#include "web/core/server.h"
#include "web/jobs/traffic.h"
#include "web/workloads/workloads.h"

namespace velqor::web {

namespace {

// A stored number of the setting; anything that is not a decimal integer reads as 0.
int64_t decimal(const std::string& v) {
  int64_t n = 0;
  const char* b = v.data();
  const char* e = b + v.size();
  if (b != e && *b == '+') b++;
  auto [end, ec] = std::from_chars(b, e, n);
  return ec == std::errc() && end == e && b != e ? n : 0;
}

std::string countText(const char* format, int failed, size_t all) {
  char b[160];
  std::snprintf(b, sizeof b, format, failed, static_cast<int>(all));
  return b;
}

// Sends one app's whole definition again with its stored environment.
void reapplyApp(const Server& s, const Context& ctx, const store::App& a, const store::User& owner) {
  applyApp(s, ctx, appEnvMap(s, ctx, a), owner, a);
}

}  // namespace

void MigrateSites(const Server& s, const Context& ctx) {
  auto turn = s.pushes().enter(ctx, "site migration");
  auto reported = client::SystemPingSiteTemplate(s.requireAgent(), ctx);
  if (!reported || reported->SiteVhost.empty()) return;
  const std::string state = reported->SiteVhost;
  if (auto stored = s.store().Setting(ctx, "site_vhost"); stored && *stored == state) return;

  // A site whose creation was refused (or cut off) and is not undone yet is
  // not sent: it would stand at the host until the journal pass removes it.
  // Read before the sites: one the pass undoes in between is then waiting,
  // or no longer listed; and each site is asked again right before its write.
  const auto pending = pendingCreations(s, ctx, "domain");
  const auto sites = s.store().ListSites(ctx, store::Everyone());
  const auto owners = sites.empty() ? std::map<std::string, store::User>{} : accountsByID(s, ctx);
  int failed = 0, waiting = 0;
  size_t written = 0;
  for (const auto& site : sites) {
    ctx.check();  // a stopped job leaves the setting as it was: the next start writes every site
    if (pending.count(site.DomainID)) {
      waiting++;
      continue;
    }
    try {
      auto o = owners.find(site.OwnerID);
      if (o == owners.end()) throw Error(store::ErrNotFound);
      // Undone since the sites were read (gone: nothing to write), or
      // waiting now (written by the next pass if it is finished).
      if (auto now = siteOnRecord(s, ctx, site.DomainID); now != OnRecord::Stands) {
        if (now == OnRecord::Waiting) waiting++;
        continue;
      }
      reapplySite(s, ctx, site, o->second);
      written++;
    } catch (const std::exception& e) {
      s.logger().error("write a site again after a template change", {{"domain", site.Domain}, {"err", e}});
      failed++;
    }
  }
  if (failed > 0) throw Error(countText("%d of %d sites could not be written again", failed, sites.size()));
  // One left out may yet be finished rather than undone: the setting stays,
  // so that the next pass writes it with the others.
  if (waiting > 0) throw Error(countText("%d of %d sites wait for the journal pass", waiting, sites.size()));
  if (written > 0) s.auditSystem("site.vhosts_migrated", "", {{"sites", written}, {"state", state}});
  s.store().SetSetting(ctx, "site_vhost", state);
}

void RunSiteMigration(const Server& s, const Context& ctx) {
  for (;;) {
    try {
      MigrateSites(s, ctx);
    } catch (const std::exception& e) {
      if (!ctx.done()) s.logger().warn("site migration", {{"err", e}});
    }
    if (!ctx.sleep(std::chrono::seconds(600))) return;
  }
}

bool MigrateAppUnits(const Server& s, const Context& ctx) {
  auto turn = s.pushes().enter(ctx, "app unit migration");
  auto reported = client::SystemPingAppTemplate(s.requireAgent(), ctx);
  if (!reported || reported->AppUnitTemplate == 0) return true;
  const int64_t number = reported->AppUnitTemplate;
  if (auto stored = s.store().Setting(ctx, "app_unit_template"); stored && decimal(*stored) == number) return true;

  // An app whose creation was refused and is not undone yet is not started.
  // Read before the apps: one the pass undoes in between is then waiting, or
  // no longer listed.
  const auto pending = pendingCreations(s, ctx, "app");
  const auto apps = s.store().ListApps(ctx, store::Everyone());
  const auto owners = apps.empty() ? std::map<std::string, store::User>{} : accountsByID(s, ctx);
  int failed = 0, waiting = 0;
  for (const auto& app : apps) {
    ctx.check();
    if (pending.count(app.ID)) {
      waiting++;
      continue;
    }
    auto o = owners.find(app.UserID);
    if (o == owners.end()) {
      failed++;  // counted without a line: there is no owner to name
      continue;
    }
    try {
      // Undone since the apps were read, or waiting now: not started again.
      if (auto now = stillOnRecord(s, ctx, "app", app.ID, [&] { s.store().AppByID(ctx, app.ID); });
          now != OnRecord::Stands) {
        if (now == OnRecord::Waiting) waiting++;
        continue;
      }
      reapplyApp(s, ctx, app, o->second);
    } catch (const std::exception& e) {
      s.logger().error("re-apply app after a template change",
                       {{"app", app.Name}, {"owner", o->second.Username}, {"err", e}});
      failed++;
    }
  }
  if (failed > 0) throw Error(countText("%d of %d apps could not be re-applied", failed, apps.size()));
  if (waiting > 0) throw Error(countText("%d of %d apps wait for the journal pass", waiting, apps.size()));
  if (!apps.empty()) s.auditSystem("app.units_migrated", "", {{"apps", apps.size()}, {"template", number}});
  s.store().SetSetting(ctx, "app_unit_template", std::to_string(number));
  return true;
}

void RunAppUnitMigration(const Server& s, const Context& ctx) {
  for (;;) {
    try {
      if (MigrateAppUnits(s, ctx)) return;
    } catch (const std::exception& e) {
      if (!ctx.done()) s.logger().warn("app unit migration", {{"err", e}});
    }
    if (!ctx.sleep(std::chrono::seconds(60))) return;
  }
}

}  // namespace velqor::web
