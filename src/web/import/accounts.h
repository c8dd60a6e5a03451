// The import's packages and accounts (private to web/import): a source user
// sent to a reseller as a new customer gets a package of that reseller named
// after its source package and sized for what the run's users of that
// package hold, keeps a password hash the sign-in can check, and gets its
// system account here. A repeated run finds what an earlier one made.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/packages.h"
#include "store/users.h"
#include "web/import/session.h"

namespace velqor::web {

class Server;

// What one source user needs of a package: DiskMB (-1: no limit),
// MaxDomains, MaxSubdomains, MaxSites, MaxApps, MaxEmail,
// MaxEmailForwarders and MaxMySQL; every other value zero.
store::Package importUsage(const std::vector<da::Database>& dbs, const da::User& u);

// Source package name ("" included) -> the largest needs of the users of it.
using importNeeds = std::map<std::string, store::Package>;
// Merges one user's needs into the table: DiskMB -1 when either is, else the
// larger; every count the larger.
void mergeNeeds(importNeeds& table, const std::string& package, const store::Package& need);

// The address of the account's own system mailbox here ("name@domain"), or
// "" when it has none to bring over.
std::string systemMailbox(const da::User& u);

// The name of the package the import makes for a source package.
std::string importPackageName(const std::string& sourcePackage);

// The reseller's package of the import's name, found or made.
store::Package importPackage(const Server& s, const Context& ctx, const std::string& sourcePackage,
                             const std::vector<std::string>& php, const store::User& reseller,
                             const store::Package& need, const std::vector<std::string>& engines);

// The customer a source user becomes under reseller, found (an earlier run)
// or made with its package and system account; nullopt when the user is to
// be skipped (the reason is in the log).
std::optional<store::User> importUser(const Server& s, const Context& ctx, const std::vector<std::string>& php,
                                      const std::vector<std::string>& engines, const da::User& u,
                                      const store::User& reseller, const store::Package& need);

}  // namespace velqor::web
