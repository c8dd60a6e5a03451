/*
 * Keeps one row in the journal table for each change in flight, so that what was left behind can
 * be found later. A row comes from JournalBegin, or from journalCreation inside the transaction
 * that inserts the new object; both go through begin. JournalStep moves it on, JournalFailed
 * counts a failed try and JournalEnd deletes it. Nothing is kept in memory between calls: the
 * entry's id, passed as text, is the only link.
 */
#include "store/journal.h"

#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {

namespace {

// Journal ids are numbers; anything else names no entry.
bool entryID(const std::string& id) {
  // At most 18 digits pass, so the largest id, 999999999999999999, fits a bigint and the casts
  // below cannot overflow.
  return !id.empty() && id.size() < 19 && id.find_first_not_of("0123456789") == std::string::npos;
}

// Null becomes an empty object because jsonb's || merges keys only between two objects. Bytes that
// are not valid UTF-8 are replaced; by default dump would throw on them.
std::string dumpJSON(const nlohmann::json& j) {
  return j.is_null() ? std::string("{}") : j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string begin(pqxx::transaction_base& tx, const std::string& change, const std::string& objectType,
                  const std::string& objectID, const std::string& step, const nlohmann::json& data) {
  // Its step is as old as the statement, not as the transaction: one that
  // waited on a lock commits an entry the pass still leaves to its change.
  auto r = sql::run1(tx,
                     "INSERT INTO journal (change, object_type, object_id, step, data, updated_at) "
                     "VALUES ($1, $2, $3, $4, $5::jsonb, clock_timestamp()) RETURNING id::text",
                     change, objectType, objectID, step, dumpJSON(data));
  return sql::text(r[0]);
}

}  // namespace

std::string JournalStore::JournalBegin(const Context& ctx, const std::string& change, const std::string& objectType,
                                       const std::string& objectID, const std::string& step,
                                       const nlohmann::json& data) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    return begin(tx, change, objectType, objectID, step, data);
  });
}

void JournalStore::journalCreation(Tx tx, JournalStart* start, const std::string& objectID) {
  if (!start) return;
  // EntryID is set before the caller's transaction commits. After a rollback it names no row, so
  // it counts only once the creation has succeeded.
  start->EntryID = begin(*tx, start->Change, start->ObjectType, objectID, start->Step, start->Data);
}

void JournalStore::JournalStep(const Context& ctx, const std::string& id, const std::string& step) {
  // An empty or non-numeric id returns here, before the bigint cast could raise a database error.
  if (!entryID(id)) return;
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run(tx, "UPDATE journal SET step = $2, updated_at = now() WHERE id = $1::bigint", id, step);
  });
}

void JournalStore::JournalStep(const Context& ctx, const std::string& id, const std::string& step,
                               const nlohmann::json& more) {
  if (!entryID(id)) return;
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The merge is shallow and the new value wins: {"a":1,"b":2} with more {"b":3} becomes
    // {"a":1,"b":3}.
    sql::run(tx, "UPDATE journal SET step = $2, data = data || $3::jsonb, updated_at = now() WHERE id = $1::bigint", id,
             step, dumpJSON(more));
  });
}

void JournalStore::JournalEnd(const Context& ctx, const std::string& id) {
  if (!entryID(id)) return;
  pg::autocommit(pool(), ctx,
                 [&](pqxx::transaction_base& tx) { sql::run(tx, "DELETE FROM journal WHERE id = $1::bigint", id); });
}

void JournalStore::JournalFailed(const Context& ctx, const std::string& id, const std::string& err) {
  if (!entryID(id)) return;
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // This statement leaves updated_at alone, so a failed try does not make the entry fresh again.
    sql::run(tx, "UPDATE journal SET tries = tries + 1, last_error = $2 WHERE id = $1::bigint",
             id, err.substr(0, 1000));
  });
}

std::vector<JournalEntry> JournalStore::JournalEntries(const Context& ctx) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // With kJournalSettle at 10 seconds, a step written 4 seconds ago reads as fresh and one
    // written 12 seconds ago does not.
    auto r = sql::run(tx,
                      "SELECT id::text, change, object_type, object_id, step, data::text, tries, last_error, "
                      "created_at, updated_at > now() - make_interval(secs => $1) FROM journal ORDER BY id",
                      static_cast<int64_t>(kJournalSettle.count()));
    std::vector<JournalEntry> out;
    out.reserve(r.size());
    for (const auto& row : r) {
      JournalEntry e;
      e.ID = sql::text(row[0]);
      e.Change = sql::text(row[1]);
      e.ObjectType = sql::text(row[2]);
      e.ObjectID = sql::text(row[3]);
      e.Step = sql::text(row[4]);
      // Parsing without exceptions gives a discarded value on bad text, which the next line turns
      // into an empty object, so one bad entry cannot stop the listing.
      e.Data = nlohmann::json::parse(sql::text(row[5]), nullptr, false);
      if (!e.Data.is_object()) e.Data = nlohmann::json::object();
      e.Tries = sql::int64(row[6]);
      e.LastError = sql::text(row[7]);
      e.CreatedAt = sql::timeOf(row[8]);
      e.Fresh = sql::boolean(row[9]);
      out.push_back(std::move(e));
    }
    return out;
  });
}

std::vector<std::pair<std::string, std::string>> JournalStore::JournalCreations(const Context& ctx,
                                                                                const std::string& objectType) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Matches by suffix, so "site.create" counts. Each pair is the entry's id, then the object's;
    // an object with two such entries comes back twice.
    auto r = sql::run(tx,
                      "SELECT id::text, object_id FROM journal WHERE object_type = $1 AND change LIKE '%create' "
                      "ORDER BY id",
                      objectType);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : r) out.emplace_back(sql::text(row[0]), sql::text(row[1]));
    return out;
  });
}

}  // namespace velqor::store
