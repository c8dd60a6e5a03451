// Private helpers of the store's statements (not part of the public API).
#pragma once

#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pg/pg.h"
#include "store/base.h"
#include "store/limits.h"

namespace velqor::store {

// A reference to the open transaction; converts both ways, so a
// pqxx::transaction_base& passes where a Tx is asked and back.
class Tx {
 public:
  Tx(pqxx::transaction_base& t) : t_(&t) {}  // NOLINT: implicit on purpose
  operator pqxx::transaction_base&() const { return *t_; }
  pqxx::transaction_base& operator*() const { return *t_; }

 private:
  pqxx::transaction_base* t_;
};

}  // namespace velqor::store

namespace velqor::store::sql {

// Conditions built from fixed fragments with numbered placeholders; user text
// only ever travels in params.
struct Where {
  std::vector<std::string> conds;
  std::vector<std::optional<std::string>> params;

  // Adds a parameter and returns its placeholder ("$3").
  std::string arg(std::optional<std::string> v) {
    params.push_back(std::move(v));
    return "$" + std::to_string(params.size());
  }
  void add(std::string cond) { conds.push_back(std::move(cond)); }
  // " WHERE a AND b", or "" without conditions.
  std::string clause() const {
    std::string out;
    for (size_t i = 0; i < conds.size(); i++) out += (i ? " AND " : " WHERE ") + conds[i];
    return out;
  }
  // "$k+1" and "$k+2" for LIMIT and OFFSET behind the condition parameters.
  std::string limitOffset(int64_t limit, int64_t offset) {
    auto l = arg(std::to_string(limit));
    auto o = arg(std::to_string(offset));
    return " LIMIT " + l + " OFFSET " + o;
  }
};

// Every statement goes out prepared, under a name derived from its text: a
// connection prepares it at its first use (libpqxx registers the definition
// and sends the PREPARE with the first execution, again on a new
// connection), later uses send only the parameters.
namespace detail {
// Registers q on tx's connection (a no-op once done) and gives its name.
std::string prepare(pqxx::transaction_base& tx, const std::string& q);
// After a schema change a prepared plan whose result columns changed type
// fails ("cached plan must not change result type"). Outside a transaction
// the statement is prepared again and true comes back (run it once more);
// inside one the transaction is lost, the error stands and the connection
// is closed (pg::withConn) so that the next use starts clean.
bool replan(pqxx::transaction_base& tx, const std::string& name, const std::string& q, const std::exception& e);
}  // namespace detail

// libpq passes text parameters as C strings: a NUL byte would silently cut
// the value there (a name stored short, a lookup that finds a shorter
// spelling). Such a text is refused before it is sent; bytes travel as
// pqxx::binarystring.
namespace detail {
[[noreturn]] void nulInText();
inline void checkText(std::string_view v) {
  if (v.find('\0') != std::string_view::npos) nulInText();
}
template <class T>
void checkParam(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    checkText(v);
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (v.has_value()) checkParam(*v);
  }
}
}  // namespace detail

// Runs q with its parameters; one round trip once the connection knows q.
template <class... Args>
pqxx::result run(pqxx::transaction_base& tx, const std::string& q, const Args&... args) {
  (detail::checkParam(args), ...);
  auto name = detail::prepare(tx, q);
  try {
    return tx.exec_prepared(name, args...);
  } catch (const pqxx::feature_not_supported& e) {
    if (!detail::replan(tx, name, q, e)) throw;
  }
  return tx.exec_prepared(name, args...);
}
// The same with the parameters a Where collected.
inline pqxx::result run(pqxx::transaction_base& tx, const std::string& q, const Where& w) {
  for (const auto& p : w.params) detail::checkParam(p);
  return run(tx, q, pqxx::prepare::make_dynamic_params(w.params));
}
// run, expecting no rows / exactly one row (else pqxx::unexpected_rows).
template <class... Args>
pqxx::result run0(pqxx::transaction_base& tx, const std::string& q, const Args&... args) {
  auto r = run(tx, q, args...);
  if (!r.empty()) throw pqxx::unexpected_rows("Expected no rows from query, got " + std::to_string(r.size()) + ".");
  return r;
}
template <class... Args>
pqxx::row run1(pqxx::transaction_base& tx, const std::string& q, const Args&... args) {
  auto r = run(tx, q, args...);
  if (r.size() != 1)
    throw pqxx::unexpected_rows("Expected 1 row from query, got " + std::to_string(r.size()) + ".");
  return r[0];
}

// Field readers.
inline std::string text(const pqxx::field& f) { return f.is_null() ? std::string() : f.c_str(); }
inline std::optional<std::string> optText(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return std::string(f.c_str());
}
inline int64_t int64(const pqxx::field& f) { return f.is_null() ? 0 : f.as<int64_t>(); }
inline std::optional<int64_t> optInt64(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<int64_t>();
}
inline bool boolean(const pqxx::field& f) { return !f.is_null() && f.as<bool>(); }
inline std::string bytes(const pqxx::field& f) {
  if (f.is_null()) return std::string();
  return pqxx::binarystring(f).str();
}

// A PostgreSQL array literal of texts ('{"a","b"}'), for $n::text[] and the like.
std::string arrayLiteral(const std::vector<std::string>& items);
// Parses a one-dimensional text array as returned by the server.
std::vector<std::string> parseArray(const pqxx::field& f);

// A single-row read: "no rows" becomes ErrNotFound.
inline pqxx::row one(const pqxx::result& r) {
  if (r.empty()) throw Error(ErrNotFound);
  return r[0];
}

// The shared reads of the record families.

// The rows of select (a SELECT ... FROM ... without WHERE) that viewer may
// see by the owner in ownerColumn (an administrator all, a reseller his own
// and his customers', a customer his own), also meeting the conditions
// already in w, in order, each made a T by scan. One statement.
template <class Scan>
auto scopedList(pg::Pool& pool, const Context& ctx, const User& viewer, std::string_view select,
                const std::string& ownerColumn, std::string_view order, Scan scan, Where w = {}) {
  using T = std::invoke_result_t<Scan, const pqxx::row&>;
  addScope(w, ownerColumn, viewer);
  auto q = std::string(select) + w.clause() + std::string(order);
  return pg::autocommit(pool, ctx, [&](pqxx::transaction_base& tx) {
    auto res = run(tx, q, w);
    std::vector<T> out;
    out.reserve(res.size());
    for (const auto& r : res) out.push_back(scan(r));
    return out;
  });
}

// How many rows scopedList gives for the same from (the FROM ... with the
// joins that can drop rows), ownerColumn, viewer and w: the same scope
// condition, counted by the server. One statement.
inline int64_t scopedCount(pg::Pool& pool, const Context& ctx, const User& viewer, std::string_view from,
                           const std::string& ownerColumn, Where w = {}) {
  addScope(w, ownerColumn, viewer);
  auto q = "SELECT count(*) " + std::string(from) + w.clause();
  return pg::autocommit(pool, ctx, [&](pqxx::transaction_base& tx) { return int64(run1(tx, q, w)[0]); });
}

// The row of select whose idColumn (a uuid) is id, made a T by scan;
// ErrNotFound for no row, and for an id that is no UUID without asking.
template <class Scan>
auto byID(pg::Pool& pool, const Context& ctx, const std::string& id, std::string_view select,
          std::string_view idColumn, Scan scan) {
  if (!isUUID(id)) throw Error(ErrNotFound);
  auto q = std::string(select) + " WHERE " + std::string(idColumn) + " = $1::uuid";
  return pg::autocommit(pool, ctx, [&](pqxx::transaction_base& tx) { return scan(one(run(tx, q, id))); });
}

// What limits an owner, read under the lock of his users row (FOR UPDATE,
// until the transaction ends), which orders the checked additions of one
// owner: run it right before the insert, in the insert's transaction.
struct LockedOwner {
  std::string packageID;
  bool reseller = false;
};
// nullopt for an administrator (no limits); "no rows in result set" for an
// unknown owner; ErrLimit "no package assigned" for one without a package.
std::optional<LockedOwner> lockOwner(Tx tx, const std::string& userID);

}  // namespace velqor::store::sql

namespace velqor::store {

// The local port AppsStore::AllocateAppPort gives, inside tx: it takes the
// panel-wide allocation lock, then the owner's users row, until tx ends (take
// them in that order everywhere). ErrNoPort when no block is left.
int64_t allocateLocalPort(pqxx::transaction_base& tx, const std::string& ownerID, int64_t from, int64_t to);

}  // namespace velqor::store
