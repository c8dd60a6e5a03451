// PostgreSQL statement helpers over the pool (pg/pool.h): run a function on
// a pooled connection, without a transaction, or inside one transaction.
// Includes libpqxx: for src/pg, src/store's sources and tests only.
#pragma once

#include <pqxx/pqxx>
#include <type_traits>

#include "pg/pool.h"

namespace velqor::pg {

// Runs fn(pqxx::connection&) on a pooled connection (the request's, see
// RequestConn); a connection that broke during fn, or whose prepared
// statements went stale inside a transaction, is not reused.
template <class F>
auto withConn(Pool& pool, const Context& ctx, F&& fn) {
  Use use(pool, ctx);
  try {
    return fn(use.conn());
  } catch (const pqxx::broken_connection&) {
    use.discard();
    throw;
  } catch (const pqxx::in_doubt_error&) {
    use.discard();
    throw;
  } catch (const pqxx::feature_not_supported& e) {
    if (stalePlan(e)) use.discard();
    throw;
  }
}

// Runs fn(pqxx::nontransaction&) without a transaction: each statement commits
// on its own (one round trip, no BEGIN/COMMIT). For reads and for writes that
// are one statement; several writes that must hold together go in withTx.
template <class F>
auto autocommit(Pool& pool, const Context& ctx, F&& fn) {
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

}  // namespace velqor::pg
