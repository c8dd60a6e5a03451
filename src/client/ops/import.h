// Typed agent operations of one subsystem: the import from a DirectAdmin
// server. The agent opens an SSH connection to the source (a job), reads its
// inventory, runs the copy tasks of a run and reports their progress. The
// records themselves live with the directadmin package. The pattern and how
// replies are read: client/ops.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/ops/common.h"
#include "directadmin/directadmin.h"

namespace velqor::directadmin {

// The inventory as "import.scan" answers it, read strictly (DBHints are
// never sent and stay empty).
void from_json(const nlohmann::json& j, Mailbox& r);
void from_json(const nlohmann::json& j, Forward& r);
void from_json(const nlohmann::json& j, Record& r);
void from_json(const nlohmann::json& j, Domain& r);
void from_json(const nlohmann::json& j, User& r);
void from_json(const nlohmann::json& j, DBUser& r);
void from_json(const nlohmann::json& j, Database& r);
void from_json(const nlohmann::json& j, Inventory& r);

}  // namespace velqor::directadmin

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kImportOperations[] = {
    "import.connect", "import.scan", "import.close", "import.copy", "import.status",
};

// import.connect: the agent signs in to the source over SSH and keeps the
// connection as a job.
struct ImportConnectRequest {
  std::string Host{};      // "host"
  int64_t Port = 0;        // "port"
  std::string User{};      // "user"
  std::string Password{};  // "password": in clear, never logged
};
void to_json(nlohmann::json& j, const ImportConnectRequest& r);
struct ImportConnectReply {
  std::string Job{};          // "job": the handle of the connection
  std::string Fingerprint{};  // "fingerprint": the source's SSH host key
};
void from_json(const nlohmann::json& j, ImportConnectReply& r);
ImportConnectReply ImportConnect(Daemon& d, const Context& ctx, const ImportConnectRequest& req);

// import.scan: what the source holds; the whole reply is the inventory.
// nullopt: the agent answered, but the reply does not read as an inventory.
struct ImportScanRequest {
  std::string Job{};  // "job"
};
void to_json(nlohmann::json& j, const ImportScanRequest& r);
std::optional<directadmin::Inventory> ImportScan(Daemon& d, const Context& ctx, const ImportScanRequest& req);

// import.close: the agent drops the connection.
struct ImportCloseRequest {
  std::string Job{};  // "job"
};
void to_json(nlohmann::json& j, const ImportCloseRequest& r);
using ImportCloseReply = NoResult;
ImportCloseReply ImportClose(Daemon& d, const Context& ctx, const ImportCloseRequest& req);

// One task of import.copy: every key of the task, then the account that
// receives the data, by which the agent finds the home folder.
struct ImportCopyTask {
  directadmin::Task Task{};
  std::string Owner{};   // "owner": the user name of the receiving panel account
  std::string Parent{};  // "parent": that account's reseller; "" for a reseller's own account
};
void to_json(nlohmann::json& j, const ImportCopyTask& r);

// import.copy: the agent runs the tasks of a run as one job, in the
// background; import.status follows them.
struct ImportCopyRequest {
  std::string Job{};                     // "job"
  std::vector<ImportCopyTask> Tasks{};  // "tasks"
};
void to_json(nlohmann::json& j, const ImportCopyRequest& r);
using ImportCopyReply = NoResult;
ImportCopyReply ImportCopy(Daemon& d, const Context& ctx, const ImportCopyRequest& req);

// import.status: the tasks of the job's copy as they stand.
struct ImportStatusRequest {
  std::string Job{};  // "job"
};
void to_json(nlohmann::json& j, const ImportStatusRequest& r);
struct ImportTaskStatus {
  std::string Kind{};    // "kind"
  std::string User{};    // "user"
  std::string Domain{};  // "domain"
  std::string Local{};   // "local"
  std::string DB{};      // "db"
  std::string Source{};  // "source"
  std::string Dest{};    // "dest"
  std::string State{};   // "state": "running", "done", "failed" or a waiting state of the agent's
  std::string Error{};   // "error"
  int64_t Files = 0;     // "files": written so far
  int64_t Bytes = 0;     // "bytes": written or loaded so far
  int64_t Total = 0;     // "total": expected, 0 = unknown
};
void from_json(const nlohmann::json& j, ImportTaskStatus& r);
struct ImportStatusReply {
  bool Running = false;                  // "running"
  std::vector<ImportTaskStatus> Tasks{};  // "tasks"
};
void from_json(const nlohmann::json& j, ImportStatusReply& r);
ImportStatusReply ImportStatus(Daemon& d, const Context& ctx, const ImportStatusRequest& req);

}  // namespace velqor::client
