// Typed agent operations of one subsystem: customer databases. The pattern
// and how replies are read: client/ops.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/ops/common.h"

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kDatabasesOperations[] = {
    "db.engines",
    "db.sizes",
    "db.create",
    "db.password",
    "db.drop",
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

}  // namespace velqor::client
