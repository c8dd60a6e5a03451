// Record family: measured disk and database usage per account. Its
// statements are methods of Store (store.h).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "store/base.h"
#include "store/users.h"

namespace velqor::store {

struct Usage {
  int64_t DiskBytes = 0;
  int64_t DatabaseBytes = 0;
  std::chrono::system_clock::time_point At{};  // the zero time when nothing is stored
  // What the quota display compares with the package's disk size.
  int64_t Total() const { return DiskBytes + DatabaseBytes; }
};

// One account the measuring job visits.
struct Measurable {
  std::string ID;
  std::string Username;
  std::string Parent;  // the parent reseller's user name, or empty
  std::string Role;    // "reseller" or "customer"
};

class UsageStore : public virtual StoreBase {
 public:
  // Replaces both sizes; the time of measurement is the database's now.
  void UpsertUsage(const Context& ctx, const std::string& userID, int64_t diskBytes, int64_t databaseBytes);
  // Adds an upload's size to the stored disk bytes (a negative size adds nothing).
  void AddDiskBytes(const Context& ctx, const std::string& userID, int64_t bytes);
  // Never fails: no row, or any failure, gives the zero Usage.
  Usage UsageOf(const Context& ctx, const std::string& userID);
  // The stored usage of every account the viewer may see, by user id.
  std::map<std::string, Usage> UsageFor(const Context& ctx, const User& viewer);
  // Resellers and customers with a system account, by user name.
  std::vector<Measurable> MeasurableUsers(const Context& ctx);
  // "engine:database" to the owner's id, over every customer database.
  std::map<std::string, std::string> DatabaseOwners(const Context& ctx);
};

}  // namespace velqor::store
