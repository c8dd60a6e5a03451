// Sites operations: their requests and replies as JSON.
#include "client/ops/sites.h"

#include "client/ops/decode.h"

namespace velqor::client {

void to_json(nlohmann::json& j, const SiteRemoveRequest& r) { j = {{"domain", r.Domain}}; }

SiteRemoveReply SiteRemove(Daemon& d, const Context& ctx, const SiteRemoveRequest& req) {
  return call<SiteRemoveReply>(d, ctx, "site.remove", req);
}

// The nine keys of the first assignment are always sent; the rest depend on the kind or on being
// filled. A php site with no listen addresses and no start page sends ten keys, a proxy site of
// the same sort eleven, a static one nine.
void to_json(nlohmann::json& j, const SiteApplyRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent},  {"domain", r.Domain},
       {"docroot", r.Docroot},   {"www", r.WWW},        {"kind", r.Kind},
       {"ssl", r.SSL},           {"force_https", r.ForceHTTPS}, {"suspended", r.Suspended}};
  // The optional keys can only be added from here on, since the assignment above replaces the
  // whole object.
  omitEmpty(j, "listen_ips", r.ListenIPs);
  // The kind decides, not whether the fields are filled: a proxy host left over in a static site's
  // request is not sent, and a proxy site sends its port even when it is 0.
  if (r.Kind == "proxy") {
    j["proxy_host"] = r.ProxyHost;
    j["proxy_port"] = r.ProxyPort;
  }
  if (r.Kind == "php") j["php_version"] = r.PHPVersion;
  omitEmpty(j, "index", r.Index);
}

SiteApplyReply SiteApply(Daemon& d, const Context& ctx, const SiteApplyRequest& req) {
  return call<SiteApplyReply>(d, ctx, "site.apply", req);
}

void to_json(nlohmann::json& j, const PHPApplyRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent}, {"version", r.Version}};
}

PHPApplyReply PHPApply(Daemon& d, const Context& ctx, const PHPApplyRequest& req) {
  return call<PHPApplyReply>(d, ctx, "php.apply", req);
}

void to_json(nlohmann::json& j, const SSLInfoRequest& r) { j = {{"domain", r.Domain}}; }

void from_json(const nlohmann::json& j, SSLCertInfo& r) {
  Fields{j}("issuer", r.Issuer)("names", r.Names)("not_before", r.NotBefore)("not_after", r.NotAfter);
}

// The nested info object is read by the SSLCertInfo overload above.
void from_json(const nlohmann::json& j, SSLInfoReply& r) {
  Fields{j}("present", r.Present)("days_left", r.DaysLeft)("needs_renewal", r.NeedsRenewal)("info", r.Info);
}

SSLInfoReply SSLInfo(Daemon& d, const Context& ctx, const SSLInfoRequest& req) {
  return call<SSLInfoReply>(d, ctx, "ssl.info", req);
}

void to_json(nlohmann::json& j, const SSLIssueRequest& r) {
  j = {{"domain", r.Domain}};
  // Unset and empty differ here: without a value the key is left out, while a list that is set but
  // empty goes out as []. Using omitEmpty's rule for empty lists would lose that difference.
  if (r.Names) j["names"] = *r.Names;
  j["method"] = r.Method;
}

void from_json(const nlohmann::json& j, SSLIssueReply& r) {
  Fields{j}("not_before", r.NotBefore)("not_after", r.NotAfter);
}

// An unreadable reply becomes one with both times at Time{}, so a caller cannot tell it from a
// reply that gave no times and must not take Time{} for an expiry date.
SSLIssueReply SSLIssue(Daemon& d, const Context& ctx, const SSLIssueRequest& req) {
  // The certificate is issued once the call succeeds; times that do not read
  // are simply unknown.
  return callOrUnreadable<SSLIssueReply>(d, ctx, "ssl.issue", req).value_or(SSLIssueReply{});
}

void to_json(nlohmann::json& j, const SSLRemoveRequest& r) { j = {{"domain", r.Domain}}; }

SSLRemoveReply SSLRemove(Daemon& d, const Context& ctx, const SSLRemoveRequest& req) {
  return call<SSLRemoveReply>(d, ctx, "ssl.remove", req);
}

// An empty domain list is still sent, as [], so the agent receives an explicit list each time.
void to_json(nlohmann::json& j, const PanelDomainsApplyRequest& r) {
  j = {{"port", r.Port}, {"domains", r.Domains}};
}

PanelDomainsApplyReply PanelDomainsApply(Daemon& d, const Context& ctx, const PanelDomainsApplyRequest& req) {
  return call<PanelDomainsApplyReply>(d, ctx, "panel.domains.apply", req);
}

NginxReloadReply NginxReload(Daemon& d, const Context& ctx, const NginxReloadRequest& req) {
  return call<NginxReloadReply>(d, ctx, "nginx.reload", req);
}

void from_json(const nlohmann::json& j, PHPVersionsReply& r) { Fields{j}("versions", r.Versions); }

PHPVersionsReply PHPVersions(Daemon& d, const Context& ctx, const PHPVersionsRequest& req) {
  return call<PHPVersionsReply>(d, ctx, "php.versions", req);
}

}  // namespace velqor::client
