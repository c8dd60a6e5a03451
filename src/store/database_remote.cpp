/*
 * Stores the networks listed for a database and reads them back either for one database or for a
 * whole engine, grouped by database name. The reads and the delete are one autocommit statement
 * each, while an addition needs a transaction because it counts before it inserts. A repeated pair
 * is caught by the insert's unique violation, not by a lookup beforehand.
 */
#include "store/database_remote.h"

#include "base/strings.h"
#include "store/sql.h"

namespace velqor::store {

std::vector<std::string> DatabaseRemoteStore::RemoteAddresses(const Context& ctx, const std::string& databaseID) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The cidr breaks ties between rows with the same created_at, so the order does not vary
    // between calls.
    auto r = sql::run(tx, "SELECT cidr::text FROM database_remote WHERE database_id = $1::uuid ORDER BY created_at, cidr",
                            databaseID);
    std::vector<std::string> out;
    out.reserve(r.size());
    for (const auto& row : r) out.push_back(sql::text(row[0]));
    return out;
  });
}

void DatabaseRemoteStore::AddRemoteAddress(const Context& ctx, const std::string& databaseID,
                                           const std::string& network) {
  try {
    pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
      // The database's row serialises additions, so the cap also holds for
      // concurrent requests.
      sql::run(tx, "SELECT 1 FROM user_databases WHERE id = $1::uuid FOR UPDATE", databaseID);
      auto n = sql::run1(tx, "SELECT count(*) FROM database_remote WHERE database_id = $1::uuid", databaseID)[0]
                   .as<int64_t>();
      // With 9 networks stored the tenth still goes in; with 10 the throw leaves the transaction
      // before the insert.
      if (n >= kMaxRemoteAddresses) throw Error(ErrLimit, str::format("at most %d addresses", kMaxRemoteAddresses));
      sql::run(tx, "INSERT INTO database_remote (database_id, cidr) VALUES ($1::uuid, $2::cidr)", databaseID, network);
    });
  } catch (const pqxx::sql_error& e) {
    if (isUnique(e)) throw Error(ErrExists, "address already listed");
    throw;
  }
}

void DatabaseRemoteStore::RemoveRemoteAddress(const Context& ctx, const std::string& databaseID,
                                              const std::string& network) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The comparison is between cidr values, not texts, so another spelling of the stored network
    // also matches.
    sql::run(tx, "DELETE FROM database_remote WHERE database_id = $1::uuid AND cidr = $2::cidr", databaseID, network);
  });
}

std::map<std::string, std::vector<std::string>> DatabaseRemoteStore::RemoteRules(const Context& ctx,
                                                                                 const std::string& engine) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto r = sql::run(tx, 
        "SELECT d.name, r.cidr::text FROM user_databases d LEFT JOIN database_remote r ON r.database_id = d.id "
        "WHERE d.engine = $1::db_engine ORDER BY d.name, r.cidr",
        engine);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& row : r) {
      // The entry is created before the null check: a database without networks comes back from
      // the LEFT JOIN as one row with a null cidr and must still appear, with an empty list.
      auto& nets = out[sql::text(row[0])];
      if (!row[1].is_null()) nets.push_back(sql::text(row[1]));
    }
    return out;
  });
}

}  // namespace velqor::store
