// Typed agent operations of one subsystem: backup runs. The pattern
// and how replies are read: client/ops.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/ops/common.h"

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kBackupsOperations[] = {
    "backup.start",
    "backup.status",
};

// backup.start: hands one run to the agent, which does the work and reports
// through backup.status. Every empty list of a run travels as null.
struct BackupDB {
  std::string Engine{};  // "engine"
  std::string Name{};    // "name"
};
void to_json(nlohmann::json& j, const BackupDB& r);
struct BackupUserJob {
  std::string Username{};              // "username": the account's Linux user
  std::string Parent{};                // "parent": its reseller's user name, empty for none
  std::vector<BackupDB> Databases{};   // "databases"; null when empty
  nlohmann::json Meta{};               // "meta": the account record, a JSON object
  std::vector<std::string> Exclude{};  // "exclude": a reseller's customers; null when empty
};
void to_json(nlohmann::json& j, const BackupUserJob& r);
struct BackupStartRequest {
  std::vector<BackupUserJob> Users{};  // "users"; null when empty
  bool System = false;               // "system": the panel itself too (the panel always sends true)
};
void to_json(nlohmann::json& j, const BackupStartRequest& r);
using BackupStartReply = NoResult;
BackupStartReply BackupStart(Daemon& d, const Context& ctx, const BackupStartRequest& req);

// backup.status: the state of the last backup run.
struct BackupResult {
  std::string Name{};      // "name": the account's user name or the system backup's name
  bool OK = false;       // "ok"
  std::string Error{};     // "error"
  std::string Snapshot{};  // "snapshot"
  int64_t Bytes = 0;     // "bytes": added by this snapshot
  Time At{};             // "at"
};
void from_json(const nlohmann::json& j, BackupResult& r);
using BackupStatusRequest = NoPayload;
struct BackupStatusReply {
  bool Running = false;               // "running"
  Time Started{};                     // "started"
  Time Finished{};                    // "finished"; Time{} while none has ended
  std::vector<BackupResult> Results{};  // "results"
  std::string Error{};                  // "error": the run as a whole
};
void from_json(const nlohmann::json& j, BackupStatusReply& r);
BackupStatusReply BackupStatus(Daemon& d, const Context& ctx, const BackupStatusRequest& req = {});

}  // namespace velqor::client
