/*
 * Decides which DNS records belong to the server, writes them through the agent, and finds or
 * repairs the zones that hold a name. The lock check and the writing of server records both start
 * from lockedNames, so what is written and what is locked come from the same list. The base-domain
 * setup and the subzone repair are meant to run once: each asks settingDone first and records its
 * result with markDone. Store failures in these two helpers are logged and not thrown, whereas
 * hostedZone, serverRecords and siteRecords let agent errors reach the caller.
 */
#include "web/dns/dns_zones.h"

#include "base/strings.h"
#include "client/ops/dns.h"
#include "web/dns/dns_ops.h"
#include "web/core/server.h"
#include "web/sites/sitepush.h"

namespace velqor::web {

namespace {

// The values fill dns::ServerNames by position, so their order here has to match that type.
dns::ServerNames serverNames(const Config& c) {
  return {c.PanelDomain, c.WebIPv4, c.WebIPv6, c.NS1, c.NS1IP, c.NS2, c.NS2IP};
}

// Only the exact text "done" counts. A failure message stored by SetupBaseDomain under the same
// key therefore reads as not done.
bool settingDone(const Server& s, const Context& ctx, const std::string& key) {
  try {
    return s.store().Setting(ctx, key) == "done";
  } catch (const std::exception& e) {
    if (!is(e, store::ErrNotFound)) s.logger().warn("read setting", {{"key", key}, {"err", e}});
    return false;  // unreadable: run as if it never succeeded
  }
}

void markDone(const Server& s, const Context& ctx, const std::string& key, const std::string& value = "done") {
  try {
    s.store().SetSetting(ctx, key, value);
  } catch (const std::exception& e) {
    // The run is repeated at the next start; nothing else depends on it.
    s.logger().warn("store setting", {{"key", key}, {"err", e}});
  }
}

}  // namespace

std::string recordDataProblem(std::string_view type, std::string_view content) {
  const bool txt = str::equalFold(type, "TXT");
  const size_t n = content.size();
  // In a TXT value every started block of 255 bytes costs one length byte. 65279 bytes need 256
  // blocks and come to exactly 65535; one byte more gives 65536 and is refused.
  if (n + (txt ? (n + 254) / 255 : 0) <= 65535) return "";
  return txt ? "A TXT value can be at most 65279 bytes long." : "The record's data can be at most 65535 bytes long.";
}

std::vector<dns::ServerRecord> lockedNames(const Server& s, std::string_view zone) {
  return dns::lockedNames(zone, baseDomain(s.config()), serverNames(s.config()));
}

bool lockedRecord(const Server& s, std::string_view zone, std::string_view name, std::string_view type,
                  const store::User& u) {
  return dns::lockedRecord(zone, name, type, u.Role == "admin", lockedNames(s, zone));
}

void serverRecords(const Server& s, const Context& ctx, const std::string& zone) {
  client::DNSRecordSet(s.requireAgent(), ctx, {.Domain = zone, .Records = dns::serverRecordList(zone, lockedNames(s, zone))});
}

setupResult setupBaseDomain(const Server& s, const Context& ctx, const std::string& base) {
  try {
    client::DNSZoneCreate(s.requireAgent(), ctx, zoneParams(s, ctx, base, true));
  } catch (const std::exception& e) {
    // A zone that exists already (409) is no failure: the run goes on and writes the server's
    // records into it, which lets a forced or repeated setup succeed.
    if (!ops::zoneExists(e))
      return {"The DNS zone of " + base + " could not be created: " + daemonMessage(e), false};
  }
  try {
    serverRecords(s, ctx, base);
  } catch (const std::exception& e) {
    return {"The records of " + s.config().PanelDomain + " could not be set: " + daemonMessage(e), false};
  }
  // Reached only when the zone is there and its records are written, so a partial setup leaves no
  // audit entry.
  s.auditSystem("setup.base_domain", base, {{"domain", base}});
  return {"The DNS zone of " + base + " is served here.", true};
}

std::string SetupBaseDomain(const Server& s, const Context& ctx, bool force) {
  auto base = baseDomain(s.config());
  // Incomplete settings return before anything is marked, so a later call with the settings filled
  // in still runs the setup.
  if (base.empty() || s.config().WebIPv4.empty() || s.config().NS1.empty()) return "";
  if (settingDone(s, ctx, "setup_base_domain") && !force) return "";
  auto r = setupBaseDomain(s, ctx, base);
  // On failure the message itself is stored in place of "done", and the next unforced call tries
  // again.
  markDone(s, ctx, "setup_base_domain", r.ok ? "done" : r.message);
  return r.message;
}

std::string hostedZone(const Server& s, const Context& ctx, const std::string& domain) {
  for (const auto& zone : dns::zoneCandidates(domain)) {
    try {
      // The call serves as a test of existence. A reply that cannot be parsed gives nullopt
      // without throwing, and the zone still counts as held here.
      ops::zoneGet(s.requireAgent(), ctx, zone);  // its record sets are not needed
      return zone;
    } catch (const std::exception& e) {
      // Only a 404 is "no such zone": the next candidate is asked. A zone
      // that cannot be read is not absent (a zone too large to read would
      // otherwise get a second zone beside it).
      if (!ops::noZone(e)) throw;
    }
  }
  return "";
}

bool sameOwner(const Server& s, const Context& ctx, const std::string& domain, const std::string& ownerID) {
  try {
    auto owners = s.store().DomainOwners(ctx, store::Everyone());
    auto it = owners.find(domain);
    // A domain missing from the store belongs to nobody, so the answer is false even for an empty
    // ownerID.
    return it != owners.end() && it->second == ownerID;
  } catch (const std::exception& e) {
    s.logger().warn("read domain owners", {{"err", e}});
    return false;  // unreadable: not shown to be the same owner
  }
}

void siteRecords(const Server& s, const Context& ctx, const std::string& zone, const std::string& domain, bool www) {
  auto addrs = siteAddresses(s, ctx, domain);
  client::DNSRecordSet(s.requireAgent(), ctx, {.Domain = zone, .Records = dns::siteRecordList(zone, domain, addrs.V4, addrs.V6, www)});
}

// For each domain whose parent candidate has the same owner, copies the subzone's records into the
// parent's zone and then deletes the subzone. One domain's failed write or delete does not stop
// the others, but it keeps the run from being marked done.
void RepairSubzones(const Server& s, const Context& ctx) {
  if (settingDone(s, ctx, "repair_subzones_v1")) return;
  std::map<std::string, std::string> owners;
  try {
    owners = s.store().DomainOwners(ctx, store::Everyone());
  } catch (const std::exception& e) {
    s.logger().warn("read domain owners", {{"err", e}});
    return;  // the next start runs the repair again
  }
  auto& agent = s.requireAgent();
  // A zone held here and readable; none otherwise.
  auto read = [&](const std::string& zone) -> std::optional<std::vector<dns::RRSet>> {
    try {
      return ops::zoneGet(agent, ctx, zone);
    } catch (const std::exception& e) {
      if (!ops::noZone(e)) s.logger().warn("read zone", {{"zone", zone}, {"err", e}});
      return std::nullopt;
    }
  };
  bool failed = false;
  for (const auto& [domain, owner] : owners) {
    std::string parent;
    // Takes the first candidate with the same owner. One that belongs to another account is passed
    // over, and a later one can still match.
    for (const auto& p : dns::parentCandidates(domain)) {
      auto it = owners.find(p);
      if (it != owners.end() && it->second == owner) {
        parent = p;
        break;
      }
    }
    if (parent.empty()) continue;
    auto sub = read(domain);
    if (!sub) continue;
    auto into = read(parent);
    // A subzone for which dns::delegated holds in the parent's zone is left as it is.
    if (!into || dns::delegated(*into, domain)) continue;

    auto records = dns::subzoneRecords(*sub, parent);
    // With nothing to move the write is skipped, but the subzone is still deleted below.
    if (!records.empty()) {
      try {
        // The write must come before the delete: if it fails, the subzone still has its records.
        // If only the delete fails, the next run reads both zones afresh and repeats the step.
        client::DNSRecordSet(agent, ctx, {.Domain = parent, .Records = records});
      } catch (const std::exception& e) {
        s.logger().warn("move subzone records", {{"zone", domain}, {"err", e}});
        failed = true;
        continue;
      }
    }
    try {
      client::DNSZoneDelete(agent, ctx, {.Domain = domain});
    } catch (const std::exception& e) {
      s.logger().warn("remove subzone", {{"zone", domain}, {"err", e}});
      failed = true;
      continue;
    }
    s.auditSystem("dns.subzone_merged", domain,
                  {{"zone", domain}, {"into", parent}, {"records", records.size()}});
    s.logger().info("merged a subzone into its parent", {{"zone", domain}, {"into", parent}});
  }
  if (!failed) markDone(s, ctx, "repair_subzones_v1");
}

}  // namespace velqor::web
