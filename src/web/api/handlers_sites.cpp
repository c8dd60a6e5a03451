// The API's sites and databases: lists within the caller's scope, creation
// through the same functions as the pages, deletion of a site or database.
#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "client/ops/sites.h"
#include "web/api/api.h"
#include "web/api/routes.h"
#include "web/core/owners.h"
#include "web/core/page.h"
#include "web/core/presence.h"
#include "web/databases/databases.h"
#include "web/mail/maildns.h"
#include "web/sites/panel_aliases.h"
#include "web/sites/sites.h"

namespace velqor::web {

namespace {

// UTC, to the second, with the zone written "Z".
std::string rfc3339(Time t) {
  // Converting to time_t drops the fraction of a second that the format has no place for.
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The UTC breakdown is what makes the literal Z in the format true; the _r form writes into tm
  // instead of a buffer shared between threads.
  gmtime_r(&tt, &tm);
  // A four-digit year gives 20 characters, as in 2031-04-05T06:07:08Z, and the closing NUL makes
  // 21, so 32 is enough.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A site as scripts read it; its keys keep this order.
nlohmann::ordered_json apiSite(const store::Site& s) {
  // The ordered type is what holds the keys in insertion order; plain json would sort them by
  // name.
  nlohmann::ordered_json j;
  j["domain"] = s.Domain;
  j["owner"] = s.Owner;
  j["kind"] = s.Kind;
  // php, proxy_port, address and certificate_expires are left out when the site has no such value,
  // so a script must test for the key rather than expect null or zero.
  if (!s.PHPVersion.empty()) j["php"] = s.PHPVersion;
  if (s.ProxyPort != 0) j["proxy_port"] = s.ProxyPort;
  j["www"] = s.WWW;
  // True for the status "active" alone; a site whose certificate is in another state reads as
  // false, even when an expiry date is given below.
  j["https"] = s.CertStatus == "active";
  if (!s.IPAddress.empty()) j["address"] = s.IPAddress;
  if (s.CertExpiry) j["certificate_expires"] = rfc3339(*s.CertExpiry);
  return j;
}

}  // namespace

// The store narrows the list to what the token's user may see; an empty result is answered as an
// empty array, a failed read as 500.
void apiSites(Page& p) {
  std::vector<store::Site> sites;
  try {
    sites = p.st().ListSites(p.ctx(), p.who().User);
  } catch (const std::exception& e) {
    return apiInternal(p, "list sites", e, "could not list the sites");
  }
  std::stable_sort(sites.begin(), sites.end(), [](const auto& a, const auto& b) { return a.Domain < b.Domain; });
  // The outer values are ordered as well, since moving the sites into plain json would lose the
  // key order apiSite set up.
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : sites) list.push_back(apiSite(s));
  apiJSON(p.w, 200, nlohmann::ordered_json{{"sites", std::move(list)}});
}

void apiSiteCreate(Page& p) {
  // The port is taken as text, so a script sends "3000" in quotes; a bare 3000 is answered 400 by
  // apiDecode.
  std::string owner, domain, kind, php, proxyPort;
  // These defaults hold when a key is absent or null: a site gets www and a zone unless the body
  // says false, and mail only when it says true.
  bool www = true, createZone = true, mail = false;
  if (!apiDecode(p, {{"owner", &owner},
                     {"domain", &domain},
                     {"kind", &kind},
                     {"php", &php},
                     {"proxy_port", &proxyPort},
                     {"www", &www},
                     {"create_zone", &createZone},
                     {"mail", &mail}}))
    return;
  auto o = apiOwner(p, owner);
  // The test for an empty result must come first, as the others read through it. An account
  // without a home directory and an administrator cannot own a site here and get the same 404 as
  // an unknown name.
  if (!o || !o->HomeDir || o->Role == "admin") return apiError(p.w, 404, "no such owner");
  // Filled in before the request is built, so createSite and the audit entry see the same kind.
  if (kind.empty()) kind = "static";
  siteRequest req;
  req.Owner = *o;
  req.Domain = str::toLower(str::trimSpace(domain));
  req.Kind = kind;
  req.PHP = php;
  req.ProxyPort = proxyPort;
  req.WWW = www;
  req.CreateZone = createZone;
  req.PHPVersions = phpVersions(p);
  // The mail server is asked only when mail is wanted.
  req.Mail = mail && mailInstalled(p.s, p.ctx());
  // A refusal comes back as text in Problem, not as an exception, and is answered 422 before
  // anything is written to the audit log.
  auto res = createSite(p.s, p.ctx(), req);
  if (!res.Problem.empty()) return apiError(p.w, 422, res.Problem);
  p.audit("site.create", "domain", res.ID, {{"domain", domain}, {"kind", kind}, {"owner", o->Username}});
  apiJSON(p.w, 201, nlohmann::json{{"domain", domain}, {"note", res.Message}});
}

void apiSiteDelete(Page& p) {
  const std::string want = str::toLower(p.pathValue("domain"));
  // A failed read leaves the list empty and so ends in the 404 below; nothing is removed on a
  // guess.
  auto sites = p.bestEffort("list sites", [&] { return p.st().ListSites(p.ctx(), p.who().User); },
                            std::vector<store::Site>{});
  std::stable_sort(sites.begin(), sites.end(), [](const auto& a, const auto& b) { return a.Domain < b.Domain; });
  // Points into sites, which must therefore stay unsorted and unchanged from here on, as the ids
  // are still read through it at the end.
  const store::Site* site = nullptr;
  for (const auto& s : sites)
    if (!site && s.Domain == want) site = &s;
  if (!site) return apiError(p.w, 404, "no such site");
  const std::string domain = site->Domain;
  // The domain row takes its subdomains with it, but their virtual hosts
  // would stay published: as on the site page, they go first, each on its own.
  auto own = p.bestEffort("list the owner's sites", [&] { return p.st().OwnSiteDomains(p.ctx(), site->OwnerID); },
                          std::vector<std::string>{});
  // The leading dot decides: under example.com, blog.example.com counts and myexample.com does
  // not. The size test keeps the domain itself out.
  std::vector<std::string> below;
  for (const auto& d : own)
    if (d.size() > domain.size() && d.ends_with("." + domain)) below.push_back(d);
  if (!below.empty()) return apiError(p.w, 409, "delete the sites under " + domain + " first: " + str::join(below, ", "));
  // The zone and the certificate stay: the API removes neither.
  auto gone = removeSite(p.s, p.ctx(), site->DomainID, domain, false);
  // Both failures return before the audit entry, so only a finished removal is recorded. The
  // agent's message is passed on, while a store failure gets a fixed text.
  if (gone.failed == siteRemoval::Failed::agent)
    return apiError(p.w, 502, "the server could not remove the site: " + gone.Message);
  if (gone.failed == siteRemoval::Failed::store) return apiError(p.w, 500, "could not delete the site");
  p.audit("site.delete", "domain", site->DomainID, {{"domain", domain}});
  apiJSON(p.w, 200, nlohmann::json{{"deleted", domain}});
}

void apiDatabases(Page& p) {
  std::vector<store::Database> dbs;
  try {
    dbs = p.st().ListDatabases(p.ctx(), p.who().User);
  } catch (const std::exception& e) {
    return apiInternal(p, "list databases", e, "could not list the databases");
  }
  // Owner first, then engine, then name. apiDatabaseDelete sorts by the same keys, so the database
  // it picks for a doubled name is the one shown first here; change both together.
  std::stable_sort(dbs.begin(), dbs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Owner, a.Engine, a.Name) < std::tie(b.Owner, b.Engine, b.Name);
  });
  auto list = nlohmann::json::array();
  for (const auto& d : dbs)
    list.push_back({{"name", d.Name}, {"engine", d.Engine}, {"user", d.DBUser}, {"owner", d.Owner}});
  apiJSON(p.w, 200, nlohmann::json{{"databases", std::move(list)}});
}

void apiDatabaseCreate(Page& p) {
  std::string owner, engine, suffix;
  if (!apiDecode(p, {{"owner", &owner}, {"engine", &engine}, {"suffix", &suffix}})) return;
  auto o = apiOwner(p, owner);
  if (!o) return apiError(p.w, 404, "no such owner");
  // Only an owner the new-database form offers (never an administrator).
  bool offered = false;
  // Compared by id with the same list the form is filled from; a caller who names himself through
  // an empty owner has to pass this as well.
  for (const auto& u : owners(p)) offered = offered || u.ID == o->ID;
  if (!offered) return apiError(p.w, 404, "no such owner");
  // Asked for the owner, not the caller: a reseller creating for a customer is held to what that
  // customer may use.
  auto allowed = p.bestEffort("allowed engines", [&] { return p.st().AllowedEngines(p.ctx(), o->ID); },
                              std::vector<std::string>{});
  // The suffix is only part of the final name, which is why the answers below take the name from
  // the result and not from the request.
  auto res = createDatabase(p.s, p.ctx(),
                            {.Owner = *o,
                             .Engine = engine,
                             .Suffix = str::toLower(str::trimSpace(suffix)),
                             .Installed = installedEngines(p.s, p.ctx()),
                             .Allowed = allowed,
                             .Password = ""});
  if (!res.Problem.empty()) return apiError(p.w, 422, res.Problem);
  p.audit("database.create", "database", res.ID,
          {{"name", res.Secret.Name}, {"engine", engine}, {"owner", o->Username}});
  // The password is handed to the script in this answer; the audit entry above carries name,
  // engine and owner but no password.
  apiJSON(p.w, 201,
          nlohmann::json{{"name", res.Secret.Name},
                         {"engine", res.Secret.Engine},
                         {"user", res.Secret.User},
                         {"password", res.Secret.Password},
                         {"host", res.Secret.Host},
                         {"port", res.Secret.Port}});
}

void apiDatabaseDelete(Page& p) {
  // Taken exactly as written in the path, unlike a site's domain, which is lower-cased before the
  // search.
  const std::string want = p.pathValue("name");
  auto dbs = p.bestEffort("list databases", [&] { return p.st().ListDatabases(p.ctx(), p.who().User); },
                          std::vector<store::Database>{});
  // The same name may exist on two engines: the first in the list's order is taken.
  std::stable_sort(dbs.begin(), dbs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Owner, a.Engine, a.Name) < std::tie(b.Owner, b.Engine, b.Name);
  });
  auto it = std::find_if(dbs.begin(), dbs.end(), [&](const auto& d) { return d.Name == want; });
  if (it == dbs.end()) return apiError(p.w, 404, "no such database");
  const store::Database& db = *it;
  // As on the database page, the drop names the extra users, so that none
  // stays a working login once the record is gone.
  auto res = dropDatabase(p.s, p.ctx(), db);
  // The steps tell how far the drop got: users means nothing was touched, agent that the drop
  // itself failed, record that the database is gone while its row remains. Only done leaves the
  // switch and reaches the audit entry.
  switch (res.Failed) {
    case dbDropStep::done:
      break;
    case dbDropStep::users:
      return apiError(p.w, 500, "the database's users could not be read; nothing was dropped");
    case dbDropStep::agent:
      return apiError(p.w, 502, "the server could not drop the database: " + res.Message);
    case dbDropStep::record:
      return apiError(p.w, 500, "the database was dropped but its record could not be removed");
  }
  p.audit("database.delete", "database", db.ID, {{"name", db.Name}, {"engine", db.Engine}});
  apiJSON(p.w, 200, nlohmann::json{{"deleted", db.Name}});
}

}  // namespace velqor::web
