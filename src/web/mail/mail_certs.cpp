// Certificates of the mail names of a domain (mail., imap., pop., smtp. and
// webmail. before it): one attempt, and the renewal pass.
#include "client/ops/mail.h"
#include "mail/certs.h"
#include "web/dns/dns_ops.h"
#include "web/mail/maildns.h"
#include "web/core/presence.h"
#include "web/core/server.h"

namespace velqor::web {

// Failures of the agent, sync and reload steps come back as the returned sentence instead of an
// exception, so one domain's failure doesn't end the pass in renewMailCerts.
std::string issueMailCert(const Server& s, const Context& parent, const store::MailDomain& d) {
  // One 300-second budget covers the whole attempt: if issuing takes 280, the state write, sync
  // and reload share the remaining 20.
  auto ctx = parent.withTimeout(std::chrono::seconds(300));
  auto& st = s.store();
  std::optional<ops::Time> expiry;
  try {
    expiry = ops::sslMailIssue(s.requireAgent(), ctx, d.Name);
  } catch (const std::exception& e) {
    auto msg = daemonMessage(e);
    try {
      st.SetMailCert(ctx, d.ID, "failed", msg, std::nullopt);
    } catch (const std::exception& err) {
      // the row keeps its state; the domain stays due
      s.logger().warn("store mail certificate state", {{"domain", d.Name}, {"err", err}});
    }
    return d.Name + " (mail): certificate failed: " + msg;
  }
  try {
    // Stored before the sync and reload, so a failure in either still leaves the domain recorded
    // as active with its new expiry.
    st.SetMailCert(ctx, d.ID, "active", "", expiry);
  } catch (const std::exception& e) {
    // the row keeps its state; the domain stays due
    s.logger().error("store mail certificate state", {{"domain", d.Name}, {"err", e}});
  }
  try {
    syncMail(s, ctx);
  } catch (const std::exception& e) {
    return d.Name + " (mail): certificate issued, but the mail servers were not updated: " + daemonMessage(e);
  }
  try {
    client::MailReload(s.requireAgent(), ctx);
  } catch (const std::exception& e) {
    return d.Name + " (mail): certificate issued, but the mail servers did not reload: " + daemonMessage(e);
  }
  // Reached only after both sync and reload succeed; the early returns above leave no audit entry.
  s.auditSystem("ssl.mail_issued", d.ID, {{"domain", d.Name}});
  return d.Name + " (mail): certificate issued";
}

// An empty result means that mail isn't installed or that no domain was attempted.
std::vector<std::string> renewMailCerts(const Server& s, const Context& ctx) {
  if (!mailInstalled(s, ctx)) return {};
  std::vector<store::MailDomain> domains;
  try {
    domains = s.store().MailDomains(ctx, store::Everyone());
  } catch (const std::exception& e) {
    return {std::string("cannot list mail domains: ") + e.what()};
  }
  std::vector<std::string> out;
  for (const auto& d : domains) {
    // Read anew for each domain, because the previous attempt may have taken minutes.
    auto now = s.now();
    // After cancellation the remaining domains are skipped, and the sentences gathered so far are
    // still returned.
    if (ctx.done() || !d.Enabled) continue;
    if (mail::mailCertDue(d.CertStatus, d.CertExpiry, d.CertAttempt, now)) out.push_back(issueMailCert(s, ctx, d));
  }
  return out;
}

}  // namespace velqor::web
