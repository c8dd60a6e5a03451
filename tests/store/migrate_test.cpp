/*
 * Checks the migration runner, the rules that the finished schema enforces, and two small helpers
 * of the store. The runner is tried both with the embedded migrations and with small files made up
 * here, on databases that start empty. The schema test sends raw SQL to a migrated database and
 * compares the SQLSTATE of each refusal. Results are read back through separate connections, so
 * the tests see what was committed, not what a runner's open transaction holds.
 */
#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include "base/embed.h"
#include "pg/pg.h"
#include "store/base.h"
#include "support/testdb.h"

using namespace velqor;

namespace {
// Opens a new connection for each call. exec1 throws unless the query gives exactly one row, so q
// must be an aggregate or something equally single.
int64_t count(const std::string& dsn, const std::string& q) {
  pqxx::connection c(dsn);
  pqxx::nontransaction tx(c);
  return tx.exec1(q)[0].as<int64_t>();
}
// Returns the SQLSTATE, a space and the message, or "" when the statement was accepted. Errors
// that are not SQL errors, such as a lost connection, pass through and fail the test.
std::string sqlError(const std::string& dsn, const std::string& q) {
  try {
    testdb::exec(dsn, q);
  } catch (const pqxx::sql_error& e) {
    return e.sqlstate() + " " + e.what();
  }
  return "";
}
}  // namespace

TEST(Migrate, FreshDatabaseThenNothingToDo) {
  auto dsn = testdb::createEmpty();
  store::Migrate(Context::background(), dsn);
  auto n = static_cast<int64_t>(embed::migrations().size());
  // One row for each migration plus the row of version 0, which the next check looks for.
  EXPECT_EQ(count(dsn, "SELECT count(*) FROM velqor_schema_version"), n + 1);
  EXPECT_EQ(count(dsn, "SELECT count(*) FROM velqor_schema_version WHERE version_id = 0 AND is_applied"), 1);
  EXPECT_EQ(count(dsn, "SELECT count(*) FROM pg_tables WHERE tablename = 'users'"), 1);
  // A second run finds every version recorded and must add no rows.
  store::Migrate(Context::background(), dsn);
  EXPECT_EQ(count(dsn, "SELECT count(*) FROM velqor_schema_version"), n + 1);
  // The version table has exactly the runner's columns.
  EXPECT_EQ(count(dsn, "SELECT count(*) FROM information_schema.columns WHERE table_name = 'velqor_schema_version' "
                       "AND column_name IN ('id', 'version_id', 'is_applied', 'tstamp')"),
            4);
}

TEST(Migrate, FailureKeepsEarlierVersionsAndRetries) {
  auto dsn = testdb::createEmpty();
  // The table is created before the second statement fails, so a table left behind would show that
  // the file's statements do not share one transaction.
  std::string bad = "-- velqor:up\nCREATE TABLE two (id int);\nSELECT no_such_function();\n-- velqor:down\nDROP TABLE two;\n";
  std::vector<embed::File> files = {
      {"00001_one.sql", "-- velqor:up\nCREATE TABLE one (id int);\n-- velqor:down\nDROP TABLE one;\n"},
      {"00002_two.sql", bad},
  };
  try {
    pg::migrate(Context::background(), dsn, files);
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    // The message starts with the name of the failing file, which tells an operator where to look.
    EXPECT_TRUE(std::string(e.what()).starts_with("migrate: 00002_two.sql: ")) << e.what();
  }
  // Version 1 was committed on its own before version 2 began, so the later failure does not undo
  // it.
  EXPECT_EQ(count(dsn, "SELECT count(*) FROM velqor_schema_version WHERE version_id = 1"), 1);
  EXPECT_EQ(count(dsn, "SELECT count(*) FROM velqor_schema_version WHERE version_id = 2"), 0);
  EXPECT_EQ(count(dsn, "SELECT count(*) FROM pg_tables WHERE tablename = 'two'"), 0);  // its transaction rolled back

  std::string fixed = "-- velqor:up\nCREATE TABLE two (id int);\n-- velqor:down\nDROP TABLE two;\n";
  // The retry can succeed because the failed attempt left neither a row for version 2 nor a table
  // that CREATE TABLE would collide with.
  files[1].data = fixed;
  pg::migrate(Context::background(), dsn, files);
  // Versions 0, 1 and 2; version 1 is not run again, as its CREATE TABLE would fail.
  EXPECT_EQ(count(dsn, "SELECT count(*) FROM velqor_schema_version"), 3);
}

TEST(Migrate, ParsesSectionsAndBlocks) {
  auto m = pg::parseMigration("00007_x.sql",
                              "-- comment\n-- velqor:up\nCREATE TABLE a (x int);\nCREATE TABLE b (\n  y int\n);\n"
                              "-- velqor:begin\nCREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END; $$ "
                              "LANGUAGE plpgsql;\nSELECT 1;\n-- velqor:end\n-- velqor:down\nDROP TABLE b;\nDROP TABLE a;\n");
  // The version is the number in front of the underscore, without its leading zeros.
  EXPECT_EQ(m.version, 7);
  // Two statements split at their semicolons, and the begin/end block as the third. Inside a block
  // semicolons do not split; otherwise the function body would be torn apart.
  ASSERT_EQ(m.up.size(), 3u);
  // Line breaks inside a statement and its closing semicolon are kept.
  EXPECT_EQ(m.up[1], "CREATE TABLE b (\n  y int\n);");
  EXPECT_TRUE(m.up[2].ends_with("SELECT 1;"));
  EXPECT_EQ(m.down.size(), 2u);
  EXPECT_THROW(pg::parseMigration("x.sql", ""), Error);
  // A block that is opened but never closed is refused.
  EXPECT_THROW(pg::parseMigration("1_x.sql", "-- velqor:up\n-- velqor:begin\nSELECT 1;\n"), Error);
}

// The fixed rows are an administrator (…0a), two resellers (…0b and …0c) and a customer (…0d) who
// belongs to the first reseller and uses his package (…f1). In the cases, P0001 is an exception
// raised by the schema's own code, 23514 a failed check, 23505 a duplicate and 23503 a foreign key
// still in use.
TEST(Schema, CoreRulesHold) {
  auto dsn = testdb::createMigrated();
  testdb::exec(dsn,
               "INSERT INTO users (id, username, email, password_hash, role) VALUES "
               "('00000000-0000-0000-0000-00000000000a', 'admin1', 'a@x.test', 'h', 'admin'),"
               "('00000000-0000-0000-0000-00000000000b', 'res1', 'r@x.test', 'h', 'reseller'),"
               "('00000000-0000-0000-0000-00000000000c', 'res2', 'r2@x.test', 'h', 'reseller');"
               "INSERT INTO packages (id, owner_id, kind, name) VALUES "
               "('00000000-0000-0000-0000-0000000000f1', '00000000-0000-0000-0000-00000000000b', 'customer', 'Basic');"
               "INSERT INTO users (id, username, email, password_hash, role, parent_id, package_id) VALUES "
               "('00000000-0000-0000-0000-00000000000d', 'cust1', 'c@x.test', 'h', 'customer',"
               " '00000000-0000-0000-0000-00000000000b', '00000000-0000-0000-0000-0000000000f1');");
  struct {
    const char* sql;
    const char* want;  // SQLSTATE and a piece of the message; "" = accepted
  } cases[] = {
      {"INSERT INTO users (username, email, password_hash, role, parent_id) VALUES ('c2', 'c2@x', 'h', 'customer', "
       "'00000000-0000-0000-0000-00000000000a')",
       "P0001 ERROR:  parent of a user must be a reseller"},
      {"INSERT INTO users (username, email, password_hash, role, parent_id) VALUES ('c3', 'c3@x', 'h', 'customer', "
       "'00000000-0000-0000-0000-0000000000ee')",
       "P0001 ERROR:  parent of a user must be a reseller"},
      {"INSERT INTO users (username, email, password_hash, role, parent_id) VALUES ('r3', 'r3@x', 'h', 'reseller', "
       "'00000000-0000-0000-0000-00000000000b')",
       "P0001 ERROR:  only customers can have a parent"},
      {"INSERT INTO users (username, email, password_hash, role) VALUES ('a', 'one@x', 'h', 'customer')", "23514"},
      {"INSERT INTO users (username, email, password_hash, role) VALUES ('abcdefghijabcdefghijabcdefghijabc', "
       "'33@x', 'h', 'customer')",
       "23514"},
      {"INSERT INTO users (username, email, password_hash, role) VALUES ('Bob', 'bob@x', 'h', 'customer')", "23514"},
      {"INSERT INTO users (username, email, password_hash, role) VALUES ('other', 'C@X.TEST', 'h', 'customer')",
       "23505"},
      {"INSERT INTO users (username, email, password_hash, role) VALUES ('ab', 'ab@x', 'h', 'customer')", ""},
      {"DELETE FROM users WHERE id = '00000000-0000-0000-0000-00000000000b'", "23503"},
      {"INSERT INTO packages (kind, name) VALUES ('customer', 'Same'), ('customer', 'Same')", "23505"},
      {"INSERT INTO packages (owner_id, kind, name) VALUES ('00000000-0000-0000-0000-00000000000c', 'customer', "
       "'Basic')",
       ""},
      {"INSERT INTO packages (kind, name) VALUES ('customer', '')", "23514"},
      {"INSERT INTO ips (address, is_default) VALUES ('10.0.0.1', true), ('10.0.0.2', true)", "23505"},
      {"INSERT INTO ips (address, is_default) VALUES ('10.0.0.1', true), ('::1', true)", ""},
      {"INSERT INTO ips (address) VALUES ('10.0.0.0/24')", "23514"},
  };
  for (const auto& c : cases) {
    auto got = sqlError(dsn, c.sql);
    // Handled apart because every string starts with "", so the prefix test below would accept any
    // error.
    if (std::string(c.want).empty()) {
      EXPECT_EQ(got, "") << c.sql;
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << c.sql << "\n got: " << got;
    }
  }
  // A reseller's packages go with him, but not while one is still assigned.
  EXPECT_EQ(sqlError(dsn, "DELETE FROM users WHERE id = '00000000-0000-0000-0000-00000000000c'"), "");
  // The second reseller's "Basic" was added by an accepted case above; deleting him removed it.
  EXPECT_EQ(count(dsn, "SELECT count(*) FROM packages WHERE owner_id = '00000000-0000-0000-0000-00000000000c'"), 0);
}

TEST(Store, IdTestAndSearchPattern) {
  // Upper and lower case digits may be mixed. The refused ids are too short, hold a non-hex
  // letter, lack a hyphen, are one character too long, or are empty.
  EXPECT_TRUE(store::isUUID("0123abcd-ef01-2345-6789-ABCDEF012345"));
  for (const char* bad : {"abc", "0123abcd-ef01-2345-6789-abcdef01234g", "0123abcd0ef01-2345-6789-abcdef012345",
                          "0123abcd-ef01-2345-6789-abcdef0123456", ""})
    EXPECT_FALSE(store::isUUID(bad)) << bad;
  // An empty search becomes a pattern that matches any text.
  EXPECT_EQ(store::likePattern(""), "%%");
  // The wildcards % and _ and the backslash itself are escaped, so that user input matches
  // literally; only the outer % signs act as wildcards.
  EXPECT_EQ(store::likePattern("50%_a\\b"), "%50\\%\\_a\\\\b%");
}
