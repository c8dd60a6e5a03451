// The import of a source user's domains and sites: see steps.h.
#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "client/ops/dns.h"
#include "web/core/saga.h"
#include "web/core/server.h"
#include "web/dns/dns_ops.h"
#include "web/dns/dns_zones.h"
#include "web/import/accounts.h"
#include "web/import/records_merge.h"
#include "web/import/steps.h"
#include "web/sites/sitepush.h"
#include "web/sites/sites.h"

namespace velqor::web {

namespace {

// Whether the domain's row is a creation that was refused (or cut off) and
// is not taken back yet: such a row is not used, since its mail, records
// and files would go live with it, and the next run finds the name free. The
// line says so; a failed read of the journal counts as yes.
bool undoing(const Server& s, const Context& ctx, const std::string& domainID, const std::string& name) {
  bool pending = true;
  try {
    pending = pendingCreations(s, ctx, "domain").count(domainID) > 0;
  } catch (const std::exception& e) {
    s.logger().warn("read the journal", {{"domain", name}, {"err", e}});
  }
  if (pending)
    importSession(s).add(
        s.now(), "fail",
        "%s: an earlier creation of it failed and is being taken back; run the import again in a few minutes.",
        name.c_str());
  return pending;
}

// The id of a top-level app domain's row here, made or (an earlier run)
// found, with its zone; "" when the row is ours but cannot be looked up;
// nullopt when the domain cannot be had (logged), which ends it.
std::optional<std::string> appDomain(const Server& s, const Context& ctx, const store::User& owner, const std::string& domain) {
  auto& imp = importSession(s);
  std::string id;
  try {
    id = s.store().AddDomain(ctx, owner.ID, domain);
  } catch (const std::exception& e) {
    if (!is(e, store::ErrExists) || !sameOwner(s, ctx, domain, owner.ID)) {
      imp.add(s.now(), "fail", "%s: the domain could not be added: %s", domain.c_str(), e.what());
      return std::nullopt;
    }
    try {
      id = s.store().DomainIDByName(ctx, domain);
    } catch (const std::exception& look) {
      s.logger().warn("look up domain", {{"domain", domain}, {"err", look}});
    }
    if (!id.empty() && undoing(s, ctx, id, domain)) return std::nullopt;
  }
  const auto& cfg = s.config();
  if (!cfg.WebIPv4.empty() && !cfg.NS1.empty()) {
    try {
      client::DNSZoneCreate(s.requireAgent(), ctx, zoneParams(s, ctx, domain, true));
    } catch (const std::exception& e) {
      if (!ops::zoneExists(e))
        imp.add(s.now(), "warn", "%s: the DNS zone could not be made: %s", domain.c_str(), daemonMessage(e).c_str());
    }
  }
  return id;
}

}  // namespace

std::vector<da::Task> importDomains(const Server& s, const Context& ctx, const std::vector<std::string>& addresses,
                                    const store::User& owner, const da::User& u, const importOptions& o) {
  auto& imp = importSession(s);
  std::vector<std::string> php;
  if (!o.PHP.empty()) php.push_back(o.PHP);
  bool publicTaken = false;
  try {
    publicTaken = s.store().PublicHTMLTaken(ctx, owner.ID);
  } catch (const std::exception& e) {
    s.logger().warn("read document roots", {{"owner", owner.Username}, {"err", e}});
  }
  const std::string own = systemMailbox(u);

  // A domain before its subdomains: fewest dots first, the source's order otherwise.
  std::vector<const da::Domain*> domains;
  for (const auto& d : u.Domains) domains.push_back(&d);
  std::stable_sort(domains.begin(), domains.end(), [](const da::Domain* a, const da::Domain* b) {
    return std::count(a->Name.begin(), a->Name.end(), '.') < std::count(b->Name.begin(), b->Name.end(), '.');
  });

  std::vector<da::Task> tasks;
  for (const auto* dp : domains) {
    const auto& d = *dp;
    const char* name = d.Name.c_str();
    const bool top = d.Parent.empty();
    std::string kind = d.ProxyPort > 0 ? "app" : d.PHP ? "php" : "static";
    if (kind == "php" && o.PHP.empty()) {
      imp.add(s.now(), "warn", "%s: it has PHP files, but no PHP version was chosen; it is served as static files.",
              name);
      kind = "static";
    }
    std::string docroot = "domains/" + d.Name + "/public_html";
    std::string id;
    if (kind == "app") {
      if (top) {
        auto row = appDomain(s, ctx, owner, d.Name);
        if (!row) continue;
        id = *row;
      }
      imp.add(s.now(), "warn",
              "%s: an application answered on port %d there. Its files go in %s; make it under Apps (working folder "
              "%s) and then a site of type app for %s.",
              name, d.ProxyPort, docroot.c_str(), docroot.c_str(), name);
    } else {
      if (!publicTaken) docroot = "public_html";
      siteRequest req;
      req.Owner = owner;
      req.Domain = d.Name;
      req.Kind = kind;
      req.PHP = o.PHP;
      req.WWW = top;
      req.CreateZone = true;
      req.Mail = false;
      req.PHPVersions = php;
      req.Docroot = docroot;
      auto made = createSite(s, ctx, req);
      publicTaken = true;
      if (made.Problem.empty()) {
        id = made.ID;
        imp.add(s.now(), "ok", "%s: %s site made; its files go in %s.", name, kind.c_str(), docroot.c_str());
      } else {
        try {
          id = s.store().DomainIDByName(ctx, d.Name);
        } catch (const std::exception&) {
          id.clear();
        }
        if (id.empty() || !sameOwner(s, ctx, d.Name, owner.ID)) {
          imp.add(s.now(), "fail", "%s: the site could not be made: %s", name, made.Problem.c_str());
          continue;
        }
        if (undoing(s, ctx, id, d.Name)) continue;
        imp.add(s.now(), "info", "%s: exists already (an earlier run); it is used.", name);
        try {
          docroot = s.store().SiteByDomainID(ctx, id).Docroot;
        } catch (const std::exception& e) {
          s.logger().warn("read site", {{"domain", d.Name}, {"err", e}});
        }
      }
    }
    if (o.CopyFiles && !d.Root.empty())
      tasks.push_back({.Kind = "files", .User = u.Name, .Source = d.Root, .Dest = docroot, .Total = d.WebBytes});
    if (!top || id.empty()) continue;

    const bool ownHere = str::hasSuffix(own, "@" + d.Name);
    if (!d.Mailboxes.empty() || !d.Forwards.empty() || ownHere) {
      auto more = importMail(s, ctx, id, own, owner, u, d, o);
      tasks.insert(tasks.end(), more.begin(), more.end());
    }
    try {
      if (int sets = importRecords(s, ctx, d.Name, d.Records, addresses); sets > 0)
        imp.add(s.now(), "ok", "%s: %d DNS record sets brought over.", name, sets);
    } catch (const std::exception& e) {
      imp.add(s.now(), "warn", "%s: DNS records: %s", name, daemonMessage(e).c_str());
    }
  }
  return tasks;
}

}  // namespace velqor::web
