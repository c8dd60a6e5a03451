// Typed agent operations of one subsystem: customer databases. The pattern
// and how replies are read: client/ops.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/ops/common.h"

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kDatabasesOperations[] = {
    "db.engines",
    "db.sizes",
    "db.create",
    "db.password",
    "db.drop",
    "db.user.create",
    "db.user.password",
    "db.user.drop",
    "db.user.hash",
    "db.remote.sync",
    "db.engine.status",
    "db.engine.set",
    "db.engine.restart",
};

// db.engines: the database engines installed on the server ("postgresql", "mysql", "mongodb").
using DBEnginesRequest = NoPayload;
struct DBEnginesReply {
  std::vector<std::string> Engines{};  // "engines"
};
void from_json(const nlohmann::json& j, DBEnginesReply& r);
DBEnginesReply DBEngines(Daemon& d, const Context& ctx, const DBEnginesRequest& req = {});

// db.sizes: the bytes of every database of one engine, by database name.
struct DBSizesRequest {
  std::string Engine{};  // "engine"
};
void to_json(nlohmann::json& j, const DBSizesRequest& r);
struct DBSizesReply {
  std::map<std::string, int64_t> Sizes{};  // "sizes"
};
void from_json(const nlohmann::json& j, DBSizesReply& r);
DBSizesReply DBSizes(Daemon& d, const Context& ctx, const DBSizesRequest& req);

// db.create: a customer database and its own user of the same name, with
// the password the panel chose.
struct DBCreateRequest {
  std::string Engine{};    // "engine"
  std::string Name{};      // "name": the database and its user
  std::string Password{};  // "password": in clear
};
void to_json(nlohmann::json& j, const DBCreateRequest& r);
using DBCreateReply = NoResult;
DBCreateReply DBCreate(Daemon& d, const Context& ctx, const DBCreateRequest& req);

// db.password: a new password for a database's own user.
struct DBPasswordRequest {
  std::string Engine{};    // "engine"
  std::string Name{};      // "name": the database and its own user
  std::string Password{};  // "password": in clear
};
void to_json(nlohmann::json& j, const DBPasswordRequest& r);
using DBPasswordReply = NoResult;
DBPasswordReply DBPassword(Daemon& d, const Context& ctx, const DBPasswordRequest& req);

// db.drop: a database with its own user and the extra users named.
struct DBDropRequest {
  std::string Engine{};              // "engine"
  std::string Name{};                // "name"
  std::vector<std::string> Users{};  // "users": the extra users; null when there are none
};
void to_json(nlohmann::json& j, const DBDropRequest& r);
using DBDropReply = NoResult;
DBDropReply DBDrop(Daemon& d, const Context& ctx, const DBDropRequest& req);

// db.user.create: an extra user of a database, with full or read-only access.
struct DBUserCreateRequest {
  std::string Engine{};    // "engine"
  std::string Database{};  // "database": the database's name
  std::string User{};      // "user"
  std::string Password{};  // "password": in clear
  bool ReadOnly = false;   // "read_only"
};
void to_json(nlohmann::json& j, const DBUserCreateRequest& r);
using DBUserCreateReply = NoResult;
DBUserCreateReply DBUserCreate(Daemon& d, const Context& ctx, const DBUserCreateRequest& req);

// db.user.password: a new password for an extra user.
struct DBUserPasswordRequest {
  std::string Engine{};    // "engine"
  std::string Database{};  // "database"
  std::string User{};      // "user"
  std::string Password{};  // "password": in clear
};
void to_json(nlohmann::json& j, const DBUserPasswordRequest& r);
using DBUserPasswordReply = NoResult;
DBUserPasswordReply DBUserPassword(Daemon& d, const Context& ctx, const DBUserPasswordRequest& req);

// db.user.drop: an extra user goes.
struct DBUserDropRequest {
  std::string Engine{};    // "engine"
  std::string Database{};  // "database"
  std::string User{};      // "user"
};
void to_json(nlohmann::json& j, const DBUserDropRequest& r);
using DBUserDropReply = NoResult;
DBUserDropReply DBUserDrop(Daemon& d, const Context& ctx, const DBUserDropRequest& req);

// db.user.hash: a database's own user gets back the password hash it had
// elsewhere (MySQL's native form), so programs keep signing in with the
// password they know although the panel never learns it.
struct DBUserHashRequest {
  std::string Engine{};  // "engine"
  std::string User{};    // "user"
  std::string Hash{};    // "hash"
};
void to_json(nlohmann::json& j, const DBUserHashRequest& r);
using DBUserHashReply = NoResult;
DBUserHashReply DBUserHash(Daemon& d, const Context& ctx, const DBUserHashRequest& req);

// db.remote.sync: the whole remote-access rule set of every installed engine
// that can take it ("engines": engine id -> RemoteEngine as JSON).
struct DBRemoteSyncRequest {
  nlohmann::json Engines = nlohmann::json::object();  // "engines"
};
void to_json(nlohmann::json& j, const DBRemoteSyncRequest& r);
using DBRemoteSyncReply = NoResult;
DBRemoteSyncReply DBRemoteSync(Daemon& d, const Context& ctx, const DBRemoteSyncRequest& req);

// db.engine.status: the database engines' state, in the agent's order. The
// reply's keys are matched without regard to case.
struct DBEngineSetting {
  std::string Name{};     // the setting's name, also its form field
  std::string Label{};
  std::string Unit{};     // may be empty
  std::string Current{};  // as the agent writes it; may end with the unit
  bool Restart = false;   // takes effect after a restart
  bool Pending = false;   // changed, not yet in effect
};
struct DBEngineStatusEntry {
  std::string Engine{}, Service{}, Active{}, Version{}, Error{};
  bool Available = false;
  int64_t Connections = 0, Databases = 0;
  std::vector<DBEngineSetting> Settings{};
};
void from_json(const nlohmann::json& j, DBEngineSetting& r);
void from_json(const nlohmann::json& j, DBEngineStatusEntry& r);
// The engines reported; a reply that does not read whole throws
// ErrInvalidResponse after `out` got the records read before the fault.
void DBEngineStatus(Daemon& d, const Context& ctx, std::vector<DBEngineStatusEntry>& out);

// db.engine.set: one numeric setting of an engine.
struct DBEngineSetRequest {
  std::string Engine{};  // "engine"
  std::string Name{};    // "name"
  int64_t Value = 0;     // "value"
};
void to_json(nlohmann::json& j, const DBEngineSetRequest& r);
using DBEngineSetReply = NoResult;
DBEngineSetReply DBEngineSet(Daemon& d, const Context& ctx, const DBEngineSetRequest& req);

// db.engine.restart: the engine's service restarts.
struct DBEngineRestartRequest {
  std::string Engine{};  // "engine"
};
void to_json(nlohmann::json& j, const DBEngineRestartRequest& r);
using DBEngineRestartReply = NoResult;
DBEngineRestartReply DBEngineRestart(Daemon& d, const Context& ctx, const DBEngineRestartRequest& req);

}  // namespace velqor::client
