#include "web/sites/panel_aliases.h"

#include "base/strings.h"
#include "client/ops/sites.h"
#include "web/core/saga.h"
#include "web/core/server.h"

namespace velqor::web {

namespace {

// The stored state of an alias certificate; a failed write only costs a
// retry later, so it is logged and the work goes on.
void storeCert(const Server& s, const Context& ctx, const store::PanelDomain& d, const std::string& status,
               const std::string& err, std::optional<Time> expiry) {
  try {
    s.store().SetPanelCert(ctx, d.ID, status, err, expiry);
  } catch (const std::exception& e) {
    s.logger().warn("panel certificate state", {{"domain", d.Name}, {"err", e}});
  }
}

}  // namespace

int panelPort(const Server& s) { return s.config().PanelPort ? s.config().PanelPort : kDefaultPanelPort; }

std::string panelHost(const Server& s, const std::string& domain) {
  return "panel." + domain + ":" + std::to_string(panelPort(s));
}

std::vector<store::PanelDomain> panelDomains(const Server& s, const Context& ctx) {
  auto all = s.store().PanelDomains(ctx);
  // A site whose creation was refused and is not undone yet gets no alias
  // (no certificate, no place in the list) while it waits for the pass.
  auto pending = pendingCreations(s, ctx, "domain");
  std::erase_if(all, [&](const store::PanelDomain& d) {
    return "panel." + d.Name == s.config().PanelDomain || pending.count(d.ID);
  });
  return all;
}

void applyPanelDomains(const Server& s, const Context& ctx) {
  if (s.config().WebIPv4.empty()) return;
  // The list is read inside the turn: a push that starts later also reads
  // later, so the newest list lands last.
  s.pushes().run(ctx, "panel.domains.apply", [&] {
    client::PanelDomainsApplyRequest req;
    req.Port = panelPort(s);
    for (const auto& d : panelDomains(s, ctx)) req.Domains.push_back(d.Name);
    client::PanelDomainsApply(s.requireAgent(), ctx, req);
  });
}

std::string issuePanelCert(const Server& s, const Context& parent, store::PanelDomain d, bool push) {
  const auto ctx = parent.withTimeout(kPanelCertTimeout);
  const std::string alias = "panel." + d.Name;
  client::SSLIssueReply reply;
  try {
    reply = client::SSLIssue(s.requireAgent(), ctx, {.Domain = alias, .Names = std::nullopt, .Method = "http-01"});
  } catch (const std::exception& e) {
    auto msg = daemonMessage(e);
    storeCert(s, ctx, d, "failed", msg, std::nullopt);
    return alias + ": certificate failed: " + msg;
  }
  std::optional<Time> expiry;
  if (reply.NotAfter != Time{}) expiry = reply.NotAfter;
  storeCert(s, ctx, d, "active", "", expiry);
  if (push) {
    try {
      applyPanelDomains(s, ctx);
    } catch (const std::exception& e) {
      return alias + ": certificate issued, but nginx was not updated: " + daemonMessage(e);
    }
  }
  s.auditSystem("ssl.panel_issued", d.ID, {{"domain", d.Name}});
  return alias + ": certificate issued";
}

void issuePanelCertFor(const Server& s, const Context& ctx, const std::string& domain) {
  std::vector<store::PanelDomain> candidates;
  try {
    candidates = panelDomains(s, ctx);
  } catch (const std::exception& e) {
    // The next renewal pass issues it (its state is still "never issued").
    s.logger().warn("panel domains", {{"domain", domain}, {"err", e}});
    return;
  }
  for (const auto& d : candidates) {
    if (d.Name != domain) continue;
    // The issue outlives the request; only the server's end stops it.
    s.background([&s, d](const Context& task) { issuePanelCert(s, task, d); });
    return;
  }
}

void dropPanelDomain(const Server& s, const Context&, const std::string& domain) {
  s.background([&s, domain](const Context& task) {
    const std::string alias = "panel." + domain;
    // The panel's own domain keeps its certificate whatever happens to the
    // domain below it; a domain named like the alias owns its certificate.
    if (!str::equalFold(alias, s.config().PanelDomain)) {
      try {
        s.store().DomainIDByName(task, alias);
      } catch (const std::exception& e) {
        if (is(e, store::ErrNotFound)) {
          try {
            client::SSLRemove(s.requireAgent(), task, {.Domain = alias});
          } catch (const std::exception& re) {
            s.logger().info("panel alias certificate not removed", {{"domain", alias}, {"err", re}});
          }
        } else {
          // Unknown whether a site of that name exists: its certificate stays.
          s.logger().warn("panel alias lookup", {{"domain", alias}, {"err", e}});
        }
      }
    }
    try {
      applyPanelDomains(s, task);
    } catch (const std::exception& e) {
      s.logger().warn("panel domains", {{"err", e}});
    }
  });
}

std::vector<std::string> renewPanelCerts(const Server& s, const Context& ctx) {
  std::vector<std::string> lines;
  std::vector<store::PanelDomain> candidates;
  try {
    candidates = panelDomains(s, ctx);
  } catch (const std::exception& e) {
    return {std::string("cannot list the panel domains: ") + e.what()};
  }
  const auto now = s.now();
  for (const auto& d : candidates) {
    if (ctx.done()) break;
    // The list goes out once, after the pass: sent after every certificate
    // it would grow with the square of the number of domains.
    if (panelCertDue(d, now)) lines.push_back(issuePanelCert(s, ctx, d, false));
  }
  try {
    applyPanelDomains(s, ctx);
  } catch (const std::exception& e) {
    lines.push_back("panel domains: nginx was not updated: " + daemonMessage(e));
  }
  return lines;
}

bool panelCertDue(const store::PanelDomain& d, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (d.CertStatus.empty()) return true;
  if (d.CertStatus == "active") return d.CertExpiry && *d.CertExpiry - now < hours(24 * 30);
  if (d.CertStatus == "failed") return !d.CertAttempt || now - *d.CertAttempt >= hours(12);
  return false;
}

}  // namespace velqor::web
