#include "web/sites/sites.h"

#include <algorithm>

#include "base/errors.h"
#include "base/strings.h"
#include "client/ops/dns.h"
#include "client/ops/sites.h"
#include "dns/dns.h"
#include "runtime/runtime.h"
#include "validate/validate.h"
#include "web/dns/dns_ops.h"
#include "web/dns/dns_zones.h"
#include "web/mail/mail.h"
#include "web/mail/maildns.h"
#include "web/core/owners.h"
#include "web/sites/panel_aliases.h"
#include "web/core/saga.h"
#include "web/core/server.h"
#include "web/sites/sitepush.h"

namespace velqor::web {

namespace {

constexpr int kDefaultListenPort = 2087;

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The port of the panel's own plain listener.
int listenPort(const Config& cfg) {
  auto at = cfg.Listen.rfind(':');
  if (at == std::string::npos) return kDefaultListenPort;
  return static_cast<int>(atoiRange(cfg.Listen.substr(at + 1), 1, 65535).value_or(kDefaultListenPort));
}

// The proxy port rule: 1024..65535, never the panel's listener, and for
// anyone but an administrator acting as himself only a port of the owner's
// block (the ports his apps and containers are given), so that a site cannot
// front another account's service or a local database.
std::string proxyPortProblem(const Server& s, const Context& ctx, const siteRequest& req, int64_t port) {
  if (port == listenPort(s.config())) return "That port is the panel's own; choose the port of your application.";
  if (req.Privileged) return "";
  std::optional<std::pair<int64_t, int64_t>> block;
  try {
    block = s.store().PortBlock(ctx, req.Owner.ID);
  } catch (const std::exception& e) {
    s.logger().error("read port block", {{"owner", req.Owner.ID}, {"err", e}});
    return "Could not create the site.";
  }
  if (!block) return "The owner has no local ports yet: create an app or a container first, then use its port.";
  auto [first, count] = *block;
  if (port < first || port > first + count - 1)
    return "Enter a port of the owner's own block of local ports (" + std::to_string(first) + "-" +
           std::to_string(first + count - 1) + ").";
  return "";
}

// The PHP rules of step 3; "" when the version may be used.
std::string phpProblem(const Server& s, const Context& ctx, const siteRequest& req) {
  if (!contains(req.PHPVersions, req.PHP)) return "Choose an installed PHP version.";
  auto allowedBy = [&](const store::User& u) {
    std::optional<store::Package> pkg;
    try {
      pkg = packageOf(s, ctx, u);
    } catch (const std::exception& e) {
      s.logger().warn("read package", {{"user", u.Username}, {"err", e}});
      return true;
    }
    return !pkg || pkg->PHPVersions.empty() || contains(pkg->PHPVersions, req.PHP);
  };
  if (!allowedBy(req.Owner)) return "This PHP version is not included in the owner's package.";
  if (req.Owner.ParentID) {
    try {
      auto reseller = s.store().UserByID(ctx, *req.Owner.ParentID);
      if (!allowedBy(reseller)) return "This PHP version is not included in the reseller's package.";
    } catch (const std::exception& e) {
      s.logger().warn("read reseller", {{"user", req.Owner.Username}, {"err", e}});
    }
  }
  return "";
}

std::string storeProblem(const Server& s, const std::exception& e) {
  std::string text = e.what();
  if (is(e, store::ErrExists)) {
    if (text.find("address") != std::string::npos) return "That address is not available for this owner.";
    if (text.find("another account") != std::string::npos)
      return "This domain is part of a domain of another account.";
    return "This domain is already in use.";
  }
  if (is(e, store::ErrLimit)) return "The owner's package limit is reached: " + text;
  s.logger().error("add site", {{"err", e}});
  return "Could not create the site.";
}

// The DNS step of creation: one sentence (with its leading blank) or "".
std::string siteDNS(const Server& s, const Context& ctx, const std::string& domain, const store::User& owner,
                    bool www) {
  std::string zone;
  try {
    zone = hostedZone(s, ctx, domain);
  } catch (const std::exception& e) {
    return " The DNS zones could not be read, so no records were added: " + daemonMessage(e);
  }
  if (zone == domain) return "";
  if (!zone.empty()) {
    if (!mayWriteInZone(s, ctx, zone, domain, dns::relName(domain, zone), "A", owner))
      return " The DNS zone " + zone + " belongs to another account: point " + domain + " at this server there.";
    try {
      siteRecords(s, ctx, zone, domain, www);
    } catch (const std::exception& e) {
      return " Its DNS records could not be added to the zone " + zone + ": " + daemonMessage(e);
    }
    return " Its DNS records are in the zone " + zone + ".";
  }
  try {
    client::DNSZoneCreate(s.requireAgent(), ctx, zoneParams(s, ctx, domain, www));
  } catch (const std::exception& e) {
    if (ops::zoneExists(e)) return "";
    return " The DNS zone could not be created: " + daemonMessage(e);
  }
  return "";
}

// Takes a site back that never stood: the agent forgets it (a host without
// it counts as done) and the domain's rows go. Throws when either could not
// be done; the rows go in any case when the store can.
void undoSite(const Server& s, const Context& u, const std::string& id, const std::string& domain) {
  std::exception_ptr agentErr;
  try {
    client::SiteRemove(s.requireAgent(), u, {.Domain = domain});
  } catch (const std::exception& e) {
    if (!goneAlready(e, {domain})) agentErr = std::current_exception();
  }
  s.store().DeleteDomain(u, id);
  if (agentErr) std::rethrow_exception(agentErr);
}

// A creation cut off by a crash, or whose undo failed: before the virtual
// host stood it is taken back; after, what was asked of DNS and mail is
// done now.
std::string resumeSiteCreate(const Server& s, const Context& ctx, const store::JournalEntry& e, JournalPass&) {
  const auto domain = e.Data.value("domain", "");
  if (e.Step != "published") {
    undoSite(s, ctx, e.ObjectID, domain);
    return "undone";
  }
  std::optional<store::User> owner;
  try {
    owner = s.store().UserByID(ctx, e.Data.value("owner_id", ""));
    s.store().SiteByDomainID(ctx, e.ObjectID);
  } catch (const std::exception& err) {
    if (!is(err, store::ErrNotFound)) throw;
    return "finished";  // deleted meanwhile: nothing is left to finish
  }
  const auto& cfg = s.config();
  if (e.Data.value("zone", false) && !cfg.WebIPv4.empty() && !cfg.NS1.empty())
    if (auto note = siteDNS(s, ctx, domain, *owner, e.Data.value("www", false)); !note.empty())
      s.logger().warn("journal: site DNS", {{"domain", domain}, {"note", note}});
  if (e.Data.value("mail", false)) {
    auto note = enableMail(s, ctx, e.ObjectID, domain, *owner);
    s.logger().info("journal: site mail", {{"domain", domain}, {"note", note}});
  }
  return "finished";
}

// A deletion cut off by a crash: it was confirmed and the host may have
// gone ahead, so it is finished.
std::string resumeSiteDelete(const Server& s, const Context& ctx, const store::JournalEntry& e, JournalPass& pass) {
  const auto domain = e.Data.value("domain", "");
  try {
    client::SiteRemove(s.requireAgent(), ctx, {.Domain = domain});
  } catch (const std::exception& err) {
    if (!goneAlready(err, {domain})) throw;
  }
  s.store().DeleteDomain(ctx, e.ObjectID);
  dropPanelDomain(s, ctx, domain);
  pass.push("mail.sync", [&s](const Context& c) { syncMailQuietly(s, c); });
  return "finished";
}

const bool kResumes =
    registerChange("site.create", resumeSiteCreate) && registerChange("site.delete", resumeSiteDelete);

}  // namespace

std::string siteDocroot(const Server& s, const Context& ctx, const std::string& ownerID, const std::string& domain) {
  bool taken = false;
  try {
    taken = s.store().PublicHTMLTaken(ctx, ownerID);
  } catch (const std::exception& e) {
    s.logger().warn("read document roots", {{"owner", ownerID}, {"err", e}});
  }
  return taken ? "domains/" + domain + "/public_html" : "public_html";
}

bool reservedSiteName(const Server& s, const std::string& domain) {
  const auto& cfg = s.config();
  const auto name = str::toLower(domain);
  const auto panel = str::toLower(cfg.PanelDomain);
  // The panel's own name and everything under it.
  if (!panel.empty() && (name == panel || name.ends_with("." + panel))) return true;
  const auto base = baseDomain(cfg);
  for (const std::string* n : {&base, &cfg.Hostname, &cfg.NS1, &cfg.NS2})
    if (!n->empty() && str::toLower(*n) == name) return true;
  // Every name the server's own records of the base zone point here: the
  // locked ones, and the web and mail names the base zone is created with.
  for (const auto& r : lockedNames(s, base))
    if (str::toLower(r.name) == name) return true;
  if (!base.empty() && (name == "www." + str::toLower(base) || name == "mail." + str::toLower(base))) return true;
  return false;
}

std::optional<std::string> cleanDocroot(const std::string& typed) {
  auto w = runtime::workdir("", typed);
  if (!w) return std::nullopt;
  return w->substr(1);
}

bool mayWriteInZone(const Server& s, const Context& ctx, const std::string& zone, const std::string& domain,
                    const std::string& name, const std::string& type, const store::User& owner) {
  if (zone != domain && !sameOwner(s, ctx, zone, owner.ID)) return false;
  return !lockedRecord(s, zone, name, type, owner);
}

siteResult createSite(const Server& s, const Context& ctx, siteRequest req) {
  auto problem = [](std::string p, std::string field = "") {
    return siteResult{"", "", std::move(p), std::move(field)};
  };
  const auto& domain = req.Domain;

  // 1. The name.
  try {
    validate::Domain(domain);
  } catch (const std::exception&) {  // the problem says what a domain name must be
    return problem("Enter a valid domain name, for example example.com.", "site-domain");
  }
  if (!req.Privileged && reservedSiteName(s, domain))
    return problem("This name belongs to the server and cannot be used for a site.", "site-domain");

  // 2. The document root.
  std::string docroot;
  if (req.Docroot.empty()) {
    docroot = siteDocroot(s, ctx, req.Owner.ID, domain);
  } else {
    auto clean = cleanDocroot(req.Docroot);
    if (!clean)
      return problem(
          "Enter the document root relative to the owner's home, for example public_html (no leading slash, no ..).");
    docroot = *clean;
  }

  // 3. What the kind needs.
  store::NewSite ns;
  ns.UserID = req.Owner.ID;
  ns.Domain = domain;
  ns.Kind = req.Kind;
  ns.Docroot = docroot;
  ns.WWW = req.WWW;
  ns.IPID = req.IPID;
  if (req.Kind == "static") {
  } else if (req.Kind == "php") {
    if (auto p = phpProblem(s, ctx, req); !p.empty()) return problem(p, "site-php");
    ns.PHPVersion = req.PHP;
  } else if (req.Kind == "proxy") {
    auto port = atoiRange(std::string(str::trimSpace(req.ProxyPort)), 1024, 65535);
    if (!port) return problem("Enter the local port of your application (1024-65535).", "site-port");
    if (auto p = proxyPortProblem(s, ctx, req, *port); !p.empty()) return problem(p, "site-port");
    ns.ProxyHost = "127.0.0.1";
    ns.ProxyPort = *port;
  } else if (req.Kind == "app") {
    std::optional<store::App> app;
    try {
      app = s.store().AppByID(ctx, req.AppID);
    } catch (const std::exception& e) {
      if (!is(e, store::ErrNotFound)) s.logger().warn("read app", {{"err", e}});
    }
    if (!app || app->UserID != req.Owner.ID)
      return problem("Choose one of the owner's apps (create the app first).", "site-app");
    if (app->Port == 0) return problem("That app has no port.", "site-app");
    ns.ProxyHost = "127.0.0.1";
    ns.ProxyPort = app->Port;
    ns.AppID = app->ID;
  } else if (req.Kind == "container") {
    std::optional<store::Container> c;
    try {
      c = s.store().ContainerByID(ctx, req.ContainerID);
    } catch (const std::exception& e) {
      if (!is(e, store::ErrNotFound)) s.logger().warn("read container", {{"err", e}});
    }
    if (!c || c->UserID != req.Owner.ID)
      return problem("Choose one of the owner's containers (create the container first).", "site-container");
    if (c->HostPort == 0) return problem("That container publishes no port.", "site-container");
    ns.ProxyHost = "127.0.0.1";
    ns.ProxyPort = c->HostPort;
    ns.ContainerID = c->ID;
  } else {
    return problem("Choose a site type.", "site-kind");
  }

  // 4.-5. The rows, with the change's journal entry in their transaction: from
  // here until the virtual host stands, a failure takes everything back, also
  // when the browser has gone away meanwhile, and a crash or an undo that
  // cannot run now is taken back by the journal pass.
  store::JournalStart start{"site.create", "domain", req.Kind == "php" ? "php.apply" : "site.apply",
                            nlohmann::json{{"domain", domain},
                                           {"owner", req.Owner.Username},
                                           {"owner_id", req.Owner.ID},
                                           {"kind", req.Kind},
                                           {"www", req.WWW},
                                           {"zone", req.CreateZone},
                                           {"mail", req.Mail}}};
  std::string id;
  try {
    id = s.store().AddSite(ctx, ns, &start);
  } catch (const std::exception& e) {
    // A name taken is about the domain; an address or a limit about none.
    bool name = is(e, store::ErrExists) && std::string(e.what()).find("address") == std::string::npos;
    return problem(storeProblem(s, e), name ? "site-domain" : "");
  }
  Change ch(s, start);
  auto rollback = [&](const std::exception& why) {
    undoLogged(s, ctx, ch, why, [&](const Context& u) { undoSite(s, u, id, domain); });
  };

  // 6.-8. PHP pool and virtual host.
  auto parent = parentName(s, ctx, req.Owner);
  if (req.Kind == "php") {
    try {
      client::PHPApply(s.requireAgent(), ctx, {.Username = req.Owner.Username, .Parent = parent, .Version = req.PHP});
    } catch (const std::exception& e) {
      rollback(e);
      return problem("The server could not prepare PHP: " + daemonMessage(e));
    }
    ch.step("site.apply");
  }
  siteConfig conf;
  conf.Parent = parent;
  conf.DomainID = id;
  conf.Domain = domain;
  conf.Docroot = docroot;
  conf.Kind = req.Kind;
  conf.PHPVersion = ns.PHPVersion;
  conf.ProxyHost = ns.ProxyHost;
  conf.ProxyPort = static_cast<int>(ns.ProxyPort);
  conf.WWW = req.WWW;
  try {
    applySite(s, ctx, req.Owner, conf);
  } catch (const std::exception& e) {
    rollback(e);
    return problem("The server could not publish the site: " + daemonMessage(e));
  }
  // The site stands: with mail or DNS still to come, a change cut off from
  // here on is finished, not undone. One without either keeps its step and
  // is undone (its request got no answer; there is nothing to finish).
  if (req.Mail || req.CreateZone) ch.step("published");

  // 9. The site stands; what follows only adds sentences.
  std::string msg = "Site " + domain + " is published.";
  if (req.Kind == "static" || req.Kind == "php") msg += " Its files go in " + docroot + ".";

  // 10. DNS.
  const auto& cfg = s.config();
  if (req.CreateZone && !cfg.WebIPv4.empty() && !cfg.NS1.empty()) msg += siteDNS(s, ctx, domain, req.Owner, req.WWW);

  // 11. Mail.
  // The site stands whatever mail answers: a refusal is one more sentence,
  // and the mail domains tab can switch it on later.
  if (req.Mail) msg += " " + enableMail(s, ctx, id, domain, req.Owner);

  // 12. The panel under the domain's name.
  issuePanelCertFor(s, ctx, domain);

  ch.end();
  return {id, msg, "", ""};
}

siteRemoval removeSite(const Server& s, const Context& ctx, const std::string& domainID, const std::string& domain,
                       bool removeCert) {
  using F = siteRemoval::Failed;
  std::optional<Change> ch;
  try {
    ch.emplace(s, ctx, "site.delete", "domain", domainID, "site.remove", nlohmann::json{{"domain", domain}});
  } catch (const std::exception& e) {
    s.logger().error("delete domain", {{"domain", domain}, {"err", e}});
    return {F::store, ""};
  }
  try {
    client::SiteRemove(s.requireAgent(), ctx, {.Domain = domain});
  } catch (const std::exception& e) {
    if (!goneAlready(e, {domain})) {
      ch->end();
      s.logger().warn("remove site", {{"domain", domain}, {"err", e}});
      return {F::agent, daemonMessage(e)};
    }
  }
  if (removeCert) {
    try {
      client::SSLRemove(s.requireAgent(), ctx, {.Domain = domain});
    } catch (const std::exception& e) {
      s.logger().warn("remove certificate", {{"domain", domain}, {"err", e}});
    }
  }
  try {
    s.store().DeleteDomain(ctx, domainID);
  } catch (const std::exception& e) {
    ch->leave("delete domain", e);  // the journal pass removes the rows
    return {F::store, ""};
  }
  dropPanelDomain(s, ctx, domain);
  s.background([&s](const Context& c) { syncMailQuietly(s, c); });
  ch->end();
  return {};
}

std::string pointDNSAtSite(const Server& s, const Context& ctx, const std::string& domain, const store::User& owner) {
  auto addrs = siteAddresses(s, ctx, domain);
  if (addrs.V4.empty()) return "";
  std::string zone;
  try {
    zone = hostedZone(s, ctx, domain);
  } catch (const std::exception& e) {
    return "The DNS records could not be updated: " + daemonMessage(e);
  }
  if (!zone.empty() && zone != domain) {
    if (!mayWriteInZone(s, ctx, zone, domain, dns::relName(domain, zone), "A", owner))
      return "The DNS zone " + zone + " belongs to another account: point " + domain + " at " + addrs.V4 + " there.";
    bool www = false;
    try {
      www = s.store().SiteByDomainID(ctx, s.store().DomainIDByName(ctx, domain)).WWW;
    } catch (const std::exception& e) {
      s.logger().warn("read site", {{"domain", domain}, {"err", e}});
    }
    try {
      siteRecords(s, ctx, zone, domain, www);
    } catch (const std::exception& e) {
      return "The DNS records could not be updated: " + daemonMessage(e);
    }
    return "The DNS records in the zone " + zone + " now point to " + addrs.V4 + ".";
  }
  std::vector<dns::Record> records{{"@", "A", addrs.V4, std::nullopt}};
  if (!addrs.V6.empty()) records.push_back({"@", "AAAA", addrs.V6, std::nullopt});
  try {
    client::DNSRecordSet(s.requireAgent(), ctx, {.Domain = domain, .Records = records});
  } catch (const std::exception& e) {
    if (ops::noZone(e))
      return "There is no DNS zone for it on this server: point the domain at " + addrs.V4 + " yourself.";
    return "The DNS records could not be updated: " + daemonMessage(e);
  }
  if (addrs.V6.empty()) {
    try {
      client::DNSRecordDelete(s.requireAgent(), ctx, {.Domain = domain, .Records = {{"@", "AAAA"}}});
    } catch (const std::exception& e) {
      // No stale IPv6 record at all is what was wanted.
      if (!ops::noZone(e)) s.logger().warn("remove stale AAAA record", {{"domain", domain}, {"err", e}});
    }
  }
  return "The DNS records now point to " + addrs.V4 + ".";
}

}  // namespace velqor::web
