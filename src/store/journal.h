// Record family: the journal of multi-step changes in flight (a change made
// in the store and at the host, step by step). An entry is written before the
// change's first agent call and removed when the change ends, either way;
// what stays after a crash or a failed undo is finished or undone by the
// journal pass (web/core/saga.h). Its statements are methods of Store
// (store.h).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/base.h"

namespace velqor::store {

struct JournalEntry {
  std::string ID;
  std::string Change;      // what is being done, named like its audit action ("site.create")
  std::string ObjectType;  // the audit's target type ("domain", "user", ...)
  std::string ObjectID;
  std::string Step;  // the step under way ("site.apply", "undo", ...)
  nlohmann::json Data = nlohmann::json::object();  // what finishing or undoing needs (names, choices)
  int64_t Tries = 0;                               // runs of the journal pass that could not end it
  std::string LastError;
  std::chrono::system_clock::time_point CreatedAt{};
  bool Fresh = false;  // its last step was written less than kJournalSettle ago (by the database's clock)
};

// The entry of a creation, written by the store's creation itself in the
// transaction that inserts the row (the new row's id is its object): a row
// never stands without its entry, and an insertion refused (exists, limit)
// or failed writes none. The creation fills in EntryID; the change adopts
// the entry from there (web::Change).
struct JournalStart {
  JournalStart(std::string change, std::string objectType, std::string step,
               nlohmann::json data = nlohmann::json::object())
      : Change(std::move(change)), ObjectType(std::move(objectType)), Step(std::move(step)), Data(std::move(data)) {}

  std::string Change;
  std::string ObjectType;
  std::string Step;
  nlohmann::json Data;
  std::string EntryID;  // set by the creation
};

// How long after its last step an entry counts as fresh: the agent may still
// be working on the call of a process that died.
inline constexpr std::chrono::seconds kJournalSettle{10};

class JournalStore : public virtual StoreBase {
 public:
  // Records a change before its first agent call; gives the entry's id.
  std::string JournalBegin(const Context& ctx, const std::string& change, const std::string& objectType,
                           const std::string& objectID, const std::string& step, const nlohmann::json& data);
  // Moves an entry to its next step (a gone entry changes nothing).
  void JournalStep(const Context& ctx, const std::string& id, const std::string& step);
  // The same, adding the keys of more to the entry's data (what finishing
  // the change needs from this step on).
  void JournalStep(const Context& ctx, const std::string& id, const std::string& step, const nlohmann::json& more);
  // The change ended, either way.
  void JournalEnd(const Context& ctx, const std::string& id);
  // Counts a pass that could not end the entry, with the reason.
  void JournalFailed(const Context& ctx, const std::string& id, const std::string& err);
  // Every entry, oldest first.
  std::vector<JournalEntry> JournalEntries(const Context& ctx);
  // The ids of the objects of that type whose creation is on record and
  // not ended (pushes leave them out unless their change runs now).
  std::vector<std::pair<std::string, std::string>> JournalCreations(const Context& ctx, const std::string& objectType);

  // Writes the entry of start for objectID in the creation's transaction
  // (nothing when start is null); sets start->EntryID.
  static void journalCreation(Tx tx, JournalStart* start, const std::string& objectID);
};

}  // namespace velqor::store
