// Test databases on the throwaway PostgreSQL cluster that scripts/test starts.
// VELQOR_TEST_PG holds the server's connection string without a database
// ("host=/tmp/x port=5499 user=postgres"); the migrated template database is
// "velqor_template".
#pragma once

#include <pqxx/pqxx>  // tests read and change the database directly
#include <string>

namespace testdb {

// The server's connection string (fails the test run when unset).
std::string server();
// A connection string for database name on the test server.
std::string dsnFor(const std::string& name);
// A new, empty database; returns its connection string.
std::string createEmpty();
// A new database cloned from the migrated template (about 0.05 s).
std::string createMigrated();
// Runs SQL (several statements allowed) on dsn.
void exec(const std::string& dsn, const std::string& sql);
// The rows of a query on dsn.
pqxx::result query(const std::string& dsn, const std::string& sql);
// The first field of the first row of a query on dsn ("" for no row or NULL).
std::string one(const std::string& dsn, const std::string& sql);
// Transactions committed in dsn's database so far, read once the count stops
// moving (a backend reports its commits when it goes idle or ends).
long long committed(const std::string& dsn);

}  // namespace testdb
