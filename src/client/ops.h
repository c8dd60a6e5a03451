// Typed agent operations: for every JSON operation of the agent one request
// struct, one reply struct and one function that sends the one and decodes
// the other. Pages and jobs call these functions; nothing outside this header
// writes an operation's name or its keys.
//
// Adding an operation is a few lines, all of them in this header:
//
//   // quota.set: the disk limit of one account (0: none).
//   struct QuotaSetRequest {
//     std::string Username{};  // "username"
//     int64_t LimitMB = 0;     // "limit_mb"
//   };
//   inline void to_json(nlohmann::json& j, const QuotaSetRequest& r) {
//     j = {{"username", r.Username}, {"limit_mb", r.LimitMB}};
//   }
//   using QuotaSetReply = NoResult;  // or a struct with its from_json, below
//   inline QuotaSetReply QuotaSet(Daemon& d, const Context& ctx, const QuotaSetRequest& req) {
//     return call<QuotaSetReply>(d, ctx, "quota.set", req);
//   }
//
//   struct QuotaStatusReply {
//     bool Enabled = false;  // "enabled"
//   };
//   inline void from_json(const nlohmann::json& j, QuotaStatusReply& r) { Fields{j}("enabled", r.Enabled); }
//
// An operation without payload takes `NoPayload` (sent as {}); one whose
// reply the panel does not use answers `NoResult` (the reply is not read).
// Field names are the record's names; the comment after a field gives its key.
// Every field has an initializer ({} or = 0), so a caller names only the
// fields it sets: QuotaSet(agent, ctx, {.Username = name, .LimitMB = mb}).
//
// Requests (to_json) are written exactly as the agent reads them:
// - every key is written, also when its value is empty, unless the operation
//   says "left out when empty": then `omitEmpty(j, "key", value)`;
// - std::vector<T> is written as a list, [] when empty; a list the agent gets
//   as null when empty is written with `nullIfEmpty(list)`;
// - std::optional<std::vector<T>> tells a list never filled from an emptied
//   one: `orNull(list)` writes null for nullopt and the list ([] when empty)
//   otherwise.
//
// Replies (from_json through `Fields`) are decoded strictly:
// - keys are matched by their exact name first, then ignoring ASCII case (the
//   agent answers lower-case keys); keys the struct does not name are ignored;
// - a missing key or null leaves the field at its zero value; a std::optional
//   field stays nullopt then, so "absent" can be told from [];
// - a value of the wrong type is ErrInvalidResponse naming the key: integers
//   must be JSON integers within the field's range (1.5, 1e3 and "8" are
//   refused), floating fields take any number, times are RFC 3339 text (the
//   zero time "0001-01-01T00:00:00Z" reads as Time{}), nlohmann::json fields
//   take anything;
// - a reply that is neither an object nor null is ErrInvalidResponse; a null
//   reply (none at all) is the zero reply.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "client/client.h"
#include "dns/dns.h"
#include "ftp/ftp.h"
#include "mail/wire.h"
#include "metrics/sample.h"
#include "stats/day.h"

namespace velqor::client {

using Time = std::chrono::system_clock::time_point;

// ---------------------------------------------------------------------------
// The pattern's parts.

// The payload of an operation that takes none: sent as {}.
struct NoPayload {};
inline void to_json(nlohmann::json& j, const NoPayload&) { j = nlohmann::json::object(); }

// The reply of an operation whose result the panel does not use: whatever the
// agent sends with its success is not read.
struct NoResult {};

// A reply value the decoder refuses. It carries ErrInvalidResponse; `path` is
// where in the reply ("host.disks[0].total") and `problem` what is wrong.
class DecodeError : public velqor::Error {
 public:
  DecodeError(std::string path, std::string problem);
  // The same problem one level further out ("host" + "." + path).
  DecodeError under(std::string_view key) const;
  std::string path, problem;
};

// Reads the members of one reply object into fields, strictly (see the top
// of this file). obj must outlive the Fields.
class Fields {
 public:
  explicit Fields(const nlohmann::json& obj);
  template <class T>
  Fields& operator()(std::string_view key, T& out);

 private:
  const nlohmann::json* obj_;  // nullptr: the reply was null, every field stays zero
};

namespace detail {
// Strict readers of one non-null value; they throw DecodeError.
void read(const nlohmann::json& v, bool& out);
void read(const nlohmann::json& v, std::string& out);
void read(const nlohmann::json& v, double& out);
void read(const nlohmann::json& v, Time& out);
void read(const nlohmann::json& v, nlohmann::json& out);
template <std::integral T>
  requires(!std::same_as<T, bool>)
void read(const nlohmann::json& v, T& out);
template <class T>
void read(const nlohmann::json& v, std::vector<T>& out);
template <class T>
void read(const nlohmann::json& v, std::optional<T>& out);
template <class T>
void read(const nlohmann::json& v, std::map<std::string, T>& out);
template <class T>
  requires std::is_class_v<T>
void read(const nlohmann::json& v, T& out);  // a record: its from_json

// What a value is, for messages ("a string").
std::string kindOf(const nlohmann::json& v);
[[noreturn]] void wrongType(const nlohmann::json& v, const char* want);
[[noreturn]] void outOfRange(const nlohmann::json& v);
[[noreturn]] void invalidReply(const std::string& op, const DecodeError& e);

template <std::integral T>
  requires(!std::same_as<T, bool>)
void read(const nlohmann::json& v, T& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) outOfRange(v);
    out = static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (!std::in_range<T>(i)) outOfRange(v);
    out = static_cast<T>(i);
  } else {
    wrongType(v, "an integer");
  }
}

template <class T>
void read(const nlohmann::json& v, std::vector<T>& out) {
  if (!v.is_array()) wrongType(v, "a list");
  out.assign(v.size(), T{});
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i].is_null()) continue;
    try {
      read(v[i], out[i]);
    } catch (const DecodeError& e) {
      throw e.under("[" + std::to_string(i) + "]");
    }
  }
}

template <class T>
void read(const nlohmann::json& v, std::optional<T>& out) {
  out.emplace();
  read(v, *out);
}

template <class T>
void read(const nlohmann::json& v, std::map<std::string, T>& out) {
  if (!v.is_object()) wrongType(v, "an object");
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    T& x = out[it.key()];
    if (it->is_null()) continue;
    try {
      read(*it, x);
    } catch (const DecodeError& e) {
      throw e.under(it.key());
    }
  }
}

template <class T>
  requires std::is_class_v<T>
void read(const nlohmann::json& v, T& out) {
  from_json(v, out);
}

// Go-style emptiness for omitEmpty.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else
    return v.empty();
}
}  // namespace detail

template <class T>
Fields& Fields::operator()(std::string_view key, T& out) {
  const nlohmann::json* m = obj_ ? member(*obj_, key) : nullptr;
  if (!m || m->is_null()) return *this;
  try {
    detail::read(*m, out);
  } catch (const DecodeError& e) {
    throw e.under(key);
  }
  return *this;
}

// A list the agent gets as null when it is empty.
template <class T>
nlohmann::json nullIfEmpty(const std::vector<T>& v) {
  return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v);
}
// An optional value: null when absent, the value (an empty list as []) otherwise.
template <class T>
nlohmann::json orNull(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
// Writes key only when value is not empty (text, list, 0, false).
template <class T>
void omitEmpty(nlohmann::json& j, const char* key, const T& value) {
  if (!detail::isEmpty(value)) j[key] = value;
}

// Decodes an operation's result into its reply; a refused value is
// ErrInvalidResponse reading "velqord returned an invalid response: <op>:
// "<key>" is <kind>, not <kind>".
template <class Reply>
Reply decodeReply(const std::string& op, const nlohmann::json& result) {
  Reply r{};
  if constexpr (!std::is_same_v<Reply, NoResult>) {
    try {
      from_json(result, r);
    } catch (const DecodeError& e) {
      detail::invalidReply(op, e);
    }
  }
  return r;
}

// Sends one operation with the caller's context and decodes its reply. The
// agent's refusal is client::Error; no answer is ErrUnreachable.
template <class Reply, class Request>
Reply call(Daemon& d, const Context& ctx, const std::string& op, const Request& req) {
  nlohmann::json payload = req;
  return decodeReply<Reply>(op, d.Call(ctx, op, payload));
}

// ---------------------------------------------------------------------------
// Mail.

// mail.send: hands one message to the agent, which builds the sender address
// from the domain and owns the delivery. Success means it was accepted.
struct MailSendRequest {
  std::string Domain{};   // "domain": the sender domain
  std::string To{};       // "to"
  std::string Subject{};  // "subject"
  std::string Body{};     // "body"
};
inline void to_json(nlohmann::json& j, const MailSendRequest& r) {
  j = {{"domain", r.Domain}, {"to", r.To}, {"subject", r.Subject}, {"body", r.Body}};
}
using MailSendReply = NoResult;
inline MailSendReply MailSend(Daemon& d, const Context& ctx, const MailSendRequest& req) {
  return call<MailSendReply>(d, ctx, "mail.send", req);
}

// mail.status: whether the server has a mail system, and its host name.
using MailStatusRequest = NoPayload;
struct MailStatusReply {
  bool Installed = false;  // "installed"
  std::string Hostname{};    // "hostname"; may be empty
};
inline void from_json(const nlohmann::json& j, MailStatusReply& r) {
  Fields{j}("installed", r.Installed)("hostname", r.Hostname);
}
inline MailStatusReply MailStatus(Daemon& d, const Context& ctx, const MailStatusRequest& req = {}) {
  return call<MailStatusReply>(d, ctx, "mail.status", req);
}

// mail.sync: the whole mail configuration (the record and its exact shape
// live with the mail package); the agent answers the DKIM key of every
// domain it signs.
struct MailSyncReply {
  nlohmann::json DKIM{};  // "dkim": [{name, value}], read leniently by the caller
};
inline void from_json(const nlohmann::json& j, MailSyncReply& r) { Fields{j}("dkim", r.DKIM); }
inline MailSyncReply MailSync(Daemon& d, const Context& ctx, const mail::State& req) {
  return call<MailSyncReply>(d, ctx, "mail.sync", req);
}

// webmail.apply: the sites that serve webmail, with their addresses.
struct WebmailSite {
  std::string Domain{};           // "domain"
  std::vector<std::string> IPs{};  // "ips"
};
inline void to_json(nlohmann::json& j, const WebmailSite& r) { j = {{"domain", r.Domain}, {"ips", r.IPs}}; }
struct WebmailApplyRequest {
  std::vector<WebmailSite> Sites{};  // "sites"; [] when none
};
inline void to_json(nlohmann::json& j, const WebmailApplyRequest& r) { j = {{"sites", r.Sites}}; }
using WebmailApplyReply = NoResult;
inline WebmailApplyReply WebmailApply(Daemon& d, const Context& ctx, const WebmailApplyRequest& req) {
  return call<WebmailApplyReply>(d, ctx, "webmail.apply", req);
}

// ssl.mail.issue: the certificate of a domain's mail names.
struct SSLMailIssueRequest {
  std::string Domain{};  // "domain"
};
inline void to_json(nlohmann::json& j, const SSLMailIssueRequest& r) { j = {{"domain", r.Domain}}; }
struct SSLMailIssueReply {
  nlohmann::json NotAfter{};  // "not_after": RFC 3339 text, read leniently by the caller
};
inline void from_json(const nlohmann::json& j, SSLMailIssueReply& r) { Fields{j}("not_after", r.NotAfter); }
inline SSLMailIssueReply SSLMailIssue(Daemon& d, const Context& ctx, const SSLMailIssueRequest& req) {
  return call<SSLMailIssueReply>(d, ctx, "ssl.mail.issue", req);
}

// mail.hostname.set: the host name the mail server greets with.
struct MailHostnameSetRequest {
  std::string Name{};  // "name"
};
inline void to_json(nlohmann::json& j, const MailHostnameSetRequest& r) { j = {{"name", r.Name}}; }
using MailHostnameSetReply = NoResult;
inline MailHostnameSetReply MailHostnameSet(Daemon& d, const Context& ctx, const MailHostnameSetRequest& req) {
  return call<MailHostnameSetReply>(d, ctx, "mail.hostname.set", req);
}

// mail.reload: the mail servers read their configuration and certificates anew.
using MailReloadRequest = NoPayload;
using MailReloadReply = NoResult;
inline MailReloadReply MailReload(Daemon& d, const Context& ctx, const MailReloadRequest& req = {}) {
  return call<MailReloadReply>(d, ctx, "mail.reload", req);
}

// mail.usage: the mail each listed mailbox holds. Only the address, owner
// and parent of each account are filled; the rest goes out empty.
struct MailUsageRequest {
  std::vector<mail::Account> Accounts{};  // "accounts"
};
inline void to_json(nlohmann::json& j, const MailUsageRequest& r) { j = {{"accounts", r.Accounts}}; }
struct MailUsageEntry {
  std::string Address{};  // "address"
  int64_t Bytes = 0;      // "bytes"
  int64_t Messages = 0;   // "messages"
};
inline void from_json(const nlohmann::json& j, MailUsageEntry& r) {
  Fields{j}("address", r.Address)("bytes", r.Bytes)("messages", r.Messages);
}
struct MailUsageReply {
  std::vector<MailUsageEntry> Usage{};  // "usage"
};
inline void from_json(const nlohmann::json& j, MailUsageReply& r) { Fields{j}("usage", r.Usage); }
inline MailUsageReply MailUsage(Daemon& d, const Context& ctx, const MailUsageRequest& req) {
  return call<MailUsageReply>(d, ctx, "mail.usage", req);
}

// ---------------------------------------------------------------------------
// FTP.

// ftp.status: whether the server has an FTP server.
using FTPStatusRequest = NoPayload;
struct FTPStatusReply {
  bool Installed = false;  // "installed"
};
inline void from_json(const nlohmann::json& j, FTPStatusReply& r) { Fields{j}("installed", r.Installed); }
inline FTPStatusReply FTPStatus(Daemon& d, const Context& ctx, const FTPStatusRequest& req = {}) {
  return call<FTPStatusReply>(d, ctx, "ftp.status", req);
}

// ftp.sync: every login of the server, by owner name then login; the agent
// configures the FTP and SFTP servers from the whole list.
struct FTPSyncRequest {
  std::vector<ftp::Account> Accounts{};  // "accounts"; [] when none
};
inline void to_json(nlohmann::json& j, const FTPSyncRequest& r) {
  j = {{"accounts", nlohmann::json::array()}};
  for (const auto& a : r.Accounts) j["accounts"].push_back(a);
}
using FTPSyncReply = NoResult;
inline FTPSyncReply FTPSync(Daemon& d, const Context& ctx, const FTPSyncRequest& req) {
  return call<FTPSyncReply>(d, ctx, "ftp.sync", req);
}

// ---------------------------------------------------------------------------
// DNS zones. Record names are relative to the zone ("@" the apex) or absolute
// with a trailing dot; the agent answers absolute names and contents in
// presentation form (TXT quoted).

// dns.zone.get: the zone's record sets. A refusal with "404" or "not found"
// in its text means the zone is not held here.
struct DNSZoneRequest {
  std::string Domain{};  // "domain"
};
inline void to_json(nlohmann::json& j, const DNSZoneRequest& r) { j = {{"domain", r.Domain}}; }
struct DNSZoneGetReply {
  nlohmann::json RRSets{};  // "rrsets": [{name, type, ttl, records}], read leniently by the caller
};
inline void from_json(const nlohmann::json& j, DNSZoneGetReply& r) { Fields{j}("rrsets", r.RRSets); }
inline DNSZoneGetReply DNSZoneGet(Daemon& d, const Context& ctx, const DNSZoneRequest& req) {
  return call<DNSZoneGetReply>(d, ctx, "dns.zone.get", req);
}

// dns.zone.create: a new zone from the zone parameters the panel builds for a
// domain (its name servers, addresses, www, ftp, panel name and glue). "HTTP
// 409" in a refusal means the zone exists.
using DNSZoneCreateReply = NoResult;
inline DNSZoneCreateReply DNSZoneCreate(Daemon& d, const Context& ctx, const nlohmann::json& params) {
  return call<DNSZoneCreateReply>(d, ctx, "dns.zone.create", params);
}

// dns.zone.delete: removes the zone with all its records.
using DNSZoneDeleteReply = NoResult;
inline DNSZoneDeleteReply DNSZoneDelete(Daemon& d, const Context& ctx, const DNSZoneRequest& req) {
  return call<DNSZoneDeleteReply>(d, ctx, "dns.zone.delete", req);
}

// dns.record.set: each name and type in the list replaces that whole set
// with the list's entries of that name and type.
struct DNSRecordSetRequest {
  std::string Domain{};                // "domain": the zone
  std::vector<dns::Record> Records{};  // "records"
};
inline void to_json(nlohmann::json& j, const DNSRecordSetRequest& r) {
  j = {{"domain", r.Domain}, {"records", r.Records}};
}
using DNSRecordSetReply = NoResult;
inline DNSRecordSetReply DNSRecordSet(Daemon& d, const Context& ctx, const DNSRecordSetRequest& req) {
  return call<DNSRecordSetReply>(d, ctx, "dns.record.set", req);
}

// dns.record.delete: every record of each name and type goes; "404" in a
// refusal means none of them was there.
struct DNSRecordDeleteRequest {
  std::string Domain{};                   // "domain": the zone
  std::vector<dns::RecordKey> Records{};  // "records"
};
inline void to_json(nlohmann::json& j, const DNSRecordDeleteRequest& r) {
  j = {{"domain", r.Domain}, {"records", r.Records}};
}
using DNSRecordDeleteReply = NoResult;
inline DNSRecordDeleteReply DNSRecordDelete(Daemon& d, const Context& ctx, const DNSRecordDeleteRequest& req) {
  return call<DNSRecordDeleteReply>(d, ctx, "dns.record.delete", req);
}

// ---------------------------------------------------------------------------
// Sites.

// site.remove: takes a site's web server configuration off the server.
struct SiteRemoveRequest {
  std::string Domain{};  // "domain"
};
inline void to_json(nlohmann::json& j, const SiteRemoveRequest& r) { j = {{"domain", r.Domain}}; }
using SiteRemoveReply = NoResult;
inline SiteRemoveReply SiteRemove(Daemon& d, const Context& ctx, const SiteRemoveRequest& req) {
  return call<SiteRemoveReply>(d, ctx, "site.remove", req);
}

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
inline void to_json(nlohmann::json& j, const SiteApplyRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent},  {"domain", r.Domain},
       {"docroot", r.Docroot},   {"www", r.WWW},        {"kind", r.Kind},
       {"ssl", r.SSL},           {"force_https", r.ForceHTTPS}, {"suspended", r.Suspended}};
  omitEmpty(j, "listen_ips", r.ListenIPs);
  if (r.Kind == "proxy") {
    j["proxy_host"] = r.ProxyHost;
    j["proxy_port"] = r.ProxyPort;
  }
  if (r.Kind == "php") j["php_version"] = r.PHPVersion;
  omitEmpty(j, "index", r.Index);
}
using SiteApplyReply = NoResult;
inline SiteApplyReply SiteApply(Daemon& d, const Context& ctx, const SiteApplyRequest& req) {
  return call<SiteApplyReply>(d, ctx, "site.apply", req);
}

// php.apply: the PHP pool of an account for one version.
struct PHPApplyRequest {
  std::string Username{};  // "username"
  std::string Parent{};    // "parent": the owner's reseller, or ""
  std::string Version{};   // "version"
};
inline void to_json(nlohmann::json& j, const PHPApplyRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent}, {"version", r.Version}};
}
using PHPApplyReply = NoResult;
inline PHPApplyReply PHPApply(Daemon& d, const Context& ctx, const PHPApplyRequest& req) {
  return call<PHPApplyReply>(d, ctx, "php.apply", req);
}

// ---------------------------------------------------------------------------
// Certificates and the front web server.

// ssl.info: the certificate the agent holds for a name.
struct SSLInfoRequest {
  std::string Domain{};  // "domain"
};
inline void to_json(nlohmann::json& j, const SSLInfoRequest& r) { j = {{"domain", r.Domain}}; }
struct SSLCertInfo {
  std::string Issuer{};             // "issuer"
  std::vector<std::string> Names{};  // "names"
  Time NotBefore{};                 // "not_before"
  Time NotAfter{};                  // "not_after"
};
inline void from_json(const nlohmann::json& j, SSLCertInfo& r) {
  Fields{j}("issuer", r.Issuer)("names", r.Names)("not_before", r.NotBefore)("not_after", r.NotAfter);
}
struct SSLInfoReply {
  bool Present = false;       // "present": the agent has certificate files
  int64_t DaysLeft = 0;       // "days_left"
  bool NeedsRenewal = false;  // "needs_renewal"
  SSLCertInfo Info{};         // "info"
};
inline void from_json(const nlohmann::json& j, SSLInfoReply& r) {
  Fields{j}("present", r.Present)("days_left", r.DaysLeft)("needs_renewal", r.NeedsRenewal)("info", r.Info);
}
inline SSLInfoReply SSLInfo(Daemon& d, const Context& ctx, const SSLInfoRequest& req) {
  return call<SSLInfoReply>(d, ctx, "ssl.info", req);
}

// ssl.issue: a Let's Encrypt certificate for a name (and its other names).
struct SSLIssueRequest {
  std::string Domain{};                                 // "domain"
  std::optional<std::vector<std::string>> Names{};      // "names"; left out when none
  std::string Method = "http-01";                       // "method"
};
inline void to_json(nlohmann::json& j, const SSLIssueRequest& r) {
  j = {{"domain", r.Domain}};
  if (r.Names) j["names"] = *r.Names;
  j["method"] = r.Method;
}
struct SSLIssueReply {
  Time NotBefore{};  // "not_before"; Time{} when not given
  Time NotAfter{};   // "not_after"; Time{} when not given
};
inline void from_json(const nlohmann::json& j, SSLIssueReply& r) {
  Fields{j}("not_before", r.NotBefore)("not_after", r.NotAfter);
}
inline SSLIssueReply SSLIssue(Daemon& d, const Context& ctx, const SSLIssueRequest& req) {
  return call<SSLIssueReply>(d, ctx, "ssl.issue", req);
}

// ssl.remove: deletes the certificate files of a name.
struct SSLRemoveRequest {
  std::string Domain{};  // "domain"
};
inline void to_json(nlohmann::json& j, const SSLRemoveRequest& r) { j = {{"domain", r.Domain}}; }
using SSLRemoveReply = NoResult;
inline SSLRemoveReply SSLRemove(Daemon& d, const Context& ctx, const SSLRemoveRequest& req) {
  return call<SSLRemoveReply>(d, ctx, "ssl.remove", req);
}

// panel.domains.apply: the whole list of domains whose panel.<domain> name
// the front server answers on the panel's port.
struct PanelDomainsApplyRequest {
  int Port = 0;                        // "port"
  std::vector<std::string> Domains{};  // "domains": without the "panel." prefix
};
inline void to_json(nlohmann::json& j, const PanelDomainsApplyRequest& r) {
  j = {{"port", r.Port}, {"domains", r.Domains}};
}
using PanelDomainsApplyReply = NoResult;
inline PanelDomainsApplyReply PanelDomainsApply(Daemon& d, const Context& ctx, const PanelDomainsApplyRequest& req) {
  return call<PanelDomainsApplyReply>(d, ctx, "panel.domains.apply", req);
}

// nginx.reload: the front server reads its certificates again.
using NginxReloadRequest = NoPayload;
using NginxReloadReply = NoResult;
inline NginxReloadReply NginxReload(Daemon& d, const Context& ctx, const NginxReloadRequest& req = {}) {
  return call<NginxReloadReply>(d, ctx, "nginx.reload", req);
}

// ---------------------------------------------------------------------------
// Runtime apps and containers.

// The app or container an operation acts on.
struct WorkloadRef {
  std::string Username{};  // "username": the owner's user name
  std::string Name{};      // "name"
};
inline void to_json(nlohmann::json& j, const WorkloadRef& r) { j = {{"username", r.Username}, {"name", r.Name}}; }
// The last lines of its log.
struct WorkloadLogsRequest {
  std::string Username{};  // "username"
  std::string Name{};      // "name"
  int64_t Lines = 100;     // "lines"
};
inline void to_json(nlohmann::json& j, const WorkloadLogsRequest& r) {
  j = {{"username", r.Username}, {"name", r.Name}, {"lines", r.Lines}};
}
struct WorkloadLogsReply {
  std::string Logs{};  // "logs"
};
inline void from_json(const nlohmann::json& j, WorkloadLogsReply& r) { Fields{j}("logs", r.Logs); }
// An environment: null when the caller has no map, else an object of texts.
using Environment = std::optional<std::map<std::string, std::string>>;

// app.apply: writes an app's service from its whole definition and
// (re)starts it.
struct AppApplyRequest {
  std::string Username{};          // "username": the owner
  std::string Parent{};            // "parent": the owner's reseller, "" when none
  std::string Name{};              // "name"
  std::string Runtime{};           // "runtime"
  std::string Workdir{};           // "workdir": absolute
  std::vector<std::string> Args{};  // "args": the program, then its arguments
  int64_t Port = 0;                // "port"
  Environment Env{};               // "env"
  int64_t MemoryMB = 0;            // "memory_mb"
  int64_t CPUPct = 0;              // "cpu_pct"
};
inline void to_json(nlohmann::json& j, const AppApplyRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent},  {"name", r.Name},           {"runtime", r.Runtime},
       {"workdir", r.Workdir},   {"args", r.Args},      {"port", r.Port},           {"env", orNull(r.Env)},
       {"memory_mb", r.MemoryMB}, {"cpu_pct", r.CPUPct}};
}
using AppApplyReply = NoResult;
inline AppApplyReply AppApply(Daemon& d, const Context& ctx, const AppApplyRequest& req) {
  return call<AppApplyReply>(d, ctx, "app.apply", req);
}
// app.status: the service's state ("active", "inactive", "failed", ...).
struct AppStatusReply {
  std::string State{};  // "state"
};
inline void from_json(const nlohmann::json& j, AppStatusReply& r) { Fields{j}("state", r.State); }
inline AppStatusReply AppStatus(Daemon& d, const Context& ctx, const WorkloadRef& req) {
  return call<AppStatusReply>(d, ctx, "app.status", req);
}
inline WorkloadLogsReply AppLogs(Daemon& d, const Context& ctx, const WorkloadLogsRequest& req) {
  return call<WorkloadLogsReply>(d, ctx, "app.logs", req);
}
// app.start, app.stop, app.restart, app.remove.
inline void AppStart(Daemon& d, const Context& ctx, const WorkloadRef& req) { call<NoResult>(d, ctx, "app.start", req); }
inline void AppStop(Daemon& d, const Context& ctx, const WorkloadRef& req) { call<NoResult>(d, ctx, "app.stop", req); }
inline void AppRestart(Daemon& d, const Context& ctx, const WorkloadRef& req) {
  call<NoResult>(d, ctx, "app.restart", req);
}
inline void AppRemove(Daemon& d, const Context& ctx, const WorkloadRef& req) { call<NoResult>(d, ctx, "app.remove", req); }

// container.apply: pulls the image and recreates the container from its whole
// definition.
struct ContainerVolume {
  std::string Source{};  // "source": relative to the owner's home
  std::string Target{};  // "target": absolute, in the container
};
inline void to_json(nlohmann::json& j, const ContainerVolume& r) { j = {{"source", r.Source}, {"target", r.Target}}; }
struct ContainerApplyRequest {
  std::string Username{};                // "username": the owner
  std::string Parent{};                  // "parent": the owner's reseller, "" when none
  std::string Name{};                    // "name"
  std::string Image{};                   // "image"
  int64_t HostPort = 0;                  // "host_port": 0 when none
  int64_t ContainerPort = 0;             // "container_port": 0 when none
  Environment Env{};                     // "env"
  std::vector<ContainerVolume> Volumes{};  // "volumes": [] when none
  std::vector<std::string> Command{};     // "command": [] for the image's own
  std::string Restart{};                 // "restart"
  int64_t CPUPct = 0;                    // "cpu_pct"
  int64_t MemoryMB = 0;                  // "memory_mb"
};
inline void to_json(nlohmann::json& j, const ContainerApplyRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent},       {"name", r.Name},
       {"image", r.Image},       {"host_port", r.HostPort},  {"container_port", r.ContainerPort},
       {"env", orNull(r.Env)},   {"volumes", r.Volumes},     {"command", r.Command},
       {"restart", r.Restart},   {"cpu_pct", r.CPUPct},      {"memory_mb", r.MemoryMB}};
}
using ContainerApplyReply = NoResult;
inline ContainerApplyReply ContainerApply(Daemon& d, const Context& ctx, const ContainerApplyRequest& req) {
  return call<ContainerApplyReply>(d, ctx, "container.apply", req);
}
// container.status: whether the container exists and how it runs.
struct ContainerStatusReply {
  bool Exists = false;      // "exists"
  std::string State{};      // "state": running, exited, dead, ...
  std::string StartedAt{};  // "started_at"
  int64_t Restarts = 0;     // "restarts"
  std::string Image{};      // "image"
};
inline void from_json(const nlohmann::json& j, ContainerStatusReply& r) {
  Fields{j}("exists", r.Exists)("state", r.State)("started_at", r.StartedAt)("restarts", r.Restarts)("image", r.Image);
}
inline ContainerStatusReply ContainerStatus(Daemon& d, const Context& ctx, const WorkloadRef& req) {
  return call<ContainerStatusReply>(d, ctx, "container.status", req);
}
inline WorkloadLogsReply ContainerLogs(Daemon& d, const Context& ctx, const WorkloadLogsRequest& req) {
  return call<WorkloadLogsReply>(d, ctx, "container.logs", req);
}
// container.start, container.stop, container.restart, container.remove.
inline void ContainerStart(Daemon& d, const Context& ctx, const WorkloadRef& req) {
  call<NoResult>(d, ctx, "container.start", req);
}
inline void ContainerStop(Daemon& d, const Context& ctx, const WorkloadRef& req) {
  call<NoResult>(d, ctx, "container.stop", req);
}
inline void ContainerRestart(Daemon& d, const Context& ctx, const WorkloadRef& req) {
  call<NoResult>(d, ctx, "container.restart", req);
}
inline void ContainerRemove(Daemon& d, const Context& ctx, const WorkloadRef& req) {
  call<NoResult>(d, ctx, "container.remove", req);
}

// php.versions: the PHP versions installed on the host, in the agent's order.
using PHPVersionsRequest = NoPayload;
struct PHPVersionsReply {
  std::vector<std::string> Versions{};  // "versions"
};
inline void from_json(const nlohmann::json& j, PHPVersionsReply& r) { Fields{j}("versions", r.Versions); }
inline PHPVersionsReply PHPVersions(Daemon& d, const Context& ctx, const PHPVersionsRequest& req = {}) {
  return call<PHPVersionsReply>(d, ctx, "php.versions", req);
}

// ---------------------------------------------------------------------------
// Terminal.

// shell.reset: ends the terminal session of a login, so the next one starts fresh.
struct ShellResetRequest {
  std::string Login{};  // "login"
};
inline void to_json(nlohmann::json& j, const ShellResetRequest& r) { j = {{"login", r.Login}}; }
using ShellResetReply = NoResult;
inline ShellResetReply ShellReset(Daemon& d, const Context& ctx, const ShellResetRequest& req) {
  return call<ShellResetReply>(d, ctx, "shell.reset", req);
}

// ---------------------------------------------------------------------------
// The agent and the host.

// system.ping: whether the agent answers, and its version.
using SystemPingRequest = NoPayload;
struct SystemPingReply {
  std::string Version{};  // "version"
};
inline void from_json(const nlohmann::json& j, SystemPingReply& r) { Fields{j}("version", r.Version); }
inline SystemPingReply SystemPing(Daemon& d, const Context& ctx, const SystemPingRequest& req = {}) {
  return call<SystemPingReply>(d, ctx, "system.ping", req);
}

// system.ping, read for the state of the agent's templates: the site
// template (text) and the app unit template (a number). Each reader names
// only its own key, so a bad value of the other does not spoil it. nullopt:
// the agent answered, but the value does not read.
struct SiteTemplateState {
  std::string SiteVhost{};  // "site_vhost"; empty: the agent reports none
};
inline void from_json(const nlohmann::json& j, SiteTemplateState& r) { Fields{j}("site_vhost", r.SiteVhost); }
struct AppTemplateState {
  int64_t AppUnitTemplate = 0;  // "app_unit_template"; 0: the agent reports none
};
inline void from_json(const nlohmann::json& j, AppTemplateState& r) {
  Fields{j}("app_unit_template", r.AppUnitTemplate);
}
// A reply that does not read as Reply: nullopt (the call itself succeeded).
template <class Reply, class Request>
std::optional<Reply> callOrUnreadable(Daemon& d, const Context& ctx, const std::string& op, const Request& req) {
  nlohmann::json payload = req;
  auto result = d.Call(ctx, op, payload);
  try {
    Reply r{};
    from_json(result, r);
    return r;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}
inline std::optional<SiteTemplateState> SystemPingSiteTemplate(Daemon& d, const Context& ctx) {
  return callOrUnreadable<SiteTemplateState>(d, ctx, "system.ping", NoPayload{});
}
inline std::optional<AppTemplateState> SystemPingAppTemplate(Daemon& d, const Context& ctx) {
  return callOrUnreadable<AppTemplateState>(d, ctx, "system.ping", NoPayload{});
}

// traffic.scan: reads each domain's access log from the position given
// (zeros: from the start) and answers what was served since then.
struct TrafficScanItem {
  std::string Domain{};  // "domain"
  uint64_t Inode = 0;    // "inode"
  int64_t Offset = 0;    // "offset"
};
inline void to_json(nlohmann::json& j, const TrafficScanItem& r) {
  j = {{"domain", r.Domain}, {"inode", r.Inode}, {"offset", r.Offset}};
}
struct TrafficScanRequest {
  std::vector<TrafficScanItem> Items{};  // "items"
  bool Stats = false;                    // "stats": the day statistics too
};
inline void to_json(nlohmann::json& j, const TrafficScanRequest& r) {
  j = {{"items", r.Items}, {"stats", r.Stats}};
}
}  // namespace velqor::client

namespace velqor::stats {

// The day reports of traffic.scan (the records live with the stats package).
inline void from_json(const nlohmann::json& j, Visitor& r) {
  client::Fields{j}("country", r.Country)("language", r.Language)("device", r.Device)("browser", r.Browser)("os",
                                                                                                          r.OS);
}
inline void from_json(const nlohmann::json& j, Day& r) {
  client::Fields{j}("pageviews", r.PageViews)("bot_hits", r.BotHits)("visitors", r.Visitors)("pages", r.Pages)(
      "referrers", r.Referrers)("not_found", r.NotFound);
}

}  // namespace velqor::stats

namespace velqor::client {

struct TrafficScanResult {
  std::string Domain{};                                       // "domain"
  uint64_t Inode = 0;                                         // "inode": the new position
  int64_t Offset = 0;                                         // "offset"
  std::map<std::string, int64_t> Months{};                    // "months": "2026-12" -> bytes
  std::map<std::string, std::optional<stats::Day>> Stats{};   // "stats": "2026-12-16" -> the day
  std::string Error{};                                        // "error": empty when the log was read
};
inline void from_json(const nlohmann::json& j, TrafficScanResult& r) {
  Fields{j}("domain", r.Domain)("inode", r.Inode)("offset", r.Offset)("months", r.Months)("stats", r.Stats)(
      "error", r.Error);
}
struct TrafficScanReply {
  std::vector<TrafficScanResult> Results{};  // "results"
};
inline void from_json(const nlohmann::json& j, TrafficScanReply& r) { Fields{j}("results", r.Results); }
// nullopt: the agent answered, but the reply does not read.
inline std::optional<TrafficScanReply> TrafficScan(Daemon& d, const Context& ctx, const TrafficScanRequest& req) {
  return callOrUnreadable<TrafficScanReply>(d, ctx, "traffic.scan", req);
}

// geoip.update: the agent refreshes its country database when a newer one
// exists. The reply's text as the agent sent it (compact JSON).
using GeoIPUpdateRequest = NoPayload;
inline std::string GeoIPUpdate(Daemon& d, const Context& ctx, const GeoIPUpdateRequest& req = {}) {
  nlohmann::json payload = req;
  return d.Call(ctx, "geoip.update", payload).dump();
}

// ftp.reload: the FTP server reads its configuration and certificates anew.
using FTPReloadRequest = NoPayload;
using FTPReloadReply = NoResult;
inline FTPReloadReply FTPReload(Daemon& d, const Context& ctx, const FTPReloadRequest& req = {}) {
  return call<FTPReloadReply>(d, ctx, "ftp.reload", req);
}

// panel.listen.get: whether the agent can bind the panel to one address, and
// the address it is bound to (empty: every address).
using PanelListenGetRequest = NoPayload;
struct PanelListenGetReply {
  bool Ready = false;  // "ready"
  std::string IP{};      // "ip"
};
inline void from_json(const nlohmann::json& j, PanelListenGetReply& r) { Fields{j}("ready", r.Ready)("ip", r.IP); }
inline PanelListenGetReply PanelListenGet(Daemon& d, const Context& ctx, const PanelListenGetRequest& req = {}) {
  return call<PanelListenGetReply>(d, ctx, "panel.listen.get", req);
}

// panel.listen.set: binds the panel's port to one address ("": every address).
struct PanelListenSetRequest {
  std::string IP{};  // "ip": as the administrator entered it
  int Port = 0;      // "port"
};
inline void to_json(nlohmann::json& j, const PanelListenSetRequest& r) { j = {{"ip", r.IP}, {"port", r.Port}}; }
using PanelListenSetReply = NoResult;
inline PanelListenSetReply PanelListenSet(Daemon& d, const Context& ctx, const PanelListenSetRequest& req) {
  return call<PanelListenSetReply>(d, ctx, "panel.listen.set", req);
}

// system.ips: every address configured on the host's interfaces.
using SystemIPsRequest = NoPayload;
struct HostAddress {
  std::string Interface{};  // "interface"
  std::string Address{};    // "address"
};
inline void from_json(const nlohmann::json& j, HostAddress& r) {
  Fields{j}("interface", r.Interface)("address", r.Address);
}
struct SystemIPsReply {
  std::vector<HostAddress> Addresses{};  // "addresses"
};
inline void from_json(const nlohmann::json& j, SystemIPsReply& r) { Fields{j}("addresses", r.Addresses); }
inline SystemIPsReply SystemIPs(Daemon& d, const Context& ctx, const SystemIPsRequest& req = {}) {
  return call<SystemIPsReply>(d, ctx, "system.ips", req);
}

// nginx.catchall: every address of the server answers unknown host names
// with nothing. Both families are always sent as lists ([] when empty).
struct NginxCatchallRequest {
  std::vector<std::string> IPv4{};       // "ipv4"
  std::vector<std::string> IPv6{};       // "ipv6"
  std::vector<std::string> SkipHTTPS{};  // "skip_https": the web IPv4 address; left out when empty
};
inline void to_json(nlohmann::json& j, const NginxCatchallRequest& r) {
  j = {{"ipv4", r.IPv4}, {"ipv6", r.IPv6}};
  omitEmpty(j, "skip_https", r.SkipHTTPS);
}
using NginxCatchallReply = NoResult;
inline NginxCatchallReply NginxCatchall(Daemon& d, const Context& ctx, const NginxCatchallRequest& req) {
  return call<NginxCatchallReply>(d, ctx, "nginx.catchall", req);
}

// update.check: whether a newer panel release exists.
using UpdateCheckRequest = NoPayload;
struct UpdateCheckReply {
  std::string Current{};     // "current": the running version
  std::string Latest{};      // "latest"
  bool Available = false;  // "available"
  std::string NotesURL{};    // "notes_url"
};
inline void from_json(const nlohmann::json& j, UpdateCheckReply& r) {
  Fields{j}("current", r.Current)("latest", r.Latest)("available", r.Available)("notes_url", r.NotesURL);
}
inline UpdateCheckReply UpdateCheck(Daemon& d, const Context& ctx, const UpdateCheckRequest& req = {}) {
  return call<UpdateCheckReply>(d, ctx, "update.check", req);
}

// system.updates.check: the operating-system packages that have a newer version.
struct SystemUpdatesCheckRequest {
  bool Refresh = false;  // "refresh": read the package sources anew first
};
inline void to_json(nlohmann::json& j, const SystemUpdatesCheckRequest& r) { j = {{"refresh", r.Refresh}}; }
struct SystemPackage {
  std::string Name{};       // "name"
  std::string From{};       // "from": the installed version
  std::string To{};         // "to": the new version
  std::string Suite{};      // "suite": the repository suite offering it
  bool Security = false;  // "security": a security fix
};
inline void from_json(const nlohmann::json& j, SystemPackage& r) {
  Fields{j}("name", r.Name)("from", r.From)("to", r.To)("suite", r.Suite)("security", r.Security);
}
struct SystemUpdatesCheckReply {
  std::vector<SystemPackage> Packages{};  // "packages"
};
inline void from_json(const nlohmann::json& j, SystemUpdatesCheckReply& r) { Fields{j}("packages", r.Packages); }
inline SystemUpdatesCheckReply SystemUpdatesCheck(Daemon& d, const Context& ctx,
                                                  const SystemUpdatesCheckRequest& req) {
  return call<SystemUpdatesCheckReply>(d, ctx, "system.updates.check", req);
}

}  // namespace velqor::client

namespace velqor::metrics {

// The reply of metrics.sample (the record lives with the metrics package).
inline void from_json(const nlohmann::json& j, Disk& r) {
  client::Fields{j}("path", r.Path)("total", r.Total)("used", r.Used);
}
inline void from_json(const nlohmann::json& j, HostSample& r) {
  client::Fields{j}("cpu", r.CPU)("cores", r.Cores)("load1", r.Load1)("load5", r.Load5)("load15", r.Load15)(
      "mem_total", r.MemTotal)("mem_used", r.MemUsed)("swap_used", r.SwapUsed)("disks", r.Disks)("net_rx", r.NetRx)(
      "net_tx", r.NetTx);
}
inline void from_json(const nlohmann::json& j, User& r) {
  client::Fields{j}("uid", r.UID)("cpu", r.CPU)("mem", r.Mem);
}
inline void from_json(const nlohmann::json& j, Sample& r) {
  client::Fields{j}("at", r.At)("host", r.Host)("users", r.Users);
}

}  // namespace velqor::metrics

namespace velqor::client {

// metrics.sample: the host's load now and every account's.
using MetricsSampleRequest = NoPayload;
using MetricsSampleReply = metrics::Sample;
inline MetricsSampleReply MetricsSample(Daemon& d, const Context& ctx, const MetricsSampleRequest& req = {}) {
  return call<MetricsSampleReply>(d, ctx, "metrics.sample", req);
}

// ---------------------------------------------------------------------------
// Disk quotas.

// quota.status: whether disk quotas are switched on for the home folders.
using QuotaStatusRequest = NoPayload;
struct QuotaStatusReply {
  bool Enabled = false;  // "enabled"
};
inline void from_json(const nlohmann::json& j, QuotaStatusReply& r) { Fields{j}("enabled", r.Enabled); }
inline QuotaStatusReply QuotaStatus(Daemon& d, const Context& ctx, const QuotaStatusRequest& req = {}) {
  return call<QuotaStatusReply>(d, ctx, "quota.status", req);
}

// quota.set: the disk limit of one account's Linux user (0: none).
struct QuotaSetRequest {
  std::string Username{};  // "username"
  int64_t LimitMB = 0;   // "limit_mb"
};
inline void to_json(nlohmann::json& j, const QuotaSetRequest& r) {
  j = {{"username", r.Username}, {"limit_mb", r.LimitMB}};
}
using QuotaSetReply = NoResult;
inline QuotaSetReply QuotaSet(Daemon& d, const Context& ctx, const QuotaSetRequest& req) {
  return call<QuotaSetReply>(d, ctx, "quota.set", req);
}

// disk.usage: the bytes under one account's home folder.
struct DiskUsageRequest {
  std::string Username{};  // "username"
  std::string Parent{};    // "parent": the reseller's user name, "" when none
};
inline void to_json(nlohmann::json& j, const DiskUsageRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent}};
}
struct DiskUsageReply {
  int64_t Bytes = 0;  // "bytes"
};
inline void from_json(const nlohmann::json& j, DiskUsageReply& r) { Fields{j}("bytes", r.Bytes); }
inline DiskUsageReply DiskUsage(Daemon& d, const Context& ctx, const DiskUsageRequest& req) {
  return call<DiskUsageReply>(d, ctx, "disk.usage", req);
}

// ---------------------------------------------------------------------------
// Accounts.

// user.create: the system account and home folder of a new panel account.
struct UserCreateRequest {
  std::string Username{};  // "username"
  std::string Parent{};    // "parent": the customer's reseller, "" for a reseller
  std::string Index{};     // "index": the start page of the account's new sites, "" when none
};
inline void to_json(nlohmann::json& j, const UserCreateRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent}, {"index", r.Index}};
}
struct UserCreateReply {
  int64_t UID = 0;     // "uid"
  std::string Root{};  // "root": the home folder
};
inline void from_json(const nlohmann::json& j, UserCreateReply& r) { Fields{j}("uid", r.UID)("root", r.Root); }
inline UserCreateReply UserCreate(Daemon& d, const Context& ctx, const UserCreateRequest& req) {
  return call<UserCreateReply>(d, ctx, "user.create", req);
}

// user.delete: removes the system account (and, when asked, its files).
struct UserDeleteRequest {
  std::string Username{};    // "username"
  std::string Parent{};      // "parent"
  bool RemoveFiles = false;  // "remove_files"
};
inline void to_json(nlohmann::json& j, const UserDeleteRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent}, {"remove_files", r.RemoveFiles}};
}
using UserDeleteReply = NoResult;
inline UserDeleteReply UserDelete(Daemon& d, const Context& ctx, const UserDeleteRequest& req) {
  return call<UserDeleteReply>(d, ctx, "user.delete", req);
}

// ---------------------------------------------------------------------------
// Databases.

// db.engines: the database engines installed on the server ("postgresql", "mysql", "mongodb").
using DBEnginesRequest = NoPayload;
struct DBEnginesReply {
  std::vector<std::string> Engines{};  // "engines"
};
inline void from_json(const nlohmann::json& j, DBEnginesReply& r) { Fields{j}("engines", r.Engines); }
inline DBEnginesReply DBEngines(Daemon& d, const Context& ctx, const DBEnginesRequest& req = {}) {
  return call<DBEnginesReply>(d, ctx, "db.engines", req);
}

// db.sizes: the bytes of every database of one engine, by database name.
struct DBSizesRequest {
  std::string Engine{};  // "engine"
};
inline void to_json(nlohmann::json& j, const DBSizesRequest& r) { j = {{"engine", r.Engine}}; }
struct DBSizesReply {
  std::map<std::string, int64_t> Sizes{};  // "sizes"
};
inline void from_json(const nlohmann::json& j, DBSizesReply& r) { Fields{j}("sizes", r.Sizes); }
inline DBSizesReply DBSizes(Daemon& d, const Context& ctx, const DBSizesRequest& req) {
  return call<DBSizesReply>(d, ctx, "db.sizes", req);
}

// db.create: a customer database and its own user of the same name, with
// the password the panel chose.
struct DBCreateRequest {
  std::string Engine{};    // "engine"
  std::string Name{};      // "name": the database and its user
  std::string Password{};  // "password": in clear
};
inline void to_json(nlohmann::json& j, const DBCreateRequest& r) {
  j = {{"engine", r.Engine}, {"name", r.Name}, {"password", r.Password}};
}
using DBCreateReply = NoResult;
inline DBCreateReply DBCreate(Daemon& d, const Context& ctx, const DBCreateRequest& req) {
  return call<DBCreateReply>(d, ctx, "db.create", req);
}

// ---------------------------------------------------------------------------
// Backups.

// backup.start: hands one run to the agent, which does the work and reports
// through backup.status. Every empty list of a run travels as null.
struct BackupDB {
  std::string Engine{};  // "engine"
  std::string Name{};    // "name"
};
inline void to_json(nlohmann::json& j, const BackupDB& r) { j = {{"engine", r.Engine}, {"name", r.Name}}; }
struct BackupUserJob {
  std::string Username{};              // "username": the account's Linux user
  std::string Parent{};                // "parent": its reseller's user name, empty for none
  std::vector<BackupDB> Databases{};   // "databases"; null when empty
  nlohmann::json Meta{};               // "meta": the account record, a JSON object
  std::vector<std::string> Exclude{};  // "exclude": a reseller's customers; null when empty
};
inline void to_json(nlohmann::json& j, const BackupUserJob& r) {
  j = {{"username", r.Username},
       {"parent", r.Parent},
       {"databases", nullIfEmpty(r.Databases)},
       {"meta", r.Meta},
       {"exclude", nullIfEmpty(r.Exclude)}};
}
struct BackupStartRequest {
  std::vector<BackupUserJob> Users{};  // "users"; null when empty
  bool System = false;               // "system": the panel itself too (the panel always sends true)
};
inline void to_json(nlohmann::json& j, const BackupStartRequest& r) {
  j = {{"users", nullIfEmpty(r.Users)}, {"system", r.System}};
}
using BackupStartReply = NoResult;
inline BackupStartReply BackupStart(Daemon& d, const Context& ctx, const BackupStartRequest& req) {
  return call<BackupStartReply>(d, ctx, "backup.start", req);
}

// backup.status: the state of the last backup run.
struct BackupResult {
  std::string Name{};      // "name": the account's user name or the system backup's name
  bool OK = false;       // "ok"
  std::string Error{};     // "error"
  std::string Snapshot{};  // "snapshot"
  int64_t Bytes = 0;     // "bytes": added by this snapshot
  Time At{};             // "at"
};
inline void from_json(const nlohmann::json& j, BackupResult& r) {
  Fields{j}("name", r.Name)("ok", r.OK)("error", r.Error)("snapshot", r.Snapshot)("bytes", r.Bytes)("at", r.At);
}
using BackupStatusRequest = NoPayload;
struct BackupStatusReply {
  bool Running = false;               // "running"
  Time Started{};                     // "started"
  Time Finished{};                    // "finished"; Time{} while none has ended
  std::vector<BackupResult> Results{};  // "results"
  std::string Error{};                  // "error": the run as a whole
};
inline void from_json(const nlohmann::json& j, BackupStatusReply& r) {
  Fields{j}("running", r.Running)("started", r.Started)("finished", r.Finished)("results", r.Results)("error",
                                                                                                      r.Error);
}
inline BackupStatusReply BackupStatus(Daemon& d, const Context& ctx, const BackupStatusRequest& req = {}) {
  return call<BackupStatusReply>(d, ctx, "backup.status", req);
}

}  // namespace velqor::client
