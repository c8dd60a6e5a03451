// Databases operations: their requests and replies as JSON.
#include "client/ops/databases.h"

#include "client/ops/decode.h"

namespace velqor::client {

void from_json(const nlohmann::json& j, DBEnginesReply& r) { Fields{j}("engines", r.Engines); }

DBEnginesReply DBEngines(Daemon& d, const Context& ctx, const DBEnginesRequest& req) {
  return call<DBEnginesReply>(d, ctx, "db.engines", req);
}

void to_json(nlohmann::json& j, const DBSizesRequest& r) { j = {{"engine", r.Engine}}; }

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

void to_json(nlohmann::json& j, const DBPasswordRequest& r) {
  j = {{"engine", r.Engine}, {"name", r.Name}, {"password", r.Password}};
}

DBPasswordReply DBPassword(Daemon& d, const Context& ctx, const DBPasswordRequest& req) {
  return call<DBPasswordReply>(d, ctx, "db.password", req);
}

void to_json(nlohmann::json& j, const DBDropRequest& r) {
  j = {{"engine", r.Engine}, {"name", r.Name}, {"users", r.Users.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.Users)}};
}

DBDropReply DBDrop(Daemon& d, const Context& ctx, const DBDropRequest& req) {
  return call<DBDropReply>(d, ctx, "db.drop", req);
}

}  // namespace velqor::client
