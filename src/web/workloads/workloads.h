// Runtime apps and containers as the agent receives them, and their sealed
// environments: shared by the app and container pages, the JSON API and the
// re-apply job. Also the steps the app and container pages take alike.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace velqor::web {

class Server;
class Page;
class Routes;

// The app pages (handlers_apps.cpp) and the container pages (handlers_containers.cpp).
void appRoutes(Routes& m);

// The run buttons a state offers: a running workload stops or restarts, a
// stopped one starts, one that is missing at the host offers none (it is
// recreated), and one whose state is not known offers all three.
struct runActions {
  bool Start = false, Stop = false, Restart = false;
};
runActions actionsFor(std::string_view state);
void containerRoutes(Routes& m);

// The environment sealed for the row labelled label ("apps:" + id); "" for
// an empty map, which is stored as no value. Throws when sealing fails.
std::string sealEnv(const Server& s, const runtime::Env& env, const std::string& label);
// The environment of a stored value; none when there is no value or it
// cannot be opened or decoded (that counts as no variables).
std::optional<runtime::Env> openEnv(const Server& s, const std::string& sealed, const std::string& label);

// The stored environment of an app or container; none when it cannot be
// read, opened or decoded.
std::optional<runtime::Env> appEnvMap(const Server& s, const Context& ctx, const store::App& a);
std::optional<runtime::Env> containerEnvMap(const Server& s, const Context& ctx, const store::Container& c);

// Sends the whole definition to the agent (app.apply, container.apply) with
// the owner's user name and reseller. env none is sent as null. Throws the
// agent's failure; nothing is stored or logged.
void applyApp(const Server& s, const Context& ctx, const std::optional<runtime::Env>& env, const store::User& owner,
              const store::App& a);
void applyContainer(const Server& s, const Context& ctx, const std::optional<runtime::Env>& env,
                    const store::User& owner, const store::Container& c);

// Whether one of the owner's sites is served by the object (served says which
// site); when the sites cannot be listed none is found (logged).
bool siteUses(Page& p, const std::string& ownerID, const std::function<bool(const store::Site&)>& served);

// The steps of the app and container pages that are the same for both, for
// W = store::App or store::Container (instantiated in workloads.cpp, where
// the words, rows and agent calls that differ between the two are). Every
// answer and log line names the kind ("app", "container").

// The W of the path's {id} when the request's user may act on its owner;
// otherwise the 404 page has been written.
template <class W>
std::optional<W> visibleWorkload(Page& p);

// The journal entry of a new w (its name and owner set), written with its row
// by the store's adder: a workload cut off, or refused and not yet taken
// back, is the journal pass's to undo.
template <class W>
store::JournalStart workloadCreation(const W& w);

// After the row of a new w was added with its entry written (written):
// stores its environment and has the agent start it. "" when it runs; else
// both are undone and the message for the form is given.
template <class W>
std::string startWorkload(Page& p, const W& w, const store::User& owner, const runtime::Env& env,
                          const store::JournalStart& written);

// POST .../{id}/env: the form's environment, sealed, applied at the agent and
// then stored; when storing fails the agent gets the stored one back.
template <class W>
void saveWorkloadEnv(Page& p, const W& w);

// POST .../{id}/delete: after the typed name is confirmed and no site uses
// it, removed at the agent, then the row; when the row stays the agent gets
// the workload back.
template <class W>
void deleteWorkload(Page& p, const W& w);

// POST .../{id}/start, stop or restart at the agent; the 404 page for any
// other action.
template <class W>
void workloadAction(Page& p, const W& w, const std::string& action);

}  // namespace velqor::web
