#include "web/jobs/traffic.h"

#include <cmath>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "base/zone.h"
#include "client/ops/stats.h"
#include "web/core/owners.h"
#include "web/core/saga.h"
#include "web/core/server.h"
#include "web/sites/sitepush.h"

namespace velqor::web {

namespace {

// "2026-12": the calendar month of t on the panel's clock.
std::string monthOf(Time t) {
  auto d = Zone::local().dateOf(t);
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()));
  return b;
}

}  // namespace

std::map<std::string, store::User> accountsByID(const Server& s, const Context& ctx) {
  std::map<std::string, store::User> out;
  for (auto& u : s.store().ListUsers(ctx, store::Everyone())) {
    auto id = u.ID;
    out.emplace(std::move(id), std::move(u));
  }
  return out;
}

trafficState makeTraffic(const store::User& u, int64_t used) {
  trafficState t;
  t.Used = used;
  if (u.Role == "customer" && u.BandwidthMB > 0) {
    t.Limit = u.BandwidthMB * 1048576;
    double pct = static_cast<double>(used) * 100.0 / static_cast<double>(t.Limit);
    t.Percent = pct >= 100 ? 100 : pct <= 0 ? 0 : static_cast<int>(pct);
    t.Enforce = u.BandwidthEnforce;
  }
  return t;
}

trafficState trafficOf(const Server& s, const Context& ctx, const store::User& u) {
  int64_t used = 0;
  try {
    used = s.store().TrafficOf(ctx, u.ID, s.now());
  } catch (const std::exception& e) {
    // Shown as no traffic; the page is still useful without it.
    s.logger().warn("read traffic", {{"user", u.Username}, {"err", e}});
  }
  return makeTraffic(u, used);
}

void reapplySite(const Server& s, const Context& ctx, const store::Site& site, const store::User& owner) {
  siteConfig conf;
  conf.Parent = parentName(s, ctx, owner);
  conf.DomainID = site.DomainID;
  conf.Domain = site.Domain;
  conf.Docroot = site.Docroot;
  conf.Kind = site.Kind == "app" ? std::string("proxy") : site.Kind;
  conf.PHPVersion = site.PHPVersion;
  conf.ProxyHost = site.ProxyHost;
  conf.ProxyPort = static_cast<int>(site.ProxyPort);
  conf.WWW = site.WWW;
  conf.SSL = site.CertStatus == "active";
  conf.ForceHTTPS = site.ForceHTTPS;
  applySite(s, ctx, owner, conf);
}

OnRecord siteOnRecord(const Server& s, const Context& ctx, const std::string& domainID) {
  return stillOnRecord(s, ctx, "domain", domainID, [&] { s.store().SiteByDomainID(ctx, domainID); });
}

void noteTrafficLimit(const Server& s, const Context& ctx, int64_t used, int64_t limit, bool enforce,
                      const store::User& owner) {
  const std::string key = "traffic_notified:" + owner.ID + ":" + monthOf(s.now());
  try {
    if (s.store().Setting(ctx, key)) return;
  } catch (const std::exception& e) {
    // Counted as not noted yet: a second entry is better than none.
    s.logger().warn("read traffic note", {{"user", owner.Username}, {"err", e}});
  }
  try {
    s.store().SetSetting(ctx, key, "1");
  } catch (const std::exception& e) {
    // The next pass notes it again.
    s.logger().warn("store traffic note", {{"user", owner.Username}, {"err", e}});
  }
  s.auditSystem("traffic.limit_reached", owner.ID,
                {{"user", owner.Username}, {"used", used}, {"limit", limit}, {"enforced", enforce}});
}

void EnforceTraffic(const Server& s, const Context& ctx) {
  // A site whose creation was refused and is not undone yet is not sent
  // (suspended or not, it would stand at the host); a later pass sees it
  // again if it is finished instead. Read before the sites: one the pass
  // undoes in between is then waiting, or no longer listed.
  const auto pending = pendingCreations(s, ctx, "domain");
  auto sites = s.store().ListSites(ctx, store::Everyone());
  auto used = s.store().TrafficForUsers(ctx, s.now());
  if (sites.empty()) return;
  auto owners = accountsByID(s, ctx);
  std::exception_ptr last;
  for (const auto& site : sites) {
    auto o = owners.find(site.OwnerID);
    if (o == owners.end() || pending.count(site.DomainID)) continue;
    const store::User& owner = o->second;
    auto u = used.find(owner.ID);
    auto t = makeTraffic(owner, u == used.end() ? 0 : u->second);
    if (t.Full()) noteTrafficLimit(s, ctx, t.Used, t.Limit, t.Enforce, owner);
    const bool want = t.Enforce && t.Full();
    if (want == site.Suspended) continue;
    try {
      if (siteOnRecord(s, ctx, site.DomainID) != OnRecord::Stands) continue;  // undone or waiting since the sites were read
    } catch (...) {
      last = std::current_exception();
      continue;
    }
    try {
      s.store().SetSuspended(ctx, site.DomainID, want);
    } catch (...) {
      last = std::current_exception();  // rethrown after the other sites
      continue;
    }
    try {
      reapplySite(s, ctx, site, owner);
    } catch (const std::exception& e) {
      // A flag left as stored is compared again by the next pass.
      undoLogged(s, ctx, "traffic: site flag", e,
                 [&](const Context& u) { s.store().SetSuspended(u, site.DomainID, site.Suspended); });
      s.logger().error("traffic: could not apply the site", {{"domain", site.Domain}, {"err", daemonMessage(e)}});
      last = std::current_exception();
      continue;
    }
    s.auditSystem(want ? "traffic.site_suspended" : "traffic.site_resumed", site.DomainID,
                  {{"domain", site.Domain}, {"owner", owner.Username}, {"used", t.Used}, {"limit", t.Limit}});
  }
  if (last) std::rethrow_exception(last);
}

trafficPass TrafficOnce(const Server& s, const Context& ctx) {
  trafficPass pass;
  auto keep = [&](const std::string& err) {
    // The first failure is the pass's; the later ones are logged here.
    if (pass.Err.empty())
      pass.Err = err;
    else
      s.logger().warn("traffic", {{"err", err}});
  };
  try {
    auto turn = s.pushes().enter(ctx, "traffic pass");

    std::vector<store::Site> sites;
    try {
      sites = s.store().ListSites(ctx, store::Everyone());
    } catch (const std::exception& e) {
      return {0, e.what()};
    }
    std::map<std::string, std::string> ownerOf;  // domain -> owner id
    std::vector<std::string> names;
    names.reserve(sites.size());
    for (const auto& site : sites) {
      ownerOf[site.Domain] = site.OwnerID;
      names.push_back(site.Domain);
    }
    sites.clear();

    for (size_t from = 0; from < names.size(); from += kTrafficBatch) {
      std::vector<std::string> batch(names.begin() + from,
                                     names.begin() + std::min(names.size(), from + kTrafficBatch));
      std::map<std::string, traffic::Cursor> cursors;
      try {
        ctx.check();  // a stopped job leaves the rest for its next start
        cursors = s.store().TrafficCursors(ctx, batch);
      } catch (const std::exception& e) {
        keep(e.what());
        return pass;
      }
      client::TrafficScanRequest req;
      req.Stats = true;
      for (const auto& d : batch) {
        auto c = cursors.find(d);
        req.Items.push_back({d, c == cursors.end() ? 0 : c->second.Inode, c == cursors.end() ? 0 : c->second.Offset});
      }
      std::optional<client::TrafficScanReply> reply;
      try {
        reply = client::TrafficScan(s.requireAgent(), ctx, req);
      } catch (const std::exception& e) {
        keep("traffic.scan: " + daemonMessage(e));
        continue;
      }
      if (!reply) continue;  // an answer that does not read: this batch is read again next time
      for (const auto& r : reply->Results) {
        if (!r.Error.empty()) {
          keep(r.Domain + ": " + r.Error);
          continue;
        }
        auto owner = ownerOf.find(r.Domain);
        if (owner == ownerOf.end()) continue;
        try {
          s.store().SaveTraffic(ctx, owner->second, r.Domain, r.Months, traffic::Cursor{r.Inode, r.Offset}, r.Stats);
          pass.Sites++;
        } catch (const std::exception& e) {
          keep(e.what());
        }
      }
    }

    try {
      s.store().PruneTrafficCursors(ctx);
    } catch (const std::exception& e) {
      // Stale positions cost nothing but a row; the next pass tries again.
      s.logger().warn("prune traffic cursors", {{"err", e}});
    }
    try {
      s.store().PruneSiteStats(ctx, s.now());
    } catch (const std::exception& e) {
      keep(e.what());
    }
    try {
      EnforceTraffic(s, ctx);
    } catch (const std::exception& e) {
      keep(e.what());
    }
  } catch (const std::exception& e) {
    keep(e.what());  // the context ended while waiting for a running pass
  }
  return pass;
}

void RunTraffic(const Server& s, const Context& ctx) {
  if (!ctx.sleep(std::chrono::minutes(3))) return;
  for (;;) {
    auto pass = TrafficOnce(s, ctx);
    if (!pass.Err.empty() && !ctx.done()) s.logger().warn("traffic", {{"sites", pass.Sites}, {"err", pass.Err}});
    if (!ctx.sleep(std::chrono::minutes(10))) return;
  }
}

}  // namespace velqor::web
