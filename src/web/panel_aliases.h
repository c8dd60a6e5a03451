// The panel under each customer domain's own name: panel.<domain> on the
// panel's port, with its own certificate.
#pragma once

#include <chrono>
#include <string>

#include "store/panel_domains.h"

namespace velqor::web {

inline constexpr int kDefaultPanelPort = 2006;

// Whether the renewal pass issues the alias's certificate now: never issued;
// active with a known end less than 30 days away; failed, with no attempt
// recorded or the last one at least 12 hours ago.
bool panelCertDue(const store::PanelDomain& d, std::chrono::system_clock::time_point now);

}  // namespace velqor::web
