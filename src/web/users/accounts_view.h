// Accounts and packages as the user, package and pool pages show them.
#pragma once

#include <nlohmann/json.hpp>

#include "store/packages.h"
#include "store/users.h"

namespace velqor::web {

nlohmann::json packageJSON(const store::Package& p);
nlohmann::json userJSON(const store::User& u);

// Whether viewer may open, change and delete the package: an administrator
// every package, a reseller only the customer packages he owns.
bool packageMayManage(const store::User& viewer, const store::Package& p);

}  // namespace velqor::web
