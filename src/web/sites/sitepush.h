// The site's web server configuration as the agent receives it, whole, and
// the addresses a domain is served on: what every site change, the re-apply
// job and certificate renewal share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "client/ops/sites.h"
#include "store/ips.h"
#include "store/users.h"

namespace velqor::web {

struct Config;
class Server;

// One site as it is published: the stored site plus the value being changed.
struct siteConfig {
  std::string Parent;  // user name of the owner's reseller, or ""
  std::string DomainID;
  std::string Domain;
  std::string Docroot;
  std::string Kind;  // static, php, proxy, app, container
  std::string PHPVersion;
  std::string ProxyHost;
  int ProxyPort = 0;
  bool WWW = false;
  bool SSL = false;
  bool ForceHTTPS = false;
};

// Publishes the site whole (agent op site.apply) for owner; throws the
// agent's error unchanged. The suspension comes from the store, the addresses
// from listenIPs and, for static and PHP sites, the start page from startPage.
void applySite(const Server& s, const Context& ctx, const store::User& owner, const siteConfig& conf);

// Where the domain's site listens: its own address (with the owner's
// dedicated IPv6 address), else the configured web addresses; never fails.
std::vector<std::string> listenIPs(const Server& s, const Context& ctx, const std::string& domainID);

// The (IPv4, IPv6) addresses a domain is served on, by name; the configured
// web addresses when the domain or its IPv4 address is unknown. Never fails.
store::ListenAddrs siteAddresses(const Server& s, const Context& ctx, const std::string& domain);

// The dns.zone.create payload for a new zone of domain; never fails.
nlohmann::json zoneParams(const Server& s, const Context& ctx, const std::string& domain, bool www);

// The site.apply payload: app and container sites are proxies to the agent;
// listen_ips is left out when empty; index (the start page) goes only with
// static and PHP sites, and only when there is one.
client::SiteApplyRequest siteApplyPayload(const siteConfig& s, const std::string& username, bool suspended,
                                          const std::vector<std::string>& listen, const std::string& index);

// The addresses in order (IPv4, then IPv6), each only when set: the site's
// own when the store gave an IPv4 address, else the configured web addresses.
std::vector<std::string> listenList(const std::optional<store::ListenAddrs>& site, const Config& cfg);

// The dns.zone.create payload for a domain served on addrs.
nlohmann::json zonePayload(const Config& cfg, const std::string& domain, bool www, const store::ListenAddrs& addrs,
                           bool ftp);

}  // namespace velqor::web
