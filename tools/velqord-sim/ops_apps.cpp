// Runtime apps, containers and the PHP versions of the host. Apps and
// containers are kept in the state by owner and name:
//   apps:       {user: {name: {<the definition applied>, state, log}}}
//   containers: {user: {name: {<the definition applied>, state, started_at, restarts, log}}}
// so a test can also set a state the panel did not cause ({"apps":{"ann":
// {"web":{"state":"failed"}}}} through sim.state). Every apply, start, stop
// and restart adds lines to the object's log, which the logs operations read.
#include <algorithm>
#include <cctype>

#include "sim.h"

namespace velqord_sim {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLog = 500;  // lines kept per app or container

const char* const kRuntimes[] = {"node", "nextjs", "dotnet", "custom"};
const char* const kPolicies[] = {"unless-stopped", "always", "on-failure", "no"};

std::string optText(const json& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return "";
  if (!it->is_string()) throw Refusal{400, std::string(key) + " must be a text"};
  return it->get<std::string>();
}

long long integer(const json& p, const char* key, long long lo, long long hi) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_number_integer() || it->get<long long>() < lo || it->get<long long>() > hi)
    throw Refusal{400, "invalid " + std::string(key)};
  return it->get<long long>();
}

bool hasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Unit and container names: ^[a-z0-9][a-z0-9_-]{0,62}$.
void checkSlug(const std::string& what, const std::string& name) {
  bool ok = !name.empty() && name.size() <= 63 && name[0] != '-' && name[0] != '_';
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) ok = false;
  if (!ok) throw Refusal{400, "invalid " + what + " name"};
}

// The owner and, when given, his reseller: both become names on the host.
std::string owner(const json& p) {
  auto user = need(p, "username");
  checkName("user name", user);
  if (auto parent = optText(p, "parent"); !parent.empty()) checkName("parent", parent);
  return user;
}

// Any element of a slash-separated path that is exactly "..".
bool hasDotDot(const std::string& path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (path.compare(i, j - i, "..") == 0 && j - i == 2) return true;
    i = j + 1;
  }
  return false;
}

// An environment reaches a unit file or a container's environment: names are
// those a shell would take, and nothing may cut a line or a string short.
json environment(const json& p) {
  auto it = p.find("env");
  if (it == p.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw Refusal{400, "env must be an object of texts"};
  for (const auto& [name, value] : it->items()) {
    bool ok = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
    for (char c : name)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_') || static_cast<unsigned char>(c) >= 0x80)
        ok = false;
    if (!ok) throw Refusal{400, "invalid environment variable name \"" + name + "\""};
    if (!value.is_string() || value.get<std::string>().find('\0') != std::string::npos)
      throw Refusal{400, "invalid value of environment variable " + name};
  }
  return *it;
}

std::vector<std::string> textList(const json& p, const char* key, bool required, std::size_t max) {
  std::vector<std::string> out;
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) {
    if (required) throw Refusal{400, std::string("missing ") + key};
    return out;
  }
  if (!it->is_array()) throw Refusal{400, std::string(key) + " must be a list of texts"};
  for (const auto& v : *it) {
    if (!v.is_string() || v.get<std::string>().find('\0') != std::string::npos)
      throw Refusal{400, std::string(key) + " must be a list of texts"};
    out.push_back(v.get<std::string>());
  }
  if (required && (out.empty() || out[0].empty())) throw Refusal{400, std::string("missing ") + key};
  if (out.size() > max) throw Refusal{400, "too many elements in " + std::string(key)};
  return out;
}

void addLog(json& entry, const std::string& line) {
  auto& log = entry["log"];
  if (!log.is_array()) log = json::array();
  log.push_back(nowRFC3339() + " " + line);
  if (log.size() > kMaxLog) log.erase(log.begin(), log.begin() + static_cast<long>(log.size() - kMaxLog));
}

// The last n lines of the log, each ending in a line feed.
std::string tail(const json& entry, long long n) {
  std::string out;
  auto it = entry.find("log");
  if (it == entry.end() || !it->is_array()) return out;
  std::size_t from = it->size() > static_cast<std::size_t>(n) ? it->size() - static_cast<std::size_t>(n) : 0;
  for (std::size_t i = from; i < it->size(); i++)
    if ((*it)[i].is_string()) out += (*it)[i].get<std::string>() + "\n";
  return out;
}

// "app" for the apps, "container" for the containers.
std::string noun(const char* kind) { return kind == std::string("apps") ? "app" : "container"; }

// The payload's username and name, checked.
std::pair<std::string, std::string> ref(const char* kind, const json& p) {
  auto user = need(p, "username");
  checkName("user name", user);
  auto name = need(p, "name");
  checkSlug(noun(kind), name);
  return {user, name};
}

// The kept entry of an app or container; nullptr when there is none.
json* kept(Sim& s, const char* kind, const std::string& user, const std::string& name) {
  auto& all = s.state[kind];
  auto u = all.find(user);
  if (u == all.end() || !u->is_object() || !u->contains(name)) return nullptr;
  return &(*u)[name];
}

// The entry named by the payload's username and name; a 404 refusal when
// there is none.
json& named(Sim& s, const char* kind, const json& p) {
  auto [user, name] = ref(kind, p);
  auto* entry = kept(s, kind, user, name);
  if (!entry) throw Refusal{404, noun(kind) + " " + name + " of " + user + " not found"};
  return *entry;
}

// The last lines of the named entry's log (100 unless the payload says).
json logs(Sim& s, const char* kind, const json& p) {
  auto& entry = named(s, kind, p);
  long long lines = p.contains("lines") ? integer(p, "lines", 1, 10000) : 100;
  return {{"logs", tail(entry, lines)}};
}

void forget(Sim& s, const char* kind, const json& p) {
  auto user = need(p, "username");
  checkName("user name", user);
  auto name = need(p, "name");
  auto& all = s.state[kind];
  if (auto u = all.find(user); u != all.end() && u->is_object()) {
    u->erase(name);
    if (u->empty()) all.erase(user);
  }
}

// ---- apps: one managed service per app, listening on its local port ----

json appApply(Sim& s, const json& p) {
  auto user = owner(p);
  auto name = need(p, "name");
  checkSlug("app", name);
  auto runtime = need(p, "runtime");
  if (std::find(std::begin(kRuntimes), std::end(kRuntimes), runtime) == std::end(kRuntimes))
    throw Refusal{400, "unknown runtime \"" + runtime + "\""};
  auto workdir = need(p, "workdir");
  if (workdir[0] != '/' || hasDotDot(workdir) || hasControl(workdir)) throw Refusal{400, "invalid workdir"};
  auto args = textList(p, "args", true, 1000);
  auto port = integer(p, "port", 1024, 65535);
  auto env = environment(p);
  auto memory = integer(p, "memory_mb", 0, 1048576);
  auto cpu = integer(p, "cpu_pct", 0, 6400);

  json& entry = s.state["apps"][user][name];
  bool known = entry.contains("state");
  entry["parent"] = optText(p, "parent");
  entry["runtime"] = runtime;
  entry["workdir"] = workdir;
  entry["args"] = args;
  entry["port"] = port;
  entry["env"] = env;
  entry["memory_mb"] = memory;
  entry["cpu_pct"] = cpu;
  entry["state"] = "active";
  if (known) addLog(entry, "Stopping " + name + "...");
  addLog(entry, "Started " + name + " (" + runtime + ") on 127.0.0.1:" + std::to_string(port) + ".");
  return nullptr;
}

json appStatus(Sim& s, const json& p) { return {{"state", named(s, "apps", p)["state"]}}; }

json appLogs(Sim& s, const json& p) { return logs(s, "apps", p); }

json appStart(Sim& s, const json& p) {
  auto& entry = named(s, "apps", p);
  if (entry["state"] != "active") {
    entry["state"] = "active";
    addLog(entry, "Started " + p["name"].get<std::string>() + ".");
  }
  return nullptr;
}

json appStop(Sim& s, const json& p) {
  auto& entry = named(s, "apps", p);
  if (entry["state"] == "active") addLog(entry, "Stopping " + p["name"].get<std::string>() + "...");
  entry["state"] = "inactive";
  addLog(entry, "Stopped " + p["name"].get<std::string>() + ".");
  return nullptr;
}

json appRestart(Sim& s, const json& p) {
  auto& entry = named(s, "apps", p);
  auto name = p["name"].get<std::string>();
  if (entry["state"] == "active") addLog(entry, "Stopping " + name + "...");
  entry["state"] = "active";
  addLog(entry, "Started " + name + ".");
  return nullptr;
}

// Removing what is not there succeeds: the panel's undo steps send it for
// apps the agent may never have made.
json appRemove(Sim& s, const json& p) {
  forget(s, "apps", p);
  return nullptr;
}

// ---- containers: pulled and recreated from the whole definition ----

json volumes(Sim& s, const std::string& user, const json& p) {
  auto it = p.find("volumes");
  if (it == p.end() || it->is_null()) return json::array();
  if (!it->is_array()) throw Refusal{400, "volumes must be a list"};
  if (it->size() > 16) throw Refusal{400, "at most 16 volumes"};
  json out = json::array();
  for (const auto& v : *it) {
    if (!v.is_object()) throw Refusal{400, "a volume is an object with source and target"};
    auto source = need(v, "source");
    auto target = need(v, "target");
    // The source is a folder of the owner's home; the target an absolute path
    // in the container. Neither may carry what a mount option list reads as
    // a separator.
    if (source[0] == '/' || hasDotDot(source) || hasControl(source) || source.find_first_of(",\"") != std::string::npos)
      throw Refusal{400, "invalid volume source \"" + source + "\""};
    if (target[0] != '/' || hasControl(target) || target.find_first_of(":,\"") != std::string::npos)
      throw Refusal{400, "invalid volume target \"" + target + "\""};
    for (const auto& seen : out)
      if (seen["target"] == target) throw Refusal{400, "duplicate mount point " + target};
    out.push_back({{"source", source}, {"target", target}});
  }
  // Missing source folders are made, as the agent does before it mounts them.
  for (const auto& v : out) {
    auto home = s.root / "home" / user;
    std::error_code ec;
    fs::create_directories(home, ec);
    auto canonHome = fs::canonical(home, ec);
    if (ec) throw Refusal{500, "cannot make the home folder of " + user};
    auto dir = fs::weakly_canonical(canonHome / v["source"].get<std::string>(), ec);
    auto rel = dir.lexically_relative(canonHome);
    if (ec || rel.empty() || *rel.begin() == "..") throw Refusal{403, "volume source escapes the home folder"};
    fs::create_directories(dir, ec);
    if (ec) throw Refusal{500, "cannot make " + v["source"].get<std::string>() + ": " + ec.message()};
  }
  return out;
}

json containerApply(Sim& s, const json& p) {
  auto user = owner(p);
  auto name = need(p, "name");
  checkSlug("container", name);
  auto image = need(p, "image");
  if (image.size() > 255 || image[0] == '-' || image.find_first_of(" \t\r\n") != std::string::npos ||
      hasControl(image))
    throw Refusal{400, "invalid image reference \"" + image + "\""};
  auto hostPort = integer(p, "host_port", 0, 65535);
  auto containerPort = integer(p, "container_port", 0, 65535);
  if (hostPort != 0 && hostPort < 1024) throw Refusal{400, "invalid host_port"};
  if ((hostPort == 0) != (containerPort == 0))
    throw Refusal{400, "host_port and container_port are set together or not at all"};
  auto env = environment(p);
  auto vols = volumes(s, user, p);
  auto command = textList(p, "command", false, 32);
  auto restart = need(p, "restart");
  if (std::find(std::begin(kPolicies), std::end(kPolicies), restart) == std::end(kPolicies))
    throw Refusal{400, "invalid restart policy \"" + restart + "\""};
  auto cpu = integer(p, "cpu_pct", 0, 6400);
  auto memory = integer(p, "memory_mb", 0, 1048576);

  json& entry = s.state["containers"][user][name];
  entry["parent"] = optText(p, "parent");
  entry["image"] = image;
  entry["host_port"] = hostPort;
  entry["container_port"] = containerPort;
  entry["env"] = env;
  entry["volumes"] = vols;
  entry["command"] = command;
  entry["restart"] = restart;
  entry["cpu_pct"] = cpu;
  entry["memory_mb"] = memory;
  entry["state"] = "running";
  entry["started_at"] = nowRFC3339();
  entry["restarts"] = 0;
  addLog(entry, "pulled " + image);
  addLog(entry, "created " + user + "-" + name + (hostPort ? " on 127.0.0.1:" + std::to_string(hostPort) + "->" +
                                                                 std::to_string(containerPort)
                                                           : std::string()));
  addLog(entry, "started");
  return nullptr;
}

// A container the agent does not know is reported, not refused.
json containerStatus(Sim& s, const json& p) {
  auto [user, name] = ref("containers", p);
  const json* found = kept(s, "containers", user, name);
  if (!found) return {{"exists", false}, {"state", ""}, {"started_at", ""}, {"restarts", 0}, {"image", ""}};
  const json& e = *found;
  return {{"exists", true},
          {"state", e.value("state", "")},
          {"started_at", e.value("started_at", "")},
          {"restarts", e.value("restarts", 0)},
          {"image", e.value("image", "")}};
}

json containerLogs(Sim& s, const json& p) { return logs(s, "containers", p); }

json containerStart(Sim& s, const json& p) {
  auto& entry = named(s, "containers", p);
  if (entry["state"] != "running") {
    entry["state"] = "running";
    entry["started_at"] = nowRFC3339();
    addLog(entry, "started");
  }
  return nullptr;
}

json containerStop(Sim& s, const json& p) {
  auto& entry = named(s, "containers", p);
  if (entry["state"] == "running") addLog(entry, "stopped");
  entry["state"] = "exited";
  return nullptr;
}

json containerRestart(Sim& s, const json& p) {
  auto& entry = named(s, "containers", p);
  entry["state"] = "running";
  entry["started_at"] = nowRFC3339();
  addLog(entry, "restarted");
  return nullptr;
}

// As for apps, removing what is not there succeeds. The volumes' folders stay.
json containerRemove(Sim& s, const json& p) {
  forget(s, "containers", p);
  return nullptr;
}

json phpVersions(Sim& s, const json&) { return {{"versions", s.state["php_versions"]}}; }

}  // namespace

json appsState() {
  return {{"php_versions", {"8.1", "8.2", "8.3"}}, {"apps", json::object()}, {"containers", json::object()}};
}

const std::map<std::string, Handler>& appsOperations() {
  static const std::map<std::string, Handler> table = operationTable<Handler>({
      {"app.apply", appApply},
      {"app.logs", appLogs},
      {"app.remove", appRemove},
      {"app.restart", appRestart},
      {"app.start", appStart},
      {"app.status", appStatus},
      {"app.stop", appStop},
      {"container.apply", containerApply},
      {"container.logs", containerLogs},
      {"container.remove", containerRemove},
      {"container.restart", containerRestart},
      {"container.start", containerStart},
      {"container.status", containerStatus},
      {"container.stop", containerStop},
      {"php.versions", phpVersions},
  });
  return table;
}

}  // namespace velqord_sim
