// The sites of the accounts: the list, the new-site form, one site's page and
// its actions (certificate, address, www alias, deletion). A site is
// addressed by its domain's id; one outside the user's scope is answered
// like one that does not exist.
#include <algorithm>

#include "base/strings.h"
#include "client/ops/dns.h"
#include "client/ops/sites.h"
#include "web/dns/dns_zones.h"
#include "web/mail/maildns.h"
#include "web/core/owners.h"
#include "web/core/page.h"
#include "web/core/paging.h"
#include "web/sites/panel_aliases.h"
#include "web/core/presence.h"
#include "web/core/saga.h"
#include "web/sites/sitepush.h"
#include "web/sites/sites.h"

namespace velqor::web {

namespace {

// Ends in a slash because siteSSL appends the domain and the file name directly to it.
const std::string kCertDir = "/etc/velqor/certs/";

// One entry of a select box. The macro below uses the field names as JSON keys, so renaming a
// field renames the key the templates receive.
struct option {
  std::string Value, Label;
  bool Selected = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(option, Value, Label, Selected)

bool proxied(const std::string& kind) { return kind == "proxy" || kind == "app" || kind == "container"; }

// The kind as the list and the page show it: the PHP version, the proxy port.
std::string kindLabel(const store::Site& s) {
  // A PHP site on version 8.3 reads "php 8.3"; the proxied kinds keep their stored kind and add
  // the port, and a static site shows the bare kind.
  if (s.Kind == "php") return "php " + s.PHPVersion;
  if (proxied(s.Kind)) return s.Kind + " \xE2\x86\x92 " + std::to_string(s.ProxyPort);
  return s.Kind;
}

// --- the list

struct siteRow {
  // ID holds the domain's id, the one the /sites/{id} routes take. CertActive and CertFailed are
  // both false for a certificate status other than "active" or "failed".
  std::string ID, Domain, Kind, Owner;
  bool CertActive = false, CertFailed = false;
  std::string CertExpiry;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(siteRow, ID, Domain, Kind, Owner, CertActive, CertFailed, CertExpiry)

struct sitesData {
  std::vector<siteRow> Sites;
  pager Pager;
};
// Written by hand because Any and Q are derived: Any tells whether this page has rows, and Q
// repeats the pager's search text at the top level.
void to_json(nlohmann::json& j, const sitesData& d) {
  j = {{"Sites", d.Sites}, {"Pager", d.Pager}, {"Any", !d.Sites.empty()}, {"Q", d.Pager.Q}};
}

// One page of the list, searched and cut by the store: two statements
// however many sites there are.
void sitesList(Page& p) {
  auto query = p.r.url.query();
  auto q = searchText(query.get("q"));
  auto want = pageNumber(query.get("page"));
  // A failed read is logged and turned into an empty page with the default total, so the list
  // still renders instead of ending in an error.
  auto read = [&](int64_t page) {
    try {
      return p.st().ListSitesPage(p.ctx(), p.who().User, q, pageSize, pageOffset(page));
    } catch (const std::exception& e) {
      p.log().error("list sites", {{"err", e}});
      return store::Page<store::Site>{};
    }
  };
  auto found = read(want);
  sitesData d;
  // The total is known only after the first read, so the pager is filled from it and may settle on
  // another page than the one asked for. Only then is a second read made, and its rows replace the
  // first ones.
  fillPager(d.Pager, q, want, found.total);
  // A page beyond the last shows the last.
  if (d.Pager.Page != want) found = read(d.Pager.Page);
  d.Sites.reserve(found.items.size());
  for (const auto& s : found.items) {
    d.Sites.push_back({s.DomainID, s.Domain, kindLabel(s), s.Owner, s.CertStatus == "active",
                       s.CertStatus == "failed", fmtTimePtr(s.CertExpiry)});
  }
  p.show("sites", "Sites", d);
}

// --- the form

// The server's IPv4 web addresses the owners may use: shared ones and those
// dedicated to one of them.
std::vector<store::IP> addressChoices(Page& p, const std::vector<store::User>& owners) {
  // If the addresses can't be read the list is empty, and addressOptions then offers just its
  // "default" entry.
  auto all = p.bestEffort("list addresses", [&] { return p.st().ListIPs(p.ctx()); }, std::vector<store::IP>{});
  std::vector<store::IP> out;
  for (auto& ip : all) {
    if (ip.V6 || !ip.UseWeb) continue;
    // With several owners, an address dedicated to one of them is included whichever owner is
    // picked later; siteView and siteIP pass just the site's owner and so get a narrower list.
    bool mine = ip.DedicatedTo.empty() ||
                std::any_of(owners.begin(), owners.end(), [&](const store::User& u) { return u.ID == ip.DedicatedTo; });
    if (mine) out.push_back(std::move(ip));
  }
  return out;
}

// The address entries of a choice: "default" first, then every address but
// the default one.
std::vector<option> addressOptions(const std::vector<store::IP>& ips, const std::string& chosen) {
  // An empty choice selects this entry too, because a site without an address of its own has an
  // empty IPID.
  std::vector<option> out{{"default", "default (shared)", chosen.empty() || chosen == "default"}};
  for (const auto& ip : ips) {
    // The first entry already stands for the default address, so listing it again would offer the
    // same choice twice. One default and two further addresses therefore give three entries.
    if (ip.IsDefault) continue;
    auto label = ip.Address + (ip.DedicatedTo.empty() ? " (shared)" : " (dedicated to " + ip.DedicatedName + ")");
    out.push_back({ip.ID, label, ip.ID == chosen});
  }
  return out;
}

// Everything the new-site page shows: the choices to pick from and the values entered so far. The
// same object is rendered again when siteCreate refuses the input, so the user's entries survive.
struct siteForm {
  std::vector<store::User> Owners;
  std::vector<store::App> Apps;
  std::vector<store::Container> Containers;
  std::vector<std::string> PHPVersions;
  std::string Owner, Domain, Kind, PHP, ProxyPort, AppID, ContainerID;
  bool WWW = false, CreateZone = false;
  std::vector<store::IP> IPs;
  std::string IPID;
  bool Mail = false, MailOffered = false;
  std::string Error;
};
// Builds the select boxes by comparing each choice with the entered value. A value that matches no
// choice leaves its box without a selected entry.
void to_json(nlohmann::json& j, const siteForm& f) {
  std::vector<option> owners, kinds, php, apps, containers;
  for (const auto& u : f.Owners) owners.push_back({u.ID, u.Username, u.ID == f.Owner});
  std::vector<std::pair<std::string, std::string>> kindNames = {
      {"static", "Static files"}, {"php", "PHP"}, {"proxy", "Reverse proxy to a local port"}, {"app", "App"}};
  // The container kind is offered only when there is a container to choose, while the other four
  // kinds are listed regardless.
  if (!f.Containers.empty()) kindNames.push_back({"container", "Container"});
  for (const auto& [v, l] : kindNames) kinds.push_back({v, l, v == f.Kind});
  for (const auto& v : f.PHPVersions) php.push_back({v, "PHP " + v, v == f.PHP});
  for (const auto& a : f.Apps)
    apps.push_back({a.ID, a.Name + " (" + a.Owner + ", port " + std::to_string(a.Port) + ")", a.ID == f.AppID});
  for (const auto& c : f.Containers)
    containers.push_back(
        {c.ID, c.Name + " (" + c.Owner + ", port " + std::to_string(c.HostPort) + ")", c.ID == f.ContainerID});
  // The list holds at least the default entry, so ChooseIP needs more than one: with no further
  // address there is nothing to choose.
  auto ips = addressOptions(f.IPs, f.IPID);
  j = {{"Owners", owners},
       {"Kinds", kinds},
       {"PHPVersions", php},
       {"AnyPHP", !php.empty()},
       {"Apps", apps},
       {"AnyApps", !apps.empty()},
       {"Containers", containers},
       {"Domain", f.Domain},
       {"ProxyPort", f.ProxyPort},
       {"WWW", f.WWW},
       {"CreateZone", f.CreateZone},
       {"IPs", ips},
       {"ChooseIP", ips.size() > 1},
       {"Mail", f.Mail},
       {"MailOffered", f.MailOffered},
       {"Error", f.Error}};
}

// Starting values and choices of the form. siteCreate calls this as well and then overwrites the
// entered fields, so a default set here reaches a submitted form only if siteCreate doesn't
// replace it.
siteForm siteFormData(Page& p) {
  siteForm f;
  f.Owners = owners(p);
  f.PHPVersions = phpVersions(p);
  f.Kind = "static";
  f.WWW = true;
  f.CreateZone = true;
  f.Owner = p.who().User.ID;
  // The app and container lists are optional: a failed read leaves the choice empty and the rest
  // of the form usable.
  f.Apps = p.bestEffort("list apps", [&] { return p.st().ListApps(p.ctx(), p.who().User); },
                        std::vector<store::App>{});
  auto containers = p.bestEffort("list containers", [&] { return p.st().ListContainers(p.ctx(), p.who().User); },
                                 std::vector<store::Container>{});
  // A container with host port 0 has no port a site could be proxied to, so it is left out.
  for (auto& c : containers)
    if (c.HostPort != 0) f.Containers.push_back(std::move(c));
  f.IPs = addressChoices(p, f.Owners);
  // Mail starts ticked only where it is offered; siteCreate keeps the same rule for the posted
  // value.
  f.MailOffered = mailInstalled(p.s, p.ctx());
  f.Mail = f.MailOffered;
  return f;
}

// Browsers leave an unticked checkbox out of the form, so an empty value means off. Whatever other
// text is sent counts as on, even "0".
bool checked(Page& p, const std::string& field) { return !p.form(field).empty(); }

// Maps both spellings of the shared default, the empty string and "default", to no value, so that
// siteIP can compare a posted choice with a stored one directly.
std::optional<std::string> optionalIP(const std::string& v) {
  if (v.empty() || v == "default") return std::nullopt;
  return v;
}

void siteNewForm(Page& p) { p.show("site_form", "New site", siteFormData(p)); }

void siteCreate(Page& p) {
  // The choices are loaded afresh on each post: they are needed to check the owner and to show the
  // form again if the input is refused.
  auto f = siteFormData(p);
  f.Owner = p.form("owner");
  // Normalised before it is used anywhere, so " Example.COM " is created, audited and shown again
  // as "example.com".
  f.Domain = str::toLower(str::trimSpace(p.form("domain")));
  f.Kind = p.form("kind");
  f.PHP = p.form("php_version");
  f.ProxyPort = std::string(str::trimSpace(p.form("proxy_port")));
  f.AppID = p.form("app_id");
  f.ContainerID = p.form("container_id");
  f.WWW = checked(p, "www");
  f.CreateZone = checked(p, "create_zone");
  f.IPID = p.form("ip_id");
  // A ticked mail box is dropped when mail isn't offered, whatever the form sends.
  f.Mail = checked(p, "mail") && f.MailOffered;

  // Points into f.Owners, so that vector must not be changed while owner is in use. An id that is
  // not among the owners this user may choose leaves it null and the form is refused.
  const store::User* owner = nullptr;
  for (const auto& u : f.Owners)
    if (u.ID == f.Owner) owner = &u;
  if (!owner) return p.refuseField("site_form", "New site", f, "site-owner", "Choose who owns this site.");

  siteRequest req;
  req.Owner = *owner;
  req.Domain = f.Domain;
  req.Kind = f.Kind;
  req.PHP = f.PHP;
  req.ProxyPort = f.ProxyPort;
  req.AppID = f.AppID;
  req.ContainerID = f.ContainerID;
  req.WWW = f.WWW;
  req.CreateZone = f.CreateZone;
  req.PHPVersions = f.PHPVersions;
  // No value here means the site follows the shared default address.
  req.IPID = optionalIP(f.IPID);
  req.Mail = f.Mail;
  // Only an administrator signed in as himself gives a site one of the
  // server's own names or any local port; acting as a customer, he is held
  // to that customer's rules.
  req.Privileged = p.who().User.Role == "admin" && !p.who().Real;
  // createSite reports a refusal in Problem, with Field naming the input to mark; nothing is
  // audited in that case. On success ID is the new domain's id, used for the audit entry and the
  // redirect.
  auto res = createSite(p.s, p.ctx(), req);
  if (!res.Problem.empty()) return p.refuseField("site_form", "New site", f, res.Field, res.Problem);
  p.audit("site.create", "domain", res.ID, {{"domain", f.Domain}, {"kind", f.Kind}, {"owner", owner->Username}});
  p.ok("/sites/" + res.ID, res.Message);
}

// --- the site's page

struct certInfo {
  // What the agent reports about the certificate itself, as opposed to the certificate status kept
  // in the store, which the page shows separately.
  bool Present = false;
  int64_t DaysLeft = 0;
  std::string Issuer;
  std::vector<std::string> Names;
  bool NeedsRenew = false;
};
void to_json(nlohmann::json& j, const certInfo& c) {
  j = {{"Present", c.Present}, {"DaysLeft", c.DaysLeft}, {"Issuer", c.Issuer}, {"Names", str::join(c.Names, ", ")},
       {"NeedsRenew", c.NeedsRenew}};
}

// The optional parts stay unset when their lookup fails or finds nothing. to_json then leaves
// their keys out rather than sending null.
struct siteViewData {
  store::Site Site;
  std::optional<certInfo> CertInfo;
  std::vector<store::IP> IPs;
  int64_t Traffic = 0;
  std::optional<store::PanelDomain> Panel;
  std::string PanelURL;
};
// Flattens the stored site into what the page needs, so that choices such as Proxied, Files and
// AutoRenew are made here. AutoRenew depends only on the provider being "letsencrypt", not on the
// certificate being active.
void to_json(nlohmann::json& j, const siteViewData& d) {
  const auto& s = d.Site;
  nlohmann::json site = {{"ID", s.DomainID},
                         {"Domain", s.Domain},
                         {"Owner", s.Owner},
                         {"Kind", s.Kind},
                         {"KindLabel", kindLabel(s)},
                         {"PHPVersion", s.PHPVersion},
                         {"Proxied", proxied(s.Kind)},
                         {"Target", s.ProxyHost + ":" + std::to_string(s.ProxyPort)},
                         {"AppName", s.AppName},
                         {"ContainerName", s.ContainerName},
                         {"Files", s.Kind == "static" || s.Kind == "php"},
                         {"Docroot", s.Docroot},
                         {"Address", s.IPAddress},
                         {"SharedAddress", s.IPID.empty()},
                         {"WWW", s.WWW},
                         {"Alias", "www." + s.Domain},
                         {"ForceHTTPS", s.ForceHTTPS},
                         {"CertActive", s.CertStatus == "active"},
                         {"CertFailed", s.CertStatus == "failed"},
                         {"CertError", s.CertError},
                         {"AutoRenew", s.CertProvider == "letsencrypt"},
                         {"Suspended", s.Suspended},
                         {"Created", fmtTime(s.CreatedAt)}};
  // This assignment replaces the whole of j, so the optional CertInfo and Panel keys have to be
  // added after it.
  j = {{"Site", site}, {"Traffic", humanBytes(d.Traffic)}, {"IPs", addressOptions(d.IPs, s.IPID)},
       {"ChooseIP", addressOptions(d.IPs, s.IPID).size() > 1}};
  if (d.CertInfo) j["CertInfo"] = *d.CertInfo;
  if (d.Panel) {
    j["Panel"] = {{"Name", "panel." + d.Panel->Name},
                  {"Active", d.Panel->CertStatus == "active"},
                  {"Failed", d.Panel->CertStatus == "failed"},
                  {"Error", d.Panel->CertError},
                  {"URL", d.PanelURL}};
  }
}

// Only a site that visibleSite doesn't return ends the request. Traffic, addresses, certificate
// and panel alias are each read on their own, and a failure in one leaves just that part of the
// page empty.
void siteView(Page& p) {
  auto site = visibleSite(p);
  if (!site) return;
  siteViewData d;
  d.Site = *site;
  // The server's clock may be unset; calling it unchecked would throw, so the system clock stands
  // in.
  auto now = p.s.now ? p.s.now() : std::chrono::system_clock::now();
  auto traffic = p.bestEffort(
      "read traffic", [&] { return p.st().TrafficByDomain(p.ctx(), site->OwnerID, now); },
      std::map<std::string, int64_t>{});
  // Traffic is keyed by domain name for the whole account; a site missing from the map keeps 0.
  if (auto it = traffic.find(site->Domain); it != traffic.end()) d.Traffic = it->second;
  try {
    auto owner = p.st().UserByID(p.ctx(), site->OwnerID);
    d.IPs = addressChoices(p, {owner});
  } catch (const std::exception& e) {
    p.warn("read owner", e);
  }
  // Asked of the agent on every view. When the call fails or no certificate is present, CertInfo
  // stays unset.
  try {
    auto info = client::SSLInfo(p.agent(), p.ctx(), {.Domain = site->Domain});
    if (info.Present)
      d.CertInfo = certInfo{true, info.DaysLeft, info.Info.Issuer, info.Info.Names, info.NeedsRenewal};
  } catch (const std::exception& e) {
    p.warn("certificate info", e);
  }
  auto aliases = p.bestEffort("list panel aliases", [&] { return panelDomains(p.s, p.ctx()); },
                              std::vector<store::PanelDomain>{});
  // A panel alias belongs to this site when its name equals the site's domain; for example.com the
  // page then shows the alias panel.example.com.
  for (const auto& a : aliases)
    if (a.Name == site->Domain) {
      d.Panel = a;
      d.PanelURL = "https://" + panelHost(p.s, a.Name) + p.cfg().LoginPath;
    }
  p.show("site_view", site->Domain, d);
}

// --- the actions

// The stored site as published, with www and TLS as given.
siteConfig configOf(Page& p, const store::Site& s, const store::User& owner, bool www, bool ssl, bool forceHTTPS) {
  // www, ssl and forceHTTPS are arguments because callers publish values that the loaded site
  // doesn't hold yet. No address is set here, which is why siteIP writes the new one to the store
  // before it pushes.
  siteConfig conf;
  conf.Parent = parentName(p.s, p.ctx(), owner);
  conf.DomainID = s.DomainID;
  conf.Domain = s.Domain;
  conf.Docroot = s.Docroot;
  conf.Kind = s.Kind;
  conf.PHPVersion = s.PHPVersion;
  conf.ProxyHost = s.ProxyHost;
  conf.ProxyPort = static_cast<int>(s.ProxyPort);
  conf.WWW = www;
  conf.SSL = ssl;
  conf.ForceHTTPS = forceHTTPS;
  return conf;
}

// Works in a fixed order: obtain the certificate, publish the site with TLS, then record the
// result. The store therefore calls a certificate active only after the site was published with
// it.
void siteSSL(Page& p) {
  auto site = visibleSite(p);
  if (!site) return;
  auto back = "/sites/" + site->DomainID;
  auto owner = ownerOrNotFound(p, site->OwnerID);
  if (!owner) return;
  const auto& domain = site->Domain;
  std::vector<std::string> names{domain};
  if (site->WWW) names.push_back("www." + domain);
  bool force = checked(p, "force_https");
  client::SSLIssueReply issued;
  try {
    issued = client::SSLIssue(p.agent(), p.ctx(), {.Domain = domain, .Names = names, .Method = "http-01"});
  } catch (const std::exception& e) {
    // Keeps the reason so the site's page can show the failed state later. Storing it is best
    // effort, since the user is told of the failure either way.
    p.bestEffort("store certificate state", [&] {
      p.st().UpsertCert(p.ctx(), site->DomainID, "letsencrypt", "http-01", names, "", "", "failed", daemonMessage(e),
                        std::nullopt, std::nullopt);
    });
    return p.fail(back,
                  "Certificate request failed. Check that " + domain + " points to this server. " + daemonMessage(e));
  }
  try {
    // TLS is passed as true because the loaded site still has the certificate status from before
    // this request.
    applySite(p.s, p.ctx(), *owner, configOf(p, *site, *owner, site->WWW, true, force));
  } catch (const std::exception& e) {
    p.warn("switch site to https", e);
    return p.fail(back, "The certificate was issued but the site could not be switched to HTTPS: " + daemonMessage(e));
  }
  // The site is already published over HTTPS by now, so a failed store write here doesn't turn the
  // request into a failure.
  p.bestEffort("store https redirect", [&] { p.st().SetForceHTTPS(p.ctx(), site->DomainID, force); });
  std::optional<Time> from, until;
  // A default Time means the agent gave no expiry. Both dates are then stored as absent instead of
  // as a moment at the clock's epoch.
  if (issued.NotAfter != Time{}) {
    until = issued.NotAfter;
    from = issued.NotBefore;
  }
  p.bestEffort("store certificate state", [&] {
    p.st().UpsertCert(p.ctx(), site->DomainID, "letsencrypt", "http-01", names, kCertDir + domain + "/fullchain.pem",
                      kCertDir + domain + "/privkey.pem", "active", "", from, until);
  });
  p.audit("site.ssl", "domain", site->DomainID, {{"domain", domain}});
  p.ok(back, "HTTPS is active for " + domain + ".");
}

// Changes the store first, then the web server, then DNS. A failed push puts the old address back,
// and DNS is touched only once the push has succeeded, so names aren't pointed at an address the
// site doesn't serve.
void siteIP(Page& p) {
  auto site = visibleSite(p);
  if (!site) return;
  auto back = "/sites/" + site->DomainID;
  auto owner = ownerOrNotFound(p, site->OwnerID);
  if (!owner) return;
  auto want = optionalIP(p.form("ip_id"));
  auto had = optionalIP(site->IPID);
  // Both sides went through optionalIP, so posting "default" for a site with an empty IPID counts
  // as no change and causes no push.
  if (want == had) return p.ok(back, "The site is already on that address.");
  try {
    p.st().SetDomainIP(p.ctx(), site->DomainID, want);
  } catch (const std::exception& e) {
    // These two errors mean the address can't be taken and get a plain message; others are
    // reported as a failure of the change itself.
    if (is(e, store::ErrNotFound) || is(e, store::ErrExists)) {
      // Under the choice, which the site's page shows when there is more
      // than one address to choose.
      const std::string msg = "That address is not available for this site.";
      if (addressOptions(addressChoices(p, {*owner}), site->IPID).size() > 1) return p.failField(back, "site-ip", msg);
      return p.fail(back, msg);
    }
    return p.failed(back, "Could not change the address.", "set site address", e);
  }
  try {
    // TLS stays on only if the stored certificate is active; www and the redirect are passed as
    // they are stored.
    applySite(p.s, p.ctx(), *owner,
              configOf(p, *site, *owner, site->WWW, site->CertStatus == "active", site->ForceHTTPS));
  } catch (const std::exception& e) {
    p.warn("site address push", e);
    // Uses the context undoLogged hands in, not the request's. had is the value from before the
    // change, and no value restores the shared default.
    undoLogged(p.s, p.ctx(), "restore site address", e,
               [&](const Context& u) { p.st().SetDomainIP(u, site->DomainID, had); });
    return p.fail(back, "The web server could not use that address: " + daemonMessage(e));
  }
  auto dnsNote = pointDNSAtSite(p.s, p.ctx(), site->Domain, *owner);
  p.audit("site.ip", "domain", site->DomainID, {{"domain", site->Domain}});
  p.ok(back, "The site now listens on its new address." + (dnsNote.empty() ? "" : " " + dnsNote));
}

// Same order as siteIP: store, web server, DNS. The first two succeed or fail together through the
// undo, but a DNS problem only adds a note to the answer, because the site itself already works.
void siteWWW(Page& p) {
  auto site = visibleSite(p);
  if (!site) return;
  auto back = "/sites/" + site->DomainID;
  auto owner = ownerOrNotFound(p, site->OwnerID);
  if (!owner) return;
  bool want = checked(p, "www");
  if (want == site->WWW) return p.ok(back, "Nothing changed.");
  try {
    p.st().SetSiteWWW(p.ctx(), site->DomainID, want);
  } catch (const std::exception& e) {
    return p.failed(back, "Could not change the site.", "set site www", e);
  }
  // Needed twice: to keep TLS in the pushed configuration, and at the end to tell whether a
  // certificate exists that doesn't cover the new alias yet.
  bool active = site->CertStatus == "active";
  try {
    // want is passed explicitly because site was loaded before the store write and still has the
    // old value. The undo below relies on that same old value.
    applySite(p.s, p.ctx(), *owner, configOf(p, *site, *owner, want, active, site->ForceHTTPS));
  } catch (const std::exception& e) {
    p.warn("site www push", e);
    undoLogged(p.s, p.ctx(), "restore site www", e,
               [&](const Context& u) { p.st().SetSiteWWW(u, site->DomainID, site->WWW); });
    return p.fail(back, "The web server could not take the change: " + daemonMessage(e));
  }
  const auto& domain = site->Domain;
  auto alias = "www." + domain;
  std::string note;
  std::string zone;
  try {
    zone = hostedZone(p.s, p.ctx(), domain);
  } catch (const std::exception& e) {
    p.warn("find the site's zone", e);
    note = "The DNS records could not be updated: " + daemonMessage(e);
  }
  // Empty when no zone was found or when the lookup failed; either way no record is touched, and a
  // failed lookup has already left its note.
  if (!zone.empty()) {
    // Only into a zone of the owner, and never over a record of the server.
    if (!mayWriteInZone(p.s, p.ctx(), zone, domain, alias + ".", "CNAME", *owner)) {
      note = "The DNS zone " + zone + " belongs to another account: point " + alias + " at this server there.";
    } else {
      try {
        if (want)
          client::DNSRecordSet(p.agent(), p.ctx(),
                               {.Domain = zone, .Records = {{alias + ".", "CNAME", domain + ".", std::nullopt}}});
        else
          client::DNSRecordDelete(p.agent(), p.ctx(), {.Domain = zone, .Records = {{alias + ".", "CNAME"}}});
      } catch (const std::exception& e) {
        note = "The DNS record of " + alias + " could not be changed: " + daemonMessage(e);
      }
    }
  }
  p.audit("site.www", "domain", site->DomainID, {{"domain", domain}, {"www", want}});
  std::string msg;
  if (!want) {
    msg = "The site no longer answers on " + alias + ".";
  } else {
    msg = "The site now answers on " + alias + " too.";
    // Switching the alias on doesn't request a certificate; that is left to siteSSL, which then
    // includes the alias among its names.
    if (active) msg += " Renew the certificate so it covers " + alias + ".";
  }
  if (!note.empty()) msg += " " + note;
  p.ok(back, msg);
}

void siteDelete(Page& p) {
  auto site = visibleSite(p);
  if (!site) return;
  auto back = "/sites/" + site->DomainID;
  const auto& domain = site->Domain;
  // Compared exactly with the stored domain, so different case or a stray space refuses the
  // deletion.
  if (p.form("confirm") != domain) return p.failField(back, "site-confirm", "Type the domain name to confirm the deletion.");
  // The domain row carries its subdomains with it, but their virtual hosts
  // would stay published: their sites go first, each on its own.
  auto own = p.bestEffort("list the owner's sites", [&] { return p.st().OwnSiteDomains(p.ctx(), site->OwnerID); },
                          std::vector<std::string>{});
  std::vector<std::string> below;
  // The leading dot matters: under example.com this finds blog.example.com but not myexample.com.
  for (const auto& d : own)
    if (d.size() > domain.size() && d.ends_with("." + domain)) below.push_back(d);
  if (!below.empty())
    return p.fail(back, "Delete the sites under " + domain + " first: " + str::join(below, ", ") + ".");
  // A subdomain's address records live in its parent's zone; like a zone of
  // its own they stay, and the answer says where.
  auto zone = p.bestEffort("find the site's zone", [&] { return hostedZone(p.s, p.ctx(), domain); }, std::string());
  // Filled only when the records sit in another zone: deleting blog.example.com from the zone
  // example.com names that zone, while a domain with its own zone, or none, adds nothing.
  std::string kept = zone.empty() || zone == domain ? "" : " Its records in the DNS zone of " + zone + " were kept.";
  auto gone = removeSite(p.s, p.ctx(), site->DomainID, domain, checked(p, "remove_cert"));
  // The agent's refusal carries a message worth showing; a store failure gets a fixed text.
  // Neither is audited as a deletion.
  if (gone.failed == siteRemoval::Failed::agent)
    return p.fail(back, "The server could not remove the site: " + gone.Message);
  if (gone.failed == siteRemoval::Failed::store) return p.fail(back, "Could not delete the site.");
  p.audit("site.delete", "domain", site->DomainID, {{"domain", domain}});
  p.ok("/sites", "Removed " + domain + ". Its DNS zone (if any) was kept." + kept);
}

}  // namespace

// Each handler under /sites/{id} begins with visibleSite and returns at once when it yields
// nothing, as the answer has then been given. A new action needs the same start to stay within the
// user's scope.
void sitesRoutes(Routes& m) {
  m.page("GET /sites", sitesList);
  m.page("GET /sites/new", siteNewForm);
  m.page("POST /sites/new", siteCreate);
  m.page("GET /sites/{id}", siteView);
  m.page("POST /sites/{id}/ssl", siteSSL);
  m.page("POST /sites/{id}/ip", siteIP);
  m.page("POST /sites/{id}/www", siteWWW);
  m.page("POST /sites/{id}/delete", siteDelete);
}

}  // namespace velqor::web
