/*
 * Tells from a panel domain's certificate status and times whether issuing is due; an unlisted
 * status or an unknown end is not.
 */
#include "web/panel_aliases.h"

namespace velqor::web {

bool panelCertDue(const store::PanelDomain& d, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (d.CertStatus.empty()) return true;
  if (d.CertStatus == "active") return d.CertExpiry && *d.CertExpiry - now < hours(24 * 30);
  if (d.CertStatus == "failed") return !d.CertAttempt || now - *d.CertAttempt >= hours(12);
  return false;
}

}  // namespace velqor::web
