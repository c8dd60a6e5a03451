// PostgreSQL: a bounded pool of libpqxx connections, helpers that run a
// statement on a pooled connection or a function inside one transaction,
// and the migration runner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <pqxx/pqxx>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/embed.h"

namespace velqor::pg {

class Pool {
 public:
  // maxConns connections at most; they are opened on demand.
  Pool(std::string dsn, size_t maxConns);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A borrowed connection. It goes back to the pool when the lease ends,
  // unless it broke (then it is closed and the next borrower opens a new one).
  class Lease {
   public:
    Lease(Pool* p, std::unique_ptr<pqxx::connection> c) : pool_(p), conn_(std::move(c)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    pqxx::connection& operator*() { return *conn_; }
    pqxx::connection* operator->() { return conn_.get(); }
    void discard() { discard_ = true; }

   private:
    Pool* pool_;
    std::unique_ptr<pqxx::connection> conn_;
    bool discard_ = false;
  };

  // Waits for a free connection until the context is done. Borrowers that
  // wait are served in arrival order: a released connection goes straight to
  // the longest waiter, so a thread that borrows again at once cannot take it
  // first and starve the queue.
  Lease acquire(const Context& ctx);
  // Closes idle connections and refuses further borrowing.
  void close();
  const std::string& dsn() const { return dsn_; }
  size_t maxConns() const { return max_; }

 private:
  // A borrower in the queue; release() fills conn, or grants room to open one.
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<pqxx::connection> conn;
    bool mayOpen = false;
  };
  void release(std::unique_ptr<pqxx::connection> c, bool discard);
  Lease open(const Context& ctx);  // open_ already counts the new connection
  std::string dsn_;
  size_t max_;
  std::mutex mu_;
  std::deque<Waiter*> waiters_;  // oldest first
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  size_t open_ = 0;  // connections that exist: idle or lent
  bool closed_ = false;
};

// Runs fn(pqxx::connection&) on a pooled connection; a connection that broke
// during fn is not reused.
template <class F>
auto withConn(Pool& pool, const Context& ctx, F&& fn) {
  auto lease = pool.acquire(ctx);
  try {
    return fn(*lease);
  } catch (const pqxx::broken_connection&) {
    lease.discard();
    throw;
  } catch (const pqxx::in_doubt_error&) {
    lease.discard();
    throw;
  }
}

// Runs fn(pqxx::nontransaction&): a read or a single statement that needs no
// transaction of its own (one round trip, no BEGIN/COMMIT).
template <class F>
auto withRead(Pool& pool, const Context& ctx, F&& fn) {
  return withConn(pool, ctx, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    return fn(static_cast<pqxx::transaction_base&>(tx));
  });
}

// Runs fn(pqxx::work&) inside one transaction, committed when fn returns and
// rolled back when it throws.
template <class F>
auto withTx(Pool& pool, const Context& ctx, F&& fn) {
  return withConn(pool, ctx, [&](pqxx::connection& c) {
    pqxx::work tx(c);
    if constexpr (std::is_void_v<decltype(fn(static_cast<pqxx::transaction_base&>(tx)))>) {
      fn(static_cast<pqxx::transaction_base&>(tx));
      tx.commit();
    } else {
      auto r = fn(static_cast<pqxx::transaction_base&>(tx));
      tx.commit();
      return r;
    }
  });
}

// The SQLSTATE of a database error, or "" for any other exception.
std::string sqlstate(const std::exception& e);

// A parsed migration file.
struct Migration {
  int64_t version = 0;
  std::string name;
  std::vector<std::string> up;    // statements of the up section
  std::vector<std::string> down;  // statements of the down section
};

// Splits a migration file. Sections start with the lines "-- velqor:up" and
// "-- velqor:down"; statements end at a line whose last character is ';',
// except between "-- velqor:begin" and "-- velqor:end", which is one
// statement. Throws on a malformed file.
Migration parseMigration(std::string_view name, std::string_view text);

// The runner's version table.
inline constexpr const char* kVersionTable = "velqor_schema_version";

// Applies every pending migration of files in version order, each in its own
// transaction together with its row in the version table. Errors come back
// wrapped as "migrate: ..." (applying) or "migration runner: ..." (set-up).
void migrate(const Context& ctx, const std::string& dsn, std::span<const embed::File> files);

}  // namespace velqor::pg
