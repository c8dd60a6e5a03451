// The accounts the app and container tests work with: an administrator, two
// resellers and a customer of each, every one with a home folder.
#pragma once

#include "web/panel.h"

namespace paneltest {

struct WorkloadPanel : Panel {
  WorkloadPanel() { start({}, {.agent = true, .box = true}); }
  // A user with a home folder; a reseller or customer with a package of
  // maxApps apps and 5 containers, sites and domains.
  std::string add(const std::string& name, const std::string& role, const std::string& parent = "", int maxApps = 5) {
    std::optional<store::Package> p;
    if (role != "admin") {
      p.emplace();
      p->Name = name;
      p->MaxApps = maxApps;
      p->MaxContainers = p->MaxSites = p->MaxDomains = 5;
    }
    return user(name, role, {.parent = parent, .package = p, .home = true});
  }
  std::string admin = add("root", "admin");
  std::string rita = add("rita", "reseller");
  std::string ann = add("ann", "customer", rita);
  std::string rolf = add("rolf", "reseller");
  std::string bob = add("bob", "customer", rolf);
  std::string annT = tokenOf(ann), ritaT = tokenOf(rita), bobT = tokenOf(bob);
};

}  // namespace paneltest
