// Backups operations: their requests and replies as JSON.
#include "client/ops/backups.h"

#include "client/ops/decode.h"

namespace velqor::client {

void to_json(nlohmann::json& j, const BackupDB& r) { j = {{"engine", r.Engine}, {"name", r.Name}}; }

void to_json(nlohmann::json& j, const BackupUserJob& r) {
  j = {{"username", r.Username},
       {"parent", r.Parent},
       {"databases", nullIfEmpty(r.Databases)},
       {"meta", r.Meta},
       {"exclude", nullIfEmpty(r.Exclude)}};
}

void to_json(nlohmann::json& j, const BackupStartRequest& r) {
  j = {{"users", nullIfEmpty(r.Users)}, {"system", r.System}};
}

BackupStartReply BackupStart(Daemon& d, const Context& ctx, const BackupStartRequest& req) {
  return call<BackupStartReply>(d, ctx, "backup.start", req);
}

void from_json(const nlohmann::json& j, BackupResult& r) {
  Fields{j}("name", r.Name)("ok", r.OK)("error", r.Error)("snapshot", r.Snapshot)("bytes", r.Bytes)("at", r.At);
}

void from_json(const nlohmann::json& j, BackupStatusReply& r) {
  Fields{j}("running", r.Running)("started", r.Started)("finished", r.Finished)("results", r.Results)("error",
                                                                                                      r.Error);
}

BackupStatusReply BackupStatus(Daemon& d, const Context& ctx, const BackupStatusRequest& req) {
  return call<BackupStatusReply>(d, ctx, "backup.status", req);
}

}  // namespace velqor::client
