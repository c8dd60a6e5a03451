/*
 * Site settings are turned here into what the agent needs to serve a site and its DNS zone.
 * applySite collects the suspension flag, start page and listen addresses, has siteApplyPayload
 * shape them by kind and sends the result; zoneParams likewise feeds zonePayload but returns the
 * JSON to its caller. The payload builders and listenList work from their arguments alone, while
 * the functions around them do the reading. Both address paths fall back to the configured web
 * addresses when a site has no IPv4 of its own.
 */
#include "web/sites/sitepush.h"

#include "web/core/presence.h"
#include "web/core/server.h"
#include "web/startpage/startpage.h"

namespace velqor::web {

void applySite(const Server& s, const Context& ctx, const store::User& owner, const siteConfig& conf) {
  bool suspended = s.store().SiteSuspended(ctx, conf.DomainID);  // false when it cannot be read
  std::string index;
  // Only static and PHP sites carry a start page; for the other kinds it is not built and the
  // index stays empty. An error from the agent call below passes to the caller.
  if (conf.Kind == "static" || conf.Kind == "php") index = startPage(s, ctx, owner);
  auto payload = siteApplyPayload(conf, owner.Username, suspended, listenIPs(s, ctx, conf.DomainID), index);
  client::SiteApply(s.requireAgent(), ctx, payload);
}

std::vector<std::string> listenIPs(const Server& s, const Context& ctx, const std::string& domainID) {
  std::optional<store::ListenAddrs> own;
  try {
    own = s.store().SiteIPs(ctx, domainID);
  } catch (const std::exception& e) {
    s.logger().warn("site addresses", {{"domain_id", domainID}, {"err", e}});
  }
  return listenList(own, s.config());
}

store::ListenAddrs siteAddresses(const Server& s, const Context& ctx, const std::string& domain) {
  try {
    // Either lookup may throw, and both land in the same fallback. An entry without IPv4 falls
    // through as well, even if it has an IPv6 address.
    auto a = s.store().SiteIPs(ctx, s.store().DomainIDByName(ctx, domain));
    if (!a.V4.empty()) return a;
  } catch (const std::exception& e) {
    // A domain that is not stored yet (or whose address is gone) is served on
    // the configured addresses; a failed read is too, but logged.
    if (!is(e, store::ErrNotFound)) s.logger().warn("site addresses", {{"domain", domain}, {"err", e}});
  }
  return {s.config().WebIPv4, s.config().WebIPv6};
}

nlohmann::json zoneParams(const Server& s, const Context& ctx, const std::string& domain, bool www) {
  return zonePayload(s.config(), domain, www, siteAddresses(s, ctx, domain), ftpInstalled(s, ctx));
}

client::SiteApplyRequest siteApplyPayload(const siteConfig& s, const std::string& username, bool suspended,
                                          const std::vector<std::string>& listen, const std::string& index) {
  const bool proxy = s.Kind == "proxy" || s.Kind == "app" || s.Kind == "container";
  client::SiteApplyRequest r;
  r.Username = username;
  r.Parent = s.Parent;
  r.Domain = s.Domain;
  r.Docroot = s.Docroot;
  r.WWW = s.WWW;
  r.Kind = proxy ? std::string("proxy") : s.Kind;  // the agent serves apps and containers as proxies
  r.SSL = s.SSL;
  r.ForceHTTPS = s.ForceHTTPS;
  r.Suspended = suspended;
  r.ListenIPs = listen;
  // Fields that do not fit the kind keep their defaults: an "app" on port 3000 goes out as "proxy"
  // with that port, but with no PHP version or index.
  if (proxy) {
    r.ProxyHost = s.ProxyHost;
    r.ProxyPort = s.ProxyPort;
  }
  if (s.Kind == "php") r.PHPVersion = s.PHPVersion;
  if (s.Kind == "php" || s.Kind == "static") r.Index = index;
  return r;
}

std::vector<std::string> listenList(const std::optional<store::ListenAddrs>& site, const Config& cfg) {
  // IPv4 decides for the pair, so a site's own IPv6 is never mixed with the configured IPv4. Empty
  // addresses are left out, giving zero to two entries with IPv4 first.
  store::ListenAddrs a = site && !site->V4.empty() ? *site : store::ListenAddrs{cfg.WebIPv4, cfg.WebIPv6};
  std::vector<std::string> out;
  if (!a.V4.empty()) out.push_back(a.V4);
  if (!a.V6.empty()) out.push_back(a.V6);
  return out;
}

nlohmann::json zonePayload(const Config& cfg, const std::string& domain, bool www, const store::ListenAddrs& addrs,
                           bool ftp) {
  // With one name server named twice, the single entry holds the second address.
  nlohmann::json glue = nlohmann::json::object();
  glue[cfg.NS1] = cfg.NS1IP;
  glue[cfg.NS2] = cfg.NS2IP;
  // Each entry is a pair starting with a string, which makes the JSON library build an object.
  // panel_ipv4 is blank when the alias is the panel's own domain: for example.com with PanelDomain
  // panel.example.com it is empty, otherwise it is the configured IPv4, not the site's.
  return {
      {"domain", domain},
      {"nameservers", {cfg.NS1, cfg.NS2}},
      {"web_ipv4", addrs.V4},
      {"web_ipv6", addrs.V6},
      {"www", www},
      {"ftp", ftp},
      {"panel_ipv4", "panel." + domain == cfg.PanelDomain ? std::string() : cfg.WebIPv4},
      {"glue", glue},
  };
}

}  // namespace velqor::web
