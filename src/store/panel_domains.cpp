/*
 * Lists the top-level domains eligible for a panel alias together with their certificate state,
 * and records the outcome of certificate attempts. Both work on the panel_cert columns of the
 * domains table, so what SetPanelCert writes is what PanelDomains returns next.
 */
#include "store/panel_domains.h"

#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {

std::vector<PanelDomain> PanelDomainsStore::PanelDomains(const Context& ctx) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The inner query looks at all domains, whoever owns them: a row panel.shop.example under any
    // account removes shop.example from the list.
    auto r = sql::run(tx, 
        "SELECT d.id::text, d.name::text, d.user_id::text, d.panel_cert_status, d.panel_cert_error, "
        "d.panel_cert_attempt, d.panel_cert_expires FROM domains d WHERE d.parent_id IS NULL"
        " AND NOT EXISTS (SELECT 1 FROM domains p WHERE p.name = 'panel.' || d.name) ORDER BY d.name");
    std::vector<PanelDomain> out;
    out.reserve(r.size());
    for (const auto& row : r) {
      PanelDomain p;
      p.ID = sql::text(row[0]);
      p.Name = sql::text(row[1]);
      p.UserID = sql::text(row[2]);
      p.CertStatus = sql::text(row[3]);
      p.CertError = sql::text(row[4]);
      // NULL leaves the optional empty, which keeps "no attempt yet" apart from a real time.
      if (!row[5].is_null()) p.CertAttempt = sql::timeOf(row[5]);
      if (!row[6].is_null()) p.CertExpiry = sql::timeOf(row[6]);
      out.push_back(std::move(p));
    }
    return out;
  });
}

void PanelDomainsStore::SetPanelCert(const Context& ctx, const std::string& domainID, const std::string& status,
                                     const std::string& errText,
                                     std::optional<std::chrono::system_clock::time_point> expiry) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // COALESCE lets a failed renewal be recorded without losing the expiry of the certificate
    // obtained before. Status and error text are always overwritten, so an empty errText clears an
    // old message.
    sql::run(tx, 
        "UPDATE domains SET panel_cert_status = $2, panel_cert_error = $3, panel_cert_attempt = now(), "
        "panel_cert_expires = COALESCE($4::timestamptz, panel_cert_expires) WHERE id = $1::uuid",
        domainID, status, errText, sql::optTimeParam(expiry));
  });
}

}  // namespace velqor::store
