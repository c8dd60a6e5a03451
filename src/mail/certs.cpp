/*
 * Decides from the stored status and two times whether a certificate is due.
 */
#include "mail/certs.h"

namespace velqor::mail {

bool mailCertDue(const std::string& status, const std::optional<Time>& expiry, const std::optional<Time>& attempt,
                 Time now) {
  using namespace std::chrono;
  if (status.empty()) return true;
  // An end already past gives a negative difference, which is due too.
  if (status == "active") return expiry && *expiry - now < hours(24 * 30);
  if (status == "failed") return !attempt || now - *attempt >= hours(12);
  return false;
}

}  // namespace velqor::mail
