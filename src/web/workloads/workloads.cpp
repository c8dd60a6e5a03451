/*
 * Keeps two sides in agreement about an app or container: the store, with its row and sealed
 * environment, and the agent that runs it. The page steps are templates over the row type, and the
 * kind traits supply the words, store calls and agent calls that differ. Saving an environment and
 * deleting act at the agent first and in the store second, and re-apply the old definition at the
 * agent when the store fails. Creating starts from a row already written, so its undo is also
 * registered with the journal for a creation that was cut off.
 */
#include "web/workloads/workloads.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "client/ops/apps.h"
#include "secrets/secrets.h"
#include "web/core/owners.h"
#include "web/core/page.h"
#include "web/core/saga.h"
#include "web/core/server.h"

namespace velqor::web {

// The empty case comes before the check for the secrets box, so a server without one can still
// save a workload that has no variables. Otherwise the map is sealed as JSON text under label, and
// openEnv has to be given the same label to read it back.
std::string sealEnv(const Server& s, const runtime::Env& env, const std::string& label) {
  if (env.empty()) return "";
  if (!s.secretsBox()) throw Error("no secrets box");
  return s.secretsBox()->Seal(nlohmann::json(env).dump(), label);
}

// No value and no secrets box both give none without a log line; a value that fails to open, to
// parse or to convert to a map gives none with a warning. None is not the same as an empty map:
// applyApp and applyContainer pass the difference on to the agent.
std::optional<runtime::Env> openEnv(const Server& s, const std::string& sealed, const std::string& label) {
  if (sealed.empty() || !s.secretsBox()) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(s.secretsBox()->Open(sealed, label));
    return j.get<runtime::Env>();
  } catch (const std::exception& e) {
    // Unreadable counts as no variables; the stored value stays as it is.
    s.logger().warn("open stored environment", {{"label", label}, {"err", e}});
    return std::nullopt;
  }
}

namespace {

// The environment that read gives for the row labelled label; none when it
// cannot be read.
template <class Read>
std::optional<runtime::Env> storedEnv(const Server& s, Read read, const std::string& label) {
  std::string sealed;
  try {
    // Only the store read is guarded here, since openEnv catches its own failures. The two
    // warnings so tell a row that could not be read from a value that could not be opened.
    sealed = read();
  } catch (const std::exception& e) {
    s.logger().warn("read stored environment", {{"label", label}, {"err", e}});
    return std::nullopt;
  }
  return openEnv(s, sealed, label);
}

}  // namespace

std::optional<runtime::Env> appEnvMap(const Server& s, const Context& ctx, const store::App& a) {
  // The label is spelled out here and must equal what envLabel gives for the same row: for an app
  // with the ID "7" both are "apps:7". The write side seals under envLabel, so a change to one
  // needs the same change to the other.
  return storedEnv(s, [&] { return s.store().AppEnv(ctx, a.ID); }, "apps:" + a.ID);
}

std::optional<runtime::Env> containerEnvMap(const Server& s, const Context& ctx, const store::Container& c) {
  return storedEnv(s, [&] { return s.store().ContainerEnv(ctx, c.ID); }, "containers:" + c.ID);
}

void applyApp(const Server& s, const Context& ctx, const std::optional<runtime::Env>& env, const store::User& owner,
              const store::App& a) {
  // The parent is asked for at each apply and not taken from the row, so a later re-apply sends
  // what parentName gives at that time. Designated initialisers must stay in the order in which
  // the request declares its fields.
  client::AppApply(s.requireAgent(), ctx,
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
  // Source and target are copied in the stored order; a container without volumes sends an empty
  // list.
  std::vector<client::ContainerVolume> vols;
  for (const auto& v : c.Volumes) vols.push_back({v.Source, v.Target});
  client::ContainerApply(s.requireAgent(), ctx,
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

bool siteUses(Page& p, const std::string& ownerID, const std::function<bool(const store::Site&)>& served) {
  store::User viewer;
  viewer.ID = ownerID;
  viewer.Role = "customer";  // the store's scope: exactly that owner's sites
  auto sites = p.bestEffort(
      "list sites of the owner", [&] { return p.st().ListSites(p.ctx(), viewer); }, std::vector<store::Site>{});
  // With an empty list any_of is false, so an owner without sites never holds up a deletion.
  return std::any_of(sites.begin(), sites.end(), served);
}

namespace {

// What differs between apps and containers in the steps their pages share.
template <class W>
struct kind;

// The words are more than display text. The plural is the first part of the page path and of the
// environment label, and the noun begins the journal and audit names, so changing one here breaks
// the match with the literals in appEnvMap and in the journal registration below.
template <>
struct kind<store::App> {
  static constexpr std::string_view noun = "app", plural = "apps";
  static constexpr std::string_view applied = "restarted";  // what applying does to it
  static constexpr std::string_view deletedNote = "";
  static store::App byID(Page& p, const std::string& id) { return p.st().AppByID(p.ctx(), id); }
  static std::optional<runtime::Env> env(const Server& s, const Context& ctx, const store::App& a) {
    return appEnvMap(s, ctx, a);
  }
  static void setEnv(store::Store& st, const Context& ctx, const std::string& id, const std::string& sealed) {
    st.SetAppEnv(ctx, id, sealed);
  }
  static void deleteRow(store::Store& st, const Context& ctx, const std::string& id) { st.DeleteApp(ctx, id); }
  static void apply(const Server& s, const Context& ctx, const std::optional<runtime::Env>& env,
                    const store::User& owner, const store::App& a) {
    applyApp(s, ctx, env, owner, a);
  }
  // Compares names, not IDs, so the site has to belong to the app's owner; deleteWorkload ensures
  // that by listing sites through siteUses with the row's UserID.
  static bool serves(const store::Site& site, const store::App& a) { return site.AppName == a.Name; }
  static constexpr auto remove = client::AppRemove;
  // Start, stop and restart must keep one common signature, because workloadAction picks among
  // them through a single function pointer.
  static constexpr auto start = client::AppStart;
  static constexpr auto stop = client::AppStop;
  static constexpr auto restart = client::AppRestart;
};

template <>
struct kind<store::Container> {
  static constexpr std::string_view noun = "container", plural = "containers";
  static constexpr std::string_view applied = "recreated";
  // Begins with a space because deleteWorkload appends it straight after a full stop: "Deleted
  // container db. The files in its volumes were kept."
  static constexpr std::string_view deletedNote = " The files in its volumes were kept.";
  static store::Container byID(Page& p, const std::string& id) { return p.st().ContainerByID(p.ctx(), id); }
  static std::optional<runtime::Env> env(const Server& s, const Context& ctx, const store::Container& c) {
    return containerEnvMap(s, ctx, c);
  }
  static void setEnv(store::Store& st, const Context& ctx, const std::string& id, const std::string& sealed) {
    st.SetContainerEnv(ctx, id, sealed);
  }
  static void deleteRow(store::Store& st, const Context& ctx, const std::string& id) { st.DeleteContainer(ctx, id); }
  static void apply(const Server& s, const Context& ctx, const std::optional<runtime::Env>& env,
                    const store::User& owner, const store::Container& c) {
    applyContainer(s, ctx, env, owner, c);
  }
  static bool serves(const store::Site& site, const store::Container& c) { return site.ContainerName == c.Name; }
  static constexpr auto remove = client::ContainerRemove;
  static constexpr auto start = client::ContainerStart;
  static constexpr auto stop = client::ContainerStop;
  static constexpr auto restart = client::ContainerRestart;
};

template <class W>
client::WorkloadRef refOf(const W& w) {
  // Addresses the workload by the row's Owner, while apply sends the owner's Username. The two
  // have to be the same name, or removing and the run actions would miss what apply created.
  return {.Username = w.Owner, .Name = w.Name};
}

// "/apps/<id>", "/containers/<id>".
template <class W>
std::string pageOf(const W& w) {
  return "/" + std::string(kind<W>::plural) + "/" + w.ID;
}

// "apps:<id>": what the sealed environment is bound to.
template <class W>
std::string envLabel(const W& w) {
  return std::string(kind<W>::plural) + ":" + w.ID;
}

// Takes back a workload that never stood: the agent forgets it (one it does
// not have counts as gone), then its row goes.
template <class W>
void undoWorkload(const Server& s, const Context& u, const std::string& id, const client::WorkloadRef& ref) {
  using K = kind<W>;
  // The agent goes first so that any other failure leaves by the rethrow with the row still in
  // place, and the undo can be tried again. Running it twice does no harm at the agent, since a
  // workload already gone is accepted.
  try {
    K::remove(s.requireAgent(), u, ref);
  } catch (const std::exception& e) {
    if (!goneAlready(e, {ref.Name})) throw;
  }
  K::deleteRow(s.store(), u, id);
}

// A creation cut off by a crash, or whose undo failed: undone.
template <class W>
std::string resumeWorkloadCreate(const Server& s, const Context& ctx, const store::JournalEntry& e, JournalPass&) {
  // Needs no row to be read: the owner and name come from the entry's data, under the keys that
  // workloadCreation wrote. A key that is absent reads as an empty text.
  undoWorkload<W>(s, ctx, e.ObjectID, {.Username = e.Data.value("owner", ""), .Name = e.Data.value("name", "")});
  return "undone";
}

// Registered while static objects are initialised, as a side effect of setting this constant. The
// names must equal the noun plus ".create" as workloadCreation builds them, for example "app"
// giving "app.create", or the entry would not find its undo. The second registration runs only if
// the first returned true.
const bool kResumes = registerChange("app.create", resumeWorkloadCreate<store::App>) &&
                      registerChange("container.create", resumeWorkloadCreate<store::Container>);

}  // namespace

template <class W>
std::optional<W> visibleWorkload(Page& p) {
  using K = kind<W>;
  auto w = p.found("read " + std::string(K::noun), [&] { return K::byID(p, p.pathValue("id")); });
  // A row that was not found and one whose owner the user may not act for get the same 404, so the
  // answer does not tell which IDs exist. The empty case is tested first because the access check
  // reads the row.
  if (!w || !mayAccessOwner(p.s, p.ctx(), w->UserID, p.who().User)) {
    p.notFound();
    return std::nullopt;
  }
  return w;
}

template <class W>
store::JournalStart workloadCreation(const W& w) {
  const std::string noun(kind<W>::noun);
  return {noun + ".create", noun, "apply", {{"name", w.Name}, {"owner", w.Owner}}};
}

template <class W>
std::string startWorkload(Page& p, const W& w, const store::User& owner, const runtime::Env& env,
                          const store::JournalStart& written) {
  using K = kind<W>;
  const std::string noun(K::noun);
  // On record with its row until it stands or is undone: a crash while the
  // agent applies it, or an undo that cannot run now, is taken back by the
  // journal pass. The undo steps run to the end even when the browser goes
  // away.
  Change ch(p.s, written);
  auto undo = p.ctx().detached();
  // With no variables the store is left alone, but apply below still receives an empty map rather
  // than none.
  if (!env.empty()) {
    try {
      K::setEnv(p.st(), p.ctx(), w.ID, sealEnv(p.s, env, envLabel(w)));
    } catch (const std::exception& e) {
      p.log().error("store " + noun + " env", {{"err", e}});
      // The agent has not been told of the workload yet, so taking back the row is enough.
      undoLogged(p.s, undo, ch, e, [&](const Context& u) { K::deleteRow(p.st(), u, w.ID); });
      return "Could not store the environment.";
    }
  }
  try {
    K::apply(p.s, p.ctx(), env, owner, w);
  } catch (const std::exception& e) {
    p.warn("start " + noun, e);
    // A failed apply does not show whether the agent kept anything, so the undo covers both the
    // agent and the row; goneAlready lets it pass when the agent has nothing.
    undoLogged(p.s, undo, ch, e, [&](const Context& u) { undoWorkload<W>(p.s, u, w.ID, refOf(w)); });
    return "The server could not start the " + noun + ": " + daemonMessage(e);
  }
  // Reached only once the environment is stored and the agent has accepted the workload; the
  // failure paths hand the change to undoLogged instead.
  ch.end();
  return "";
}

template <class W>
void saveWorkloadEnv(Page& p, const W& w) {
  using K = kind<W>;
  const std::string noun(K::noun), applied(K::applied);
  auto back = pageOf(w);
  runtime::Env env;
  try {
    // Only Error is caught, and its text goes to the user as it is; an exception of another type
    // leaves the function.
    env = runtime::parseEnv(p.form("env"));
  } catch (const Error& e) {
    return p.fail(back, e.what());
  }
  auto owner = ownerOrNotFound(p, w.UserID);
  if (!owner) return;
  // Sealed before the agent is told, so that a failure here changes nothing.
  std::string sealed;
  try {
    sealed = sealEnv(p.s, env, envLabel(w));
  } catch (const std::exception& e) {
    return p.failed(back, "Could not protect the environment.", "seal " + noun + " env", e);
  }
  // Kept for the restore below, should storing fail. It is none when nothing was stored or it
  // could not be read, and the restore then sends none.
  auto before = K::env(p.s, p.ctx(), w);
  try {
    // The agent comes before the store, so when it refuses the new environment the stored one is
    // still the old one and nothing has to be taken back there.
    K::apply(p.s, p.ctx(), env, *owner, w);
  } catch (const std::exception& e) {
    p.warn("set " + noun + " env", e);
    return p.fail(back, "The server did not accept the environment: " + daemonMessage(e));
  }
  try {
    // An empty form arrives here as an empty sealed value, which replaces the earlier one and so
    // clears the stored variables.
    K::setEnv(p.st(), p.ctx(), w.ID, sealed);
  } catch (const std::exception& e) {
    p.log().error("store " + noun + " env", {{noun, w.ID}, {"err", e}});
    // The agent runs what the store does not hold: it gets the stored
    // environment back, so the two agree again.
    try {
      // Detached from the request, so the restore is not cut short when the browser goes away. If
      // it fails too, that is only logged and the user gets the same message.
      K::apply(p.s, p.ctx().detached(), before, *owner, w);
      p.log().info(noun + " env restored at the agent", {{noun, w.ID}});
    } catch (const std::exception& e2) {
      p.log().error("restore " + noun + " env at the agent", {{noun, w.ID}, {"err", e2}});
    }
    return p.fail(back, "The " + noun + " was " + applied + " but its environment could not be stored.");
  }
  // Records how many variables were set, not their names or values.
  p.audit(noun + ".env_update", noun, w.ID, {{"name", w.Name}, {"variables", env.size()}});
  p.ok(back, "Environment saved; the " + noun + " was " + applied + ".");
}

template <class W>
void deleteWorkload(Page& p, const W& w) {
  using K = kind<W>;
  const std::string noun(K::noun);
  auto back = pageOf(w);
  // The comparison is exact, with case and spaces: for an app named "blog", typing "Blog" is
  // refused. This and the site check come before anything is changed.
  if (p.form("confirm") != w.Name) return p.fail(back, "Type the " + noun + " name to confirm the deletion.");
  if (siteUses(p, w.UserID, [&](const store::Site& s) { return K::serves(s, w); }))
    return p.fail(back, "A site still uses this " + noun + ". Remove the site first.");
  // Read up front, while the row is certain to be there, and used only if the agent has to get the
  // workload back.
  auto env = K::env(p.s, p.ctx(), w);
  try {
    K::remove(p.s.requireAgent(), p.ctx(), refOf(w));
  } catch (const std::exception& e) {
    // One the host no longer has is where an earlier try ended after the
    // host's part: the retry finishes the job.
    if (!goneAlready(e, {w.Name})) {
      p.warn("remove " + noun, e);
      return p.fail(back, "The server could not remove the " + noun + ": " + daemonMessage(e));
    }
  }
  try {
    K::deleteRow(p.st(), p.ctx(), w.ID);
  } catch (const std::exception& e) {
    p.log().error("delete " + noun, {{noun, w.ID}, {"err", e}});
    // The row stays, so the agent gets it back rather than the two
    // disagreeing about whether it exists.
    auto undo = p.ctx().detached();
    try {
      // The owner is looked up inside the try, so a failed lookup is logged as a failed restore.
      // The re-apply also runs when the removal found the workload already gone.
      K::apply(p.s, undo, env, p.st().UserByID(undo, w.UserID), w);
      p.log().info(noun + " restored at the agent", {{noun, w.ID}});
    } catch (const std::exception& e2) {
      p.log().error("restore " + noun + " at the agent", {{noun, w.ID}, {"err", e2}});
    }
    return p.fail(back, "Could not delete the " + noun + ".");
  }
  p.audit(noun + ".delete", noun, w.ID, {{"name", w.Name}});
  // Leads to the list, because the page of the deleted workload no longer exists.
  p.ok("/" + std::string(K::plural), "Deleted " + noun + " " + w.Name + "." + std::string(K::deletedNote));
}

template <class W>
void workloadAction(Page& p, const W& w, const std::string& action) {
  using K = kind<W>;
  const std::string noun(K::noun);
  // Stays null for any word other than the three below, which is how an unknown action is told
  // apart before the agent is called. From there on, action can go into the messages and the audit
  // name, such as "app.restart".
  void (*op)(client::Daemon&, const Context&, const client::WorkloadRef&) = nullptr;
  if (action == "start") op = K::start;
  if (action == "stop") op = K::stop;
  if (action == "restart") op = K::restart;
  if (!op) return p.notFound();
  auto back = pageOf(w);
  try {
    op(p.s.requireAgent(), p.ctx(), refOf(w));
  } catch (const std::exception& e) {
    p.warn(action + " " + noun, e);
    return p.fail(back, "Could not " + action + " the " + noun + ": " + daemonMessage(e));
  }
  p.audit(noun + "." + action, noun, w.ID, {{"name", w.Name}});
  p.ok(back, "Done: " + action + ".");
}

// The header only declares these templates, so callers elsewhere link against the instantiations
// listed here. A new shared step needs a line for each of the two row types, placed after its
// definition.
template std::optional<store::App> visibleWorkload(Page&);
template std::optional<store::Container> visibleWorkload(Page&);
template store::JournalStart workloadCreation(const store::App&);
template store::JournalStart workloadCreation(const store::Container&);
template std::string startWorkload(Page&, const store::App&, const store::User&, const runtime::Env&,
                                   const store::JournalStart&);
template std::string startWorkload(Page&, const store::Container&, const store::User&, const runtime::Env&,
                                   const store::JournalStart&);
template void saveWorkloadEnv(Page&, const store::App&);
template void saveWorkloadEnv(Page&, const store::Container&);
template void deleteWorkload(Page&, const store::App&);
template void deleteWorkload(Page&, const store::Container&);
template void workloadAction(Page&, const store::App&, const std::string&);
template void workloadAction(Page&, const store::Container&, const std::string&);

// The braces give Start, Stop and Restart in that order. States are matched exactly, and both the
// app and the container words are listed together; an unlisted one such as "paused" falls through
// to all three buttons, while "missing" gets the defaults, all false.
runActions actionsFor(std::string_view state) {
  if (state == "running" || state == "active" || state == "restarting" || state == "activating") return {false, true, true};
  if (state == "inactive" || state == "failed" || state == "exited" || state == "dead" || state == "created")
    return {true, false, false};
  if (state == "missing") return {};
  return {true, true, true};
}

}  // namespace velqor::web
