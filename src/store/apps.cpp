/*
 * Keeps application records in PostgreSQL and hands out local ports for them. Reads of whole
 * records share kAppSelect and scanApp; new rows go through insertApp, which expects its caller to
 * have checked the limit in the same transaction. Ports come from per-user blocks:
 * allocateLocalPort finds a free port in the owner's block or first gives the owner a new one.
 * AddAppOnFreePort joins allocation, limit check, insert and journal entry in one transaction, so
 * the chosen port is stored while the allocation lock is still held.
 */
#include "store/apps.h"

#include <nlohmann/json.hpp>

#include "store/journal.h"
#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {

const Sentinel ErrNoPort{"no free block of local ports left"};

namespace {

// The rows of kAppSelect (its left join keeps every row).
#define APP_FROM "FROM apps a JOIN users u ON u.id = a.user_id"
// scanApp reads these columns in this order. A user without a parent gives an empty OwnerParent,
// and a missing port reads as 0.
constexpr const char* kAppSelect =
    "SELECT a.id::text, a.user_id::text, u.username::text, COALESCE(pu.username::text, ''), a.name, a.runtime, "
    "a.workdir, a.command, COALESCE(a.port, 0), a.memory_mb, a.cpu_pct, a.created_at " APP_FROM
    " LEFT JOIN users pu ON pu.id = u.parent_id";

std::vector<std::string> decodeArgs(const std::string& text) {
  std::vector<std::string> out;
  // With exceptions off, broken JSON yields a discarded value, which is no array; like the stored
  // "null" it gives an empty list.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

App scanApp(const pqxx::row& r) {
  App a;
  int i = 0;
  a.ID = sql::text(r[i++]);
  a.UserID = sql::text(r[i++]);
  a.Owner = sql::text(r[i++]);
  a.OwnerParent = sql::text(r[i++]);
  a.Name = sql::text(r[i++]);
  a.Runtime = sql::text(r[i++]);
  a.Workdir = sql::text(r[i++]);
  a.Args = decodeArgs(sql::text(r[i++]));
  a.Port = sql::int64(r[i++]);
  a.MemoryMB = sql::int64(r[i++]);
  a.CPUPct = sql::int64(r[i++]);
  a.CreatedAt = sql::timeOf(r[i++]);
  return a;
}

// The lowest port of [lo, hi] that no app, container or site uses.
constexpr const char* kLowestFree =
    "SELECT g FROM generate_series($1::int, $2::int) AS g "
    "WHERE NOT EXISTS (SELECT 1 FROM apps WHERE port = g) "
    "AND NOT EXISTS (SELECT 1 FROM containers WHERE host_port = g) "
    "AND NOT EXISTS (SELECT 1 FROM sites WHERE proxy_port = g) "
    "ORDER BY g LIMIT 1";

std::optional<int64_t> lowestFree(pqxx::transaction_base& tx, int64_t lo, int64_t hi) {
  auto r = sql::run(tx, kLowestFree, lo, hi);
  if (r.empty()) return std::nullopt;
  return sql::int64(r[0][0]);
}

}  // namespace

// Needs a real transaction, since both locks last until its end. What is stored here is the block;
// the port itself becomes taken when a row carrying it is inserted.
int64_t allocateLocalPort(pqxx::transaction_base& tx, const std::string& ownerID, int64_t from, int64_t to) {
  // One allocation at a time across the panel; then the user's row.
  sql::run(tx, "SELECT pg_advisory_xact_lock(7771001)");
  auto u = sql::one(sql::run(tx,
      "SELECT u.role::text, u.port_base, u.port_count, p.max_apps + p.max_containers "
      "FROM users u LEFT JOIN packages p ON p.id = u.package_id WHERE u.id = $1::uuid FOR UPDATE OF u",
      ownerID));
  auto base = sql::optInt64(u[1]);
  auto count = sql::optInt64(u[2]);
  auto sum = sql::optInt64(u[3]);
  // The block size follows the package's app and container limits: 5 and 3 give 8. Admins, and
  // users whose sum is NULL (those without a package, for one), get 20; the clamp raises a sum of
  // 0 to 1.
  int64_t n = (!sum || sql::text(u[0]) == "admin") ? 20 : *sum;
  n = std::clamp<int64_t>(n, 1, 1000);

  // The present block is kept while it is large enough and still has a free port; a base of 20000
  // with a count of 20 is searched up to 20019.
  if (base && count && *count >= n)
    if (auto port = lowestFree(tx, *base, *base + *count - 1)) return *port;

  // First fit among the other users' blocks.
  int64_t a = from;
  for (const auto& b : sql::run(tx, "SELECT port_base, port_count FROM users WHERE port_base IS NOT NULL "
                                      "AND id <> $1::uuid ORDER BY port_base",
                                      ownerID)) {
    int64_t bBase = sql::int64(b[0]);
    int64_t end = bBase + sql::int64(b[1]);
    // With from 20000, n 20 and blocks at 20000 to 20019 and 20030 to 20049, a moves to 20020,
    // finds a gap of only 10, and moves on to 20050. Blocks that end at or before a are skipped so
    // that a never moves back.
    if (end <= a) continue;
    if (bBase - a >= n) break;
    a = end;
  }
  // The upper bound is itself usable: 20 ports from 20050 end at 20069, which may equal it.
  if (a + n - 1 > to) throw Error(ErrNoPort);
  sql::run(tx, "UPDATE users SET port_base = $2, port_count = $3 WHERE id = $1::uuid", ownerID, a, n);
  auto port = lowestFree(tx, a, a + n - 1);
  if (!port) throw Error("no free port in the new block");
  return *port;
}

namespace {

// Inserts a (its limit checked by the caller's transaction); its id.
std::string insertApp(pqxx::transaction_base& tx, const App& a) {
  // No arguments are stored as JSON null, as an absent list.
  std::string args = a.Args.empty() ? "null" : nlohmann::json(a.Args).dump();
  // Port 0 is stored as NULL. A unique violation becomes ErrExists; other database errors pass
  // unchanged.
  try {
    return sql::text(sql::run1(tx, "INSERT INTO apps (user_id, name, runtime, workdir, command, port, memory_mb, "
                                     "cpu_pct) VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8) RETURNING id::text",
                                     a.UserID, a.Name, a.Runtime, a.Workdir, args,
                                     a.Port ? std::optional<int64_t>(a.Port) : std::nullopt, a.MemoryMB, a.CPUPct)[0]);
  } catch (const pqxx::sql_error& e) {
    if (isUnique(e)) throw Error(ErrExists, "app name or port");
    throw;
  }
}

}  // namespace

std::vector<App> AppsStore::ListApps(const Context& ctx, const User& viewer) {
  return sql::scopedList(pool(), ctx, viewer, kAppSelect, "a.user_id", " ORDER BY u.username, a.name", scanApp);
}

int64_t AppsStore::CountApps(const Context& ctx, const User& viewer) {
  return sql::scopedCount(pool(), ctx, viewer, APP_FROM, "a.user_id");
}

App AppsStore::AppByID(const Context& ctx, const std::string& id) {
  return sql::byID(pool(), ctx, id, kAppSelect, "a.id", scanApp);
}

App AppsStore::AppByName(const Context& ctx, const std::string& ownerID, const std::string& name) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    return scanApp(
        sql::one(sql::run(tx, std::string(kAppSelect) + " WHERE a.user_id = $1::uuid AND a.name = $2", ownerID, name)));
  });
}

std::string AppsStore::AddApp(const Context& ctx, const App& a) {
  return pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    LimitsStore::checkLimit(tx, a.UserID, "apps");
    return insertApp(tx, a);
  });
}

void AppsStore::DeleteApp(const Context& ctx, const std::string& id) {
  pg::autocommit(pool(), ctx,
               [&](pqxx::transaction_base& tx) { sql::run(tx, "DELETE FROM apps WHERE id = $1::uuid", id); });
}

void AppsStore::SetAppEnv(const Context& ctx, const std::string& id, const std::string& sealed) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // No variables: no value at all.
    if (sealed.empty())
      sql::run(tx, "UPDATE apps SET env_encrypted = NULL, updated_at = now() WHERE id = $1::uuid", id);
    else
      sql::run(tx, "UPDATE apps SET env_encrypted = $2, updated_at = now() WHERE id = $1::uuid", id,
               pqxx::binarystring(sealed));
  });
}

// The sealed bytes are not opened here; that is left to the caller.
std::string AppsStore::AppEnv(const Context& ctx, const std::string& id) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    return sql::bytes(sql::one(sql::run(tx, "SELECT env_encrypted FROM apps WHERE id = $1::uuid", id))[0]);
  });
}

int64_t AppsStore::AllocateAppPort(const Context& ctx, const std::string& ownerID, int64_t from, int64_t to) {
  return pg::withTx(pool(), ctx,
                    [&](pqxx::transaction_base& tx) -> int64_t { return allocateLocalPort(tx, ownerID, from, to); });
}

void AppsStore::AddAppOnFreePort(const Context& ctx, App& a, int64_t from, int64_t to, JournalStart* journal) {
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The allocation lock first, then the owner's row: the order every
    // allocation takes them in.
    a.Port = allocateLocalPort(tx, a.UserID, from, to);
    // By now a.Port is set in the caller's object, and it stays set if this check or a later step
    // throws.
    LimitsStore::checkLimit(tx, a.UserID, "apps");
    a.ID = insertApp(tx, a);
    // Comes last because it needs the new id, and runs in the same transaction as the row.
    JournalStore::journalCreation(tx, journal, a.ID);
  });
}

}  // namespace velqor::store
