// The list of every operation, gathered from the subsystem headers.
#include "client/ops.h"

namespace velqor::client {

// The views point at string literals, which live as long as the program, so the returned vector
// may be kept freely.
std::vector<std::string_view> operationNames() {
  std::vector<std::string_view> all;
  // The lambda is generic because arrays of different lengths are different types. A new subsystem
  // list needs its own add line below.
  auto add = [&](const auto& list) { all.insert(all.end(), std::begin(list), std::end(list)); };
  add(kMailOperations);
  add(kFTPOperations);
  add(kDNSOperations);
  add(kSitesOperations);
  add(kAppsOperations);
  add(kSystemOperations);
  add(kShellOperations);
  add(kIPsOperations);
  add(kStatsOperations);
  add(kUsersOperations);
  add(kDatabasesOperations);
  add(kBackupsOperations);
  add(kFilesOperations);
  add(kPortsOperations);
  add(kImportOperations);
  return all;
}

}  // namespace velqor::client
