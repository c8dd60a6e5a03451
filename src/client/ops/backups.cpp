// Backups operations: their requests and replies as JSON (the requests'
// writers are the backup package's own).
#include "client/ops/backups.h"

#include "client/ops/decode.h"

namespace velqor::backup {

using client::Fields;

// Reads the backup records out of the agent's replies and sends the backup operations. The readers
// sit in velqor::backup because nlohmann::json looks for from_json in the namespace of the record,
// while the operations and their own small structs are in velqor::client. Several requests and
// replies are only aliases of backup records, so a change to one of these readers changes what the
// operations return.
void from_json(const nlohmann::json& j, Target& r) {
  Fields{j}("kind", r.Kind)("path", r.Path)("endpoint", r.Endpoint)("bucket", r.Bucket)("prefix", r.Prefix)(
      "region", r.Region)("access_key", r.AccessKey)("secret_key", r.SecretKey);
}

void from_json(const nlohmann::json& j, Policy& r) {
  Fields{j}("keep_daily", r.KeepDaily)("keep_weekly", r.KeepWeekly)("keep_monthly", r.KeepMonthly);
}

// Both members are objects of their own, read by the Target and Policy readers above.
void from_json(const nlohmann::json& j, Config& r) { Fields{j}("target", r.Target)("policy", r.Policy); }

void from_json(const nlohmann::json& j, Result& r) {
  Fields{j}("name", r.Name)("ok", r.OK)("error", r.Error)("snapshot", r.Snapshot)("bytes", r.Bytes)("at", r.At);
}

// This is the whole reply of backup.status, since BackupStatusReply is an alias of Status. Each
// element of "results" goes through the Result reader.
void from_json(const nlohmann::json& j, Status& r) {
  Fields{j}("running", r.Running)("started", r.Started)("finished", r.Finished)("results", r.Results)("error",
                                                                                                      r.Error);
}

// The member Short comes from "short_id"; that is the form BackupFilesRequest expects in its
// Snapshot.
void from_json(const nlohmann::json& j, Snapshot& r) {
  Fields{j}("id", r.ID)("short_id", r.Short)("time", r.Time)("tags", r.Tags)("paths", r.Paths);
}

}  // namespace velqor::backup

namespace velqor::client {

BackupStartReply BackupStart(Daemon& d, const Context& ctx, const BackupStartRequest& req) {
  return call<BackupStartReply>(d, ctx, "backup.start", req);
}

BackupStatusReply BackupStatus(Daemon& d, const Context& ctx, const BackupStatusRequest& req) {
  return call<BackupStatusReply>(d, ctx, "backup.status", req);
}

// Config is a plain value and cannot say that it is absent, so Configured has to be looked at
// first.
void from_json(const nlohmann::json& j, BackupConfigGetReply& r) {
  Fields{j}("configured", r.Configured)("config", r.Config);
}

BackupConfigGetReply BackupConfigGet(Daemon& d, const Context& ctx, const BackupConfigGetRequest& req) {
  return call<BackupConfigGetReply>(d, ctx, "backup.config.get", req);
}

// The request has the type that BackupConfigGetReply holds in Config, so a configuration can be
// read, changed and sent back.
BackupConfigSetReply BackupConfigSet(Daemon& d, const Context& ctx, const BackupConfigSetRequest& req) {
  return call<BackupConfigSetReply>(d, ctx, "backup.config.set", req);
}

void from_json(const nlohmann::json& j, BackupKeyReply& r) { Fields{j}("key", r.Key); }

BackupKeyReply BackupKey(Daemon& d, const Context& ctx, const BackupKeyRequest& req) {
  return call<BackupKeyReply>(d, ctx, "backup.key", req);
}

// One pair in double braces still makes an object, {"owner": "..."}: nlohmann::json takes a list
// of pairs that begin with a string as an object.
void to_json(nlohmann::json& j, const BackupSnapshotsRequest& r) { j = {{"owner", r.Owner}}; }
void from_json(const nlohmann::json& j, BackupSnapshotsReply& r) { Fields{j}("snapshots", r.Snapshots); }
BackupSnapshotsReply BackupSnapshots(Daemon& d, const Context& ctx, const BackupSnapshotsRequest& req) {
  return call<BackupSnapshotsReply>(d, ctx, "backup.snapshots", req);
}

void to_json(nlohmann::json& j, const BackupFilesRequest& r) { j = {{"snapshot", r.Snapshot}, {"owner", r.Owner}}; }
void from_json(const nlohmann::json& j, BackupFilesReply& r) { Fields{j}("files", r.Files); }
BackupFilesReply BackupFiles(Daemon& d, const Context& ctx, const BackupFilesRequest& req) {
  return call<BackupFilesReply>(d, ctx, "backup.files", req);
}

// An owner without a reseller sends "parent" as an empty string, not as null or a left-out key.
void to_json(nlohmann::json& j, const BackupRestoreRequest& r) {
  j = {{"snapshot", r.Snapshot}, {"owner", r.Owner}, {"parent", r.Parent}};
}
// The request names no destination, so this reply is where the caller learns which folder was
// made.
void from_json(const nlohmann::json& j, BackupRestoreReply& r) { Fields{j}("folder", r.Folder); }
BackupRestoreReply BackupRestore(Daemon& d, const Context& ctx, const BackupRestoreRequest& req) {
  return call<BackupRestoreReply>(d, ctx, "backup.restore", req);
}

}  // namespace velqor::client
