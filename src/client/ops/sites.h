// Typed agent operations of one subsystem: sites' web server configuration,
// PHP, certificates and the front web server. The pattern and how replies are
// read: client/ops.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/ops/common.h"

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kSitesOperations[] = {
    "site.remove",
    "site.apply",
    "php.apply",
    "ssl.info",
    "ssl.issue",
    "ssl.remove",
    "panel.domains.apply",
    "nginx.reload",
    "php.versions",
};

// site.remove: takes a site's web server configuration off the server.
struct SiteRemoveRequest {
  std::string Domain{};  // "domain"
};
void to_json(nlohmann::json& j, const SiteRemoveRequest& r);
using SiteRemoveReply = NoResult;
SiteRemoveReply SiteRemove(Daemon& d, const Context& ctx, const SiteRemoveRequest& req);

// site.apply: a site's whole web server configuration; each call replaces
// the last one for the domain.
struct SiteApplyRequest {
  std::string Username{};                // "username": the owner
  std::string Parent{};                  // "parent": the owner's reseller, or ""
  std::string Domain{};                  // "domain"
  std::string Docroot{};                 // "docroot": inside the owner's home
  bool WWW = false;                      // "www"
  std::string Kind{};                    // "kind": static, php or proxy
  bool SSL = false;                      // "ssl"
  bool ForceHTTPS = false;               // "force_https"
  bool Suspended = false;                // "suspended"
  std::vector<std::string> ListenIPs{};  // "listen_ips"; left out when empty
  std::string ProxyHost{};               // "proxy_host"; kind proxy only
  int ProxyPort = 0;                     // "proxy_port"; kind proxy only
  std::string PHPVersion{};              // "php_version"; kind php only
  std::string Index{};                   // "index": the start page; left out when empty
};
void to_json(nlohmann::json& j, const SiteApplyRequest& r);
using SiteApplyReply = NoResult;
SiteApplyReply SiteApply(Daemon& d, const Context& ctx, const SiteApplyRequest& req);

// php.apply: the PHP pool of an account for one version.
struct PHPApplyRequest {
  std::string Username{};  // "username"
  std::string Parent{};    // "parent": the owner's reseller, or ""
  std::string Version{};   // "version"
};
void to_json(nlohmann::json& j, const PHPApplyRequest& r);
using PHPApplyReply = NoResult;
PHPApplyReply PHPApply(Daemon& d, const Context& ctx, const PHPApplyRequest& req);

// ---------------------------------------------------------------------------
// Certificates and the front web server.

// ssl.info: the certificate the agent holds for a name.
struct SSLInfoRequest {
  std::string Domain{};  // "domain"
};
void to_json(nlohmann::json& j, const SSLInfoRequest& r);
struct SSLCertInfo {
  std::string Issuer{};             // "issuer"
  std::vector<std::string> Names{};  // "names"
  Time NotBefore{};                 // "not_before"
  Time NotAfter{};                  // "not_after"
};
void from_json(const nlohmann::json& j, SSLCertInfo& r);
struct SSLInfoReply {
  bool Present = false;       // "present": the agent has certificate files
  int64_t DaysLeft = 0;       // "days_left"
  bool NeedsRenewal = false;  // "needs_renewal"
  SSLCertInfo Info{};         // "info"
};
void from_json(const nlohmann::json& j, SSLInfoReply& r);
SSLInfoReply SSLInfo(Daemon& d, const Context& ctx, const SSLInfoRequest& req);

// ssl.issue: a Let's Encrypt certificate for a name (and its other names).
struct SSLIssueRequest {
  std::string Domain{};                                 // "domain"
  std::optional<std::vector<std::string>> Names{};      // "names"; left out when none
  std::string Method = "http-01";                       // "method"
};
void to_json(nlohmann::json& j, const SSLIssueRequest& r);
struct SSLIssueReply {
  Time NotBefore{};  // "not_before"; Time{} when not given
  Time NotAfter{};   // "not_after"; Time{} when not given
};
void from_json(const nlohmann::json& j, SSLIssueReply& r);
// A reply that does not read gives no times (the certificate was issued).
SSLIssueReply SSLIssue(Daemon& d, const Context& ctx, const SSLIssueRequest& req);

// ssl.remove: deletes the certificate files of a name.
struct SSLRemoveRequest {
  std::string Domain{};  // "domain"
};
void to_json(nlohmann::json& j, const SSLRemoveRequest& r);
using SSLRemoveReply = NoResult;
SSLRemoveReply SSLRemove(Daemon& d, const Context& ctx, const SSLRemoveRequest& req);

// panel.domains.apply: the whole list of domains whose panel.<domain> name
// the front server answers on the panel's port.
struct PanelDomainsApplyRequest {
  int Port = 0;                        // "port"
  std::vector<std::string> Domains{};  // "domains": without the "panel." prefix
};
void to_json(nlohmann::json& j, const PanelDomainsApplyRequest& r);
using PanelDomainsApplyReply = NoResult;
PanelDomainsApplyReply PanelDomainsApply(Daemon& d, const Context& ctx, const PanelDomainsApplyRequest& req);

// nginx.reload: the front server reads its certificates again.
using NginxReloadRequest = NoPayload;
using NginxReloadReply = NoResult;
NginxReloadReply NginxReload(Daemon& d, const Context& ctx, const NginxReloadRequest& req = {});

// php.versions: the PHP versions installed on the host, in the agent's order.
using PHPVersionsRequest = NoPayload;
struct PHPVersionsReply {
  std::vector<std::string> Versions{};  // "versions"
};
void from_json(const nlohmann::json& j, PHPVersionsReply& r);
PHPVersionsReply PHPVersions(Daemon& d, const Context& ctx, const PHPVersionsRequest& req = {});

}  // namespace velqor::client
