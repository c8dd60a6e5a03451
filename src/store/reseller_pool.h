// Record family: reseller pool. A reseller's own package is the pool he hands
// out to his customers through the customer packages he owns; the writers
// here keep every hand-out within it, each inside one transaction that holds
// the reseller's users row lock. Its statements are methods of Store (store.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/base.h"
#include "store/packages.h"
#include "store/users.h"

namespace velqor::store {

// One pooled dimension: the pool's value, the sum over the customers'
// packages and the difference (negative when more is handed out than held).
struct PoolRow {
  std::string Label;
  int64_t Pool = 0;
  int64_t Allocated = 0;
  int64_t Free = 0;
};

// What a reseller holds and has handed out.
struct PoolSummary {
  std::optional<store::Package> Package;  // absent: the reseller has no package
  std::vector<PoolRow> Rows;              // one per dimension; empty without a pool
  int64_t Customers = 0;
  int64_t MaxCustomers = 0;
  int64_t CustomersFree = 0;
};

// A Package field holding one countable limit.
using PackageField = int64_t Package::*;

// The refusal of a customer package whose per-container cap is above its
// reseller's (ErrPoolExceeded with the detail): Field names the cap.
class PoolCapError : public Error {
 public:
  PoolCapError(PackageField field, std::string_view detail) : Error(ErrPoolExceeded, detail), Field(field) {}
  PackageField Field;
};

class ResellerPoolStore : public virtual StoreBase {
 public:
  // The pool page: the reseller's pool and what his customers' packages take
  // of it. Reads without locks.
  PoolSummary PoolOf(const Context& ctx, const std::string& resellerID);

  // Creates a user; a customer of a reseller only when his package fits into
  // the reseller's pool (pkg absent: tested as a package that offers nothing).
  // The journal's entry, when given, is written in the same transaction.
  std::string CreateCustomerChecked(const Context& ctx, const User& u, const std::optional<Package>& pkg,
                                    JournalStart* journal = nullptr);
  // Updates a user; a reseller's customer who gets another package only when
  // it fits. An absent pkg keeps the current package.
  void UpdateUserChecked(const Context& ctx, const User& current, const std::string& email, const std::string& fullName,
                         const std::optional<Package>& pkg, bool active);
  // Updates a package: a reseller's customer package only when the changed
  // sums fit his pool; a reseller package only when every reseller holding it
  // keeps what he has handed out. A customer package, new, changed or
  // assigned, holds per-container caps no larger than a capped pool's ("no
  // cap" included); a reseller package's caps are not held to his customers'.
  void UpdatePackageChecked(const Context& ctx, const Package& p);
  // Creates a package: a reseller's customer package only when it fits into
  // his pool on its own.
  std::string CreatePackageChecked(const Context& ctx, const Package& p);
  // The test of a changed reseller package against every reseller holding it.
  void CheckPoolEdit(const Context& ctx, const Package& p);
  // The assignment and package-edit tests on their own, without a lock.
  void CheckAssign(const Context& ctx, const std::string& resellerID, const std::string& userID,
                   const Package& p);
  void CheckPackageEdit(const Context& ctx, const std::string& resellerID, const Package& p);

 
  // The rules inside a caller's transaction (the limit tests of other
  // families take allocatedTo from here).
  struct CustomerPackages {
    std::vector<Package> packages;  // one entry per other customer that has a package
    int64_t count = 0;              // the other customers, with or without a package
  };
  // The packages of the reseller's customers except leaveOut, in one statement.
  static CustomerPackages customerPackages(Tx tx, const std::string& resellerID,
                                    const std::string& leaveOut);
  static std::optional<Package> resellerPool(Tx tx, const std::string& resellerID);
  // The sum of field over the packages of all of the reseller's customers.
  static int64_t allocatedTo(Tx tx, const std::string& resellerID, PackageField field);
  static void checkAssign(Tx tx, const std::string& resellerID, const std::string& userID,
                   const Package& p);
  static void checkPackageEdit(Tx tx, const std::string& resellerID, const Package& p);
  static void checkPoolEdit(Tx tx, const Package& p);
 protected:
  // Runs fn in one transaction that first locks the reseller's users row.
  void withResellerLock(const Context& ctx, const std::string& resellerID,
                        const std::function<void(Tx)>& fn);
};

}  // namespace velqor::store
