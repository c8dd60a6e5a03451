// Record family: role scope and package limits, shared by the families that
// list and create an account's objects. Its statements are methods of Store
// (store.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/base.h"
#include "store/reseller_pool.h"
#include "store/users.h"

namespace velqor::store {

// A role condition for a list query and the values of its parameters.
struct ScopeCond {
  std::string cond;
  std::vector<std::optional<std::string>> args;
};

// The rows of column's owner that viewer may see, the viewer's id bound as
// parameter n: an admin everything ("TRUE", no argument), a reseller his own
// and his customers', anyone else his own. Only the viewer's id and role are
// read.
ScopeCond scopeWhere(const std::string& column, int n, const User& viewer);

namespace sql {
struct Where;
}
// Adds scopeWhere's condition to w, its parameter behind w's own.
void addScope(sql::Where& w, const std::string& column, const User& viewer);

class LimitsStore : public virtual StoreBase {
 public:
  // Throws unless one more object of kind ("domains", "subdomains", "sites",
  // "apps", "containers", "mail_accounts", "ftp", "mail_lists",
  // "mail_aliases") is allowed for userID. Locks the owner's users row until
  // the caller's transaction ends: run it right before the insert, in the
  // insert's transaction.
  static void checkLimit(Tx tx, const std::string& userID, const std::string& kind);
};

}  // namespace velqor::store
