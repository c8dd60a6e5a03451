// Apps operations: their requests and replies as JSON.
#include "client/ops/apps.h"

#include "client/ops/decode.h"

namespace velqor::client {

// Carries the app and container operations to the agent: a caller fills a request struct, to_json
// writes it as an object, and call sends it under the operation's name and builds the typed reply.
// nlohmann::json finds these writers and readers by the namespace of the struct, so they have to
// stay in velqor::client beside the types. Nothing is kept between calls.
void to_json(nlohmann::json& j, const WorkloadRef& r) { j = {{"username", r.Username}, {"name", r.Name}}; }

// Lines goes out as given, with no range check here; a caller that leaves it alone asks for 100.
void to_json(nlohmann::json& j, const WorkloadLogsRequest& r) {
  j = {{"username", r.Username}, {"name", r.Name}, {"lines", r.Lines}};
}

// Serves both AppLogs and ContainerLogs, so a change to the key touches both operations.
void from_json(const nlohmann::json& j, WorkloadLogsReply& r) { Fields{j}("logs", r.Logs); }

// orNull keeps "no environment" apart from an empty one: an unset Env is sent as null, an empty
// map as {}. The numbers are always sent, so a port of 0 goes out as 0.
void to_json(nlohmann::json& j, const AppApplyRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent},  {"name", r.Name},           {"runtime", r.Runtime},
       {"workdir", r.Workdir},   {"args", r.Args},      {"port", r.Port},           {"env", orNull(r.Env)},
       {"memory_mb", r.MemoryMB}, {"cpu_pct", r.CPUPct}};
}

AppApplyReply AppApply(Daemon& d, const Context& ctx, const AppApplyRequest& req) {
  return call<AppApplyReply>(d, ctx, "app.apply", req);
}

void from_json(const nlohmann::json& j, AppStatusReply& r) { Fields{j}("state", r.State); }

AppStatusReply AppStatus(Daemon& d, const Context& ctx, const WorkloadRef& req) {
  return call<AppStatusReply>(d, ctx, "app.status", req);
}

WorkloadLogsReply AppLogs(Daemon& d, const Context& ctx, const WorkloadLogsRequest& req) {
  return call<WorkloadLogsReply>(d, ctx, "app.logs", req);
}

// The success result is dropped, and with no return value an error can reach the caller only as an
// exception.
void AppStart(Daemon& d, const Context& ctx, const WorkloadRef& req) { call<NoResult>(d, ctx, "app.start", req); }

void AppStop(Daemon& d, const Context& ctx, const WorkloadRef& req) { call<NoResult>(d, ctx, "app.stop", req); }

void AppRestart(Daemon& d, const Context& ctx, const WorkloadRef& req) {
  call<NoResult>(d, ctx, "app.restart", req);
}

// WorkloadRef does not say which kind of workload it names; only the operation name separates an
// app from a container called the same.
void AppRemove(Daemon& d, const Context& ctx, const WorkloadRef& req) { call<NoResult>(d, ctx, "app.remove", req); }

void to_json(nlohmann::json& j, const ContainerVolume& r) { j = {{"source", r.Source}, {"target", r.Target}}; }

// Empty lists travel as [] and an unset Env as null. Each volume is written by the ContainerVolume
// writer above, so one volume gives "volumes": [{"source": ..., "target": ...}].
void to_json(nlohmann::json& j, const ContainerApplyRequest& r) {
  j = {{"username", r.Username}, {"parent", r.Parent},       {"name", r.Name},
       {"image", r.Image},       {"host_port", r.HostPort},  {"container_port", r.ContainerPort},
       {"env", orNull(r.Env)},   {"volumes", r.Volumes},     {"command", r.Command},
       {"restart", r.Restart},   {"cpu_pct", r.CPUPct},      {"memory_mb", r.MemoryMB}};
}

ContainerApplyReply ContainerApply(Daemon& d, const Context& ctx, const ContainerApplyRequest& req) {
  return call<ContainerApplyReply>(d, ctx, "container.apply", req);
}

void from_json(const nlohmann::json& j, ContainerStatusReply& r) {
  Fields{j}("exists", r.Exists)("state", r.State)("started_at", r.StartedAt)("restarts", r.Restarts)("image", r.Image);
}

// Because of value_or, a caller sees Exists false, empty texts and 0 restarts both for an absent
// container and for an unreadable reply.
ContainerStatusReply ContainerStatus(Daemon& d, const Context& ctx, const WorkloadRef& req) {
  // A reply that does not read tells nothing of the container: the empty
  // reply (it does not exist) stands for it.
  return callOrUnreadable<ContainerStatusReply>(d, ctx, "container.status", req).value_or(ContainerStatusReply{});
}

WorkloadLogsReply ContainerLogs(Daemon& d, const Context& ctx, const WorkloadLogsRequest& req) {
  return call<WorkloadLogsReply>(d, ctx, "container.logs", req);
}

void ContainerStart(Daemon& d, const Context& ctx, const WorkloadRef& req) {
  call<NoResult>(d, ctx, "container.start", req);
}

void ContainerStop(Daemon& d, const Context& ctx, const WorkloadRef& req) {
  call<NoResult>(d, ctx, "container.stop", req);
}

void ContainerRestart(Daemon& d, const Context& ctx, const WorkloadRef& req) {
  call<NoResult>(d, ctx, "container.restart", req);
}

void ContainerRemove(Daemon& d, const Context& ctx, const WorkloadRef& req) {
  call<NoResult>(d, ctx, "container.remove", req);
}

}  // namespace velqor::client
