/*
 * Turns a site's settings and the panel's configuration into the JSON payloads for the site and
 * for its DNS zone, and picks the addresses a site listens on. The functions share no state and
 * neither send nor store anything; the list from listenList has the form siteApplyPayload takes as
 * listen.
 */
#include "web/sitepush.h"

#include "web/server.h"

namespace velqor::web {

nlohmann::json siteApplyPayload(const siteSpec& s, const std::string& username, bool suspended,
                                const std::vector<std::string>& listen, const std::string& index) {
  // Apps and containers go out as plain proxies: kind "app" with port 3000 becomes kind "proxy"
  // with proxy_port 3000.
  const bool proxy = s.Kind == "proxy" || s.Kind == "app" || s.Kind == "container";
  nlohmann::json p = {
      {"username", username},
      {"parent", s.Parent},
      {"domain", s.Domain},
      {"docroot", s.Docroot},
      {"www", s.WWW},
      {"kind", proxy ? std::string("proxy") : s.Kind},
      {"ssl", s.SSL},
      {"force_https", s.ForceHTTPS},
      {"suspended", suspended},
  };
  if (!listen.empty()) p["listen_ips"] = listen;
  if (proxy) {
    p["proxy_host"] = s.ProxyHost;
    p["proxy_port"] = s.ProxyPort;
  }
  if (s.Kind == "php") p["php_version"] = s.PHPVersion;
  if ((s.Kind == "php" || s.Kind == "static") && !index.empty()) p["index"] = index;
  return p;
}

std::vector<std::string> listenList(const std::optional<store::ListenAddrs>& site, const Config& cfg) {
  // The site's pair counts only when it has an IPv4 address; otherwise both configured addresses
  // apply, never a mix.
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
  // panel_ipv4 is empty when "panel." plus this domain is the panel's own domain.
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
