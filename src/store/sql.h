// Private helpers of the store's statements (not part of the public API).
#pragma once

#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "store/base.h"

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

inline pqxx::result exec(pqxx::transaction_base& tx, const std::string& q, const Where& w) {
  return tx.exec_params(q, pqxx::prepare::make_dynamic_params(w.params));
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

}  // namespace velqor::store::sql
