/*
 * Stores and reads measured usage, with one quota_usage row per user. UpsertUsage overwrites both
 * sizes after a measurement, while AddDiskBytes raises the disk figure between measurements, so an
 * upload counts at once. UsageOf and UsageFor read the rows back through readUsage;
 * MeasurableUsers and DatabaseOwners instead query users and user_databases. Each method runs a
 * single statement through pg::autocommit.
 */
#include "store/usage.h"

#include "store/limits.h"
#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {

namespace {
// Expects three adjacent columns from index at: disk bytes, database bytes, time. UsageOf passes
// 0; UsageFor passes 1, because the user id comes first there.
Usage readUsage(const pqxx::row& row, int at) {
  Usage u;
  u.DiskBytes = sql::int64(row[at]);
  u.DatabaseBytes = sql::int64(row[at + 1]);
  u.At = sql::timeOf(row[at + 2]);
  return u;
}
}  // namespace

void UsageStore::UpsertUsage(const Context& ctx, const std::string& userID, int64_t diskBytes, int64_t databaseBytes) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run(tx, 
        "INSERT INTO quota_usage (user_id, disk_bytes, database_bytes, calculated_at) VALUES ($1::uuid, $2, $3, now()) "
        "ON CONFLICT (user_id) DO UPDATE SET disk_bytes = $2, database_bytes = $3, calculated_at = now()",
        userID, diskBytes, databaseBytes);
  });
}

void UsageStore::AddDiskBytes(const Context& ctx, const std::string& userID, int64_t bytes) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The sum is made inside the statement, so concurrent uploads are both counted. With 100
    // stored, 50 gives 150 and -20 leaves 100. On an existing row database_bytes and calculated_at
    // stay as the last measurement left them.
    sql::run(tx, 
        "INSERT INTO quota_usage (user_id, disk_bytes) VALUES ($1::uuid, GREATEST($2::bigint, 0)) "
        "ON CONFLICT (user_id) DO UPDATE SET disk_bytes = quota_usage.disk_bytes + GREATEST($2::bigint, 0)",
        userID, bytes);
  });
}

Usage UsageStore::UsageOf(const Context& ctx, const std::string& userID) {
  try {
    return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
      auto r = sql::run(tx, "SELECT COALESCE(disk_bytes, 0), COALESCE(database_bytes, 0), "
                                  "calculated_at FROM quota_usage WHERE user_id = $1::uuid",
                              userID);
      if (r.empty()) return Usage{};
      return readUsage(r[0], 0);
    });
  } catch (const std::exception&) {
    // A malformed id fails the uuid cast and lands here too, so callers cannot tell a failure from
    // an account without usage.
    return Usage{};
  }
}

std::map<std::string, Usage> UsageStore::UsageFor(const Context& ctx, const User& viewer) {
  auto scope = scopeWhere("q.user_id", 1, viewer);
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto r = sql::run(tx, "SELECT q.user_id::text, q.disk_bytes, q.database_bytes, q.calculated_at "
                                "FROM quota_usage q WHERE " + scope.cond,
                            pqxx::prepare::make_dynamic_params(scope.args));
    std::map<std::string, Usage> out;
    // Accounts without a quota_usage row are absent from the map, not present with zeros.
    for (const auto& row : r) out[sql::text(row[0])] = readUsage(row, 1);
    return out;
  });
}

std::vector<Measurable> UsageStore::MeasurableUsers(const Context& ctx) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto r = sql::run(tx, 
        "SELECT u.id::text, u.username::text, COALESCE(p.username::text, ''), u.role::text FROM users u "
        "LEFT JOIN users p ON p.id = u.parent_id WHERE u.home_dir IS NOT NULL AND u.role <> 'admin' ORDER BY u.username");
    std::vector<Measurable> out;
    out.reserve(r.size());
    // The columns must follow the field order of Measurable: all four are strings, so a swap would
    // still compile.
    for (const auto& row : r) out.push_back({sql::text(row[0]), sql::text(row[1]), sql::text(row[2]), sql::text(row[3])});
    return out;
  });
}

std::map<std::string, std::string> UsageStore::DatabaseOwners(const Context& ctx) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto r = sql::run(tx, "SELECT engine::text || ':' || name, user_id::text FROM user_databases");
    std::map<std::string, std::string> out;
    // The engine prefix keeps databases of the same name under different engines apart.
    for (const auto& row : r) out[sql::text(row[0])] = sql::text(row[1]);
    return out;
  });
}

}  // namespace velqor::store
