// Typed agent operations of one subsystem: the agent itself, the terminal and
// updates. The pattern and how replies are read: client/ops.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/ops/common.h"

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kSystemOperations[] = {
    "shell.reset",
    "system.ping",
    "update.check",
    "system.updates.check",
    "update.start",
    "update.status",
    "system.updates.start",
    "system.updates.status",
};

// shell.reset: ends the terminal session of a login, so the next one starts fresh.
struct ShellResetRequest {
  std::string Login{};  // "login"
};
void to_json(nlohmann::json& j, const ShellResetRequest& r);
using ShellResetReply = NoResult;
ShellResetReply ShellReset(Daemon& d, const Context& ctx, const ShellResetRequest& req);

// ---------------------------------------------------------------------------
// The agent and the host.

// system.ping: whether the agent answers, and its version.
using SystemPingRequest = NoPayload;
struct SystemPingReply {
  std::string Version{};  // "version"
};
void from_json(const nlohmann::json& j, SystemPingReply& r);
SystemPingReply SystemPing(Daemon& d, const Context& ctx, const SystemPingRequest& req = {});

// system.ping, read for the state of the agent's templates: the site
// template (text) and the app unit template (a number). Each reader names
// only its own key, so a bad value of the other does not spoil it. nullopt:
// the agent answered, but the value does not read.
struct SiteTemplateState {
  std::string SiteVhost{};  // "site_vhost"; empty: the agent reports none
};
void from_json(const nlohmann::json& j, SiteTemplateState& r);
struct AppTemplateState {
  int64_t AppUnitTemplate = 0;  // "app_unit_template"; 0: the agent reports none
};
void from_json(const nlohmann::json& j, AppTemplateState& r);

std::optional<SiteTemplateState> SystemPingSiteTemplate(Daemon& d, const Context& ctx);
std::optional<AppTemplateState> SystemPingAppTemplate(Daemon& d, const Context& ctx);

// update.check: whether a newer panel release exists.
using UpdateCheckRequest = NoPayload;
struct UpdateCheckReply {
  std::string Current{};     // "current": the running version
  std::string Latest{};      // "latest"
  bool Available = false;  // "available"
  std::string NotesURL{};    // "notes_url"
};
void from_json(const nlohmann::json& j, UpdateCheckReply& r);
UpdateCheckReply UpdateCheck(Daemon& d, const Context& ctx, const UpdateCheckRequest& req = {});

// system.updates.check: the operating-system packages that have a newer version.
struct SystemUpdatesCheckRequest {
  bool Refresh = false;  // "refresh": read the package sources anew first
};
void to_json(nlohmann::json& j, const SystemUpdatesCheckRequest& r);
struct SystemPackage {
  std::string Name{};       // "name"
  std::string From{};       // "from": the installed version
  std::string To{};         // "to": the new version
  std::string Suite{};      // "suite": the repository suite offering it
  bool Security = false;  // "security": a security fix
};
void from_json(const nlohmann::json& j, SystemPackage& r);
struct SystemUpdatesCheckReply {
  std::vector<SystemPackage> Packages{};  // "packages"
};
void from_json(const nlohmann::json& j, SystemUpdatesCheckReply& r);
SystemUpdatesCheckReply SystemUpdatesCheck(Daemon& d, const Context& ctx,
                                                  const SystemUpdatesCheckRequest& req);

// update.start: the agent fetches, verifies and installs the newest release.
using UpdateStartRequest = NoPayload;
using UpdateStartReply = NoResult;
UpdateStartReply UpdateStart(Daemon& d, const Context& ctx, const UpdateStartRequest& req = {});

// How the last panel update ended, as the agent keeps it.
struct ReleaseOutcome {
  Time Started{};            // "started"
  Time Finished{};           // "finished"; zero while it runs
  std::string From{};        // "from"
  std::string To{};          // "to"
  bool Updated = false;      // "updated"
  bool RolledBack = false;   // "rolled_back"
  std::string Error{};       // "error"
  std::string StepsError{};  // "steps_error"
};
void from_json(const nlohmann::json& j, ReleaseOutcome& r);

// update.status: whether an update runs, and how the last one ended.
using UpdateStatusRequest = NoPayload;
struct UpdateStatusReply {
  bool Running = false;      // "running"
  bool Known = false;        // "known": an outcome is kept
  ReleaseOutcome Outcome{};  // "outcome"
  std::string Log{};         // "log"
};
void from_json(const nlohmann::json& j, UpdateStatusReply& r);
UpdateStatusReply UpdateStatus(Daemon& d, const Context& ctx, const UpdateStatusRequest& req = {});

// system.updates.start: the agent installs every upgradable package.
using SystemUpdatesStartRequest = NoPayload;
using SystemUpdatesStartReply = NoResult;
SystemUpdatesStartReply SystemUpdatesStart(Daemon& d, const Context& ctx, const SystemUpdatesStartRequest& req = {});

// How the last installation of system packages ended.
struct SystemUpdatesOutcome {
  Time Started{};        // "started"
  Time Finished{};       // "finished"; zero while it runs
  int64_t Packages = 0;  // "packages"
  std::string Error{};   // "error"
};
void from_json(const nlohmann::json& j, SystemUpdatesOutcome& r);
// Whether the host waits for a restart, and for which packages.
struct RebootInfo {
  bool Required = false;                // "required"
  std::vector<std::string> Packages{};  // "packages"
};
void from_json(const nlohmann::json& j, RebootInfo& r);

// system.updates.status: the installation's progress, its log and a pending restart.
using SystemUpdatesStatusRequest = NoPayload;
struct SystemUpdatesStatusReply {
  bool Running = false;            // "running"
  bool Known = false;              // "known"
  SystemUpdatesOutcome Outcome{};  // "outcome"
  std::string Log{};               // "log"
  RebootInfo Reboot{};             // "reboot"
};
void from_json(const nlohmann::json& j, SystemUpdatesStatusReply& r);
SystemUpdatesStatusReply SystemUpdatesStatus(Daemon& d, const Context& ctx,
                                             const SystemUpdatesStatusRequest& req = {});

}  // namespace velqor::client
