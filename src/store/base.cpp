/*
 * Opens the database pool, applies the migrations and supplies the helpers the record families use
 * for SQL. Connect proves a pool with one query before handing it out. Constraint failures are
 * told apart by SQLSTATE, so that callers can turn them into the sentinels defined here. The sql
 * helpers prepare statements under names hashed from their text, lock an owner's row and read his
 * package, and convert string lists to PostgreSQL arrays and back.
 */
#include "store/base.h"

#include "base/embed.h"
#include "store/sql.h"

namespace velqor::store {

const Sentinel ErrNotFound{"not found"};
const Sentinel ErrExists{"already exists"};
const Sentinel ErrInUse{"in use"};
const Sentinel ErrLimit{"package limit reached"};
const Sentinel ErrEngineNotIncluded{"database engine not included in the package"};
const Sentinel ErrPoolExceeded{"exceeds the reseller's package"};

std::shared_ptr<pg::Pool> Connect(const Context& ctx, const std::string& dsn, size_t maxConns) {
  auto pool = std::make_shared<pg::Pool>(dsn, maxConns);
  try {
    pg::autocommit(*pool, ctx, [](pqxx::transaction_base& tx) { sql::run1(tx, "SELECT 1"); });
  } catch (...) {
    pool->close();
    throw;
  }
  return pool;
}

void Migrate(const Context& ctx, const std::string& dsn) { pg::migrate(ctx, dsn, embed::migrations()); }

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; i++) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Searching for 50%_a gives %50\%\_a%, which finds those five characters literally anywhere in a
// text. An empty search gives %%, which matches every text that is not NULL.
std::string likePattern(std::string_view search) {
  std::string out = "%";
  for (char c : search) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

bool isUnique(const std::exception& e) { return pg::sqlstate(e) == "23505"; }
bool isForeignKey(const std::exception& e) {
  auto s = pg::sqlstate(e);
  return s == "23503" || s == "23001";
}

bool isUnavailable(const std::exception& e) {
  // A lost connection is recognised by its type, because the server may have had no chance to send
  // an SQLSTATE.
  if (dynamic_cast<const pqxx::broken_connection*>(&e)) return true;
  // Class 57P: the server is shutting down or cannot take connections yet;
  // 08: the connection failed.
  auto s = pg::sqlstate(e);
  return s.starts_with("57P") || s.starts_with("08");
}

namespace sql {

namespace detail {

void nulInText() { throw Error("store: a text holds a NUL byte"); }

std::string prepare(pqxx::transaction_base& tx, const std::string& q) {
  // FNV-1a: stable across processes and builds, so a name always means the
  // same text; a clash of two texts would fail loudly in libpqxx.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : q) h = (h ^ c) * 1099511628211ull;
  static constexpr char hex[] = "0123456789abcdef";
  std::string name = "velqor_";
  for (int i = 60; i >= 0; i -= 4) name.push_back(hex[(h >> i) & 15]);
  tx.conn().prepare(name, q);
  return name;
}

bool replan(pqxx::transaction_base& tx, const std::string& name, const std::string& q, const std::exception& e) {
  // Only a run without a transaction block can go on after a stale plan. Inside a block the failed
  // statement has already aborted the transaction, so preparing again would not help.
  if (!pg::stalePlan(e) || !dynamic_cast<pqxx::nontransaction*>(&tx)) return false;
  tx.conn().unprepare(name);
  tx.conn().prepare(name, q);
  return true;
}

}  // namespace detail

// FOR UPDATE holds the row until the transaction ends, so two callers working on the same owner
// take turns. An admin gives nullopt, meaning no package applies; any other role without a package
// fails with ErrLimit.
std::optional<LockedOwner> lockOwner(Tx tx, const std::string& userID) {
  auto owner = run(tx, "SELECT role::text, package_id::text FROM users WHERE id = $1::uuid FOR UPDATE", userID);
  if (owner.empty()) throw Error("no rows in result set");
  auto role = text(owner[0][0]);
  if (role == "admin") return std::nullopt;
  auto pkg = optText(owner[0][1]);
  if (!pkg) throw Error(ErrLimit, "no package assigned");
  return LockedOwner{*pkg, role == "reseller"};
}

// Every element is quoted, so commas, braces and the word NULL stay plain text: the items a,b and
// c become {"a,b","c"}. No items give {}.
std::string arrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out.push_back(',');
    out.push_back('"');
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

std::vector<std::string> parseArray(const pqxx::field& f) {
  std::vector<std::string> out;
  if (f.is_null()) return out;
  auto parser = f.as_array();
  for (auto item = parser.get_next(); item.first != pqxx::array_parser::done; item = parser.get_next()) {
    // NULL elements are skipped, so the result can be shorter than the array; a NULL column reads
    // as an empty list.
    if (item.first == pqxx::array_parser::string_value) out.push_back(item.second);
  }
  return out;
}

}  // namespace sql
}  // namespace velqor::store
