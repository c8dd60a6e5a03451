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

}  // namespace velqor::client
