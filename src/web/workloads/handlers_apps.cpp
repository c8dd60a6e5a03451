// The runtime apps of the accounts: list, creation, the app's page with its
// state, log and environment, and start, stop, restart and deletion. The
// agent runs each app as a service on a local port from its owner's block.
#include "base/strings.h"
#include "client/ops/apps.h"
#include "runtime/runtime.h"
#include "validate/validate.h"
#include "web/core/owners.h"
#include "web/core/page.h"
#include "web/core/paging.h"
#include "web/workloads/workloads.h"

namespace velqor::web {

namespace {

// Both the choices of the form and the values appCreate accepts, so an addition here changes the
// two together.
const std::vector<std::string> kRuntimes = {"node", "nextjs", "dotnet", "custom"};

struct option {
  std::string Value, Label;
  bool Selected = false;
};
// The field names become the JSON keys, so renaming a field also changes what the template must
// read.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(option, Value, Label, Selected)

struct appRow {
  std::string ID, Name, Owner, Runtime;
  int64_t Port = 0;  // 0: not shown
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(appRow, ID, Name, Owner, Runtime, Port)

struct appsData {
  std::vector<appRow> Apps;
  pager Pager;
};
void to_json(nlohmann::json& j, const appsData& d) {
  // Any describes the rows of this page after filtering, so a search without a hit gives false
  // even when the account has apps.
  j = {{"Apps", d.Apps}, {"Pager", d.Pager}, {"Any", !d.Apps.empty()}, {"Q", d.Pager.Q}};
}

// The new-app form as typed.
struct appForm {
  std::vector<store::User> Owners;
  // Numbers stay text so that a refused form shows exactly what was typed, even when it is not a
  // number.
  std::string Owner, Name, Runtime, Workdir, Command, Env, Memory, CPU;
  std::string Error;
};
void to_json(nlohmann::json& j, const appForm& f) {
  std::vector<option> owners, runtimes;
  for (const auto& u : f.Owners) owners.push_back({u.ID, u.Username, u.ID == f.Owner});
  // A runtime that is not in the list selects none of the options.
  for (const auto& r : kRuntimes) runtimes.push_back({r, r, r == f.Runtime});
  j = {{"Owners", owners}, {"Owner", f.Owner}, {"Name", f.Name},       {"Runtimes", runtimes},
       {"Workdir", f.Workdir}, {"Command", f.Command}, {"Env", f.Env}, {"Memory", f.Memory},
       {"CPU", f.CPU},       {"Error", f.Error}};
}

struct appViewData {
  store::App App;
  std::string State, Logs, EnvText;
};
void to_json(nlohmann::json& j, const appViewData& d) {
  // The service's words for people: "active" is running.
  std::string shown = d.State == "active" ? "running" : d.State;
  // Computed from the translated word: "active" becomes "running" and "ok", "failed" becomes
  // "error", and anything else, such as "unknown", becomes "warn".
  std::string tone = shown == "running" ? "ok" : shown == "failed" ? "error" : "warn";
  j = {{"App",
        {{"ID", d.App.ID},
         {"Name", d.App.Name},
         {"Owner", d.App.Owner},
         {"Runtime", d.App.Runtime},
         {"Port", d.App.Port},
         {"Workdir", d.App.Workdir},
         {"Command", str::join(d.App.Args, " ")}}},
       {"State", shown},
       {"Tone", tone},
       {"Logs", d.Logs},
       {"EnvText", d.EnvText}};
  // Takes the agent's raw state, not the translated word: for a running app it gets "active".
  auto can = actionsFor(d.State);
  // In the App section, where the buttons are drawn.
  j["App"]["CanStart"] = can.Start;
  j["App"]["CanStop"] = can.Stop;
  j["App"]["CanRestart"] = can.Restart;
}

// The starting values of the empty form. appCreate begins with them too, overwrites the typed
// fields and keeps Owners, which is both the select list and the set of owners it accepts.
appForm appFormData(Page& p) {
  appForm f;
  f.Owners = owners(p);
  f.Owner = p.who().User.ID;
  f.Runtime = "node";
  f.Workdir = "app";
  return f;
}

// The agent knows an app by its owner's user name and its own name; the store's ID is not sent.
client::WorkloadRef refOf(const store::App& a) { return {.Username = a.Owner, .Name = a.Name}; }

std::optional<store::App> visibleApp(Page& p) { return visibleWorkload<store::App>(p); }

void appsList(Page& p) {
  std::vector<store::App> all;
  try {
    all = p.st().ListApps(p.ctx(), p.who().User);
  } catch (const std::exception& e) {
    // The page is still shown after a failed read, with an empty list.
    p.log().error("list apps", {{"err", e}});
  }
  auto want = parseList(p.r);
  appsData d;
  auto page = paginate(
      all, want.Q, want.Page,
      [](const store::App& a, std::string_view q) { return hasAny(q, {a.Name, a.Owner, a.Runtime}); }, d.Pager);
  for (const auto& a : page) d.Apps.push_back({a.ID, a.Name, a.Owner, a.Runtime, a.Port});
  p.show("apps", "Apps", d);
}

void appNewForm(Page& p) { p.show("app_form", "New app", appFormData(p)); }

// Checks the whole form first, then stores the row together with its port, then starts the app.
// Each refusal returns at once and shows the form again with the typed values, so the order of the
// checks decides which message appears first.
void appCreate(Page& p) {
  auto f = appFormData(p);
  f.Owner = p.form("owner");
  f.Name = str::toLower(str::trimSpace(p.form("name")));
  f.Runtime = p.form("runtime");
  f.Workdir = std::string(str::trimSpace(p.form("workdir")));
  f.Command = p.form("command");
  f.Env = p.form("env");
  f.Memory = std::string(str::trimSpace(p.form("memory")));
  f.CPU = std::string(str::trimSpace(p.form("cpu")));
  // field: the id of the field a refusal is about ("" for the whole form).
  auto refuse = [&](const std::string& msg, const std::string& field = "") {
    p.refuseField("app_form", "New app", f, field, msg);
  };

  // Points into f.Owners, so that vector must not change while owner is in use. An ID that was not
  // offered to this user finds nothing and is refused, even if such an account exists.
  const store::User* owner = nullptr;
  for (const auto& u : f.Owners)
    if (u.ID == f.Owner) owner = &u;
  if (!owner) return refuse("Choose who owns this app.", "app-owner");
  try {
    validate::Slug(f.Name);
  } catch (const Error&) {  // the refusal says what a name must be
    return refuse("App name: lower-case letters, digits, '-' or '_'.", "app-name");
  }
  if (std::find(kRuntimes.begin(), kRuntimes.end(), f.Runtime) == kRuntimes.end())
    return refuse("Choose a runtime.", "app-runtime");
  // An owner without a home folder passes an empty home here; no value back means the directory is
  // refused.
  auto workdir = runtime::workdir(owner->HomeDir.value_or(""), f.Workdir);
  if (!workdir)
    return refuse("Enter the working directory relative to the owner's home, for example app (no leading slash, no ..).",
                  "app-workdir");
  auto args = runtime::lines(f.Command);
  if (args.empty())
    return refuse(
        "Enter the command, one argument per line. The first line is the program, for example /usr/bin/node.",
        "app-command");
  runtime::Env env;
  try {
    env = runtime::parseEnv(f.Env);
  } catch (const Error& e) {
    return refuse(e.what(), "app-env");
  }
  // The numbers are checked before a port is taken, so that a refused form
  // never assigns or moves the owner's block of ports.
  auto memory = atoiRange(f.Memory.empty() ? "0" : f.Memory, 0, 1048576);
  auto cpu = atoiRange(f.CPU.empty() ? "0" : f.CPU, 0, 6400);
  // Memory is named first when both are bad: "x" and "y" mark the memory field, "512" and "y" the
  // CPU field.
  if (!memory || !cpu) return refuse("Memory (MB) and CPU (%) must be whole numbers.", memory ? "app-cpu" : "app-memory");
  store::App a;
  a.UserID = owner->ID;
  a.Owner = owner->Username;
  a.Name = f.Name;
  a.Runtime = f.Runtime;
  a.Workdir = *workdir;
  a.Args = args;
  a.MemoryMB = *memory;
  a.CPUPct = *cpu;
  // Made before the row, because the same object goes into the store call and afterwards to
  // startWorkload.
  auto start = workloadCreation(a);
  try {
    // The port is taken in the app's own transaction: apps made at once
    // never pick the same one.
    p.st().AddAppOnFreePort(p.ctx(), a, p.cfg().AppPortFrom, p.cfg().AppPortTo, &start);
  } catch (const std::exception& e) {
    if (is(e, store::ErrNoPort)) {
      p.log().error("allocate app port", {{"err", e}});
      // No field is marked, since the port is chosen here and not typed by the user.
      return refuse("No local port is available for this app.");
    }
    if (is(e, store::ErrExists)) return refuse("An app with this name or port already exists.", "app-name");
    if (is(e, store::ErrLimit)) return refuse(std::string("The owner's package limit is reached: ") + e.what());
    p.log().error("add app", {{"err", e}});
    return refuse("Could not create the app.");
  }
  // An empty message means the start went through. Audit and redirect come after it, so a failed
  // start shows the form again and writes no app.create entry here.
  if (auto msg = startWorkload(p, a, *owner, env, start); !msg.empty()) return refuse(msg);
  p.audit("app.create", "app", a.ID, {{"name", a.Name}, {"owner", a.Owner}});
  p.ok("/apps/" + a.ID, "App " + a.Name + " is running.");
}

void appView(Page& p) {
  auto a = visibleApp(p);
  if (!a) return;
  appViewData d;
  d.App = *a;
  // Stays when there is no agent, the call fails or the agent answers with an empty state.
  d.State = "unknown";
  try {
    auto st = client::AppStatus(p.s.requireAgent(), p.ctx(), refOf(*a));
    if (!st.State.empty()) d.State = st.State;
  } catch (const std::exception& e) {
    p.warn("app status", e);
  }
  // Status and log are asked for separately, so one failing still leaves the other on the page.
  try {
    d.Logs = client::AppLogs(p.s.requireAgent(), p.ctx(), {.Username = a->Owner, .Name = a->Name, .Lines = 100}).Logs;
  } catch (const std::exception& e) {
    p.warn("app logs", e);
  }
  auto env = appEnvMap(p.s, p.ctx(), *a);
  // No readable environment shows as empty text, just like an app without variables.
  d.EnvText = runtime::envText(env.value_or(runtime::Env{}));
  // The page shows the environment's values: no copy in any cache.
  p.noStore();
  p.show("app_view", a->Name, d);
}

void appEnv(Page& p) {
  if (auto a = visibleApp(p)) saveWorkloadEnv(p, *a);
}

void appAction(Page& p) {
  auto a = visibleApp(p);
  if (!a) return;
  auto action = p.pathValue("action");
  // Deletion has its own path; whatever else stands in the URL goes to workloadAction as typed.
  if (action == "delete") return deleteWorkload(p, *a);
  workloadAction(p, *a, action);
}

}  // namespace

void appRoutes(Routes& m) {
  m.page("GET /apps", appsList);
  m.page("GET /apps/new", appNewForm);
  m.page("POST /apps/new", appCreate);
  m.page("GET /apps/{id}", appView);
  // "/apps/x/env" also fits the {action} pattern below, as "/apps/new" fits "/apps/{id}". The
  // router has to pick the literal pattern, or "env" would arrive in appAction as an action.
  m.page("POST /apps/{id}/env", appEnv);
  m.page("POST /apps/{id}/{action}", appAction);
}

}  // namespace velqor::web
