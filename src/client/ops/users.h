// Typed agent operations of one subsystem: system accounts, their disk quotas
// and usage. The pattern and how replies are read: client/ops.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/ops/common.h"

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kUsersOperations[] = {
    "quota.status",
    "quota.set",
    "disk.usage",
    "user.create",
    "user.delete",
};

// quota.status: whether disk quotas are switched on for the home folders.
using QuotaStatusRequest = NoPayload;
struct QuotaStatusReply {
  bool Enabled = false;  // "enabled"
};
void from_json(const nlohmann::json& j, QuotaStatusReply& r);
QuotaStatusReply QuotaStatus(Daemon& d, const Context& ctx, const QuotaStatusRequest& req = {});

// quota.set: the disk limit of one account's Linux user (0: none).
struct QuotaSetRequest {
  std::string Username{};  // "username"
  int64_t LimitMB = 0;   // "limit_mb"
};
void to_json(nlohmann::json& j, const QuotaSetRequest& r);
using QuotaSetReply = NoResult;
QuotaSetReply QuotaSet(Daemon& d, const Context& ctx, const QuotaSetRequest& req);

// disk.usage: the bytes under one account's home folder.
struct DiskUsageRequest {
  std::string Username{};  // "username"
  std::string Parent{};    // "parent": the reseller's user name, "" when none
};
void to_json(nlohmann::json& j, const DiskUsageRequest& r);
struct DiskUsageReply {
  int64_t Bytes = 0;  // "bytes"
};
void from_json(const nlohmann::json& j, DiskUsageReply& r);
DiskUsageReply DiskUsage(Daemon& d, const Context& ctx, const DiskUsageRequest& req);

// ---------------------------------------------------------------------------
// Accounts.

// user.create: the system account and home folder of a new panel account.
struct UserCreateRequest {
  std::string Username{};  // "username"
  std::string Parent{};    // "parent": the customer's reseller, "" for a reseller
  // "index": the start page of the account's new sites, "" when none; left
  // out when absent (the import makes accounts whose sites bring their own).
  std::optional<std::string> Index = std::string();
};
void to_json(nlohmann::json& j, const UserCreateRequest& r);
struct UserCreateReply {
  int64_t UID = 0;     // "uid"
  std::string Root{};  // "root": the home folder
};
void from_json(const nlohmann::json& j, UserCreateReply& r);
UserCreateReply UserCreate(Daemon& d, const Context& ctx, const UserCreateRequest& req);

// user.delete: removes the system account (and, when asked, its files).
struct UserDeleteRequest {
  std::string Username{};    // "username"
  std::string Parent{};      // "parent"
  bool RemoveFiles = false;  // "remove_files"
};
void to_json(nlohmann::json& j, const UserDeleteRequest& r);
using UserDeleteReply = NoResult;
UserDeleteReply UserDelete(Daemon& d, const Context& ctx, const UserDeleteRequest& req);

}  // namespace velqor::client
