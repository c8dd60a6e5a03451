// Typed agent operations of one subsystem: the mail servers, webmail and
// mailbox usage. The pattern and how replies are read: client/ops.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/ops/common.h"
#include "mail/wire.h"

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kMailOperations[] = {
    "mail.send",
    "mail.status",
    "mail.sync",
    "webmail.apply",
    "ssl.mail.issue",
    "mail.hostname.set",
    "mail.reload",
    "mail.usage",
};

// mail.send: hands one message to the agent, which builds the sender address
// from the domain and owns the delivery. Success means it was accepted.
struct MailSendRequest {
  std::string Domain{};   // "domain": the sender domain
  std::string To{};       // "to"
  std::string Subject{};  // "subject"
  std::string Body{};     // "body"
};
void to_json(nlohmann::json& j, const MailSendRequest& r);
using MailSendReply = NoResult;
MailSendReply MailSend(Daemon& d, const Context& ctx, const MailSendRequest& req);

// mail.status: whether the server has a mail system, and its host name.
using MailStatusRequest = NoPayload;
struct MailStatusReply {
  bool Installed = false;  // "installed"
  std::string Hostname{};    // "hostname"; may be empty
};
void from_json(const nlohmann::json& j, MailStatusReply& r);
MailStatusReply MailStatus(Daemon& d, const Context& ctx, const MailStatusRequest& req = {});

// mail.sync: the whole mail configuration (the record and its exact shape
// live with the mail package); the agent answers the DKIM key of every
// domain it signs.
struct MailSyncReply {
  nlohmann::json DKIM{};  // "dkim": [{name, value}], read leniently by the caller
};
void from_json(const nlohmann::json& j, MailSyncReply& r);
MailSyncReply MailSync(Daemon& d, const Context& ctx, const mail::State& req);

// webmail.apply: the sites that serve webmail, with their addresses.
struct WebmailSite {
  std::string Domain{};           // "domain"
  std::vector<std::string> IPs{};  // "ips"
};
void to_json(nlohmann::json& j, const WebmailSite& r);
struct WebmailApplyRequest {
  std::vector<WebmailSite> Sites{};  // "sites"; [] when none
};
void to_json(nlohmann::json& j, const WebmailApplyRequest& r);
using WebmailApplyReply = NoResult;
WebmailApplyReply WebmailApply(Daemon& d, const Context& ctx, const WebmailApplyRequest& req);

// ssl.mail.issue: the certificate of a domain's mail names.
struct SSLMailIssueRequest {
  std::string Domain{};  // "domain"
};
void to_json(nlohmann::json& j, const SSLMailIssueRequest& r);
struct SSLMailIssueReply {
  nlohmann::json NotAfter{};  // "not_after": RFC 3339 text, read leniently by the caller
};
void from_json(const nlohmann::json& j, SSLMailIssueReply& r);
SSLMailIssueReply SSLMailIssue(Daemon& d, const Context& ctx, const SSLMailIssueRequest& req);

// mail.hostname.set: the host name the mail server greets with.
struct MailHostnameSetRequest {
  std::string Name{};  // "name"
};
void to_json(nlohmann::json& j, const MailHostnameSetRequest& r);
using MailHostnameSetReply = NoResult;
MailHostnameSetReply MailHostnameSet(Daemon& d, const Context& ctx, const MailHostnameSetRequest& req);

// mail.reload: the mail servers read their configuration and certificates anew.
using MailReloadRequest = NoPayload;
using MailReloadReply = NoResult;
MailReloadReply MailReload(Daemon& d, const Context& ctx, const MailReloadRequest& req = {});

// mail.usage: the mail each listed mailbox holds. Only the address, owner
// and parent of each account are filled; the rest goes out empty.
struct MailUsageRequest {
  std::vector<mail::Account> Accounts{};  // "accounts"
};
void to_json(nlohmann::json& j, const MailUsageRequest& r);
struct MailUsageEntry {
  std::string Address{};  // "address"
  int64_t Bytes = 0;      // "bytes"
  int64_t Messages = 0;   // "messages"
};
void from_json(const nlohmann::json& j, MailUsageEntry& r);
struct MailUsageReply {
  std::vector<MailUsageEntry> Usage{};  // "usage"
};
void from_json(const nlohmann::json& j, MailUsageReply& r);
MailUsageReply MailUsage(Daemon& d, const Context& ctx, const MailUsageRequest& req);

}  // namespace velqor::client
