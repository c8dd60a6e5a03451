// The stored schema: upgrades keep data, and the rules the store relies on
// (unique keys, checks, delete actions) hold in the database itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <pqxx/pqxx>

#include "base/embed.h"
#include "pg/pg.h"
#include "store/base.h"
#include "support/testdb.h"

using namespace velqor;

namespace {

// Fixed ids, written as {R} ... in the SQL below.
const std::map<std::string, std::string> kIds = {
    {"{R}", "'00000000-0000-0000-0000-00000000000b'"},  // reseller
    {"{C}", "'00000000-0000-0000-0000-00000000000c'"},  // his customer
    {"{P}", "'00000000-0000-0000-0000-0000000000f1'"},  // the customer's package, owned by the reseller
    {"{I}", "'00000000-0000-0000-0000-0000000000a1'"},  // address dedicated to the customer
    {"{D}", "'00000000-0000-0000-0000-0000000000d1'"},  // domain (app site, mail, statistics)
    {"{S}", "'00000000-0000-0000-0000-0000000000d2'"},  // its subdomain (container site)
    {"{A}", "'00000000-0000-0000-0000-0000000000e1'"},  // app
    {"{K}", "'00000000-0000-0000-0000-0000000000e2'"},  // container
    {"{B}", "'00000000-0000-0000-0000-0000000000b1'"},  // customer database
};

// Replaces the {X} names by quoted ids, so a statement writes {C} bare: "id = {C}" becomes "id =
// '00000000-0000-0000-0000-00000000000c'". Only the exact keys of kIds match, which leaves array
// literals such as '{mysql}' or '{}' alone. An array literal holding just one of those letters,
// such as '{A}', would be replaced too.
std::string sql(std::string s) {
  // The inner loop searches from the start again after each replacement. It ends, and the order of
  // the keys does not matter, because no value contains a key.
  for (const auto& [k, v] : kIds)
    for (size_t p; (p = s.find(k)) != std::string::npos;) s.replace(p, k.size(), v);
  return s;
}

// Rows of the tables that the first migration creates.
const char* kCoreRows = R"(
INSERT INTO users (id, username, email, password_hash, role) VALUES ({R}, 'res1', 'r@x.test', 'h', 'reseller');
INSERT INTO packages (id, owner_id, kind, name, db_engines, php_versions)
    VALUES ({P}, {R}, 'customer', 'Basic', '{mysql}', '{8.2}');
INSERT INTO users (id, username, email, password_hash, role, parent_id, package_id, linux_uid, home_dir)
    VALUES ({C}, 'cust1', 'c@x.test', 'h', 'customer', {R}, {P}, 2001, '/home/cust1');
INSERT INTO ips (id, address, dedicated_to) VALUES ({I}, '192.0.2.1', {C});
INSERT INTO domains (id, user_id, name, ip_id) VALUES ({D}, {C}, 'a.test', {I});
INSERT INTO domains (id, user_id, name, parent_id) VALUES ({S}, {C}, 'sub.a.test', {D});
INSERT INTO apps (id, user_id, name, runtime, workdir, command, port, env_encrypted)
    VALUES ({A}, {C}, 'app1', 'node', '/w', 'node .', 21000, '\x0102');
INSERT INTO containers (id, user_id, name, image, host_port, container_port)
    VALUES ({K}, {C}, 'box1', 'nginx:1', 21001, 80);
INSERT INTO sites (domain_id, kind, app_id) VALUES ({D}, 'app', {A});
INSERT INTO sites (domain_id, kind, container_id) VALUES ({S}, 'container', {K});
INSERT INTO ssl_certs (domain_id, provider, method, names, cert_path, key_path)
    VALUES ({D}, 'letsencrypt', 'http-01', '{a.test,www.a.test}', '/c', '/k');
INSERT INTO user_databases (id, user_id, engine, name, db_user, password_encrypted)
    VALUES ({B}, {C}, 'mysql', 'shop', 'shop', '\x03');
INSERT INTO quota_usage (user_id, disk_bytes) VALUES ({C}, 12345);
INSERT INTO sessions (token_hash, user_id, expires_at, ip) VALUES
    ('\x01', {C}, '2027-01-01 00:00Z', '203.0.113.9'), ('\x02', {R}, '2027-01-01 00:00Z', NULL);
INSERT INTO audit_log (actor_id, action, details) VALUES ({R}, 'user.create', '{"name": "cust1"}');
INSERT INTO settings (key, value) VALUES ('min_password_length', '12');
)";

// Rows of the tables that the later migrations add, all hanging off the customer.
const char* kLaterRows = R"(
INSERT INTO recovery_codes (user_id, code_hash) VALUES ({C}, '\x01');
INSERT INTO login_challenges (token_hash, user_id, expires_at) VALUES ('\x01', {C}, now());
INSERT INTO traffic_usage (user_id, domain, month) VALUES ({C}, 'a.test', '2026-12-01');
INSERT INTO traffic_cursors (domain, inode, off) VALUES ('a.test', 7, 0);
INSERT INTO database_remote (database_id, cidr) VALUES ({B}, '198.51.100.0/24');
INSERT INTO database_users (database_id, engine, name, password_encrypted) VALUES ({B}, 'mysql', 'reader', '\x00');
INSERT INTO mail_accounts (domain_id, local_part, password_hash) VALUES ({D}, 'info', 'h');
INSERT INTO mail_aliases (domain_id, local_part, destinations) VALUES ({D}, '*', '{x@y.test}');
INSERT INTO mail_lists (domain_id, local_part, members) VALUES ({D}, 'team', '{x@y.test}');
INSERT INTO ftp_accounts (user_id, login, password_hash) VALUES ({C}, 'ftp1', 'h');
INSERT INTO api_tokens (user_id, name, token_hash, scope) VALUES ({C}, 'ci', '\x01', 'read');
INSERT INTO password_tokens (user_id, kind, token_hash, expires_at) VALUES ({C}, 'reset', '\x01', now());
INSERT INTO site_stats_day (domain_id, day) VALUES ({D}, '2026-12-01');
INSERT INTO site_stats_dim (domain_id, day, kind, value, n) VALUES ({D}, '2026-12-01', 'page', '/', 1);
INSERT INTO site_stats_seen (domain_id, day, visitor) VALUES ({D}, '2026-12-01', 'v1');
INSERT INTO metrics_host VALUES ('min', '2026-12-01 00:00Z', 1, 2, 0.5, 1, 2, 0, 1, 2, 0, 0);
INSERT INTO metrics_user (bucket, at, user_id, cpu, cpu_max, mem, mem_max)
    VALUES ('min', '2026-12-01 00:00Z', {C}, 0, 0, 0, 0);
)";

// The starting point of the tests that probe single rules: the full schema with at least one row
// in each table they touch. Those tests roll their own changes back, so one fixture serves a whole
// list of cases.
std::string fixture() {
  auto dsn = testdb::createMigrated();
  // The core rows go first: the later ones refer to the customer, domain and database they create.
  testdb::exec(dsn, sql(kCoreRows) + sql(kLaterRows));
  return dsn;
}

// Reads a single value. exec1 throws unless the query gives exactly one row, and a NULL comes back
// as "", which is what string_agg yields when it finds nothing to join.
std::string text(pqxx::transaction_base& tx, const std::string& q) {
  return tx.exec1(q)[0].as<std::string>(std::string());
}
// The same for a caller without an open transaction. It connects anew for the one query, so it
// cannot see temporary tables or uncommitted changes of another connection.
std::string text(const std::string& dsn, const std::string& q) {
  pqxx::connection c(dsn);
  pqxx::nontransaction tx(c);
  return text(tx, q);
}

// Runs a statement in a transaction that is rolled back, so cases stay
// independent; gives the SQLSTATE of its failure, "" when it was accepted.
std::string outcome(pqxx::connection& c, const std::string& stmt) {
  // Never committed: leaving the function destroys tx, which rolls the statement back whether it
  // was accepted or refused. Constraints deferred to the commit would therefore not show up here,
  // only those checked by the statement itself.
  pqxx::work tx(c);
  try {
    tx.exec(sql(stmt));
  } catch (const pqxx::sql_error& e) {
    // Only errors with an SQLSTATE become a result. A lost connection is another exception type
    // and fails the test instead of passing for a refusal.
    return e.sqlstate();
  }
  return "";
}

// One statement, with {X} names still in it, and how the database has to answer. The codes used
// are 23505 for a unique key, 23514 for a check and 23503 for a foreign key.
struct Case {
  std::string stmt;
  std::string want;  // SQLSTATE, or "" for accepted
};

// All cases share one connection, which works because outcome ends its transaction before the next
// begins. EXPECT rather than ASSERT lets the list run to its end after a mismatch, and the message
// shows the statement with its short names.
void expectOutcomes(const std::string& dsn, const std::vector<Case>& cases) {
  pqxx::connection c(dsn);
  for (const auto& k : cases) EXPECT_EQ(outcome(c, k.stmt), k.want) << k.stmt;
}

// Gives the embedded migrations in the order they have to be applied. The tests cut prefixes off
// this list, so its order decides which schema version they get.
std::vector<embed::File> sortedMigrations() {
  auto all = embed::migrations();
  std::vector<embed::File> files(all.begin(), all.end());
  // Sorting by path as text equals sorting by number only because the numbers are padded with
  // zeros, as in 00001_init.sql: "00009" comes before "00010", while a bare "9" would come after
  // "10".
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.path < b.path; });
  return files;
}

// Columns, constraints, indexes, types and functions of the public schema
// (the version table aside).
const char* kFingerprint = R"(
SELECT concat_ws(E'\n',
  (SELECT string_agg(format('%s.%s %s null=%s default=%s', table_name, column_name, udt_name, is_nullable,
                            column_default), E'\n' ORDER BY table_name, column_name)
     FROM information_schema.columns WHERE table_schema = 'public' AND table_name <> 'velqor_schema_version'),
  (SELECT string_agg(format('%s %s', conrelid::regclass, pg_get_constraintdef(oid)), E'\n' ORDER BY 1)
     FROM pg_constraint WHERE connamespace = 'public'::regnamespace
      AND conrelid::regclass::text <> 'velqor_schema_version'),
  (SELECT string_agg(indexdef, E'\n' ORDER BY indexdef) FROM pg_indexes
     WHERE schemaname = 'public' AND tablename <> 'velqor_schema_version'),
  (SELECT string_agg(format('%s %s', typname, typtype), E'\n' ORDER BY typname) FROM pg_type
     WHERE typnamespace = 'public'::regnamespace AND typtype IN ('e', 'c') AND typname <> 'velqor_schema_version'),
  (SELECT string_agg(proname, E'\n' ORDER BY proname) FROM pg_proc WHERE pronamespace = 'public'::regnamespace
      AND prolang = (SELECT oid FROM pg_language WHERE lanname = 'plpgsql')))
)";

// Lists the applied versions in the order they were recorded, not sorted by number, so a migration
// applied out of turn shows up as a difference.
const char* kVersions = "SELECT string_agg(version_id::text, ',' ORDER BY id) FROM velqor_schema_version WHERE is_applied";
// To be extended with each new migration. The leading 0 has no migration file, since the first
// file is number 1, and the step from 20 to 23 shows that the numbers may have gaps.
const char* kAllVersions = "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,23,24";

}  // namespace

// Stops the schema after the first migration, fills it, copies every row as JSON and then runs the
// remaining migrations over it. Comparing JSON lets one query serve all the tables, whatever
// columns they have.
TEST(Schema, VersionOneDatabaseMovesForwardWithItsRows) {
  auto dsn = testdb::createEmpty();
  auto files = sortedMigrations();
  ASSERT_EQ(files.front().path, "00001_init.sql");
  // A span of one file applies only the first migration. kCoreRows has to fit that early schema,
  // so columns added by later migrations cannot be used in it.
  pg::migrate(Context::background(), dsn, std::span(files.data(), 1));
  testdb::exec(dsn, sql(kCoreRows));

  // The tables that kCoreRows fills. A table added there needs a name here as well, or its rows go
  // unchecked.
  const std::vector<std::string> tables = {"packages",       "users",       "ips",      "domains",   "apps",
                                           "containers",     "sites",       "ssl_certs", "user_databases",
                                           "quota_usage",    "sessions",    "audit_log", "settings"};
  // Stays open across the whole test, because the temporary table below belongs to this session
  // and would vanish with it.
  pqxx::connection c(dsn);
  {
    // Runs without an enclosing transaction, so the copies stay and no locks on the tables are
    // left to hold up the migration. The block ends it, since a connection carries one transaction
    // object at a time and another is opened further down.
    pqxx::nontransaction tx(c);
    tx.exec0("CREATE TEMP TABLE before (tbl text, j jsonb)");
    // to_jsonb(t) turns a whole row into an object keyed by column name, which records the old
    // columns without naming them.
    for (const auto& t : tables) tx.exec0("INSERT INTO before SELECT '" + t + "', to_jsonb(t) FROM " + t + " t");
  }
  // Continues from version 1 to the newest, on its own connection, with the rows in place.
  store::Migrate(Context::background(), dsn);

  // Opened on the first connection again, where the temporary table with the copies is still
  // visible.
  pqxx::nontransaction tx(c);
  EXPECT_EQ(text(tx, kVersions), kAllVersions);
  for (const auto& t : tables) {
    // Every old row is still there with the same values in its old columns, and no row appeared.
    auto lost = text(tx, "SELECT coalesce(string_agg(b.j::text, ' '), '') FROM before b WHERE b.tbl = '" + t +
                             "' AND NOT EXISTS (SELECT 1 FROM " + t +
                             " t WHERE (SELECT jsonb_object_agg(e.key, e.value) FROM jsonb_each(to_jsonb(t)) e"
                             " WHERE b.j ? e.key) = b.j)");
    EXPECT_EQ(lost, "") << t;
    // The query above finds only what went missing. Equal counts also rule out rows that a
    // migration added or doubled.
    EXPECT_EQ(text(tx, "SELECT (SELECT count(*) FROM " + t + ") = (SELECT count(*) FROM before WHERE tbl = '" + t +
                           "')"),
              "t")
        << t;
  }
  // Sessions that existed before their public id was added each get their own.
  EXPECT_EQ(text(tx, "SELECT count(DISTINCT id) = count(*) AND count(*) > 1 FROM sessions"), "t");
  // The upgraded database takes the later tables' rows like a fresh one.
  tx.exec(sql(kLaterRows));
}

// Migrating an up-to-date database has to be a no-op, as nothing else would let it be repeated
// without harm to the recorded state. Both the version table and the schema are compared as text
// from before and after.
TEST(Schema, SecondMigrateChangesNothing) {
  auto dsn = testdb::createEmpty();
  store::Migrate(Context::background(), dsn);
  // Includes the id and the time of each entry, so deleting an entry and writing the same version
  // again would be noticed, not only a changed list of versions.
  const std::string rows = "SELECT string_agg(concat_ws(':', id, version_id, is_applied, tstamp), ',' ORDER BY id) "
                           "FROM velqor_schema_version";
  // The fingerprint leaves the version table out, which is why that table's rows are read
  // separately.
  auto rowsBefore = text(dsn, rows), schemaBefore = text(dsn, kFingerprint);
  EXPECT_EQ(text(dsn, kVersions), kAllVersions);
  store::Migrate(Context::background(), dsn);
  EXPECT_EQ(text(dsn, rows), rowsBefore);
  EXPECT_EQ(text(dsn, kFingerprint), schemaBefore);
}

// Each down section takes the schema back to what it was before its up section.
TEST(Schema, DownSectionsUndoTheirVersion) {
  // Goes up one migration at a time, noting the schema before each, then comes down in reverse and
  // compares at each step. A new migration joins the test by itself through the sorted list.
  auto dsn = testdb::createEmpty();
  auto files = sortedMigrations();
  std::vector<std::string> before;  // before[i]: the schema before files[i] is applied
  for (size_t i = 0; i < files.size(); i++) {
    // The first entry describes an empty database that has no version table yet. It can still be
    // compared later because the fingerprint skips that table.
    before.push_back(text(dsn, kFingerprint));
    // The prefix grows by one file per round. Versions already recorded are passed over, so a
    // round applies just files[i].
    pg::migrate(Context::background(), dsn, std::span(files.data(), i + 1));
  }
  pqxx::connection c(dsn);
  // The index is unsigned, so it is tested before it is lowered: with three files the body sees 2,
  // 1 and 0, and the loop ends without comparing against a negative number.
  for (size_t i = files.size(); i-- > 0;) {
    auto m = pg::parseMigration(files[i].path, files[i].data);
    // The down statements run straight from the parsed file, inside one transaction and without
    // touching the recorded versions. A statement that PostgreSQL bars from transactions would
    // fail here.
    pqxx::work tx(c);
    for (const auto& stmt : m.down) tx.exec0(stmt);
    // Keeps the change for the next round, which undoes the version before it, and ends tx so that
    // a reading transaction can open on the same connection.
    tx.commit();
    pqxx::nontransaction rd(c);
    // ASSERT, because each step starts from the schema the previous one left. After a first
    // difference the later comparisons would only repeat it.
    ASSERT_EQ(text(rd, kFingerprint), before[i]) << files[i].path;
  }
}

// A refused insert is often paired with a near copy that must be accepted, which pins down the
// width of the key: 'info' is refused a second time on {D} but accepted on {S}, so the key covers
// domain and name together.
TEST(Schema, UniqueKeys) {
  auto dsn = fixture();
  // Since every case is rolled back, an accepted insert cannot clash with a later one, and cases
  // may be added or moved freely.
  expectOutcomes(
      dsn,
      {
          // A session's public id is unique; a new session gets its own.
          {"INSERT INTO sessions (token_hash, user_id, expires_at, id) SELECT '\\x09', user_id, expires_at, id "
           "FROM sessions WHERE token_hash = '\\x01'",
           "23505"},
          {"INSERT INTO sessions (token_hash, user_id, expires_at) VALUES ('\\x09', {C}, now())", ""},
          // Mail names are unique per domain, the catch-all included.
          {"INSERT INTO mail_accounts (domain_id, local_part, password_hash) VALUES ({D}, 'info', 'h')", "23505"},
          {"INSERT INTO mail_accounts (domain_id, local_part, password_hash) VALUES ({S}, 'info', 'h')", ""},
          {"INSERT INTO mail_aliases (domain_id, local_part, destinations) VALUES ({D}, '*', '{a@b.test}')", "23505"},
          {"INSERT INTO mail_aliases (domain_id, local_part, destinations) VALUES ({S}, '*', '{a@b.test}')", ""},
          {"INSERT INTO mail_lists (domain_id, local_part, members) VALUES ({D}, 'team', '{a@b.test}')", "23505"},
          {"INSERT INTO mail_lists (domain_id, local_part, members) VALUES ({S}, 'team', '{a@b.test}')", ""},
          // FTP logins are unique across all users.
          {"INSERT INTO ftp_accounts (user_id, login, password_hash) VALUES ({R}, 'ftp1', 'h')", "23505"},
          // Token hashes are unique whatever the token's owner or kind.
          {"INSERT INTO api_tokens (user_id, name, token_hash, scope) VALUES ({R}, 'x', '\\x01', 'write')", "23505"},
          {"INSERT INTO password_tokens (user_id, kind, token_hash, expires_at) VALUES ({R}, 'invite', '\\x01', "
           "now())",
           "23505"},
          {"INSERT INTO recovery_codes (user_id, code_hash) VALUES ({C}, '\\x01')", "23505"},
          {"INSERT INTO recovery_codes (user_id, code_hash) VALUES ({R}, '\\x01')", ""},
          // Extra database users are unique per engine.
          {"INSERT INTO database_users (database_id, engine, name, password_encrypted) VALUES ({B}, 'mysql', "
           "'reader', '\\x00')",
           "23505"},
          {"INSERT INTO database_users (database_id, engine, name, password_encrypted) VALUES ({B}, 'postgresql', "
           "'reader', '\\x00')",
           ""},
          {"INSERT INTO database_remote (database_id, cidr) VALUES ({B}, '198.51.100.0/24')", "23505"},
          {"INSERT INTO database_remote (database_id, cidr) VALUES ({B}, '198.51.100.0/25')", ""},
          // The keys that counters and samples are added up on.
          {"INSERT INTO traffic_usage (user_id, domain, month) VALUES ({C}, 'a.test', '2026-12-01')", "23505"},
          {"INSERT INTO traffic_usage (user_id, domain, month) VALUES ({C}, 'a.test', '2027-01-01')", ""},
          {"INSERT INTO traffic_cursors (domain, inode, off) VALUES ('a.test', 8, 0)", "23505"},
          {"INSERT INTO site_stats_day (domain_id, day) VALUES ({D}, '2026-12-01')", "23505"},
          {"INSERT INTO site_stats_dim (domain_id, day, kind, value, n) VALUES ({D}, '2026-12-01', 'page', '/', 1)",
           "23505"},
          {"INSERT INTO site_stats_dim (domain_id, day, kind, value, n) VALUES ({D}, '2026-12-01', 'referrer', '/', "
           "1)",
           ""},
          {"INSERT INTO site_stats_seen (domain_id, day, visitor) VALUES ({D}, '2026-12-01', 'v1')", "23505"},
          {"INSERT INTO metrics_host SELECT * FROM metrics_host", "23505"},
          {"INSERT INTO metrics_host SELECT 'hour', at, cpu, cpu_max, load1, mem_used, mem_total, swap_used, "
           "disk_used, disk_total, net_rx, net_tx FROM metrics_host",
           ""},
          {"INSERT INTO metrics_user SELECT * FROM metrics_user", "23505"},
          // Local ports are unique where set; any number of rows may have none.
          {"INSERT INTO apps (user_id, name, runtime, workdir, command, port) VALUES ({R}, 'other', 'node', '/', "
           "'x', 21000)",
           "23505"},
          {"INSERT INTO apps (user_id, name, runtime, workdir, command) VALUES ({R}, 'n1', 'node', '/', 'x'), "
           "({R}, 'n2', 'node', '/', 'x')",
           ""},
          {"INSERT INTO containers (user_id, name, image, host_port) VALUES ({R}, 'other', 'i', 21001)", "23505"},
          {"INSERT INTO containers (user_id, name, image) VALUES ({R}, 'n1', 'i'), ({R}, 'n2', 'i')", ""},
      });
}

// Tests limits on both sides, the last value allowed and the first one refused: 1,000 ports pass
// and 1,001 fail.
TEST(Schema, ChecksRefuseBadValues) {
  // The updates need rows to work on: one that matches no row succeeds whatever the value. A case
  // on a new table therefore needs a row for it in the fixture first.
  auto dsn = fixture();
  // Not const, as the local-part cases are generated and appended below.
  std::vector<Case> cases = {
      // Port blocks: NULL until allocated, 1 to 1,000 ports from 1024 on.
      {"UPDATE users SET port_base = 21000, port_count = 1000 WHERE id = {C}", ""},
      {"UPDATE users SET port_base = NULL, port_count = NULL WHERE id = {C}", ""},
      {"UPDATE users SET port_count = 0 WHERE id = {C}", "23514"},
      {"UPDATE users SET port_count = 1001 WHERE id = {C}", "23514"},
      {"UPDATE users SET port_base = 1023 WHERE id = {C}", "23514"},
      {"UPDATE users SET port_base = 65536 WHERE id = {C}", "23514"},
      {"UPDATE users SET theme = 'dark' WHERE id = {C}", ""},
      {"UPDATE users SET theme = 'blue' WHERE id = {C}", "23514"},
      {"UPDATE packages SET max_subdomains = -1", "23514"},
      {"UPDATE packages SET max_email_lists = -1", "23514"},
      {"UPDATE packages SET max_email_forwarders = -1", "23514"},
      {"UPDATE containers SET restart = 'on-failure'", ""},
      {"UPDATE containers SET restart = 'sometimes'", "23514"},
      {"UPDATE traffic_usage SET bytes = -1", "23514"},
      {"UPDATE traffic_cursors SET off = -1", "23514"},
      {"UPDATE mail_accounts SET quota_mb = -1", "23514"},
      {"UPDATE domains SET mail_cert_status = 'active', panel_cert_status = 'failed'", ""},
      {"UPDATE domains SET mail_cert_status = 'pending'", "23514"},
      {"UPDATE domains SET panel_cert_status = 'expired'", "23514"},
      // FTP logins are 3 to 32 characters, a letter first.
      {"UPDATE ftp_accounts SET login = 'abc'", ""},
      {"UPDATE ftp_accounts SET login = 'ab'", "23514"},
      {"UPDATE ftp_accounts SET login = 'a' || repeat('b', 31)", ""},
      {"UPDATE ftp_accounts SET login = 'a' || repeat('b', 32)", "23514"},
      {"UPDATE ftp_accounts SET login = '1abc'", "23514"},
      {"UPDATE ftp_accounts SET login = 'Abc'", "23514"},
      // Extra database users are 2 to 31 characters; a database's own user may be one letter.
      {"UPDATE database_users SET name = 'ab'", ""},
      {"UPDATE database_users SET name = 'a'", "23514"},
      {"UPDATE database_users SET name = 'a' || repeat('b', 30)", ""},
      {"UPDATE database_users SET name = 'a' || repeat('b', 31)", "23514"},
      {"UPDATE user_databases SET db_user = 'a'", ""},
      {"UPDATE api_tokens SET name = ''", "23514"},
      {"UPDATE api_tokens SET name = repeat('n', 60)", ""},
      {"UPDATE api_tokens SET name = repeat('n', 61)", "23514"},
      {"UPDATE api_tokens SET scope = 'admin'", "23514"},
      {"UPDATE password_tokens SET kind = 'invite'", ""},
      {"UPDATE password_tokens SET kind = 'login'", "23514"},
      {"UPDATE site_stats_dim SET kind = 'not_found'", ""},
      {"UPDATE site_stats_dim SET kind = 'city'", "23514"},
      {"UPDATE metrics_host SET bucket = 'hour'", ""},
      {"UPDATE metrics_host SET bucket = 'day'", "23514"},
      {"UPDATE metrics_user SET bucket = 'day'", "23514"},
      // Forwarders have 1 to 20 destinations, lists 1 to 1,000 members.
      {"UPDATE mail_aliases SET destinations = array_fill('d@x.test'::text, ARRAY[20])", ""},
      {"UPDATE mail_aliases SET destinations = array_fill('d@x.test'::text, ARRAY[21])", "23514"},
      {"UPDATE mail_aliases SET destinations = '{}'", "23514"},
      {"UPDATE mail_lists SET members = array_fill('m@x.test'::text, ARRAY[1000])", ""},
      {"UPDATE mail_lists SET members = array_fill('m@x.test'::text, ARRAY[1001])", "23514"},
      {"UPDATE mail_lists SET members = '{}'", "23514"},
  };
  // The local-part rule, the same in all three mail tables; '*' only names the catch-all forwarder.
  struct {
    // Written into the statement between single quotes without escaping, so a part must not
    // contain a quote itself.
    std::string part;
    bool ok;
  } parts[] = {
      {"a", true},
      {"a.b+c-d_e9", true},
      {"a" + std::string(62, 'b') + "c", true},  // 64
      {"a" + std::string(63, 'b') + "c", false},  // 65
      {"a..b", false},
      {".a", false},
      {"a.", false},
      {"-a", false},
      {"Info", false},
      {"a b", false},
      {"", false},
  };
  // The same names go to all three tables, so a rule changed in just one of them fails here. With
  // 11 parts and the catch-all that makes 12 cases per table, 36 in all.
  for (const char* table : {"mail_accounts", "mail_aliases", "mail_lists"}) {
    for (const auto& p : parts)
      cases.push_back({std::string("UPDATE ") + table + " SET local_part = '" + p.part + "'", p.ok ? "" : "23514"});
    // '*' breaks the rule for ordinary names, and only mail_aliases makes an exception for it.
    cases.push_back({std::string("UPDATE ") + table + " SET local_part = '*'",
                     std::string(table) == "mail_aliases" ? "" : "23514"});
  }
  expectOutcomes(dsn, cases);
}

// Deletes one parent row per case and looks at which dependent rows are left, which tells
// cascading deletes, references set to NULL and refusals apart.
TEST(Schema, DeleteActions) {
  auto dsn = fixture();
  // Pairs of a label and a query that gives a row while the thing exists. Labels are joined with
  // spaces and compared as text, so they must not contain one. The site_stats query joins three
  // tables and has a row only while all three do; the domain case below watches them one by one.
  const std::vector<std::pair<std::string, std::string>> ofCustomer = {
      {"domains", "SELECT 1 FROM domains WHERE user_id = {C}"},
      {"sites", "SELECT 1 FROM sites"},
      {"apps", "SELECT 1 FROM apps"},
      {"containers", "SELECT 1 FROM containers"},
      {"sessions", "SELECT 1 FROM sessions WHERE user_id = {C}"},
      {"recovery_codes", "SELECT 1 FROM recovery_codes"},
      {"login_challenges", "SELECT 1 FROM login_challenges"},
      {"traffic_usage", "SELECT 1 FROM traffic_usage"},
      {"ftp_accounts", "SELECT 1 FROM ftp_accounts"},
      {"api_tokens", "SELECT 1 FROM api_tokens"},
      {"password_tokens", "SELECT 1 FROM password_tokens"},
      {"metrics_user", "SELECT 1 FROM metrics_user"},
      {"user_databases", "SELECT 1 FROM user_databases"},
      {"database_users", "SELECT 1 FROM database_users"},
      {"database_remote", "SELECT 1 FROM database_remote"},
      {"mail_accounts", "SELECT 1 FROM mail_accounts"},
      {"mail_aliases", "SELECT 1 FROM mail_aliases"},
      {"mail_lists", "SELECT 1 FROM mail_lists"},
      {"site_stats", "SELECT 1 FROM site_stats_day, site_stats_dim, site_stats_seen"},
      // Kept, but no longer dedicated.
      {"ips", "SELECT 1 FROM ips WHERE id = {I}"},
      {"ips.dedicated_to", "SELECT 1 FROM ips WHERE dedicated_to IS NOT NULL"},
      // Not the customer's: stays.
      {"traffic_cursors", "SELECT 1 FROM traffic_cursors"},
      {"metrics_host", "SELECT 1 FROM metrics_host"},
  };
  // A case that is refused has nothing to watch, since its transaction cannot be queried after the
  // error. An app or container in use is refused with 23514, not with the foreign key's 23503, yet
  // the first case shows that both go when the whole account does.
  struct {
    std::string stmt;
    std::string want;  // SQLSTATE or ""
    std::vector<std::pair<std::string, std::string>> watch;
    std::string after;  // the watched names whose rows remain, in watch order
  } cases[] = {
      // Deleting an account takes everything it owns, app and container sites included.
      {"DELETE FROM users WHERE id = {C}", "", ofCustomer, "ips traffic_cursors metrics_host"},
      {"DELETE FROM domains WHERE id = {D}", "",
       {{"subdomain", "SELECT 1 FROM domains WHERE id = {S}"},
        {"sites", "SELECT 1 FROM sites"},
        {"mail_accounts", "SELECT 1 FROM mail_accounts"},
        {"mail_aliases", "SELECT 1 FROM mail_aliases"},
        {"mail_lists", "SELECT 1 FROM mail_lists"},
        {"site_stats_day", "SELECT 1 FROM site_stats_day"},
        {"site_stats_dim", "SELECT 1 FROM site_stats_dim"},
        {"site_stats_seen", "SELECT 1 FROM site_stats_seen"},
        {"traffic_usage", "SELECT 1 FROM traffic_usage"}},
       "traffic_usage"},  // counted per name, so a deleted site does not reset the month
      {"DELETE FROM user_databases WHERE id = {B}", "",
       {{"database_users", "SELECT 1 FROM database_users"}, {"database_remote", "SELECT 1 FROM database_remote"}},
       ""},
      {"DELETE FROM ips WHERE id = {I}", "",
       {{"domain", "SELECT 1 FROM domains WHERE id = {D}"}, {"domain.ip_id", "SELECT 1 FROM domains WHERE ip_id IS NOT NULL"}},
       "domain"},
      // Refused: a package still assigned, a reseller with customers, an app or container a site uses.
      {"DELETE FROM packages WHERE id = {P}", "23503", {}, ""},
      {"DELETE FROM users WHERE id = {R}", "23503", {}, ""},
      {"DELETE FROM apps WHERE id = {A}", "23514", {}, ""},
      {"DELETE FROM containers WHERE id = {K}", "23514", {}, ""},
  };
  pqxx::connection c(dsn);
  for (const auto& k : cases) {
    // Opened per case and never committed, so each delete starts from the full fixture and is
    // undone at the end of the round.
    pqxx::work tx(c);
    // Builds the list of labels that still have rows, in watch order. For the deleted address the
    // result goes from "domain domain.ip_id" to "domain": the domain stays and only its reference
    // is cleared.
    auto remaining = [&] {
      std::string names;
      for (const auto& [name, q] : k.watch)
        if (!tx.exec(sql(q) + " LIMIT 1").empty()) names += (names.empty() ? "" : " ") + name;
      return names;
    };
    std::string all;
    for (const auto& w : k.watch) all += (all.empty() ? "" : " ") + w.first;
    // Everything watched must exist before the delete, or its absence afterwards would say
    // nothing. ASSERT stops the test, as a hole in the fixture makes the outcome meaningless.
    ASSERT_EQ(remaining(), all) << "fixture for " << k.stmt;
    std::string got;
    try {
      // exec0 also insists that no rows come back, which holds for a plain DELETE.
      tx.exec0(sql(k.stmt));
    } catch (const pqxx::sql_error& e) {
      got = e.sqlstate();
    }
    EXPECT_EQ(got, k.want) << k.stmt;
    // After an error PostgreSQL refuses further queries in the same transaction, so the remaining
    // rows are read only if the delete went through.
    if (got.empty()) {
      EXPECT_EQ(remaining(), k.after) << k.stmt;
    }
  }
}
