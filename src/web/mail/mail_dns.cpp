// The records a mail domain needs in its zone. Switching mail on replaces
// the apex MX set by the panel's own record and the apex SPF record by the
// panel's: mail of a domain whose mail is on is received here. Switching it
// off keeps what points elsewhere.
#include "client/ops/dns.h"
#include "dns/mail.h"
#include "web/dns/dns_ops.h"
#include "web/mail/maildns.h"
#include "web/core/presence.h"
#include "web/core/server.h"
#include "web/sites/sitepush.h"

namespace velqor::web {

void mailDNS(const Server& s, const Context& ctx, const std::string& domain, const std::string& dkim, bool on) {
  auto& agent = s.requireAgent();
  const auto& cfg = s.config();
  std::optional<std::vector<dns::RRSet>> zone;
  try {
    zone = ops::zoneGet(agent, ctx, domain);
  } catch (const std::exception& e) {
    if (ops::noZone(e)) return;  // not served here: nothing to write
    throw;
  }
  auto apex = dns::sortApex(zone.value_or(std::vector<dns::RRSet>{}), domain, cfg.PanelDomain);

  if (on) {
    dns::MailRecordInputs in{domain, cfg.MailIPv4.empty() ? cfg.WebIPv4 : cfg.MailIPv4,
                             siteAddresses(s, ctx, domain).V4, dns::mailSPF(cfg.MailIPv4), dkim};
    client::DNSRecordSet(agent, ctx, {.Domain = domain, .Records = dns::mailRecordsOn(in, apex.keptTXT)});
    return;
  }
  try {
    client::DNSRecordDelete(agent, ctx, {.Domain = domain, .Records = dns::mailRecordsOff(apex)});
  } catch (const std::exception& e) {
    if (!ops::noZone(e)) throw;  // no zone: no records to remove
  }
  auto kept = dns::mailRecordsKept(apex);
  if (!kept.empty()) client::DNSRecordSet(agent, ctx, {.Domain = domain, .Records = kept});
}

void RefreshMailDNS(const Server& s, const Context& ctx) {
  try {
    if (s.store().Setting(ctx, "mail_dns_v2") == "done") return;
  } catch (const std::exception& e) {
    // unreadable: run as if it never succeeded
    s.logger().warn("read setting", {{"key", "mail_dns_v2"}, {"err", e}});
  }
  if (!mailInstalled(s, ctx)) return;
  std::map<std::string, std::string> dkim;
  std::vector<store::MailDomain> domains;
  try {
    dkim = syncMail(s, ctx);
    domains = s.store().MailDomains(ctx, store::Everyone());
  } catch (const std::exception& e) {
    s.logger().warn("refresh mail DNS", {{"err", e}});
    return;  // the next start tries again
  }
  for (const auto& d : domains) {
    if (!d.Enabled || !d.DNSManaged) continue;
    try {
      mailDNS(s, ctx, d.Name, dkim[d.Name], true);
    } catch (const std::exception& e) {
      s.logger().warn("mail DNS records", {{"domain", d.Name}, {"err", e}});
      return;
    }
  }
  try {
    s.store().SetSetting(ctx, "mail_dns_v2", "done");
  } catch (const std::exception& e) {
    s.logger().warn("store setting", {{"key", "mail_dns_v2"}, {"err", e}});
  }
}

}  // namespace velqor::web
