// System operations: their requests and replies as JSON.
#include "client/ops/system.h"

#include "client/ops/decode.h"

namespace velqor::client {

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

void to_json(nlohmann::json& j, const SystemUpdatesCheckRequest& r) { j = {{"refresh", r.Refresh}}; }

void from_json(const nlohmann::json& j, SystemPackage& r) {
  Fields{j}("name", r.Name)("from", r.From)("to", r.To)("suite", r.Suite)("security", r.Security);
}

void from_json(const nlohmann::json& j, SystemUpdatesCheckReply& r) { Fields{j}("packages", r.Packages); }

SystemUpdatesCheckReply SystemUpdatesCheck(Daemon& d, const Context& ctx,
                                                  const SystemUpdatesCheckRequest& req) {
  return call<SystemUpdatesCheckReply>(d, ctx, "system.updates.check", req);
}

}  // namespace velqor::client
