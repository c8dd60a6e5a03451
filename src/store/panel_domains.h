// Record family: the top-level domains under which the panel answers as
// panel.<domain>, with the state of that alias's certificate. Its statements
// are methods of Store (store.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "store/base.h"

namespace velqor::store {

struct PanelDomain {
  std::string ID;
  std::string Name;
  std::string UserID;
  std::string CertStatus;  // "", "active" or "failed"
  std::string CertError;
  std::optional<std::chrono::system_clock::time_point> CertAttempt;
  std::optional<std::chrono::system_clock::time_point> CertExpiry;
};

class PanelDomainsStore : public virtual StoreBase {
 public:
  // Every account's top-level domains by name, except those whose panel.
  // name is a real domain of its own.
  std::vector<PanelDomain> PanelDomains(const Context& ctx);
  // Records an attempt (now); an absent expiry keeps the stored one. An id
  // without a row changes nothing.
  void SetPanelCert(const Context& ctx, const std::string& domainID, const std::string& status,
                    const std::string& errText, std::optional<std::chrono::system_clock::time_point> expiry);
};

}  // namespace velqor::store
