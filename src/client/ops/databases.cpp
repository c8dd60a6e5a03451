// Databases operations: their requests and replies as JSON.
#include "client/ops/databases.h"

#include "client/ops/decode.h"

namespace velqor::client {

// Carries the database operations to the agent as JSON. Nearly all follow one path: the request's
// to_json, then call with the operation's name, then the reply's from_json, or nothing to read
// where the reply is NoResult. DBEngineStatus is the exception: it calls the transport itself and
// decodes the list entry by entry, so that good records outlive a bad one.
void from_json(const nlohmann::json& j, DBEnginesReply& r) { Fields{j}("engines", r.Engines); }

DBEnginesReply DBEngines(Daemon& d, const Context& ctx, const DBEnginesRequest& req) {
  return call<DBEnginesReply>(d, ctx, "db.engines", req);
}

void to_json(nlohmann::json& j, const DBSizesRequest& r) { j = {{"engine", r.Engine}}; }

// "sizes" is an object, not a list: each key is a database name and each value its bytes.
void from_json(const nlohmann::json& j, DBSizesReply& r) { Fields{j}("sizes", r.Sizes); }

DBSizesReply DBSizes(Daemon& d, const Context& ctx, const DBSizesRequest& req) {
  return call<DBSizesReply>(d, ctx, "db.sizes", req);
}

void to_json(nlohmann::json& j, const DBCreateRequest& r) {
  j = {{"engine", r.Engine}, {"name", r.Name}, {"password", r.Password}};
}

DBCreateReply DBCreate(Daemon& d, const Context& ctx, const DBCreateRequest& req) {
  return call<DBCreateReply>(d, ctx, "db.create", req);
}

// The payload has the same shape as that of db.create; only the operation name tells a new
// password from a new database.
void to_json(nlohmann::json& j, const DBPasswordRequest& r) {
  j = {{"engine", r.Engine}, {"name", r.Name}, {"password", r.Password}};
}

DBPasswordReply DBPassword(Daemon& d, const Context& ctx, const DBPasswordRequest& req) {
  return call<DBPasswordReply>(d, ctx, "db.password", req);
}

void to_json(nlohmann::json& j, const DBDropRequest& r) {
  // An empty vector would be written as [], so the null has to be chosen by hand. Both branches
  // are made json because the conditional needs one common type.
  j = {{"engine", r.Engine}, {"name", r.Name}, {"users", r.Users.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.Users)}};
}

DBDropReply DBDrop(Daemon& d, const Context& ctx, const DBDropRequest& req) {
  return call<DBDropReply>(d, ctx, "db.drop", req);
}

void to_json(nlohmann::json& j, const DBUserCreateRequest& r) {
  j = {{"engine", r.Engine}, {"database", r.Database}, {"user", r.User}, {"password", r.Password},
       {"read_only", r.ReadOnly}};
}

DBUserCreateReply DBUserCreate(Daemon& d, const Context& ctx, const DBUserCreateRequest& req) {
  return call<DBUserCreateReply>(d, ctx, "db.user.create", req);
}

void to_json(nlohmann::json& j, const DBUserPasswordRequest& r) {
  j = {{"engine", r.Engine}, {"database", r.Database}, {"user", r.User}, {"password", r.Password}};
}

DBUserPasswordReply DBUserPassword(Daemon& d, const Context& ctx, const DBUserPasswordRequest& req) {
  return call<DBUserPasswordReply>(d, ctx, "db.user.password", req);
}

// Unlike the other user operations this one sends no "database", as the user is a database's own
// and shares its name.
void to_json(nlohmann::json& j, const DBUserHashRequest& r) {
  j = {{"engine", r.Engine}, {"user", r.User}, {"hash", r.Hash}};
}

DBUserHashReply DBUserHash(Daemon& d, const Context& ctx, const DBUserHashRequest& req) {
  return call<DBUserHashReply>(d, ctx, "db.user.hash", req);
}

void to_json(nlohmann::json& j, const DBUserDropRequest& r) {
  j = {{"engine", r.Engine}, {"database", r.Database}, {"user", r.User}};
}

DBUserDropReply DBUserDrop(Daemon& d, const Context& ctx, const DBUserDropRequest& req) {
  return call<DBUserDropReply>(d, ctx, "db.user.drop", req);
}

// Engines is JSON already and goes in as it stands; left at its default it is sent as {}.
void to_json(nlohmann::json& j, const DBRemoteSyncRequest& r) { j = {{"engines", r.Engines}}; }

DBRemoteSyncReply DBRemoteSync(Daemon& d, const Context& ctx, const DBRemoteSyncRequest& req) {
  return call<DBRemoteSyncReply>(d, ctx, "db.remote.sync", req);
}

void from_json(const nlohmann::json& j, DBEngineSetting& r) {
  Fields{j}("Name", r.Name)("Label", r.Label)("Unit", r.Unit)("Current", r.Current)("Restart", r.Restart)(
      "Pending", r.Pending);
}

void from_json(const nlohmann::json& j, DBEngineStatusEntry& r) {
  Fields{j}("Engine", r.Engine)("Service", r.Service)("Active", r.Active)("Version", r.Version)("Error", r.Error)(
      "Available", r.Available)("Connections", r.Connections)("Databases", r.Databases)("Settings", r.Settings);
}

// Appends to out and never clears it, so a caller that wants only this reply passes an empty
// vector. Errors of d.Call come before the try and pass through unchanged.
void DBEngineStatus(Daemon& d, const Context& ctx, std::vector<DBEngineStatusEntry>& out) {
  auto result = d.Call(ctx, "db.engine.status", nlohmann::json::object());
  try {
    nlohmann::json list;
    Fields{result}("Engines", list);
    // A null list counts as no engines: out stays as it was and nothing is thrown.
    if (list.is_null()) return;
    if (!list.is_array()) throw DecodeError("Engines", "not a list");
    for (std::size_t i = 0; i < list.size(); ++i) {
      // A fresh entry for each turn: no value carries over from the one before, and a record that
      // fails halfway never reaches out.
      DBEngineStatusEntry e;
      try {
        // A null element keeps the defaults and is still added, so the entries appended keep the
        // positions of the reply.
        if (!list[i].is_null()) from_json(list[i], e);
      } catch (const DecodeError& err) {
        // Puts the position in front of the path: a fault at "Active" in the third entry is
        // reported as "Engines[2].Active".
        throw DecodeError("Engines[" + std::to_string(i) + "]." + err.path, err.problem);
      }
      out.push_back(std::move(e));
    }
  } catch (const DecodeError& e) {
    // Throws again as ErrInvalidResponse with the operation's name; the entries already in out
    // remain.
    detail::invalidReply("db.engine.status", e);
  }
}

void to_json(nlohmann::json& j, const DBEngineSetRequest& r) {
  j = {{"engine", r.Engine}, {"name", r.Name}, {"value", r.Value}};
}

DBEngineSetReply DBEngineSet(Daemon& d, const Context& ctx, const DBEngineSetRequest& req) {
  return call<DBEngineSetReply>(d, ctx, "db.engine.set", req);
}

void to_json(nlohmann::json& j, const DBEngineRestartRequest& r) { j = {{"engine", r.Engine}}; }

DBEngineRestartReply DBEngineRestart(Daemon& d, const Context& ctx, const DBEngineRestartRequest& req) {
  return call<DBEngineRestartReply>(d, ctx, "db.engine.restart", req);
}

}  // namespace velqor::client
