/*
 * Turns package and user records into the JSON the pages read, and decides who may manage a
 * package. The two converters copy fields, add flags and texts worked out from them, and put empty
 * strings for missing optional values, so their keys are always present. They check no rights:
 * packageMayManage is a separate test that callers have to make themselves.
 */
#include "web/users/accounts_view.h"

#include "base/strings.h"
#include "web/core/server.h"

namespace velqor::web {

// The two empty lists read differently: no DBEngines gives "none", no PHPVersions gives "all
// installed". HasOwner keeps a missing owner apart from the empty OwnerID that stands for it.
nlohmann::json packageJSON(const store::Package& p) {
  return {{"ID", p.ID},
          {"OwnerID", p.OwnerID.value_or("")},
          {"HasOwner", p.OwnerID.has_value()},
          {"OwnerName", p.OwnerName},
          {"Kind", p.Kind},
          {"KindReseller", p.Kind == "reseller"},
          {"Name", p.Name},
          {"Description", p.Description},
          {"Enabled", p.Enabled},
          {"DiskMB", p.DiskMB},
          {"BandwidthMB", p.BandwidthMB},
          {"BandwidthTB", tb(p.BandwidthMB)},
          {"MaxDomains", p.MaxDomains},
          {"MaxSites", p.MaxSites},
          {"MaxApps", p.MaxApps},
          {"MaxEmail", p.MaxEmail},
          {"MaxFTP", p.MaxFTP},
          {"MaxCustomers", p.MaxCustomers},
          {"MaxSubdomains", p.MaxSubdomains},
          {"MaxEmailLists", p.MaxEmailLists},
          {"MaxEmailForwarders", p.MaxEmailForwarders},
          {"DBEngines", p.DBEngines},
          {"EnginesText", p.DBEngines.empty() ? std::string("none") : str::join(p.DBEngines, ", ")},
          {"MaxPG", p.MaxPG},
          {"MaxMySQL", p.MaxMySQL},
          {"MaxMongo", p.MaxMongo},
          {"MaxContainers", p.MaxContainers},
          {"ContainerCPU", p.ContainerCPU},
          {"ContainerMem", p.ContainerMem},
          {"PHPVersions", p.PHPVersions},
          {"PHPText", p.PHPVersions.empty() ? std::string("all installed") : str::join(p.PHPVersions, ", ")},
          {"AllowFilebrowser", p.AllowFilebrowser},
          {"AllowCustomSSL", p.AllowCustomSSL},
          {"AllowDedicatedIP", p.AllowDedicatedIP},
          {"BandwidthEnforce", p.BandwidthEnforce},
          {"UserCount", p.UserCount}};
}

// Fields are named one by one, so PasswordHash stays out of the page data and a new field of User
// appears only once it is added here.
nlohmann::json userJSON(const store::User& u) {
  return {{"ID", u.ID},
          {"Username", u.Username},
          {"Email", u.Email},
          {"FullName", u.FullName},
          {"Role", u.Role},
          {"IsAdmin", u.Role == "admin"},
          {"PackageName", u.PackageName},
          {"IsActive", u.IsActive},
          {"HomeDir", u.HomeDir.value_or("")},
          {"TOTPEnabled", u.TOTPEnabled}};
}

bool packageMayManage(const store::User& viewer, const store::Package& p) {
  if (viewer.Role == "admin") return true;
  // OwnerID is tested before it is dereferenced, as reading an empty optional is undefined. A
  // package without an owner, one of another reseller, or one of a kind other than "customer" is
  // refused.
  if (viewer.Role == "reseller") return p.OwnerID && *p.OwnerID == viewer.ID && p.Kind == "customer";
  return false;
}

}  // namespace velqor::web
