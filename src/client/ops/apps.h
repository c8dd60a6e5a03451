// Typed agent operations of one subsystem: runtime apps and containers. The
// pattern and how replies are read: client/ops.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/ops/common.h"

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kAppsOperations[] = {
    "app.apply",
    "app.status",
    "app.logs",
    "app.start",
    "app.stop",
    "app.restart",
    "app.remove",
    "container.apply",
    "container.status",
    "container.logs",
    "container.start",
    "container.stop",
    "container.restart",
    "container.remove",
};

// The app or container an operation acts on.
struct WorkloadRef {
  std::string Username{};  // "username": the owner's user name
  std::string Name{};      // "name"
};
void to_json(nlohmann::json& j, const WorkloadRef& r);
// The last lines of its log.
struct WorkloadLogsRequest {
  std::string Username{};  // "username"
  std::string Name{};      // "name"
  int64_t Lines = 100;     // "lines"
};
void to_json(nlohmann::json& j, const WorkloadLogsRequest& r);
struct WorkloadLogsReply {
  std::string Logs{};  // "logs"
};
void from_json(const nlohmann::json& j, WorkloadLogsReply& r);
// An environment: null when the caller has no map, else an object of texts.
using Environment = std::optional<std::map<std::string, std::string>>;

// app.apply: writes an app's service from its whole definition and
// (re)starts it.
struct AppApplyRequest {
  std::string Username{};          // "username": the owner
  std::string Parent{};            // "parent": the owner's reseller, "" when none
  std::string Name{};              // "name"
  std::string Runtime{};           // "runtime"
  std::string Workdir{};           // "workdir": absolute
  std::vector<std::string> Args{};  // "args": the program, then its arguments
  int64_t Port = 0;                // "port"
  Environment Env{};               // "env"
  int64_t MemoryMB = 0;            // "memory_mb"
  int64_t CPUPct = 0;              // "cpu_pct"
};
void to_json(nlohmann::json& j, const AppApplyRequest& r);
using AppApplyReply = NoResult;
AppApplyReply AppApply(Daemon& d, const Context& ctx, const AppApplyRequest& req);
// app.status: the service's state ("active", "inactive", "failed", ...).
struct AppStatusReply {
  std::string State{};  // "state"
};
void from_json(const nlohmann::json& j, AppStatusReply& r);
AppStatusReply AppStatus(Daemon& d, const Context& ctx, const WorkloadRef& req);
WorkloadLogsReply AppLogs(Daemon& d, const Context& ctx, const WorkloadLogsRequest& req);
// app.start, app.stop, app.restart, app.remove.
void AppStart(Daemon& d, const Context& ctx, const WorkloadRef& req);
void AppStop(Daemon& d, const Context& ctx, const WorkloadRef& req);
void AppRestart(Daemon& d, const Context& ctx, const WorkloadRef& req);
void AppRemove(Daemon& d, const Context& ctx, const WorkloadRef& req);

// container.apply: pulls the image and recreates the container from its whole
// definition.
struct ContainerVolume {
  std::string Source{};  // "source": relative to the owner's home
  std::string Target{};  // "target": absolute, in the container
};
void to_json(nlohmann::json& j, const ContainerVolume& r);
struct ContainerApplyRequest {
  std::string Username{};                // "username": the owner
  std::string Parent{};                  // "parent": the owner's reseller, "" when none
  std::string Name{};                    // "name"
  std::string Image{};                   // "image"
  int64_t HostPort = 0;                  // "host_port": 0 when none
  int64_t ContainerPort = 0;             // "container_port": 0 when none
  Environment Env{};                     // "env"
  std::vector<ContainerVolume> Volumes{};  // "volumes": [] when none
  std::vector<std::string> Command{};     // "command": [] for the image's own
  std::string Restart{};                 // "restart"
  int64_t CPUPct = 0;                    // "cpu_pct"
  int64_t MemoryMB = 0;                  // "memory_mb"
};
void to_json(nlohmann::json& j, const ContainerApplyRequest& r);
using ContainerApplyReply = NoResult;
ContainerApplyReply ContainerApply(Daemon& d, const Context& ctx, const ContainerApplyRequest& req);
// container.status: whether the container exists and how it runs.
struct ContainerStatusReply {
  bool Exists = false;      // "exists"
  std::string State{};      // "state": running, exited, dead, ...
  std::string StartedAt{};  // "started_at"
  int64_t Restarts = 0;     // "restarts"
  std::string Image{};      // "image"
};
void from_json(const nlohmann::json& j, ContainerStatusReply& r);
// A reply that does not read gives the empty reply (the container does not exist).
ContainerStatusReply ContainerStatus(Daemon& d, const Context& ctx, const WorkloadRef& req);
WorkloadLogsReply ContainerLogs(Daemon& d, const Context& ctx, const WorkloadLogsRequest& req);
// container.start, container.stop, container.restart, container.remove.
void ContainerStart(Daemon& d, const Context& ctx, const WorkloadRef& req);
void ContainerStop(Daemon& d, const Context& ctx, const WorkloadRef& req);
void ContainerRestart(Daemon& d, const Context& ctx, const WorkloadRef& req);
void ContainerRemove(Daemon& d, const Context& ctx, const WorkloadRef& req);

}  // namespace velqor::client
