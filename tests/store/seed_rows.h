// Small fixtures for the store tests of usage, traffic, statistics, metrics,
// remote access and panel domains: a migrated database, its Store, and rows
// written straight into the tables these families read.
#pragma once

#include <optional>
#include <pqxx/pqxx>
#include <string>

#include "base/context.h"
#include "store/store.h"
#include "support/testdb.h"

namespace seed {

// The first field of the first row of q on dsn.
using testdb::one;

inline std::string quoted(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string out = "'";
  for (char ch : *v) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// A viewer of the given id and role (all a role-scoped read looks at).
inline velqor::store::User viewer(const std::string& id, const std::string& role) {
  velqor::store::User u;
  u.ID = id;
  u.Role = role;
  return u;
}

struct DB {
  std::string dsn = testdb::createMigrated();
  velqor::Context ctx = velqor::Context::background();
  std::shared_ptr<velqor::store::Store> st;

  // Opens the store; the session time zone is the database's default, so a
  // zone set with zone() before this call applies to every connection.
  velqor::store::Store& store() {
    if (!st) st = velqor::store::New(velqor::store::Connect(ctx, dsn, 8));
    return *st;
  }
  void zone(const std::string& tz) {
    auto db = dsn.substr(dsn.rfind("dbname=") + 7);
    testdb::exec(dsn, "ALTER DATABASE " + db + " SET timezone = '" + tz + "'");
  }
  std::string q(const std::string& sql) { return one(dsn, sql); }

  // role: admin, reseller, customer; uid set gives a system account.
  std::string user(const std::string& name, const std::string& role, std::optional<std::string> parent = {},
                   std::optional<int64_t> uid = {}) {
    return q("INSERT INTO users (username, email, password_hash, role, parent_id, linux_uid, home_dir) VALUES ('" +
             name + "', '" + name + "@x.test', 'h', '" + role + "', " + quoted(parent) + "::uuid, " +
             (uid ? std::to_string(*uid) : "NULL") + ", " + (uid ? "'/home/" + name + "'" : "NULL") +
             ") RETURNING id::text");
  }
  std::string domain(const std::string& owner, const std::string& name, std::optional<std::string> parent = {}) {
    return q("INSERT INTO domains (user_id, name, parent_id) VALUES ('" + owner + "', '" + name + "', " +
             quoted(parent) + "::uuid) RETURNING id::text");
  }
  void site(const std::string& domainID) {
    q("INSERT INTO sites (domain_id, kind) VALUES ('" + domainID + "', 'static')");
  }
  std::string database(const std::string& owner, const std::string& engine, const std::string& name) {
    return q("INSERT INTO user_databases (user_id, engine, name, db_user) VALUES ('" + owner + "', '" + engine +
             "', '" + name + "', '" + name + "') RETURNING id::text");
  }
};

}  // namespace seed
