// Record family: packages. Its statements are methods of Store (store.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/base.h"
#include "store/users.h"

namespace velqor::store {

// A hosting plan. Sizes in MB; a maximum of 0 allows none (disk and traffic:
// no limit).
struct Package {
  std::string ID;
  std::optional<std::string> OwnerID;  // absent: an administrators' package
  std::string OwnerName;
  std::string Kind;  // "reseller" or "customer"
  std::string Name;
  std::string Description;
  bool Enabled = true;
  int64_t DiskMB = 0;
  int64_t BandwidthMB = 0;
  int64_t MaxDomains = 0;
  int64_t MaxSites = 0;
  int64_t MaxApps = 0;
  int64_t MaxEmail = 0;
  int64_t MaxFTP = 0;
  int64_t MaxCustomers = 0;
  int64_t MaxSubdomains = 0;
  int64_t MaxEmailLists = 0;
  int64_t MaxEmailForwarders = 0;
  std::vector<std::string> DBEngines;  // "postgresql", "mysql", "mongodb"
  int64_t MaxPG = 0;
  int64_t MaxMySQL = 0;
  int64_t MaxMongo = 0;
  int64_t MaxContainers = 0;
  int64_t ContainerCPU = 0;
  int64_t ContainerMem = 0;
  std::vector<std::string> PHPVersions;
  bool AllowFilebrowser = false;
  bool AllowCustomSSL = true;
  bool AllowDedicatedIP = false;
  bool BandwidthEnforce = false;
  int64_t UserCount = 0;  // users that have this package; read only
};

class PackagesStore : public virtual StoreBase {
 public:
  // A customer his own package, a reseller the packages he owns, an
  // administrator all; reseller packages first, then by name.
  std::vector<Package> ListPackages(const Context& ctx, const User& viewer);
  // How many packages ListPackages gives, in one count.
  int64_t CountPackages(const Context& ctx, const User& viewer);
  // ErrNotFound for a malformed id (without a query) or a missing row.
  Package PackageByID(const Context& ctx, const std::string& id);
  // Returns the new id; "already exists: package name" when the owner has one.
  std::string CreatePackage(const Context& ctx, const Package& p);
  // Writes every value but owner and kind; a stored kind other than p.Kind
  // matches no row (ErrNotFound).
  void UpdatePackage(const Context& ctx, const Package& p);
  // ErrInUse while a user still has the package.
  void DeletePackage(const Context& ctx, const std::string& id);

  // The same statements inside a caller's transaction (the reseller pool's
  // checked writers run them under the reseller's row lock).
  static Package packageByID(Tx tx, const std::string& id);
  static std::string createPackage(Tx tx, const Package& p);
  static void updatePackageTx(Tx tx, const Package& p);
};

}  // namespace velqor::store
