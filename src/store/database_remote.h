// Record family: networks from which a customer's database may be reached
// from outside. Its statements are methods of Store (store.h).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "store/base.h"

namespace velqor::store {

// At most this many networks per database.
inline constexpr int kMaxRemoteAddresses = 10;

class DatabaseRemoteStore : public virtual StoreBase {
 public:
  // The database's networks in cidr text form, in the order they were added.
  std::vector<std::string> RemoteAddresses(const Context& ctx, const std::string& databaseID);
  // ErrLimit "at most 10 addresses"; ErrExists "address already listed".
  void AddRemoteAddress(const Context& ctx, const std::string& databaseID, const std::string& network);
  // A pair that is not stored is no error.
  void RemoveRemoteAddress(const Context& ctx, const std::string& databaseID, const std::string& network);
  // Every database of the engine by name, each with its networks (possibly none).
  std::map<std::string, std::vector<std::string>> RemoteRules(const Context& ctx, const std::string& engine);
};

}  // namespace velqor::store
