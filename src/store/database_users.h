// Record family: extra users of a customer database, at most ten per
// database, named apart from every database, own user and extra user of the
// same engine. Its statements are methods of Store (store.h).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "store/base.h"

namespace velqor::store {

struct DatabaseUser {
  std::string ID;  // chosen by the caller (the sealed password is bound to it)
  std::string DatabaseID;
  std::string Engine;  // the database's; not read on insert
  std::string Name;
  bool ReadOnly = false;
  std::string Sealed;  // the sealed password
  Time CreatedAt{};
};

class DatabaseUsersStore : public virtual StoreBase {
 public:
  // The extra users of one database, by name.
  std::vector<DatabaseUser> DatabaseUsers(const Context& ctx, const std::string& databaseID);
  // The user with that id when it belongs to that database.
  DatabaseUser DatabaseUserByID(const Context& ctx, const std::string& databaseID, const std::string& id);
  // Inserts the user (the journal's entry, when given, in the same transaction).
  void AddDatabaseUser(const Context& ctx, const DatabaseUser& u, JournalStart* journal = nullptr);
  void SetDatabaseUserPassword(const Context& ctx, const std::string& id, const std::string& sealed);
  void DeleteDatabaseUser(const Context& ctx, const std::string& id);
  // Every extra user of the engine: database name → its users, by name.
  std::map<std::string, std::vector<DatabaseUser>> DatabaseUsersByEngine(const Context& ctx,
                                                                         const std::string& engine);
};

}  // namespace velqor::store
