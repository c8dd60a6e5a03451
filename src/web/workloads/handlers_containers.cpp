// The containers of the accounts: list, creation, the container's page with
// its state, log, settings and environment, and start, stop, restart,
// recreate and deletion. The agent pulls the image and recreates the
// container from its whole definition on every change; its port is bound on
// 127.0.0.1 only, from the owner's block.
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

// Feeds the select of both forms and the check in fillContainer; a policy has to be listed here to
// be accepted.
const std::vector<std::string> kPolicies = {"unless-stopped", "always", "on-failure", "no"};

struct option {
  std::string Value, Label;
  bool Selected = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(option, Value, Label, Selected)

// The settings as text: both forms show and post these.
struct ContainerFields {
  // Kept as text up to fillContainer, so a refused creation form can show a bad number just as it
  // was typed.
  std::string Image, Port, Volumes, Command, Restart, Memory, CPU;
};
void to_json(nlohmann::json& j, const ContainerFields& f) {
  std::vector<option> restarts;
  // A stored policy that is not in the list leaves no option selected.
  for (const auto& r : kPolicies) restarts.push_back({r, r, r == f.Restart});
  j = {{"Image", f.Image},     {"Port", f.Port}, {"Volumes", f.Volumes}, {"Command", f.Command},
       {"Restarts", restarts}, {"Memory", f.Memory}, {"CPU", f.CPU}};
}

struct containerRow {
  std::string ID, Name, Owner, Image;
  // Both 0 for a container without a port; otherwise HostPort is the port on the host that leads
  // to ContainerPort inside.
  int64_t HostPort = 0, ContainerPort = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(containerRow, ID, Name, Owner, Image, HostPort, ContainerPort)

struct containersData {
  std::vector<containerRow> Containers;
  pager Pager;
};
void to_json(nlohmann::json& j, const containersData& d) {
  // Any is about the rows on this page, so a search without a hit makes it false.
  j = {{"Containers", d.Containers}, {"Pager", d.Pager}, {"Any", !d.Containers.empty()}, {"Q", d.Pager.Q}};
}

struct containerForm {
  // The part shared with the settings form. Owner, name and environment stand beside it because
  // the settings form does not change them.
  ContainerFields Settings;
  std::vector<store::User> Owners;
  std::string Owner, Name, Env, Error;
};
void to_json(nlohmann::json& j, const containerForm& f) {
  std::vector<option> owners;
  for (const auto& u : f.Owners) owners.push_back({u.ID, u.Username, u.ID == f.Owner});
  j = {{"Settings", f.Settings}, {"Owners", owners}, {"Owner", f.Owner},
       {"Name", f.Name},         {"Env", f.Env},     {"Error", f.Error}};
}

struct containerViewData {
  store::Container Container;
  // The agent's answer; its State is what the tone and the buttons are worked out from, not
  // anything in the stored row.
  client::ContainerStatusReply Status;
  std::string Logs, EnvText;
  ContainerFields Settings;
};
void to_json(nlohmann::json& j, const containerViewData& d) {
  const auto& c = d.Container;
  const auto& st = d.Status.State;
  // "exited", "dead" and "missing" count as errors. A state not named here, such as "paused" or
  // the page's own "unknown", gives "warn".
  std::string tone = st == "running" ? "ok" : (st == "exited" || st == "dead" || st == "missing") ? "error" : "warn";
  j = {{"Container",
        {{"ID", c.ID},
         {"Name", c.Name},
         {"Owner", c.Owner},
         {"Image", c.Image},
         {"HostPort", c.HostPort},
         {"ContainerPort", c.ContainerPort},
         {"Command", str::join(c.Command, " ")}}},
       {"State", st},
       {"Tone", tone},
       {"RestartCount", d.Status.Restarts},
       {"StartedAt", d.Status.StartedAt},
       {"Logs", d.Logs},
       {"EnvText", d.EnvText},
       {"Settings", d.Settings}};
  // The same raw state that is shown decides which buttons appear; nothing is translated as it is
  // for apps.
  auto can = actionsFor(st);
  // In the Container section, where the buttons are drawn.
  j["Container"]["CanStart"] = can.Start;
  j["Container"]["CanStop"] = can.Stop;
  j["Container"]["CanRestart"] = can.Restart;
}

// Collects the posted text without judging it. Volumes and command keep their line breaks, because
// a line is one entry there.
ContainerFields readContainerFields(Page& p) {
  ContainerFields f;
  f.Image = std::string(str::trimSpace(p.form("image")));
  f.Port = std::string(str::trimSpace(p.form("port")));
  f.Volumes = p.form("volumes");
  f.Command = p.form("command");
  f.Restart = p.form("restart");
  f.Memory = std::string(str::trimSpace(p.form("memory")));
  f.CPU = std::string(str::trimSpace(p.form("cpu")));
  return f;
}

// The stored settings as the forms show them: zeros empty.
ContainerFields settingsOf(const store::Container& c) {
  // Fits the way fillContainer reads the form: a blank field becomes 0 again, so saving an
  // unchanged form keeps a 0, unless a package cap then replaces it.
  auto num = [](int64_t n) { return n ? std::to_string(n) : std::string(); };
  ContainerFields f;
  f.Image = c.Image;
  f.Port = num(c.ContainerPort);
  // One "source:target" per line, the form in which the text goes back through parseVolumes when
  // the settings are saved.
  for (const auto& v : c.Volumes) f.Volumes += v.Source + ":" + v.Target + "\n";
  // One argument per line, as runtime::lines splits them on saving. Joined with spaces, as the
  // view's heading data is, several arguments would come back as one.
  f.Command = str::join(c.Command, "\n");
  f.Restart = c.Restart;
  f.Memory = num(c.MemoryMB);
  f.CPU = num(c.CPUPct);
  return f;
}

// Checks the settings and writes them into c; "" on success, else the
// message. The host port is not touched here.
std::string fillContainer(Page& p, store::Container& c, const store::User& owner, const ContainerFields& f) {
  // At most 255 bytes, with no blanks or line breaks and no leading '-', before imageReference
  // judges the form of the name.
  if (f.Image.empty() || f.Image.size() >= 256 || f.Image.find_first_of(" \t\r\n") != std::string::npos ||
      f.Image[0] == '-' || !runtime::imageReference(f.Image))
    return "Enter an image, for example nginx:1.27 or ghcr.io/owner/app:latest.";
  // 0 stands for a container without a port and comes from a blank field; a typed "0" is refused,
  // as the range starts at 1.
  int64_t port = 0;
  if (!f.Port.empty()) {
    auto n = atoiRange(f.Port, 1, 65535);
    if (!n) return "The port of the program in the container must be 1-65535.";
    port = *n;
  }
  std::vector<runtime::Volume> volumes;
  try {
    volumes = runtime::parseVolumes(f.Volumes);
  } catch (const Error& e) {
    return e.what();
  }
  // An empty command is accepted here, while an app must have one.
  auto command = runtime::lines(f.Command);
  if (command.size() > 32) return "At most 32 command arguments.";
  if (std::find(kPolicies.begin(), kPolicies.end(), f.Restart) == kPolicies.end()) return "Choose a restart policy.";
  // Blank counts as 0, which means no limit was asked for; a package cap may still replace it
  // below.
  auto memory = atoiRange(f.Memory.empty() ? "0" : f.Memory, 0, 1048576);
  auto cpu = atoiRange(f.CPU.empty() ? "0" : f.CPU, 0, 6400);
  if (!memory || !cpu) return "Memory (MB) and CPU (%) must be whole numbers.";
  // Containers owned by an administrator skip the package caps altogether; the ranges above still
  // hold for them.
  if (owner.Role != "admin") {
    std::optional<store::Package> pkg;
    try {
      pkg = packageOf(p.s, p.ctx(), owner);
    } catch (const std::exception& e) {
      p.warn("read package", e);  // no caps then
    }
    // A cap of 0 means no cap, also when the owner has no package.
    int64_t memCap = pkg ? pkg->ContainerMem : 0, cpuCap = pkg ? pkg->ContainerCPU : 0;
    // A reseller's caps bind his customers too: a customer package cannot
    // hand out more per container (or "no cap") than the reseller's own.
    if (owner.ParentID) {
      try {
        auto parent = p.st().UserByID(p.ctx(), *owner.ParentID);
        if (auto rp = packageOf(p.s, p.ctx(), parent)) {
          // The stricter of two caps, with 0 as "none". Own 0 and reseller 512 give 512, 1024 and
          // 512 give 512, 256 and 512 give 256, and a reseller value of 0 leaves the own cap.
          auto bind = [](int64_t own, int64_t reseller) { return reseller > 0 && (own == 0 || own > reseller) ? reseller : own; };
          memCap = bind(memCap, rp->ContainerMem);
          cpuCap = bind(cpuCap, rp->ContainerCPU);
        }
      } catch (const std::exception& e) {
        // Refused rather than continued without caps, since the customer could otherwise get more
        // than the reseller's package allows.
        p.log().error("read the reseller's package", {{"user", owner.Username}, {"err", e}});
        return "Could not read the reseller's package; try again.";
      }
    }
    // With a cap of 512, asking for 600 is refused, 256 is kept, and 0 or blank becomes 512, so
    // "no limit" cannot get round the cap. CPU follows the same rule.
    if (memCap > 0) {
      if (*memory > memCap)
        return "The owner's package allows at most " + std::to_string(memCap) + " MB memory per container.";
      if (*memory == 0) memory = memCap;
    }
    if (cpuCap > 0) {
      if (*cpu > cpuCap) return "The owner's package allows at most " + std::to_string(cpuCap) + "% CPU per container.";
      if (*cpu == 0) cpu = cpuCap;
    }
  }
  // Nothing is written into c before this point, so a refusal above leaves the caller's container
  // as it was.
  c.Image = f.Image;
  c.ContainerPort = port;
  c.Volumes.clear();
  for (const auto& v : volumes) c.Volumes.push_back({v.Source, v.Target});
  c.Command = command;
  c.Restart = f.Restart;
  c.MemoryMB = *memory;
  c.CPUPct = *cpu;
  return "";
}

// Starting values of the empty form. containerCreate replaces the typed ones and looks up the
// posted owner in the Owners list read here.
containerForm containerFormData(Page& p) {
  containerForm f;
  f.Owners = owners(p);
  f.Owner = p.who().User.ID;
  f.Settings.Restart = "unless-stopped";
  return f;
}

// The agent finds a container by its owner's user name and its own name, not by the store's ID.
client::WorkloadRef refOf(const store::Container& c) { return {.Username = c.Owner, .Name = c.Name}; }

std::optional<store::Container> visibleContainer(Page& p) { return visibleWorkload<store::Container>(p); }

void containersList(Page& p) {
  std::vector<store::Container> all;
  try {
    all = p.st().ListContainers(p.ctx(), p.who().User);
  } catch (const std::exception& e) {
    // After a failed read the page still appears, with no rows.
    p.log().error("list containers", {{"err", e}});
  }
  auto want = parseList(p.r);
  containersData d;
  auto page = paginate(
      all, want.Q, want.Page,
      [](const store::Container& c, std::string_view q) { return hasAny(q, {c.Name, c.Owner, c.Image}); }, d.Pager);
  for (const auto& c : page) d.Containers.push_back({c.ID, c.Name, c.Owner, c.Image, c.HostPort, c.ContainerPort});
  p.show("containers", "Containers", d);
}

void containerNewForm(Page& p) { p.show("container_form", "New container", containerFormData(p)); }

// Validates everything, stores the row, then lets the agent start the container. The environment
// travels separately from the row: it is parsed here and handed to startWorkload with the owner.
void containerCreate(Page& p) {
  auto f = containerFormData(p);
  f.Settings = readContainerFields(p);
  f.Owner = p.form("owner");
  f.Name = str::toLower(str::trimSpace(p.form("name")));
  f.Env = p.form("env");
  // field: the id of the field a refusal is about ("" for the whole form).
  auto refuse = [&](const std::string& msg, const std::string& field = "") {
    p.refuseField("container_form", "New container", f, field, msg);
  };

  // Points into f.Owners, which therefore must stay unchanged until the end. The posted ID has to
  // be one of the owners offered to this user.
  const store::User* owner = nullptr;
  for (const auto& u : f.Owners)
    if (u.ID == f.Owner) owner = &u;
  if (!owner) return refuse("Choose who owns this container.", "c-owner");
  try {
    validate::Slug(f.Name);
  } catch (const Error&) {  // the refusal says what a name must be
    return refuse("Container name: lower-case letters, digits, '-' or '_'.", "c-name");
  }
  store::Container c;
  c.UserID = owner->ID;
  c.Owner = owner->Username;
  c.Name = f.Name;
  // The message names the setting but marks no field, because fillContainer returns text alone. It
  // also applies the package caps, so c may hold a memory or CPU value that was left blank in the
  // form.
  if (auto msg = fillContainer(p, c, *owner, f.Settings); !msg.empty()) return refuse(msg);
  runtime::Env env;
  try {
    env = runtime::parseEnv(f.Env);
  } catch (const Error& e) {
    return refuse(e.what(), "c-env");
  }
  // The store call and startWorkload share this object, so it is made before the row is added.
  auto start = workloadCreation(c);
  // A host port is taken when the program has a port of its own; a container without one is added
  // with HostPort 0.
  try {
    // A host port is taken in the container's own transaction: containers
    // and apps made at once never pick the same one.
    if (c.ContainerPort != 0)
      p.st().AddContainerOnFreePort(p.ctx(), c, p.cfg().AppPortFrom, p.cfg().AppPortTo, &start);
    else
      c.ID = p.st().AddContainer(p.ctx(), c, &start);
  } catch (const std::exception& e) {
    if (is(e, store::ErrNoPort)) {
      p.log().error("allocate container port", {{"err", e}});
      return refuse("No local port is available for this container.");
    }
    if (is(e, store::ErrExists)) return refuse("A container with this name already exists.", "c-name");
    if (is(e, store::ErrLimit)) return refuse(std::string("The owner's package limit is reached: ") + e.what());
    p.log().error("add container", {{"err", e}});
    return refuse("Could not create the container.");
  }
  // A message means the start failed: the form is shown again, and neither the audit entry nor the
  // success text is written here.
  if (auto msg = startWorkload(p, c, *owner, env, start); !msg.empty()) return refuse(msg);
  p.audit("container.create", "container", c.ID, {{"name", c.Name}, {"owner", c.Owner}, {"image", c.Image}});
  p.ok("/containers/" + c.ID, "Container " + c.Name + " is running.");
}

void containerView(Page& p) {
  auto c = visibleContainer(p);
  if (!c) return;
  containerViewData d;
  d.Container = *c;
  d.Settings = settingsOf(*c);
  // Remains if the agent is missing or the call throws, because the assignment below then never
  // happens.
  d.Status.State = "unknown";
  try {
    d.Status = client::ContainerStatus(p.s.requireAgent(), p.ctx(), refOf(*c));
    // The agent answered but has no such container: shown as "missing" with the error tone, unlike
    // "unknown", where there was no answer.
    if (!d.Status.Exists) d.Status.State = "missing";
  } catch (const std::exception& e) {
    p.warn("container status", e);
  }
  // Asked for apart from the status, so the log can still appear when the status fails, and the
  // other way round.
  try {
    d.Logs = client::ContainerLogs(p.s.requireAgent(), p.ctx(), {.Username = c->Owner, .Name = c->Name, .Lines = 100}).Logs;
  } catch (const std::exception& e) {
    p.warn("container logs", e);
  }
  d.EnvText = runtime::envText(containerEnvMap(p.s, p.ctx(), *c).value_or(runtime::Env{}));
  // The page shows the environment's values: no copy in any cache.
  p.noStore();
  p.show("container_view", c->Name, d);
}

// Works on a copy in a fixed order: check the fields, settle the host port, have the agent
// recreate the container, then store the row. The stored row in c stays untouched throughout, as
// it is needed for the way back.
void containerSettings(Page& p) {
  auto c = visibleContainer(p);
  if (!c) return;
  auto back = "/containers/" + c->ID;
  auto owner = ownerOrNotFound(p, c->UserID);
  if (!owner) return;
  auto next = *c;
  if (auto msg = fillContainer(p, next, *owner, readContainerFields(p)); !msg.empty()) return p.fail(back, msg);
  // A host port is taken when the container gets its first port. Changing the inner port from 80
  // to 8080 keeps the host port, so sites that lead to it need no change.
  if (next.ContainerPort != 0 && next.HostPort == 0) {
    try {
      next.HostPort = p.st().AllocateAppPort(p.ctx(), owner->ID, p.cfg().AppPortFrom, p.cfg().AppPortTo);
    } catch (const std::exception& e) {
      return p.failed(back, "No local port is available for this container.", "allocate container port", e);
    }
  }
  // Giving up the port would leave a site pointing at nothing, so it is refused while one of the
  // owner's sites names this container.
  if (next.ContainerPort == 0 && next.HostPort != 0) {
    if (siteUses(p, c->UserID, [&](const store::Site& s) { return s.ContainerName == c->Name; }))
      return p.fail(back, "A site uses this container's port. Remove the site first or keep the port.");
    next.HostPort = 0;
  }
  // The settings form does not carry the environment, but the agent takes the whole definition, so
  // the stored variables are read and sent along.
  auto env = containerEnvMap(p.s, p.ctx(), *c);
  // The agent goes first: settings it refuses are never stored, and the row keeps describing the
  // container as it was.
  try {
    applyContainer(p.s, p.ctx(), env, *owner, next);
  } catch (const std::exception& e) {
    p.warn("container settings", e);
    return p.fail(back, "The server did not accept the settings: " + daemonMessage(e));
  }
  try {
    p.st().UpdateContainer(p.ctx(), next);
  } catch (const std::exception& e) {
    p.log().error("update container", {{"container", c->ID}, {"err", e}});
    // The agent runs what the store does not hold: it gets the stored
    // settings back, so the two agree again.
    try {
      // Sends the old row c with the same environment as before; next is given up. If this fails
      // too, it is logged and the user gets the same message.
      applyContainer(p.s, p.ctx().detached(), env, *owner, *c);
      p.log().info("container settings restored at the agent", {{"container", c->ID}});
    } catch (const std::exception& e2) {
      p.log().error("restore container settings at the agent", {{"container", c->ID}, {"err", e2}});
    }
    return p.fail(back, "The container was recreated but its settings could not be stored.");
  }
  // Both images are recorded, since c still holds the one from before the change.
  p.audit("container.update", "container", c->ID, {{"name", c->Name}, {"image", next.Image}, {"old_image", c->Image}});
  p.ok(back, "Settings saved; the container was recreated.");
}

void containerEnv(Page& p) {
  if (auto c = visibleContainer(p)) saveWorkloadEnv(p, *c);
}

void containerAction(Page& p) {
  auto c = visibleContainer(p);
  if (!c) return;
  auto action = p.pathValue("action");
  auto back = "/containers/" + c->ID;
  if (action == "delete") return deleteWorkload(p, *c);
  // Sends the stored definition again without changing the row, unlike the settings form, so there
  // is nothing to undo when the agent fails.
  if (action == "recreate") {
    auto owner = ownerOrNotFound(p, c->UserID);
    if (!owner) return;
    try {
      applyContainer(p.s, p.ctx(), containerEnvMap(p.s, p.ctx(), *c), *owner, *c);
    } catch (const std::exception& e) {
      p.warn("recreate container", e);
      return p.fail(back, "Could not recreate the container: " + daemonMessage(e));
    }
    p.audit("container.recreate", "container", c->ID, {{"name", c->Name}, {"image", c->Image}});
    return p.ok(back, "The image was pulled and the container recreated.");
  }
  // Anything but "delete" and "recreate" arrives here unchecked, so workloadAction has to deal
  // with unknown words.
  workloadAction(p, *c, action);
}

}  // namespace

void containerRoutes(Routes& m) {
  m.page("GET /containers", containersList);
  m.page("GET /containers/new", containerNewForm);
  m.page("POST /containers/new", containerCreate);
  m.page("GET /containers/{id}", containerView);
  // "settings" and "env" also fit the {action} pattern below. The router has to prefer the literal
  // paths, or these posts would reach containerAction.
  m.page("POST /containers/{id}/settings", containerSettings);
  m.page("POST /containers/{id}/env", containerEnv);
  m.page("POST /containers/{id}/{action}", containerAction);
}

}  // namespace velqor::web
