// Mail operations: their requests and replies as JSON.
#include "client/ops/mail.h"

#include "client/ops/decode.h"

namespace velqor::client {

void to_json(nlohmann::json& j, const MailSendRequest& r) {
  j = {{"domain", r.Domain}, {"to", r.To}, {"subject", r.Subject}, {"body", r.Body}};
}

MailSendReply MailSend(Daemon& d, const Context& ctx, const MailSendRequest& req) {
  return call<MailSendReply>(d, ctx, "mail.send", req);
}

void from_json(const nlohmann::json& j, MailStatusReply& r) {
  Fields{j}("installed", r.Installed)("hostname", r.Hostname);
}

MailStatusReply MailStatus(Daemon& d, const Context& ctx, const MailStatusRequest& req) {
  return call<MailStatusReply>(d, ctx, "mail.status", req);
}

// The DKIM value is kept as raw JSON, so its list shape is not checked here; a caller has to cope
// with entries that lack a name or a value.
void from_json(const nlohmann::json& j, MailSyncReply& r) { Fields{j}("dkim", r.DKIM); }

// The configuration record is itself the payload, with no request struct around it. Its JSON form
// is not defined among these conversions, so a new configuration key needs no change here.
MailSyncReply MailSync(Daemon& d, const Context& ctx, const mail::State& req) {
  return call<MailSyncReply>(d, ctx, "mail.sync", req);
}

void to_json(nlohmann::json& j, const WebmailSite& r) { j = {{"domain", r.Domain}, {"ips", r.IPs}}; }

// The sites are converted one by one through the WebmailSite overload above. With no sites the
// payload is {"sites": []}, so the key is still there.
void to_json(nlohmann::json& j, const WebmailApplyRequest& r) { j = {{"sites", r.Sites}}; }

WebmailApplyReply WebmailApply(Daemon& d, const Context& ctx, const WebmailApplyRequest& req) {
  return call<WebmailApplyReply>(d, ctx, "webmail.apply", req);
}

// The double braces matter: one inner pair makes the object {"domain": "a.test"}, while a single
// pair of braces would make the array ["domain", "a.test"].
void to_json(nlohmann::json& j, const SSLMailIssueRequest& r) { j = {{"domain", r.Domain}}; }

void from_json(const nlohmann::json& j, SSLMailIssueReply& r) { Fields{j}("not_after", r.NotAfter); }

SSLMailIssueReply SSLMailIssue(Daemon& d, const Context& ctx, const SSLMailIssueRequest& req) {
  return call<SSLMailIssueReply>(d, ctx, "ssl.mail.issue", req);
}

void to_json(nlohmann::json& j, const MailHostnameSetRequest& r) { j = {{"name", r.Name}}; }

MailHostnameSetReply MailHostnameSet(Daemon& d, const Context& ctx, const MailHostnameSetRequest& req) {
  return call<MailHostnameSetReply>(d, ctx, "mail.hostname.set", req);
}

MailReloadReply MailReload(Daemon& d, const Context& ctx, const MailReloadRequest& req) {
  return call<MailReloadReply>(d, ctx, "mail.reload", req);
}

// The accounts are written by the conversion that belongs to mail::Account, so its unfilled fields
// travel too.
void to_json(nlohmann::json& j, const MailUsageRequest& r) { j = {{"accounts", r.Accounts}}; }

// Both counts are 64-bit because a mailbox can outgrow an int: 3 GiB is 3221225472 bytes, above
// the 32-bit limit of 2147483647.
void from_json(const nlohmann::json& j, MailUsageEntry& r) {
  Fields{j}("address", r.Address)("bytes", r.Bytes)("messages", r.Messages);
}

void from_json(const nlohmann::json& j, MailUsageReply& r) { Fields{j}("usage", r.Usage); }

MailUsageReply MailUsage(Daemon& d, const Context& ctx, const MailUsageRequest& req) {
  return call<MailUsageReply>(d, ctx, "mail.usage", req);
}

}  // namespace velqor::client
