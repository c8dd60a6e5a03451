/*
 * Keeps the records of customer databases and decides whether an owner may hold one more. Creation
 * and change of owner both go through checkDatabaseRoom inside their own transaction, so the
 * owner's row lock it takes lasts until the new row or new owner is committed. A small table ties
 * an engine name to its package limit and doubles as the list of known engines. Listing and lookup
 * share one SELECT and one scanner, whose column order must agree.
 */
#include "store/databases.h"

#include <map>

#include "base/strings.h"
#include "store/journal.h"
#include "store/limits.h"
#include "store/reseller_pool.h"
#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {
namespace {

// The same limit is needed in two forms: the column is read from the owner's package by SQL, the
// field tells ResellerPoolStore which hand-outs to subtract.
struct EngineLimit {
  const char* column;  // the packages column
  PackageField field;  // the same limit in a Package
};

// The column names are pasted into SQL text by checkDatabaseRoom, so they must stay fixed literals
// and never come from input.
const std::map<std::string, EngineLimit>& engineLimits() {
  static const std::map<std::string, EngineLimit> m = {
      {"postgresql", {"max_postgresql_dbs", &Package::MaxPG}},
      {"mysql", {"max_mysql_dbs", &Package::MaxMySQL}},
      {"mongodb", {"max_mongodb_dbs", &Package::MaxMongo}},
  };
  return m;
}

// Throws on an engine that is not in the table, which AddDatabase also uses as plain validation.
const EngineLimit& engineLimit(const std::string& engine) {
  auto it = engineLimits().find(engine);
  if (it == engineLimits().end()) throw Error("unknown engine " + str::quote(engine));
  return it->second;
}

constexpr const char* kDatabaseSelect =
    "SELECT d.id::text, d.user_id::text, u.username::text, d.engine::text, d.name, d.db_user, d.password_encrypted, "
    "d.created_at FROM user_databases d JOIN users u ON u.id = d.user_id";

Database scanDatabase(const pqxx::row& r) {
  Database d;
  d.ID = sql::text(r[0]);
  d.UserID = sql::text(r[1]);
  d.Owner = sql::text(r[2]);
  d.Engine = sql::text(r[3]);
  d.Name = sql::text(r[4]);
  d.DBUser = sql::text(r[5]);
  d.Sealed = sql::bytes(r[6]);
  d.CreatedAt = sql::timeOf(r[7]);
  return d;
}

}  // namespace

void DatabasesStore::checkDatabaseRoom(Tx tx, const std::string& userID,
                                       const std::string& engine) {
  const auto& l = engineLimit(engine);
  auto owner = sql::lockOwner(tx, userID);
  // When lockOwner gives no owner, no limit is applied and the caller goes on.
  if (!owner) return;
  // A column name cannot be a bound parameter, hence the concatenation. The count covers this
  // engine alone, so MySQL databases take no room from PostgreSQL ones.
  auto r = sql::run1(tx, std::string("SELECT $3::db_engine = ANY(p.db_engines), p.") + l.column +
                               ", (SELECT count(*) FROM user_databases WHERE user_id = $1::uuid AND engine = "
                               "$3::db_engine) FROM packages p WHERE p.id = $2::uuid",
                           userID, owner->packageID, engine);
  bool offered = sql::boolean(r[0]);
  int64_t limit = sql::int64(r[1]);
  int64_t count = sql::int64(r[2]);
  // As for the other limits: a reseller's hand-outs come off his own, and
  // when they cannot be read the insert is refused.
  if (owner->reseller) limit -= ResellerPoolStore::allocatedTo(tx, userID, l.field);
  if (!offered) throw Error(ErrEngineNotIncluded);
  // With a package limit of 5 and 2 handed out by a reseller, limit is 3: a count of 2 leaves
  // room, a count of 3 throws "3 of 3".
  if (count < limit) return;
  throw Error(ErrLimit, str::format("%s databases (%lld of %lld)", engine.c_str(), static_cast<long long>(count),
                                    static_cast<long long>(limit)));
}

std::vector<Database> DatabasesStore::ListDatabases(const Context& ctx, const User& viewer) {
  return sql::scopedList(pool(), ctx, viewer, kDatabaseSelect, "d.user_id", " ORDER BY u.username, d.engine, d.name",
                         scanDatabase);
}

Database DatabasesStore::DatabaseByID(const Context& ctx, const std::string& id) {
  return sql::byID(pool(), ctx, id, kDatabaseSelect, "d.id", scanDatabase);
}

std::vector<std::string> DatabasesStore::AllowedEngines(const Context& ctx, const std::string& userID) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto r = sql::run1(tx, 
        "SELECT u.role::text, ARRAY(SELECT e::text FROM unnest(p.db_engines) AS e) "
        "FROM users u LEFT JOIN packages p ON p.id = u.package_id WHERE u.id = $1::uuid",
        userID);
    // An admin is answered before the package is looked at. For anyone else without a package the
    // ARRAY subquery finds no elements and gives an empty array, not null.
    if (sql::text(r[0]) == "admin") return std::vector<std::string>{"postgresql", "mysql", "mongodb"};
    return sql::parseArray(r[1]);
  });
}

void DatabasesStore::AddDatabase(const Context& ctx, const Database& d, JournalStart* journal) {
  // Called just for its throw, so that an unknown engine is refused before a transaction is
  // opened.
  engineLimit(d.Engine);
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // This comes first because it locks the owner's row: a second creation for the same owner
    // waits here and then counts the database inserted below.
    checkDatabaseRoom(tx, d.UserID, d.Engine);
    // Database names, own users and extra users share one set of names per engine.
    if (sql::boolean(sql::run1(tx, "SELECT EXISTS (SELECT 1 FROM database_users WHERE engine = $1::db_engine "
                                     "AND name IN ($2, $3))",
                                     d.Engine, d.Name, d.DBUser)[0]))
      throw Error(ErrExists, "database name");
    try {
      sql::run(tx, "INSERT INTO user_databases (id, user_id, engine, name, db_user, password_encrypted) "
                     "VALUES ($1::uuid, $2::uuid, $3::db_engine, $4, $5, $6)",
                     d.ID, d.UserID, d.Engine, d.Name, d.DBUser, pqxx::binarystring(d.Sealed));
    } catch (const pqxx::sql_error& e) {
      // A taken name and a taken own user are reported alike, as "database name".
      if (isUnique(e)) throw Error(ErrExists, "database name");
      throw;
    }
    JournalStore::journalCreation(tx, journal, d.ID);
  });
}

void DatabasesStore::MoveDatabase(const Context& ctx, const std::string& id, const std::string& newOwnerID) {
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The lock keeps the engine and owner read here valid until the update, so two moves of one
    // database take turns.
    auto r = sql::one(
        sql::run(tx, "SELECT engine::text, user_id::text FROM user_databases WHERE id = $1::uuid FOR UPDATE", id));
    // A move to the present owner must stop here: the room check would count the database itself
    // and refuse an owner whose package is exactly full.
    if (sql::text(r[1]) == newOwnerID) return;
    // The database still belongs to the old owner, so the new owner's count does not include it
    // yet and the check asks for one free place, as at creation.
    checkDatabaseRoom(tx, newOwnerID, sql::text(r[0]));
    sql::run(tx, "UPDATE user_databases SET user_id = $2::uuid WHERE id = $1::uuid", id, newOwnerID);
  });
}

void DatabasesStore::DeleteDatabase(const Context& ctx, const std::string& id) {
  pg::autocommit(pool(), ctx,
               [&](pqxx::transaction_base& tx) { sql::run(tx, "DELETE FROM user_databases WHERE id = $1::uuid", id); });
}

void DatabasesStore::SetDatabasePassword(const Context& ctx, const std::string& id, const std::string& sealed) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run(tx, "UPDATE user_databases SET password_encrypted = $2 WHERE id = $1::uuid", id,
                   pqxx::binarystring(sealed));
  });
}

}  // namespace velqor::store
