/*
 * Reads and writes the extra users of databases, with their passwords kept as sealed bytes. The
 * three readers share one column list and one row scanner, which have to stay in step. Adding a
 * user is the one operation with rules of its own: under the lock of the database's row it checks
 * the cap and the name, then inserts the user and the journal entry in one transaction. The
 * password change and the delete are single statements that do nothing, without an error, when the
 * id matches no row.
 */
#include "store/database_users.h"

#include "store/journal.h"
#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {
namespace {

constexpr int64_t kMaxUsersPerDatabase = 10;

// The order is the one in which scanDatabaseUser reads the columns, and queries using the list
// must give database_users the alias u.
constexpr const char* kUserColumns =
    "u.id::text, u.database_id::text, u.engine::text, u.name, u.read_only, u.password_encrypted, u.created_at";

// The index i is where the user's columns start, so a query can put columns of its own in front:
// DatabaseUsersByEngine selects d.name first and passes 1, the other readers pass 0.
DatabaseUser scanDatabaseUser(const pqxx::row& r, int i) {
  DatabaseUser u;
  u.ID = sql::text(r[i++]);
  u.DatabaseID = sql::text(r[i++]);
  u.Engine = sql::text(r[i++]);
  u.Name = sql::text(r[i++]);
  u.ReadOnly = sql::boolean(r[i++]);
  u.Sealed = sql::bytes(r[i++]);
  u.CreatedAt = sql::timeOf(r[i++]);
  return u;
}

}  // namespace

std::vector<DatabaseUser> DatabaseUsersStore::DatabaseUsers(const Context& ctx, const std::string& databaseID) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    std::vector<DatabaseUser> out;
    for (const auto& r : sql::run(tx, std::string("SELECT ") + kUserColumns +
                                            " FROM database_users u WHERE u.database_id = $1::uuid ORDER BY u.name",
                                        databaseID))
      out.push_back(scanDatabaseUser(r, 0));
    return out;
  });
}

DatabaseUser DatabaseUsersStore::DatabaseUserByID(const Context& ctx, const std::string& databaseID,
                                                  const std::string& id) {
  // Without this test a malformed id would fail in the uuid cast as an SQL error instead of
  // ErrNotFound.
  if (!isUUID(databaseID) || !isUUID(id)) throw Error(ErrNotFound);
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Matching database_id as well keeps a user of another database from being returned under this
    // one.
    return scanDatabaseUser(
        sql::one(sql::run(tx, std::string("SELECT ") + kUserColumns +
                                    " FROM database_users u WHERE u.id = $1::uuid AND u.database_id = $2::uuid",
                                id, databaseID)),
        0);
  });
}

void DatabaseUsersStore::AddDatabaseUser(const Context& ctx, const DatabaseUser& u, JournalStart* journal) {
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The database's row lock makes additions to one database take turns,
    // so the count below holds.
    auto engine = sql::text(sql::one(sql::run(tx, 
        "SELECT engine::text FROM user_databases WHERE id = $1::uuid FOR UPDATE", u.DatabaseID))[0]);
    // The name is compared with the databases and own users of the same engine, which live in
    // another table where no unique index of database_users can see them. A clash between two
    // extra users is left to the insert below.
    auto r = sql::run1(tx, 
        "SELECT (SELECT count(*) FROM database_users WHERE database_id = $1::uuid), "
        "EXISTS (SELECT 1 FROM user_databases WHERE engine = $2::db_engine AND (name = $3 OR db_user = $3))",
        u.DatabaseID, engine, u.Name);
    // The tenth user passes with a count of 9; a count of 10 is refused. The cap is tested before
    // the name, so a full database reports ErrLimit even if the name is taken too.
    if (sql::int64(r[0]) >= kMaxUsersPerDatabase)
      throw Error(ErrLimit, "at most " + std::to_string(kMaxUsersPerDatabase) + " users per database");
    if (sql::boolean(r[1])) throw Error(ErrExists);
    try {
      // The engine written is the one read from the locked database row, not u.Engine, so a
      // caller's wrong or empty value cannot get into the table.
      sql::run(tx, "INSERT INTO database_users (id, database_id, engine, name, read_only, password_encrypted) "
                     "VALUES ($1::uuid, $2::uuid, $3::db_engine, $4, $5, $6)",
                     u.ID, u.DatabaseID, engine, u.Name, u.ReadOnly, pqxx::binarystring(u.Sealed));
    } catch (const pqxx::sql_error& e) {
      if (isUnique(e)) throw Error(ErrExists);
      throw;
    }
    // It shares the transaction, so if this throws the user's row is rolled back as well.
    JournalStore::journalCreation(tx, journal, u.ID);
  });
}

void DatabaseUsersStore::SetDatabaseUserPassword(const Context& ctx, const std::string& id, const std::string& sealed) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run(tx, "UPDATE database_users SET password_encrypted = $2 WHERE id = $1::uuid", id,
                   pqxx::binarystring(sealed));
  });
}

void DatabaseUsersStore::DeleteDatabaseUser(const Context& ctx, const std::string& id) {
  pg::autocommit(pool(), ctx,
               [&](pqxx::transaction_base& tx) { sql::run(tx, "DELETE FROM database_users WHERE id = $1::uuid", id); });
}

std::map<std::string, std::vector<DatabaseUser>> DatabaseUsersStore::DatabaseUsersByEngine(const Context& ctx,
                                                                                           const std::string& engine) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    std::map<std::string, std::vector<DatabaseUser>> out;
    // The inner join leaves out databases without extra users: they have no key in the map, not an
    // empty list.
    for (const auto& r : sql::run(tx, std::string("SELECT d.name, ") + kUserColumns +
                                            " FROM database_users u JOIN user_databases d ON d.id = u.database_id "
                                            "WHERE u.engine = $1::db_engine ORDER BY d.name, u.name",
                                        engine))
      out[sql::text(r[0])].push_back(scanDatabaseUser(r, 1));
    return out;
  });
}

}  // namespace velqor::store
