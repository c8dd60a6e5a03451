// PostgreSQL, the part every caller may see: the bounded connection pool,
// the request scope that keeps one pooled connection for a whole request,
// and the migration runner. The statement helpers, which need libpqxx, are
// in pg/pg.h; this header does not include libpqxx.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/embed.h"

namespace pqxx {
class connect_direct;
template <typename CONNECTPOLICY>
class basic_connection_base;
using connection = basic_connection_base<connect_direct>;
}  // namespace pqxx

namespace velqor::pg {

struct HeldConn;  // the connection a request scope keeps (RequestConn)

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
    Lease(Pool* p, std::unique_ptr<pqxx::connection> c);
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    pqxx::connection& operator*() { return *conn_; }
    pqxx::connection* operator->() { return conn_.get(); }
    void discard() { discard_ = true; }

   private:
    friend class Pool;
    friend class Use;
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

  // Calls fn with the notice's text when a statement run on a connection of
  // this pool raised a notice that holds marker, once the use of the
  // connection that ran it has ended (withConn, withTx: after the commit or
  // the rollback), on the thread that ran it. A trigger that announces a
  // change with NOTIFY for other processes can so tell this one at once,
  // before the request that made the change goes on. Set once, before
  // requests run.
  // setup runs once on each connection of the pool (the connections that
  // should raise the notice say so there).
  using NoticeFn = std::function<void(const std::string& notice)>;
  void onNotice(std::string marker, NoticeFn fn, std::string setup);
  const NoticeFn& noticeHook() const { return noticeFn_; }
  // Ends the hook (its owner goes before the pool); no statement may run.
  void stopNotices();

 private:
  // A borrower in the queue; release() fills conn, or grants room to open one.
  struct Waiter;
  struct Watch;
  void release(std::unique_ptr<pqxx::connection> c, bool discard);
  friend class RequestConn;
  friend class Use;
  friend struct HeldConn;
  // Request scopes that keep a connection. One that has run no statement
  // for kHandOverIdle gives it up to the longest waiting borrower, who looks
  // at the kept connections that often: a kept connection is never a reason
  // to wait for long, and a request that runs its statements one after the
  // other keeps its connection between them instead of queueing again for
  // each (with more requests than connections, that queueing cost more than
  // the statements). Lock order: HeldConn, then mu_. A scope registers when
  // it borrows and leaves when it gives back, each under the one lock of the
  // lease itself; between its statements it takes no lock at all.
  static constexpr std::chrono::milliseconds kHandOverIdle{2};
  Lease acquireHeld(const Context& ctx, HeldConn* h);
  void releaseHeld(HeldConn* h, std::unique_ptr<pqxx::connection> c, bool discard);
  // Under mu_: a kept connection idle for kHandOverIdle, or null.
  std::unique_ptr<pqxx::connection> takeHeld();
  std::vector<HeldConn*> holders_;
  Lease open(const Context& ctx);  // open_ already counts the new connection
  std::string dsn_;
  size_t max_;
  std::mutex mu_;
  std::deque<Waiter*> waiters_;  // oldest first
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  size_t open_ = 0;  // connections that exist: idle or lent
  bool closed_ = false;
  // The notice hook and the handlers that watch each connection for it.
  std::string noticeMarker_, noticeSetup_;
  NoticeFn noticeFn_;
  std::mutex watchMu_;  // guards watches_
  std::unordered_map<const pqxx::connection*, std::unique_ptr<Watch>> watches_;
  void watch(pqxx::connection& c);
  void unwatch(const pqxx::connection* c);
};

// One pooled connection for a whole request. Every statement sent on pool
// under context() (or a copy or child of it) outside a transaction of its
// own, and every transaction, reuses one lease, borrowed at the first
// statement and given back when the scope ends. While the connection is busy
// (inside a withTx callback, or in use by another thread that holds a child
// context) a statement borrows a connection of its own from the pool
// instead; a connection that broke is closed and the next statement borrows
// a fresh one. A kept connection that has run no statement for a moment
// (Pool::kHandOverIdle) goes to a borrower who would otherwise wait for one
// (the scope borrows again at its next statement), so a request that waits
// on something else holds up nobody for long.
//
//   pg::RequestConn scope(pool, r.context());
//   const Context& ctx = scope.context();  // pass this to the store
class RequestConn {
 public:
  RequestConn(Pool& pool, const Context& ctx);
  ~RequestConn();  // waits for a statement in flight on the connection
  RequestConn(const RequestConn&) = delete;
  RequestConn& operator=(const RequestConn&) = delete;

  const Context& context() const { return ctx_; }
  // Gives the connection back now; the next statement borrows again.
  void release();
  // The same for the scope that ctx belongs to, if any (a no-op while one of
  // its statements is running, or for a context of no scope).
  static void release(const Context& ctx);

 private:
  std::shared_ptr<HeldConn> held_;
  Context ctx_;
};

// One use of a connection for a statement or a transaction: the request's
// held connection when it is free, else a lease of its own.
class Use {
 public:
  Use(Pool& pool, const Context& ctx);
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  pqxx::connection& conn();
  // The connection broke (or is in doubt): it is not used again.
  void discard();

 private:
  std::shared_ptr<HeldConn> held_;  // taken while this use lasts
  std::optional<Pool::Lease> own_;
};

// The connection string dsn, in either form libpq reads (keywords and values,
// or a postgres:// URL), with application_name set to name: the name a
// connection of its own shows in pg_stat_activity. Throws on a string libpq
// cannot read.
std::string withApplicationName(const std::string& dsn, const std::string& name);

// The SQLSTATE of a database error, or "" for any other exception.
std::string sqlstate(const std::exception& e);

// Whether e is PostgreSQL refusing a prepared statement whose result columns
// changed type after a schema change ("cached plan must not change result
// type"); the statement stays unusable on that connection until prepared anew.
bool stalePlan(const std::exception& e);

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
