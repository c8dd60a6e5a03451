// The API's apps and containers: lists within the caller's scope and the
// start, stop and restart of either (and the recreation of a container from
// its stored description). Nothing is created, changed or deleted here.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/ops/apps.h"
#include "web/api/api.h"
#include "web/api/routes.h"
#include "web/core/page.h"
#include "web/workloads/workloads.h"

namespace velqor::web {

namespace {

// Works for any record with Owner and Name, here apps and containers. The lists and the actions
// both use it, so the order a script reads is the order pick searches.
template <class W>
void byOwnerThenName(std::vector<W>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const W& a, const W& b) { return std::tie(a.Owner, a.Name) < std::tie(b.Owner, b.Name); });
}

// The first of the list (in its order) named like the path's {name} and,
// when the query names an owner, owned by him.
template <class W>
const W* pick(Page& p, const std::vector<W>& list) {
  // Names are unique to an owner at best: if anna and ben both have "web", the plain path takes
  // anna's, and ?owner=ben takes ben's. The pointer returned leads into the list, which the
  // handler must keep alive and unchanged while using it.
  const auto name = p.pathValue("name");
  const auto owner = p.r.url.query().get("owner");
  for (const auto& w : list)
    if (w.Name == name && (owner.empty() || w.Owner == owner)) return &w;
  return nullptr;
}

}  // namespace

// The store limits the apps to the caller's scope. A failed read is answered 500 here, so an empty
// array does mean that there are none.
void apiApps(Page& p) {
  std::vector<store::App> apps;
  try {
    apps = p.st().ListApps(p.ctx(), p.who().User);
  } catch (const std::exception& e) {
    return apiInternal(p, "list apps", e, "could not list the apps");
  }
  byOwnerThenName(apps);
  auto out = nlohmann::json::array();
  for (const auto& a : apps)
    out.push_back({{"name", a.Name}, {"owner", a.Owner}, {"runtime", a.Runtime}, {"port", a.Port}});
  apiJSON(p.w, 200, nlohmann::json{{"apps", std::move(out)}});
}

// Same path as apiApps: read within the scope, sort, then copy out only the fields a script is
// meant to see.
void apiContainers(Page& p) {
  std::vector<store::Container> cs;
  try {
    cs = p.st().ListContainers(p.ctx(), p.who().User);
  } catch (const std::exception& e) {
    return apiInternal(p, "list containers", e, "could not list the containers");
  }
  byOwnerThenName(cs);
  auto out = nlohmann::json::array();
  for (const auto& c : cs)
    out.push_back({{"name", c.Name}, {"owner", c.Owner}, {"image", c.Image}, {"host_port", c.HostPort}});
  apiJSON(p.w, 200, nlohmann::json{{"containers", std::move(out)}});
}

void apiAppAction(Page& p) {
  const auto action = p.pathValue("action");
  // Checked before the store is read. The last branch below takes whatever is neither start nor
  // stop as a restart, so an unknown word must not get past this line.
  if (action != "start" && action != "stop" && action != "restart")
    return apiError(p.w, 404, "start, stop or restart");
  auto apps = p.bestEffort("list apps", [&] { return p.st().ListApps(p.ctx(), p.who().User); },
                           std::vector<store::App>{});
  // Has to run before pick, which takes the first match.
  byOwnerThenName(apps);
  const auto* a = pick(p, apps);
  if (!a) return apiError(p.w, 404, "no such app");
  try {
    // The owner comes from the stored record and not from the caller, so an administrator's
    // request reaches the unit of the account that has the app.
    client::WorkloadRef ref{.Username = a->Owner, .Name = a->Name};
    if (action == "start")
      client::AppStart(p.agent(), p.ctx(), ref);
    else if (action == "stop")
      client::AppStop(p.agent(), p.ctx(), ref);
    else
      client::AppRestart(p.agent(), p.ctx(), ref);
  } catch (const std::exception& e) {
    p.warn("app " + action, e);
    return apiError(p.w, 502, daemonMessage(e));
  }
  // Reached only when the agent raised no error; the action is part of the event name, as in
  // app.restart.
  p.audit("app." + action, "app", a->ID, {{"name", a->Name}});
  apiJSON(p.w, 200, nlohmann::json{{"app", a->Name}, {"done", action}});
}

void apiContainerAction(Page& p) {
  const auto action = p.pathValue("action");
  // A new action needs a branch of its own below as well, since the final else recreates the
  // container.
  if (action != "start" && action != "stop" && action != "restart" && action != "recreate")
    return apiError(p.w, 404, "start, stop, restart or recreate");
  auto cs = p.bestEffort("list containers", [&] { return p.st().ListContainers(p.ctx(), p.who().User); },
                         std::vector<store::Container>{});
  byOwnerThenName(cs);
  const auto* c = pick(p, cs);
  if (!c) return apiError(p.w, 404, "no such container");
  try {
    client::WorkloadRef ref{.Username = c->Owner, .Name = c->Name};
    if (action == "start") {
      client::ContainerStart(p.agent(), p.ctx(), ref);
    } else if (action == "stop") {
      client::ContainerStop(p.agent(), p.ctx(), ref);
    } else if (action == "restart") {
      client::ContainerRestart(p.agent(), p.ctx(), ref);
    } else {
      // Recreating needs more than the name: the owner's account, the environment and the stored
      // record. These reads sit inside the try, so a store error here is also logged and answered
      // 502.
      auto owner = p.st().UserByID(p.ctx(), c->UserID);
      applyContainer(p.s, p.ctx(), containerEnvMap(p.s, p.ctx(), *c), owner, *c);
    }
  } catch (const std::exception& e) {
    p.warn("container " + action, e);
    return apiError(p.w, 502, daemonMessage(e));
  }
  // Written for all four actions under their own names, container.recreate among them, and only
  // after success.
  p.audit("container." + action, "container", c->ID, {{"name", c->Name}});
  apiJSON(p.w, 200, nlohmann::json{{"container", c->Name}, {"done", action}});
}

}  // namespace velqor::web
