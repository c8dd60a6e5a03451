// The common base of the store's record families: the pool, the sentinel
// errors and the conventions every family follows.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log.h"

namespace velqor::pg {
class Pool;  // pg/pool.h
}  // namespace velqor::pg

namespace velqor::store {

// Times of the records (timestamptz, date): microseconds are kept.
using Time = std::chrono::system_clock::time_point;

// A statement context for the in-transaction twins of the store's methods:
// an open transaction (or a run without one). Opaque here, so that callers
// of the store never parse the database driver; see store/sql.h.
class Tx;

// The journal entry a creation writes with its row (store/journal.h): the
// adders take one, optionally, and write it in the row's transaction.
struct JournalStart;

// Sentinel errors; handlers test them with velqor::is().
extern const Sentinel ErrNotFound;           // "not found"
extern const Sentinel ErrExists;             // "already exists"
extern const Sentinel ErrInUse;              // "in use"
extern const Sentinel ErrLimit;              // "package limit reached"
extern const Sentinel ErrEngineNotIncluded;  // "database engine not included in the package"
extern const Sentinel ErrPoolExceeded;       // "exceeds the reseller's package"

// Every record family derives from this (virtually, so one Store holds one pool).
class StoreBase {
 public:
  pg::Pool& pool() const { return *pool_; }
  const std::shared_ptr<pg::Pool>& poolPtr() const { return pool_; }
  // Where the store reports what it does on its own (its listeners); standard
  // error unless set, which must happen before the first statement.
  void setLogger(const log::Logger& l) { log_ = &l; }
  const log::Logger& logger() const { return log_ ? *log_ : log::defaultLogger(); }

 protected:
  StoreBase() = default;
  std::shared_ptr<pg::Pool> pool_;
  const log::Logger* log_ = nullptr;
};

// Opens the pool and pings the database once; a failed ping leaves no pool.
std::shared_ptr<pg::Pool> Connect(const Context& ctx, const std::string& dsn, size_t maxConns = 32);
// Brings the schema up to date with the embedded migrations.
void Migrate(const Context& ctx, const std::string& dsn);

// Exactly 36 bytes, '-' at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool isUUID(std::string_view s);
// Backslash, '%' and '_' escaped with a backslash, wrapped in '%' (for ILIKE).
std::string likePattern(std::string_view search);

// SQLSTATE tests: 23505; 23503 or 23001.
bool isUnique(const std::exception& e);
bool isForeignKey(const std::exception& e);
// The database could not be reached or the connection broke (the server is
// down or restarting): the same request may succeed in a moment.
bool isUnavailable(const std::exception& e);

// One page of a list and the total count of the whole list.
template <class T>
struct Page {
  std::vector<T> items;
  int64_t total = 0;
};

}  // namespace velqor::store
