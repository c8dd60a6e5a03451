// The host's ports and services, and the two kinds of updates: what listens
// (ports.status), the control of service units (service.control), the
// panel's own update (update.start, update.status) and the system packages'
// installation (system.updates.start, system.updates.status).
//
// State: "port_listeners" [{proto, addr, port, program}], "port_units"
// {name: {loaded, active}} (a unit not named is not installed),
// "port_firewall" {present, tcp, udp}, "reach_down" ["ip:port"] (tries that
// get no answer), "cert_problems" {"name:port": problem}; "service_log"
// [{unit, action}] is kept by service.control. The runs take "run_seconds"
// (default 4) from their start: "update_run" and "sysupdate_run" hold them,
// null before the first.
#include <chrono>
#include <ctime>

#include "sim.h"

namespace velqord_sim {

namespace {

// Whole seconds since the Unix epoch, from the wall clock rather than a steady one, since the same
// numbers are compared with a run's end and printed as dates by rfc3339.
long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Formats in UTC through gmtime_r, so the literal Z is true whatever the host's time zone: 0 gives
// "1970-01-01T00:00:00Z". That is 20 characters, well within the buffer.
std::string rfc3339(long long secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

// A missing key and a value of another type both read as "", so a caller that must tell them apart
// has to look for the key itself.
std::string str(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

// Listeners and firewall are answered in full, whatever is asked. Units, reach and certs answer
// only the entries requested, in the request's order; a list that is absent or not an array leaves
// its answer empty.
json portsStatus(Sim& s, const json& p) {
  json out{{"listeners", s.state["port_listeners"]},
           {"firewall", s.state["port_firewall"]},
           {"units", json::array()},
           {"reach", json::array()},
           {"certs", json::array()}};
  if (auto u = p.find("units"); u != p.end() && u->is_array())
    for (const auto& name : *u) {
      if (!name.is_string()) throw Refusal{400, "units must be names"};
      auto known = s.state["port_units"].find(name.get<std::string>());
      // The end() test must come first, as it keeps an unknown unit from being dereferenced. An
      // entry without "loaded" counts as loaded.
      bool loaded = known != s.state["port_units"].end() && known->value("loaded", true);
      // A unit that is not loaded is reported inactive even if its entry says otherwise; asking
      // about an unknown unit is no error here, while service.control refuses it with 404.
      out["units"].push_back({{"name", name},
                              {"loaded", loaded},
                              {"active", loaded ? known->value("active", "active") : "inactive"}});
    }
  if (auto r = p.find("reach"); r != p.end() && r->is_array())
    for (const auto& t : *r) {
      std::string ip = str(t, "ip");
      int port = t.value("port", 0);
      bool down = false;
      // Entries match as whole strings, address and port joined by a colon with no brackets: port
      // 443 on 2001:db8::10 is matched by "2001:db8::10:443". Everything not listed answers.
      for (const auto& d : s.state["reach_down"])
        if (d == ip + ":" + std::to_string(port)) down = true;
      json one{{"ip", ip}, {"port", port}, {"ok", !down}};
      if (down) one["error"] = "connection timed out";
      out["reach"].push_back(one);
    }
  if (auto c = p.find("certs"); c != p.end() && c->is_array())
    for (const auto& t : *c) {
      std::string name = str(t, "name");
      int port = t.value("port", 0);
      // Each certificate starts out valid, with 60 days (5,184,000 seconds) left counted from this
      // call, so not_after moves on with the clock between calls.
      json one{{"name", name},
               {"port", port},
               {"subject", "CN=" + name},
               {"names", name},
               {"issuer", "Sim Test CA"},
               {"not_after", rfc3339(nowSeconds() + 60LL * 86400)},
               {"valid", true}};
      // Problems are kept per name and port, so one name can be fine on 443 and faulty on 993.
      // Only "valid" and "problem" change; the other fields stay as for a good certificate.
      if (auto pr = s.state["cert_problems"].find(name + ":" + std::to_string(port));
          pr != s.state["cert_problems"].end()) {
        one["valid"] = false;
        one["problem"] = *pr;
      }
      out["certs"].push_back(one);
    }
  return out;
}

json serviceControl(Sim& s, const json& p) {
  auto unit = need(p, "unit");
  auto action = need(p, "action");
  // The iterator points into the stored state: setting "active" through it below is what the next
  // ports.status reports.
  auto it = s.state["port_units"].find(unit);
  if (it == s.state["port_units"].end() || !it->value("loaded", true))
    throw Refusal{404, "unit " + unit + " is not installed"};
  // Logged before the action is looked at, so status calls and refused unknown actions appear in
  // service_log too.
  s.state["service_log"].push_back({{"unit", unit}, {"action", action}});
  if (action == "status") {
    std::string active = it->value("active", "active");
    return {{"output", "● " + unit + ".service\n     Loaded: loaded\n     Active: " + active + "\n"}};
  }
  if (action == "start" || action == "restart") (*it)["active"] = "active";
  else if (action == "stop") (*it)["active"] = "inactive";
  else throw Refusal{400, "unknown action " + action};
  return nullptr;
}

// Read afresh at each look, so changing "run_seconds" also moves the end of a run already started;
// 0 ends it at the next look.
long long runSeconds(Sim& s) { return s.state.value("run_seconds", 4LL); }

// A run's state now: running until its time is up, then finished (once).
bool finishRun(Sim& s, json& run) {
  // A finished_at of 0 marks a run still going. Null (no run yet) and a run already finished both
  // return false, so true comes once per run and callers can hang one-time effects on it.
  if (!run.is_object() || run.value("finished_at", 0LL) != 0) return false;
  long long end = run.value("started_at", 0LL) + runSeconds(s);
  if (nowSeconds() < end) return false;
  // The end is when the run was due, not when somebody looked: started at 1000 with 4 seconds, it
  // reads 1004 even if first asked at 1010.
  run["finished_at"] = end;
  return true;
}

json updateStart(Sim& s, const json&) {
  auto& run = s.state["update_run"];
  // No timer ends a run, so one whose time is up is closed here first; otherwise it would still
  // count as running and the new start would be refused.
  finishRun(s, run);
  if (run.is_object() && run.value("finished_at", 0LL) == 0) throw Refusal{409, "an update is already running"};
  std::string latest = s.state["latest"].get<std::string>();
  // With no newer version named, the run goes from the current version to itself, which
  // update.status reports as "nothing to do".
  if (latest.empty()) latest = s.version;
  run = {{"started_at", nowSeconds()}, {"finished_at", 0}, {"from", s.version}, {"to", latest}};
  return nullptr;
}

json updateStatus(Sim& s, const json&) {
  auto& run = s.state["update_run"];
  if (!run.is_object()) return {{"running", false}, {"known", false}, {"log", ""}};
  // The version changes only in the call that finds the run finished, and before the answer is
  // built.
  if (finishRun(s, run) && run["from"] != run["to"]) s.version = run["to"].get<std::string>();
  bool running = run.value("finished_at", 0LL) == 0;
  // Judged from the run's own from and to, not from s.version, which may already equal "to" by
  // now.
  bool updated = !running && run["from"] != run["to"];
  std::string log = "fetching " + run["to"].get<std::string>() + "\nverifying the signature\n";
  if (!running) log += updated ? "installed; services restarted\n" : "nothing to do\n";
  json outcome{{"started", rfc3339(run["started_at"])}, {"from", run["from"]}, {"to", run["to"]},
               {"updated", updated}, {"rolled_back", false}};
  if (!running) outcome["finished"] = rfc3339(run["finished_at"]);
  return {{"running", running}, {"known", true}, {"outcome", outcome}, {"log", log}};
}

json sysUpdatesStart(Sim& s, const json&) {
  auto& run = s.state["sysupdate_run"];
  finishRun(s, run);
  if (run.is_object() && run.value("finished_at", 0LL) == 0)
    throw Refusal{409, "an installation is already running"};
  // The package list is copied into the run, so the log and the count survive the emptying of
  // "packages" on completion.
  run = {{"started_at", nowSeconds()}, {"finished_at", 0}, {"packages", s.state["packages"]}};
  return nullptr;
}

json sysUpdatesStatus(Sim& s, const json&) {
  auto& run = s.state["sysupdate_run"];
  json reboot{{"required", false}, {"packages", json::array()}};
  if (!run.is_object()) return {{"running", false}, {"known", false}, {"log", ""}, {"reboot", reboot}};
  if (finishRun(s, run)) {
    // Installed: the list empties, and a new kernel or C library waits for a restart.
    s.state["packages"] = json::array();
    for (const auto& p : run["packages"]) {
      std::string name = str(p, "name");
      // The kernel matches by prefix, as its package names carry a version; libc6 must match
      // exactly, so libc6-dev asks for no restart.
      if (name.starts_with("linux-image") || name == "libc6") s.state["reboot_packages"].push_back(name);
    }
  }
  bool running = run.value("finished_at", 0LL) == 0;
  std::string log;
  // Rebuilt from the run's copy at each call: all packages show from the first poll, and only
  // "Done." waits for the end.
  for (const auto& p : run["packages"])
    log += "Unpacking " + str(p, "name") + " (" + str(p, "to") + ") over (" + str(p, "from") + ") ...\n";
  json outcome{{"started", rfc3339(run["started_at"])}, {"packages", run["packages"].size()}};
  if (!running) {
    outcome["finished"] = rfc3339(run["finished_at"]);
    log += "Done.\n";
  }
  // Taken from the state rather than the run, so the notice stays in later answers while
  // reboot_packages has entries.
  if (!s.state["reboot_packages"].empty()) reboot = {{"required", true}, {"packages", s.state["reboot_packages"]}};
  return {{"running", running}, {"known", true}, {"outcome", outcome}, {"log", log}, {"reboot", reboot}};
}

}  // namespace

// The starting picture has deliberate variety: rspamd is installed but inactive, and 8080 listens
// on every IPv4 address without being in the firewall's tcp list. Listener ports are numbers,
// firewall ports strings.
json portsState() {
  auto unit = [](const char* active) { return json{{"loaded", true}, {"active", active}}; };
  return {
      {"port_listeners",
       {{{"proto", "tcp"}, {"addr", "0.0.0.0"}, {"port", 22}, {"program", "sshd"}},
        {{"proto", "tcp"}, {"addr", "0.0.0.0"}, {"port", 80}, {"program", "nginx"}},
        {{"proto", "tcp"}, {"addr", "0.0.0.0"}, {"port", 443}, {"program", "nginx"}},
        {{"proto", "tcp"}, {"addr", "0.0.0.0"}, {"port", 2006}, {"program", "nginx"}},
        {{"proto", "tcp"}, {"addr", "127.0.0.1"}, {"port", 2087}, {"program", "velqor-web"}},
        {{"proto", "tcp"}, {"addr", "0.0.0.0"}, {"port", 53}, {"program", "pdns_server"}},
        {{"proto", "udp"}, {"addr", "0.0.0.0"}, {"port", 53}, {"program", "pdns_server"}},
        {{"proto", "tcp"}, {"addr", "0.0.0.0"}, {"port", 25}, {"program", "master"}},
        {{"proto", "tcp"}, {"addr", "0.0.0.0"}, {"port", 465}, {"program", "master"}},
        {{"proto", "tcp"}, {"addr", "0.0.0.0"}, {"port", 587}, {"program", "master"}},
        {{"proto", "tcp"}, {"addr", "::"}, {"port", 993}, {"program", "dovecot"}},
        {{"proto", "tcp"}, {"addr", "::"}, {"port", 995}, {"program", "dovecot"}},
        {{"proto", "tcp"}, {"addr", "0.0.0.0"}, {"port", 21}, {"program", "proftpd"}},
        {{"proto", "tcp"}, {"addr", "0.0.0.0"}, {"port", 2022}, {"program", "proftpd"}},
        {{"proto", "tcp"}, {"addr", "127.0.0.1"}, {"port", 5432}, {"program", "postgres"}},
        {{"proto", "tcp"}, {"addr", "0.0.0.0"}, {"port", 8080}, {"program", "node"}}}},
      {"port_units",
       {{"velqord", unit("active")},   {"velqor-web", unit("active")}, {"nginx", unit("active")},
        {"ssh", unit("active")},       {"pdns", unit("active")},       {"unbound", unit("active")},
        {"postgresql", unit("active")}, {"fail2ban", unit("active")},  {"postfix", unit("active")},
        {"dovecot", unit("active")},   {"opendkim", unit("active")},   {"rspamd", unit("inactive")},
        {"redis-server", unit("active")}, {"proftpd", unit("active")}, {"php8.3-fpm", unit("active")},
        {"docker", unit("active")}}},
      {"port_firewall",
       {{"present", true},
        {"tcp", {"22", "80", "443", "2006", "53", "25", "465", "587", "993", "995", "21", "2022"}},
        {"udp", {"53"}}}},
      {"reach_down", json::array()},
      {"cert_problems", json::object()},
      {"service_log", json::array()},
      {"update_run", nullptr},
      {"sysupdate_run", nullptr},
      {"reboot_packages", json::array()},
      {"run_seconds", 4},
  };
}

// Built on the first call and kept for the program's life, so the returned reference stays valid.
const std::map<std::string, Handler>& portsOperations() {
  static const std::map<std::string, Handler> t = operationTable<Handler>({
      {"ports.status", portsStatus},
      {"service.control", serviceControl},
      {"update.start", updateStart},
      {"update.status", updateStatus},
      {"system.updates.start", sysUpdatesStart},
      {"system.updates.status", sysUpdatesStatus},
  });
  return t;
}

}  // namespace velqord_sim
