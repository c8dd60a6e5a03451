// Typed agent operations of one subsystem: backups. The records themselves
// are the backup package's (backup/backup.h); this header adds how the panel
// reads them from replies. The pattern and how replies are read: client/ops.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"
#include "client/ops/common.h"

namespace velqor::backup {
// Strict reply readers (client/ops/decode.h), keys matched without regard to case.
void from_json(const nlohmann::json& j, Target& r);
void from_json(const nlohmann::json& j, Policy& r);
void from_json(const nlohmann::json& j, Config& r);
void from_json(const nlohmann::json& j, Result& r);
void from_json(const nlohmann::json& j, Status& r);
void from_json(const nlohmann::json& j, Snapshot& r);
}  // namespace velqor::backup

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kBackupsOperations[] = {
    "backup.config.get", "backup.config.set", "backup.files",    "backup.key",
    "backup.restore",    "backup.snapshots",  "backup.start",    "backup.status",
};

using BackupDB = backup::DB;
using BackupUserJob = backup::UserJob;
using BackupResult = backup::Result;

// backup.start: hands one run to the agent, which does the work and reports
// through backup.status. Every empty list of a run travels as null.
using BackupStartRequest = backup::Job;
using BackupStartReply = NoResult;
BackupStartReply BackupStart(Daemon& d, const Context& ctx, const BackupStartRequest& req);

// backup.status: the state of the last backup run.
using BackupStatusRequest = NoPayload;
using BackupStatusReply = backup::Status;
BackupStatusReply BackupStatus(Daemon& d, const Context& ctx, const BackupStatusRequest& req = {});

// backup.config.get: the agent's configuration, when it has one. The secret
// key comes back too: callers clear it before anything reaches a page.
using BackupConfigGetRequest = NoPayload;
struct BackupConfigGetReply {
  bool Configured = false;  // "configured"
  backup::Config Config{};  // "config"
};
void from_json(const nlohmann::json& j, BackupConfigGetReply& r);
BackupConfigGetReply BackupConfigGet(Daemon& d, const Context& ctx, const BackupConfigGetRequest& req = {});

// backup.config.set: the configuration; the agent checks it and refuses with
// the check's text.
using BackupConfigSetRequest = backup::Config;
using BackupConfigSetReply = NoResult;
BackupConfigSetReply BackupConfigSet(Daemon& d, const Context& ctx, const BackupConfigSetRequest& req);

// backup.key: the repository key.
using BackupKeyRequest = NoPayload;
struct BackupKeyReply {
  std::string Key{};  // "key"
};
void from_json(const nlohmann::json& j, BackupKeyReply& r);
BackupKeyReply BackupKey(Daemon& d, const Context& ctx, const BackupKeyRequest& req = {});

// backup.snapshots: an account's snapshots, in the agent's order.
struct BackupSnapshotsRequest {
  std::string Owner{};  // "owner": user name
};
void to_json(nlohmann::json& j, const BackupSnapshotsRequest& r);
struct BackupSnapshotsReply {
  std::vector<backup::Snapshot> Snapshots{};  // "snapshots"
};
void from_json(const nlohmann::json& j, BackupSnapshotsReply& r);
BackupSnapshotsReply BackupSnapshots(Daemon& d, const Context& ctx, const BackupSnapshotsRequest& req);

// backup.files: the files that can be taken out of one snapshot.
struct BackupFilesRequest {
  std::string Snapshot{};  // "snapshot": short id
  std::string Owner{};     // "owner"
};
void to_json(nlohmann::json& j, const BackupFilesRequest& r);
struct BackupFilesReply {
  std::vector<std::string> Files{};  // "files"
};
void from_json(const nlohmann::json& j, BackupFilesReply& r);
BackupFilesReply BackupFiles(Daemon& d, const Context& ctx, const BackupFilesRequest& req);

// backup.restore: a snapshot into a new folder of the owner's home.
struct BackupRestoreRequest {
  std::string Snapshot{};  // "snapshot"
  std::string Owner{};     // "owner"
  std::string Parent{};    // "parent": the owner's reseller, empty for none
};
void to_json(nlohmann::json& j, const BackupRestoreRequest& r);
struct BackupRestoreReply {
  std::string Folder{};  // "folder": the new folder's name
};
void from_json(const nlohmann::json& j, BackupRestoreReply& r);
BackupRestoreReply BackupRestore(Daemon& d, const Context& ctx, const BackupRestoreRequest& req);

}  // namespace velqor::client
