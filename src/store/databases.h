// Record family: customer databases. The owner's package must offer the
// engine and have room for one more of it, at creation and when a database
// changes hands. Its statements are methods of Store (store.h).
#pragma once

#include <string>
#include <vector>

#include "store/base.h"
#include "store/users.h"

namespace velqor::store {

struct Database {
  std::string ID;  // chosen by the caller (the sealed password is bound to it)
  std::string UserID;
  std::string Owner;   // read only
  std::string Engine;  // postgresql, mysql or mongodb
  std::string Name;    // unique per engine
  std::string DBUser;  // the database's own user, unique per engine
  std::string Sealed;  // the own user's sealed password; empty when none
  Time CreatedAt{};
};

class DatabasesStore : public virtual StoreBase {
 public:
  // The databases in the viewer's scope, by owner, engine and name.
  std::vector<Database> ListDatabases(const Context& ctx, const User& viewer);
  Database DatabaseByID(const Context& ctx, const std::string& id);
  // An admin every engine; anyone else his package's engines in stored order.
  std::vector<std::string> AllowedEngines(const Context& ctx, const std::string& userID);
  // Inserts the database when the owner's package has room for the engine
  // (the journal's entry, when given, in the same transaction).
  void AddDatabase(const Context& ctx, const Database& d, JournalStart* journal = nullptr);
  // Gives the database to another account that has room for it.
  void MoveDatabase(const Context& ctx, const std::string& id, const std::string& newOwnerID);
  void DeleteDatabase(const Context& ctx, const std::string& id);
  void SetDatabasePassword(const Context& ctx, const std::string& id, const std::string& sealed);

  // Throws unless userID may hold one more database of engine. Locks the
  // user's row until the caller's transaction ends.
  static void checkDatabaseRoom(Tx tx, const std::string& userID, const std::string& engine);
};

}  // namespace velqor::store
