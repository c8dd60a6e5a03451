// System operations: their requests and replies as JSON.
#include "client/ops/system.h"

#include "client/ops/decode.h"

namespace velqor::client {

// Sends the agent the operations on terminal sessions, on itself and on updates, and maps their
// structs to and from JSON. A wrapper passes its operation name and request to call or
// callOrUnreadable, and the reply type it names selects the from_json overload that reads the
// answer. Nothing is kept here between calls, so a caller that starts an update has to ask the
// matching status operation how it went.
void to_json(nlohmann::json& j, const ShellResetRequest& r) { j = {{"login", r.Login}}; }

ShellResetReply ShellReset(Daemon& d, const Context& ctx, const ShellResetRequest& req) {
  return call<ShellResetReply>(d, ctx, "shell.reset", req);
}

void from_json(const nlohmann::json& j, SystemPingReply& r) { Fields{j}("version", r.Version); }

SystemPingReply SystemPing(Daemon& d, const Context& ctx, const SystemPingRequest& req) {
  return call<SystemPingReply>(d, ctx, "system.ping", req);
}

void from_json(const nlohmann::json& j, SiteTemplateState& r) { Fields{j}("site_vhost", r.SiteVhost); }

void from_json(const nlohmann::json& j, AppTemplateState& r) {
  Fields{j}("app_unit_template", r.AppUnitTemplate);
}

// Sends the same system.ping as SystemPing; just the reply type differs, and with it the key that
// is read. An empty SiteVhost in the result is a readable answer, unlike nullopt, so callers have
// to test the two separately. Fetching both template states takes two calls to the agent.
std::optional<SiteTemplateState> SystemPingSiteTemplate(Daemon& d, const Context& ctx) {
  return callOrUnreadable<SiteTemplateState>(d, ctx, "system.ping", NoPayload{});
}

std::optional<AppTemplateState> SystemPingAppTemplate(Daemon& d, const Context& ctx) {
  return callOrUnreadable<AppTemplateState>(d, ctx, "system.ping", NoPayload{});
}

void from_json(const nlohmann::json& j, UpdateCheckReply& r) {
  Fields{j}("current", r.Current)("latest", r.Latest)("available", r.Available)("notes_url", r.NotesURL);
}

UpdateCheckReply UpdateCheck(Daemon& d, const Context& ctx, const UpdateCheckRequest& req) {
  return call<UpdateCheckReply>(d, ctx, "update.check", req);
}

// The refresh key is sent even when false, so the agent gets an explicit choice.
void to_json(nlohmann::json& j, const SystemUpdatesCheckRequest& r) { j = {{"refresh", r.Refresh}}; }

void from_json(const nlohmann::json& j, SystemPackage& r) {
  Fields{j}("name", r.Name)("from", r.From)("to", r.To)("suite", r.Suite)("security", r.Security);
}

void from_json(const nlohmann::json& j, SystemUpdatesCheckReply& r) { Fields{j}("packages", r.Packages); }

SystemUpdatesCheckReply SystemUpdatesCheck(Daemon& d, const Context& ctx,
                                                  const SystemUpdatesCheckRequest& req) {
  return call<SystemUpdatesCheckReply>(d, ctx, "system.updates.check", req);
}

// The reply type is NoResult: returning from here says nothing about whether the release was
// installed. UpdateStatus brings that outcome.
UpdateStartReply UpdateStart(Daemon& d, const Context& ctx, const UpdateStartRequest& req) {
  return call<UpdateStartReply>(d, ctx, "update.start", req);
}

void from_json(const nlohmann::json& j, ReleaseOutcome& r) {
  Fields{j}("started", r.Started)("finished", r.Finished)("from", r.From)("to", r.To)("updated", r.Updated)(
      "rolled_back", r.RolledBack)("error", r.Error)("steps_error", r.StepsError);
}

// Check known before using outcome: when it is false, no outcome is kept, and false flags or empty
// texts in there are not a result.
void from_json(const nlohmann::json& j, UpdateStatusReply& r) {
  Fields{j}("running", r.Running)("known", r.Known)("outcome", r.Outcome)("log", r.Log);
}

UpdateStatusReply UpdateStatus(Daemon& d, const Context& ctx, const UpdateStatusRequest& req) {
  return call<UpdateStatusReply>(d, ctx, "update.status", req);
}

SystemUpdatesStartReply SystemUpdatesStart(Daemon& d, const Context& ctx, const SystemUpdatesStartRequest& req) {
  return call<SystemUpdatesStartReply>(d, ctx, "system.updates.start", req);
}

// Here packages is a number, while the check reply has a list of objects under the same key and
// RebootInfo a list of names. The three readers are not interchangeable.
void from_json(const nlohmann::json& j, SystemUpdatesOutcome& r) {
  Fields{j}("started", r.Started)("finished", r.Finished)("packages", r.Packages)("error", r.Error);
}

void from_json(const nlohmann::json& j, RebootInfo& r) { Fields{j}("required", r.Required)("packages", r.Packages); }

void from_json(const nlohmann::json& j, SystemUpdatesStatusReply& r) {
  Fields{j}("running", r.Running)("known", r.Known)("outcome", r.Outcome)("log", r.Log)("reboot", r.Reboot);
}

SystemUpdatesStatusReply SystemUpdatesStatus(Daemon& d, const Context& ctx, const SystemUpdatesStatusRequest& req) {
  return call<SystemUpdatesStatusReply>(d, ctx, "system.updates.status", req);
}

}  // namespace velqor::client
