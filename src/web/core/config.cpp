// Values derived from the configuration.
#include "web/core/config.h"

#include "base/strings.h"

namespace velqor::web {

std::string baseDomain(const Config& cfg) {
  auto labels = str::split(cfg.PanelDomain, ".");
  if (labels.size() < 3) return "";
  return str::join(std::vector<std::string>(labels.begin() + 1, labels.end()), ".");
}

}  // namespace velqor::web
