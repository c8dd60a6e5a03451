/*
 * Carries the definitions of apps and containers from the store to the agent, and their
 * environments in and out of sealed storage. An environment is dumped to JSON and sealed under a
 * label made of the table and row ID; reading it back needs the same label. The apply functions
 * combine the stored row, the owner's names and an already opened environment into one agent call.
 * Two page helpers look up the owner of a row and whether a site depends on it.
 */
#include "web/workloads.h"

#include <nlohmann/json.hpp>

#include "client/ops.h"
#include "secrets/secrets.h"
#include "web/owners.h"
#include "web/page.h"
#include "web/server.h"

namespace velqor::web {

namespace {

// Turns a missing agent into an exception, so the apply functions report it the same way as a
// failed call.
client::Daemon& agentOf(const Server& s) {
  if (!s.agent()) throw Error("no agent configured");
  return *s.agent();
}

}  // namespace

std::string sealEnv(const Server& s, const runtime::Env& env, const std::string& label) {
  // Tested before the secrets box, so an empty environment can be saved even where no box is
  // configured.
  if (env.empty()) return "";
  if (!s.secretsBox()) throw Error("no secrets box");
  return s.secretsBox()->Seal(nlohmann::json(env).dump(), label);
}

std::optional<runtime::Env> openEnv(const Server& s, const std::string& sealed, const std::string& label) {
  if (sealed.empty() || !s.secretsBox()) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(s.secretsBox()->Open(sealed, label));
    // A value that opens but is not a JSON object of the expected shape throws here and also ends
    // as none.
    return j.get<runtime::Env>();
  } catch (const std::exception&) {
    // Unreadable counts as no variables; the stored value stays as it is.
    return std::nullopt;
  }
}

std::optional<runtime::Env> appEnvMap(const Server& s, const Context& ctx, const store::App& a) {
  std::string sealed;
  try {
    sealed = s.store().AppEnv(ctx, a.ID);
  } catch (const std::exception&) {
    // A failed read is not logged and looks the same to the caller as an app with no stored
    // variables.
    return std::nullopt;
  }
  // The label must match the one given to sealEnv: an app with ID "a1" uses "apps:a1".
  return openEnv(s, sealed, "apps:" + a.ID);
}

std::optional<runtime::Env> containerEnvMap(const Server& s, const Context& ctx, const store::Container& c) {
  std::string sealed;
  try {
    sealed = s.store().ContainerEnv(ctx, c.ID);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return openEnv(s, sealed, "containers:" + c.ID);
}

void applyApp(const Server& s, const Context& ctx, const std::optional<runtime::Env>& env, const store::User& owner,
              const store::App& a) {
  client::AppApply(agentOf(s), ctx,
                   {.Username = owner.Username,
                    .Parent = parentName(s, ctx, owner),
                    .Name = a.Name,
                    .Runtime = a.Runtime,
                    .Workdir = a.Workdir,
                    .Args = a.Args,
                    .Port = a.Port,
                    .Env = env,
                    .MemoryMB = a.MemoryMB,
                    .CPUPct = a.CPUPct});
}

void applyContainer(const Server& s, const Context& ctx, const std::optional<runtime::Env>& env,
                    const store::User& owner, const store::Container& c) {
  std::vector<client::ContainerVolume> vols;
  // Order is kept, and each stored volume becomes one source and target pair for the agent.
  for (const auto& v : c.Volumes) vols.push_back({v.Source, v.Target});
  client::ContainerApply(agentOf(s), ctx,
                         {.Username = owner.Username,
                          .Parent = parentName(s, ctx, owner),
                          .Name = c.Name,
                          .Image = c.Image,
                          .HostPort = c.HostPort,
                          .ContainerPort = c.ContainerPort,
                          .Env = env,
                          .Volumes = vols,
                          .Command = c.Command,
                          .Restart = c.Restart,
                          .CPUPct = c.CPUPct,
                          .MemoryMB = c.MemoryMB});
}

std::optional<store::User> ownerOrNotFound(Page& p, const std::string& userID) {
  try {
    return p.st().UserByID(p.ctx(), userID);
  } catch (const std::exception& e) {
    // A missing owner is an ordinary 404; other read failures are logged as well, but the visitor
    // gets the same page.
    if (!is(e, store::ErrNotFound)) p.warn("read owner", e);
    p.notFound();
    return std::nullopt;
  }
}

bool siteUses(Page& p, const std::string& ownerID, const std::function<bool(const store::Site&)>& served) {
  store::User viewer;
  viewer.ID = ownerID;
  viewer.Role = "customer";  // the store's scope: exactly that owner's sites
  auto sites = p.bestEffort(
      "list sites of the owner", [&] { return p.st().ListSites(p.ctx(), viewer); }, std::vector<store::Site>{});
  return std::any_of(sites.begin(), sites.end(), served);
}

}  // namespace velqor::web
