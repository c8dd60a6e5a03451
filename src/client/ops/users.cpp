// Users operations: their requests and replies as JSON.
#include "client/ops/users.h"

#include "client/ops/decode.h"

namespace velqor::client {

// Maps the quota, disk usage and account operations to JSON and sends them through call, one
// wrapper per operation. Requests are written by to_json, and replies that carry data are read by
// from_json; setting a quota and deleting a user return NoResult.
void from_json(const nlohmann::json& j, QuotaStatusReply& r) { Fields{j}("enabled", r.Enabled); }

QuotaStatusReply QuotaStatus(Daemon& d, const Context& ctx, const QuotaStatusRequest& req) {
  return call<QuotaStatusReply>(d, ctx, "quota.status", req);
}

// A limit of 0 is written out like any other number, since it means no limit rather than a missing
// value.
void to_json(nlohmann::json& j, const QuotaSetRequest& r) {
  j = {{"username", r.Username}, {"limit_mb", r.LimitMB}};
}

QuotaSetReply QuotaSet(Daemon& d, const Context& ctx, const QuotaSetRequest& req) {
  return call<QuotaSetReply>(d, ctx, "quota.set", req);
}

void to_json(nlohmann::json& j, const DiskUsageRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent}};
}

void from_json(const nlohmann::json& j, DiskUsageReply& r) { Fields{j}("bytes", r.Bytes); }

DiskUsageReply DiskUsage(Daemon& d, const Context& ctx, const DiskUsageRequest& req) {
  return call<DiskUsageReply>(d, ctx, "disk.usage", req);
}

void to_json(nlohmann::json& j, const UserCreateRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent}};
  // Tests presence, not emptiness: a default request holds an empty string and sends "index": "",
  // while a reset optional leaves the key out.
  if (r.Index) j["index"] = *r.Index;
}

void from_json(const nlohmann::json& j, UserCreateReply& r) { Fields{j}("uid", r.UID)("root", r.Root); }

UserCreateReply UserCreate(Daemon& d, const Context& ctx, const UserCreateRequest& req) {
  return call<UserCreateReply>(d, ctx, "user.create", req);
}

void to_json(nlohmann::json& j, const UserDeleteRequest& r) {
  // The remove_files key is sent in both cases; it starts as false, so deleting the files takes a
  // deliberate true.
  j = {{"username", r.Username}, {"parent", r.Parent}, {"remove_files", r.RemoveFiles}};
}

UserDeleteReply UserDelete(Daemon& d, const Context& ctx, const UserDeleteRequest& req) {
  return call<UserDeleteReply>(d, ctx, "user.delete", req);
}

}  // namespace velqor::client
