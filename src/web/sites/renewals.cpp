/*
 * A background loop wakes, takes the renewal turn and walks the site certificates, then the
 * panel's own, the mail names, the panel aliases and the country database, gathering one text line
 * per noteworthy result for the log. A site or panel certificate is first read from the agent, and
 * only if it needs replacing is a new one requested and then loaded by the servers. Failures on
 * that path become a line or a log entry instead of an exception, so one bad certificate does not
 * stop the next. Retry spacing comes from the stored row for sites, but from a mutex-guarded map
 * in memory for the panel.
 */
#include "web/sites/renewals.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "client/ops/ftp.h"
#include "client/ops/mail.h"
#include "client/ops/sites.h"
#include "client/ops/stats.h"
#include "web/mail/maildns.h"
#include "web/core/owners.h"
#include "web/sites/panel_aliases.h"
#include "web/core/server.h"
#include "web/sites/sitepush.h"

namespace velqor::web {

namespace {

// Store writes of the outcome: a failure leaves the row as it was and the
// line says what happened all the same.
void record(const Server& s, const Context& ctx, const std::string& domainID, const std::string& status,
            const std::string& error, const std::optional<Time>& expiry) {
  try {
    s.store().RecordRenewal(ctx, domainID, status, error, expiry);
  } catch (const std::exception& e) {
    s.logger().warn("record certificate renewal", {{"domain_id", domainID}, {"err", e}});
  }
}

// Whether the pass looks at the site's certificate now.
bool siteDue(const store::Site& site, Time now) {
  // An active certificate passes at any age, because renewSite leaves the decision on its
  // remaining life to the agent. A failed one waits out kRenewRetry: if the attempt was at 02:00,
  // a pass at 08:00 skips it (6 h) and one at 14:00 takes it (12 h). Failed with no attempt time
  // is taken at once.
  if (site.CertProvider != "letsencrypt" || site.CertStatus.empty() || site.CertStatus == "pending") return false;
  if (site.CertStatus == "failed" && site.CertAttempt && now - *site.CertAttempt < kRenewRetry) return false;
  return true;
}

}  // namespace

namespace {

// When the last failed attempt to replace the panel's temporary certificate
// was made, by domain (in memory only, one per server).
struct panelAttempts {
  std::mutex mu;  // guards tried
  std::map<std::string, Time> tried;
};

}  // namespace

// A domain without an entry is due, which is also the state after a restart since the map is not
// stored. Exactly 12 hours counts as due.
bool panelRetryDue(const Server& s, const std::string& domain) {
  auto& a = s.areaState<panelAttempts>();
  std::lock_guard lk(a.mu);
  auto it = a.tried.find(domain);
  return it == a.tried.end() || s.now() - it->second >= kRenewRetry;
}

void notePanelAttempt(const Server& s, const std::string& domain) {
  auto t = s.now();
  auto& a = s.areaState<panelAttempts>();
  std::lock_guard lk(a.mu);
  a.tried[domain] = t;
}

void forgetPanelAttempt(const Server& s, const std::string& domain) {
  auto& a = s.areaState<panelAttempts>();
  std::lock_guard lk(a.mu);
  a.tried.erase(domain);
}

client::SSLInfoReply sslInfo(const Server& s, const Context& ctx, const std::string& domain) {
  return client::SSLInfo(s.requireAgent(), ctx, {.Domain = domain});
}

std::string renewSite(const Server& s, const Context& parent, store::Site site) {
  // One deadline covers reading, issuing, publishing and recording, so a slow issue leaves less
  // time for the steps after it.
  const auto ctx = parent.withTimeout(kRenewTimeout);
  const std::string& domain = site.Domain;
  client::SSLInfoReply info;
  try {
    info = sslInfo(s, ctx, domain);
  } catch (const std::exception& e) {
    return domain + ": cannot read the certificate: " + daemonMessage(e);
  }
  if (!info.Present) {
    record(s, ctx, site.DomainID, "failed", kCertFilesMissing, std::nullopt);
    return domain + ": certificate files missing";
  }
  // The agent's verdict decides here. The row is written only when its expiry is missing or
  // differs from the certificate's, which spares a store write per site on every quiet pass; the
  // empty result is dropped by RenewOnce.
  if (!info.NeedsRenewal) {
    if (!site.CertExpiry || *site.CertExpiry != info.Info.NotAfter)
      record(s, ctx, site.DomainID, "active", "", info.Info.NotAfter);
    return "";
  }
  // The owner is read before anything is issued, because applySite cannot publish the site without
  // one.
  store::User owner;
  try {
    owner = s.store().UserByID(ctx, site.OwnerID);
  } catch (const std::exception& e) {
    if (!is(e, store::ErrNotFound)) s.logger().warn("renewal: read owner", {{"domain", domain}, {"err", e}});
    return domain + ": owner not found";
  }
  // The new certificate asks for the names the current one carries, so an extra name on it is not
  // lost; the bare domain is used only when the agent reports none.
  std::vector<std::string> names = info.Info.Names;
  if (names.empty()) names.push_back(domain);
  client::SSLIssueReply issued;
  try {
    issued = client::SSLIssue(s.requireAgent(), ctx, {.Domain = domain, .Names = names, .Method = "http-01"});
  } catch (const std::exception& e) {
    auto msg = daemonMessage(e);
    record(s, ctx, site.DomainID, "failed", msg, std::nullopt);
    s.auditSystem("ssl.renew_failed", site.DomainID, {{"domain", domain}, {"error", msg}});
    return domain + ": renewal failed: " + msg;
  }
  std::optional<Time> expiry;
  // A default Time means the reply gave no end date; it is kept as "unknown" rather than stored as
  // a real date.
  if (issued.NotAfter != Time{}) expiry = issued.NotAfter;
  try {
    // applySite sends the site's whole definition, so every field is copied from the stored row; a
    // field left out here would reach the agent as its default. SSL is set outright because a
    // certificate was just issued.
    siteConfig conf;
    conf.Parent = parentName(s, ctx, owner);
    conf.DomainID = site.DomainID;
    conf.Domain = domain;
    conf.Docroot = site.Docroot;
    conf.Kind = site.Kind;
    conf.PHPVersion = site.PHPVersion;
    conf.ProxyHost = site.ProxyHost;
    conf.ProxyPort = static_cast<int>(site.ProxyPort);
    conf.WWW = site.WWW;
    conf.SSL = true;
    conf.ForceHTTPS = site.ForceHTTPS;
    applySite(s, ctx, owner, conf);
  } catch (const std::exception& e) {
    auto text = "certificate renewed but nginx was not reloaded: " + daemonMessage(e);
    record(s, ctx, site.DomainID, "failed", text, std::nullopt);
    return domain + ": " + text;
  }
  record(s, ctx, site.DomainID, "active", "", expiry);
  s.auditSystem("ssl.renewed", site.DomainID, {{"domain", domain}});
  return domain + ": renewed";
}

std::string renewPanel(const Server& s, const Context& parent) {
  const std::string p = s.config().PanelDomain;
  if (p.empty()) return "";
  const auto ctx = parent.withTimeout(kRenewTimeout);
  client::SSLInfoReply info;
  try {
    info = sslInfo(s, ctx, p);
  } catch (const std::exception& e) {
    s.logger().warn("renewal: read the panel certificate", {{"domain", p}, {"err", e}});
    return "";  // the next pass looks again
  }
  if (!info.Present) return "";
  // The installer's self-signed stand-in names the panel domain as its issuer.
  const bool temporary = info.Info.Issuer == p;
  // A temporary certificate follows only the 12-hour retry timer and a real one only the agent's
  // verdict. A failed real renewal is therefore tried again on the next pass, while a failed
  // replacement sits out passes until 12 hours are over.
  if (temporary ? !panelRetryDue(s, p) : !info.NeedsRenewal) return "";
  try {
    client::SSLIssue(s.requireAgent(), ctx, {.Domain = p, .Names = std::nullopt, .Method = "http-01"});
  } catch (const std::exception& e) {
    // Noted for both kinds, though the timer is read only while the certificate is temporary. A
    // failed replacement then ends without a line or an audit entry.
    notePanelAttempt(s, p);
    if (temporary) return "";
    auto msg = daemonMessage(e);
    s.auditSystem("ssl.renew_failed", p, {{"domain", p}, {"error", msg}});
    return p + " (panel): renewal failed: " + msg;
  }
  // nginx comes first and its failure ends the function, so the mail and FTP reloads and the audit
  // entry are skipped. Those two reloads only log a failure, and neither holds up the other.
  try {
    client::NginxReload(s.requireAgent(), ctx);
  } catch (const std::exception& e) {
    return p + " (panel): certificate renewed but nginx was not reloaded: " + daemonMessage(e);
  }
  auto reload = [&](const char* op, auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      s.logger().warn("a server did not reload the renewed certificate", {{"op", op}, {"err", daemonMessage(e)}});
    }
  };
  reload("mail.reload", [&] { client::MailReload(s.requireAgent(), ctx); });
  reload("ftp.reload", [&] { client::FTPReload(s.requireAgent(), ctx); });
  s.auditSystem("ssl.renewed", p, {{"domain", p}, {"panel", true}});
  return p + " (panel): " + (temporary ? "replaced the temporary certificate" : "renewed");
}

std::vector<std::string> RenewOnce(const Server& s, const Context& ctx) {
  std::vector<std::string> lines;
  auto add = [&](std::string line) {
    if (!line.empty()) lines.push_back(std::move(line));
  };
  // Held in an optional outside the try block so that the turn lasts until the function returns,
  // not just until it is entered.
  std::optional<Serializer::Turn> turn;
  try {
    turn.emplace(s.pushes().enter(ctx, "renewal pass"));
  } catch (const std::exception&) {
    return lines;  // stopped while another pass ran; that pass did the work
  }
  std::vector<store::Site> sites;
  try {
    sites = s.store().ListSites(ctx, store::Everyone());
  } catch (const std::exception& e) {
    return {std::string("cannot list sites: ") + e.what()};
  }
  // All sites are measured against the same instant, however long the earlier renewals take.
  const auto now = s.now();
  for (const auto& site : sites) {
    if (ctx.done()) break;
    if (siteDue(site, now)) add(renewSite(s, ctx, site));
  }
  if (!s.config().PanelDomain.empty() && !ctx.done()) add(renewPanel(s, ctx));
  for (auto& l : renewMailCerts(s, ctx)) add(std::move(l));
  for (auto& l : renewPanelCerts(s, ctx)) add(std::move(l));
  try {
    // This is a plain text search in the reply: a database that was already current adds no line,
    // and neither would a reply with a space after the colon.
    if (client::GeoIPUpdate(s.requireAgent(), ctx).find(R"("updated":true)") != std::string::npos)
      add("country database: updated");
  } catch (const std::exception& e) {
    add("country database: " + daemonMessage(e));
  }
  return lines;
}

void RunRenewals(const Server& s, const Context& ctx) {
  if (!ctx.sleep(std::chrono::seconds(60))) return;
  for (;;) {
    for (const auto& line : RenewOnce(s, ctx)) s.logger().info("certificate renewal", {{"result", line}});
    if (!ctx.sleep(std::chrono::hours(6))) return;
  }
}

}  // namespace velqor::web
