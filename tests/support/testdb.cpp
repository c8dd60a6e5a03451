/*
 * Creates test databases on the server that VELQOR_TEST_PG names and runs SQL on them. A name
 * joins the process id and a counter, so parallel test processes do not collide, and callers get
 * back a connection string, not an open connection. exec() and one() go through query(), which
 * connects anew for each call, so session settings and temporary tables do not outlast it. Nothing
 * here drops a database.
 */
#include "support/testdb.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <pqxx/pqxx>
#include <stdexcept>
#include <thread>

namespace testdb {

std::string server() {
  const char* v = std::getenv("VELQOR_TEST_PG");
  if (!v || !*v) throw std::runtime_error("VELQOR_TEST_PG is not set: run the tests with scripts/test");
  return v;
}

std::string dsnFor(const std::string& name) { return server() + " dbname=" + name; }

namespace {
std::string newName() {
  static std::atomic<int> n{0};
  return "t" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

std::string create(const std::string& tmpl) {
  auto name = newName();
  pqxx::connection c(dsnFor("postgres"));
  // A clone fails while another session is connected to the template (a
  // parallel test's clone can look like one for a moment): try again.
  for (int attempt = 0;; attempt++) {
    try {
      // PostgreSQL refuses CREATE DATABASE inside a transaction block, hence no pqxx::work.
      pqxx::nontransaction tx(c);
      tx.exec0("CREATE DATABASE " + name + (tmpl.empty() ? "" : " TEMPLATE " + tmpl));
      return dsnFor(name);
    } catch (const pqxx::sql_error&) {
      // With 0.1 s between tries, a lasting SQL error surfaces only after about 5 s.
      if (attempt >= 50) throw;
      usleep(100000);
    }
  }
}
}  // namespace

std::string createEmpty() { return create(""); }
std::string createMigrated() { return create("velqor_template"); }

void exec(const std::string& dsn, const std::string& sql) { query(dsn, sql); }

pqxx::result query(const std::string& dsn, const std::string& sql) {
  pqxx::connection c(dsn);
  pqxx::nontransaction tx(c);
  return tx.exec(sql);
}

std::string one(const std::string& dsn, const std::string& sql) {
  auto r = query(dsn, sql);
  return r.empty() || r[0][0].is_null() ? "" : r[0][0].c_str();
}

long long committed(const std::string& dsn) {
  long long last = -1;
  // Needs two equal readings in a row; after 50 rounds, at least 7.5 s, it settles for the last
  // one.
  for (int i = 0; i < 50; i++) {
    auto n = std::stoll(one(dsn, "SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()"));
    if (n == last) return n;
    last = n;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return last;
}

}  // namespace testdb
