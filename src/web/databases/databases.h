// How a customer database comes into being: the one creation path of the
// database pages, user creation, the JSON API and the importer, with the
// connection data that is shown once.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/database_users.h"
#include "store/databases.h"
#include "store/users.h"

namespace velqor::web {

class Server;
class Page;
class Routes;

// The database pages (handlers_databases.cpp).
void dbRoutes(Routes& m);

// The database of the path's {id} when the request's user may manage its
// owner; otherwise (no such id, not a UUID, a failed read, another's
// database) the 404 page has been written and nullopt is given.
std::optional<store::Database> visibleDB(Page& p);

// The new-database form: who may own the database, the installed engines and
// what was typed.
struct dbForm {
  std::vector<store::User> Owners;  // the request user's owners (users with a home, no administrators)
  std::string Owner;                // the chosen owner's id; the signed-in user's at first
  std::string Engine;
  std::string Suffix;
  std::vector<std::string> Engines;  // installed
  std::string Error;
};
// The form as first shown. The engines an owner's package includes are read
// for the chosen owner only, when the form is posted (allowedEngines), not
// for every owner the form lists.
dbForm dbFormData(Page& p);
// The engines of the owner's package (every engine for an administrator);
// empty when they cannot be read (logged).
std::vector<std::string> allowedEngines(Page& p, const std::string& ownerID);

// 24 letters and digits without look-alikes; throws when the random source fails.
std::string newDatabasePassword();

// A database's password sealed for its row, and opened from it; both throw
// (no secrets box, nothing stored, a seal that does not open).
std::string sealDatabasePassword(const Server& s, const std::string& dbID, const std::string& password);
std::string openDatabasePassword(const Server& s, const store::Database& db);

// One database to create, as the callers fill it.
struct dbRequest {
  store::User Owner;                   // ID and Username are read
  std::string Engine;                  // as requested; not normalised here
  std::string Suffix;                  // the owner's part of the name, trimmed and lower-cased by the caller
  std::vector<std::string> Installed;  // engines the agent reports
  std::vector<std::string> Allowed;    // engines of the owner's package
  std::string Password;                // empty: one is generated
};

// The connection data of a database or of one of its extra users. It carries
// the password in clear: a page showing it answers with Page::noStore().
struct dbSecretData {
  std::string ID;  // the database's id (also for an extra user)
  std::string Name;
  std::string Engine;
  std::string Password;  // in clear, or "PASSWORD" where only the form is shown
  std::string User;      // equals Name for the database's own user
  bool ReadOnly = false;
  std::string Host;  // always 127.0.0.1
  int Port = 0;      // the engine's default port
  std::string URL;   // the connection string
  bool Created = false;
};
void to_json(nlohmann::json& j, const dbSecretData& d);

struct dbResult {
  std::string ID;       // the new database's id, on success
  dbSecretData Secret;  // on success, with the password in clear and Created set
  std::string Problem;  // one finished sentence, on failure (ID and Secret empty)
};

// Checks engine and name, seals the password, stores the row within the
// owner's package and asks the agent for the database; the row goes again
// when the agent fails. Writes no audit entry.
dbResult createDatabase(const Server& s, const Context& ctx, dbRequest req);

// How a drop ended: nothing failed, or the step that failed (what it did
// before stays done; what follows was not tried).
enum class dbDropStep { done, users, agent, record };
struct dbDropResult {
  dbDropStep Failed = dbDropStep::done;
  std::string Message;  // the agent's message when Failed is agent
};

// Drops a database on the server with its extra users, then its row (which
// takes the users' records and remote-access rules with it). When the extra
// users cannot be read nothing is dropped: the agent would keep them as
// working logins. Failures are logged here; no audit entry is written.
dbDropResult dropDatabase(const Server& s, const Context& ctx, const store::Database& db);

// The database engines installed on the server ("db.engines"); empty when the
// agent cannot say.
std::vector<std::string> installedEngines(const Server& s, const Context& ctx);

// The connection data of a database (or of a user of it) named name.
dbSecretData secretData(const std::string& id, const std::string& name, const std::string& engine,
                        const std::string& password, bool created);

// A random version 4 UUID in its 36-character lower-case form.
std::string newUUID();

// --- remote access (remotedb.cpp)

// The setting that switches remote access on for an engine: "remote_db_" + engine.
std::string remoteSettingKey(const std::string& engine);
// The engine's switch is stored as exactly "true"; a store error counts as off.
bool remoteEnabled(const Server& s, const Context& ctx, const std::string& engine);
// Sends the whole remote-access rule set of every installed engine that can
// take it ("db.remote.sync"); throws what failed. One push at a time: the
// state is read and sent within the push's turn, so the newest state wins.
// An agent that cannot say which engines are installed fails the push.
void syncRemote(const Server& s, const Context& ctx);
// syncRemote for an engine whose switch is on, on a context the caller's end
// does not stop; a failure is logged at WARN, never reported.
void syncRemoteQuietly(const Server& s, const Context& ctx, const std::string& engine);

// The remote-access routes of the database pages and the engine switch
// posted from the engines page (registered by the engines area).
void dbRemoteAction(Page& p);
void engineRemote(Page& p);

// --- extra users (handlers_dbusers.cpp)
void dbUserCreate(Page& p);
void dbUserAction(Page& p);
// The connection data of an extra user of a database.
dbSecretData userSecret(const std::string& password, const store::Database& db, const store::DatabaseUser& u);

}  // namespace velqor::web
