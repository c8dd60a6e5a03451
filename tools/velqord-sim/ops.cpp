// The JSON operations the stand-in answers. Teaching it a new operation is one
// entry in the table at the end of this file. Replies use lower-case keys,
// as the agent does; the panel matches them without regard to case.
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "sim.h"

namespace velqord_sim {

namespace fs = std::filesystem;

// Builds the state the simulator starts from and answers operations against it. The table from
// operations() maps an operation name to a handler, which takes the Sim and the JSON payload and
// reads or changes s.state. A handler returns its reply, null when there is nothing to report, or
// throws a Refusal with a status and a message. Handlers read keys such as mail_installed or
// latest with a fixed type, so the defaults set here must be in place before they run. What one
// call stores, such as a database or the previous network sample, is what later calls see.
json defaultState() {
  json s{
      {"hostname", "server.example.test"},
      {"mail_installed", true},
      {"mail_hostname", "mail.example.test"},
      {"ftp_installed", true},
      {"quota_enabled", true},
      {"panel_ready", true},
      {"panel_ip", "127.0.0.1"},
      {"latest", ""},  // newest panel release; empty: the running one
      {"notes_url", ""},
      {"engines", {"postgresql", "mysql", "mongodb"}},
      {"db_sizes", json::object()},  // engine -> {database -> bytes}
      {"databases", json::object()},  // engine -> {database -> {password, owner}}, kept by db.create
      {"site_vhost", "3"},
      {"app_unit_template", 2},
      {"packages", json::array()},       // pending system updates
      {"metrics_users", json::array()},  // [{uid, cpu, mem}]
      {"metrics_net", nullptr},          // {rx, tx}: fixed rates instead of the machine's counters
      {"shell_greeting", ""},            // sent right after the terminal's 101 head
      // Kept by operations:
      {"outbox", json::array()},
      {"quotas", json::object()},
      {"mail", nullptr},
  };
  // Each area adds its own top-level keys. update() replaces whole values instead of merging them,
  // so if two areas used the same key, the later call would win.
  s.update(sitesState());
  s.update(appsState());
  s.update(dnsState());
  s.update(mailState());
  s.update(ftpState());
  s.update(jobsState());
  s.update(ipsState());
  s.update(usersState());
  s.update(databasesState());
  s.update(filesState());
  s.update(backupsState());
  s.update(portsState());
  s.update(shellState());
  s.update(importState());
  return s;
}

// Gives UTC in whole seconds, which is why the literal Z is right. The result has 20 characters,
// well inside the buffer.
std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

// A missing folder counts as 0 bytes. An error while walking ends the loop, and the sum reached so
// far is returned.
long long treeSize(const fs::path& dir) {
  long long n = 0;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    // is_regular_file follows links, so the second test is what keeps a link from adding the size
    // of its target.
    if (it->is_regular_file(e2) && !it->is_symlink(e2)) n += static_cast<long long>(it->file_size(e2));
  }
  return n;
}

// Accepts 1 to 64 letters, digits, '_', '-' and '.', so "ann.b-1" passes and "a/b" is refused.
// With no slash, and with "." and ".." ruled out, a checked name stays a single path element;
// diskUsage relies on this when it joins the name to the home folder.
void checkName(const std::string& what, const std::string& name) {
  bool ok = !name.empty() && name.size() <= 64 && name != "." && name != "..";
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) ok = false;
  if (!ok) throw Refusal{400, "invalid " + what};
}

// Checks only the form, 7 characters of prefix plus 53 more, 60 in all. A hash of another cost or
// another bcrypt prefix is refused with the name given in whose.
void checkPanelHash(const std::string& whose, const std::string& hash) {
  static const std::regex re(R"(^\$2b\$11\$[./A-Za-z0-9]{53}$)");
  if (!std::regex_match(hash, re))
    throw Refusal{400, whose + ": the password hash is not bcrypt of cost 11 ($2b$11$ and 53 characters)"};
}

// An absent key, a value that is not a string and an empty string all get the same "missing"
// refusal, so callers may read the first character of the result without a check.
std::string need(const json& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_string() || it->get<std::string>().empty())
    throw Refusal{400, std::string("missing ") + key};
  return it->get<std::string>();
}

namespace {

// The lenient counterpart of need(): a value of the wrong type reads as empty instead of being
// refused.
std::string text(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

json systemPing(Sim& s, const json&) {
  return {{"version", s.version},
          {"hostname", s.state["hostname"]},
          {"site_vhost", s.state["site_vhost"]},
          {"app_unit_template", s.state["app_unit_template"]}};
}

json mailSend(Sim& s, const json& p) {
  if (!s.state["mail_installed"].get<bool>()) throw Refusal{503, "no mail system is installed"};
  auto domain = need(p, "domain");
  auto to = need(p, "to");
  if (to.find('@') == std::string::npos || to.find_first_of("\r\n<>, ") != std::string::npos)
    throw Refusal{400, "invalid recipient address"};
  auto subject = text(p, "subject");
  if (subject.find_first_of("\r\n") != std::string::npos) throw Refusal{400, "invalid subject"};
  auto& outbox = s.state["outbox"];
  outbox.push_back({{"domain", domain}, {"to", to}, {"subject", subject}, {"body", text(p, "body")},
                    {"at", nowRFC3339()}});
  // Keeps the newest 100 messages; the 101st pushes out the oldest.
  if (outbox.size() > 100) outbox.erase(outbox.begin());
  return {{"queued", true}};
}

json mailStatus(Sim& s, const json&) {
  return {{"installed", s.state["mail_installed"]}, {"hostname", s.state["mail_hostname"]}};
}

json shellReset(Sim&, const json& p) {
  // Called only for its refusal when login is missing; nothing in the state changes.
  need(p, "login");
  return nullptr;
}

json quotaStatus(Sim& s, const json&) { return {{"enabled", s.state["quota_enabled"]}}; }

json quotaSet(Sim& s, const json& p) {
  if (!s.state["quota_enabled"].get<bool>()) throw Refusal{409, "disk quotas are not enabled on this host"};
  auto user = need(p, "username");
  checkName("user name", user);
  // A missing limit counts as 0 and so removes the quota, while an explicit null is not an integer
  // and is refused.
  auto mb = p.value("limit_mb", json(0));
  if (!mb.is_number_integer() || mb.get<long long>() < 0) throw Refusal{400, "invalid limit_mb"};
  // No limit is stored as no entry, so quotas holds only positive limits. Erasing a user who has
  // none does nothing.
  if (mb.get<long long>() == 0)
    s.state["quotas"].erase(user);
  else
    s.state["quotas"][user] = mb;
  return nullptr;
}

json panelListenGet(Sim& s, const json&) { return {{"ready", s.state["panel_ready"]}, {"ip", s.state["panel_ip"]}}; }

// The machine's receive and send byte counters summed over its interfaces.
std::pair<double, double> netCounters() {
  double rx = 0, tx = 0;
  std::ifstream f("/proc/net/dev");
  std::string line;
  while (std::getline(f, line)) {
    auto colon = line.find(':');
    // The two heading lines of /proc/net/dev have no colon and are skipped here.
    if (colon == std::string::npos) continue;
    std::istringstream in(line.substr(colon + 1));
    // After the colon come eight receive columns and then the transmit ones, so bytes received are
    // at index 0 and bytes sent at index 8.
    double v[9] = {};
    for (auto& x : v) in >> x;
    rx += v[0];
    tx += v[8];
  }
  return {rx, tx};
}

// The network rates since the previous sample; on the first sample (and on
// a quiet machine) a gentle wave over the minute, so the chart moves.
std::pair<double, double> netRates(Sim& s) {
  // Fixed rates return before the counters are read, so the stored sample stays as it was. Once
  // they are cleared, the next rate is an average over the whole gap.
  if (auto set = s.state["metrics_net"]; set.is_object()) return {set.value("rx", 0.0), set.value("tx", 0.0)};
  auto [rx, tx] = netCounters();
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The factor swings between 0.5 and 1.5 over about 3770 seconds (2π times 600), so the receive
  // base moves between 625 and 1875 bytes a second.
  double wave = 1.0 + 0.5 * std::sin(now / 600.0);
  auto& prev = s.state["_net_prev"];
  std::pair<double, double> out{1250.0 * wave, 5400.0 * wave};
  if (prev.is_object()) {
    double dt = now - prev.value("at", 0.0);
    if (dt > 0) {
      double r = (rx - prev.value("rx", 0.0)) / dt, t = (tx - prev.value("tx", 0.0)) / dt;
      // The sums fall when an interface disappears or its counters restart. A negative rate in
      // either direction drops both, leaving the plain wave. Otherwise the measured rate is added
      // to it: 5000 more bytes in 10 seconds add 500.
      if (r >= 0 && t >= 0) out = {out.first + r, out.second + t};
    }
  }
  prev = {{"at", now}, {"rx", rx}, {"tx", tx}};
  return out;
}

// Host figures are the machine's own; account figures come from the state.
json metricsSample(Sim& s, const json&) {
  double load[3] = {0, 0, 0};
  if (std::ifstream f("/proc/loadavg"); f) f >> load[0] >> load[1] >> load[2];
  long long memTotal = 0, memAvail = 0, swapTotal = 0, swapFree = 0;
  if (std::ifstream f("/proc/meminfo"); f) {
    std::string key;
    long long v;
    std::string unit;
    // Values are in kB, hence the factor 1024. Reading stops once the name, number and unit
    // pattern breaks, as at the HugePages counts without a unit; the four wanted lines come
    // earlier.
    while (f >> key >> v >> unit) {
      if (key == "MemTotal:") memTotal = v * 1024;
      if (key == "MemAvailable:") memAvail = v * 1024;
      if (key == "SwapTotal:") swapTotal = v * 1024;
      if (key == "SwapFree:") swapFree = v * 1024;
    }
  }
  json disks = json::array();
  struct statvfs v{};
  // If the call fails, disks stays an empty list and the rest of the sample is still sent.
  if (statvfs("/", &v) == 0) {
    long long total = static_cast<long long>(v.f_blocks) * v.f_frsize;
    long long avail = static_cast<long long>(v.f_bfree) * v.f_frsize;
    disks.push_back({{"path", "/"}, {"total", total}, {"used", total - avail}});
  }
  // hardware_concurrency() may return 0 when the count is unknown; at least 1 keeps the division
  // below valid.
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // CPU use is estimated from the one-minute load per core, to one decimal: load 1.5 on 4 cores
  // gives 375 after rounding, then 37.5. Loads above the core count are capped at 100.
  double cpu = std::min(100.0, std::round(load[0] * 1000.0 / cores) / 10.0);
  auto net = netRates(s);
  return {{"at", nowRFC3339()},
          {"host",
           {{"cpu", cpu},
            {"cores", cores},
            {"load1", load[0]},
            {"load5", load[1]},
            {"load15", load[2]},
            {"mem_total", memTotal},
            {"mem_used", memTotal - memAvail},
            {"swap_used", swapTotal - swapFree},
            {"disks", disks},
            {"net_rx", net.first},
            {"net_tx", net.second}}},
          {"users", s.state["metrics_users"]}};
}

json updateCheck(Sim& s, const json&) {
  std::string latest = s.state["latest"].get<std::string>();
  // With no release set, latest equals the running version and available comes out false. The test
  // is for inequality of the texts, not for a higher version.
  if (latest.empty()) latest = s.version;
  return {{"current", s.version},
          {"latest", latest},
          {"available", latest != s.version},
          {"notes_url", s.state["notes_url"]}};
}

json systemUpdatesCheck(Sim& s, const json&) { return {{"packages", s.state["packages"]}}; }

json diskUsage(Sim& s, const json& p) {
  auto user = need(p, "username");
  checkName("user name", user);
  // A figure set in the state wins; without one, the files really present under the simulated home
  // are added up.
  if (auto set = s.state["disk_usage"].find(user); set != s.state["disk_usage"].end()) return {{"bytes", *set}};
  return {{"bytes", treeSize(s.root / "home" / user)}};
}

json dbEngines(Sim& s, const json&) { return {{"engines", s.state["engines"]}}; }

json dbSizes(Sim& s, const json& p) {
  auto engine = need(p, "engine");
  bool installed = false;
  for (const auto& e : s.state["engines"])
    if (e == engine) installed = true;
  if (!installed) throw Refusal{404, "database engine " + engine + " is not installed"};
  return {{"sizes", s.state["db_sizes"].value(engine, json::object())}};
}

// A database and its own user of the same name. The database shows up in
// db.sizes (empty) until a test sets other figures.
json dbCreate(Sim& s, const json& p) {
  auto engine = need(p, "engine");
  auto name = need(p, "name");
  auto password = need(p, "password");
  bool installed = false;
  for (const auto& e : s.state["engines"])
    if (e == engine) installed = true;
  if (!installed) throw Refusal{404, "database engine " + engine + " is not installed"};
  checkName("database name", name);
  auto& dbs = s.state["databases"][engine];
  if (dbs.is_object() && dbs.contains(name)) throw Refusal{409, "database " + name + " already exists"};
  // The account it belongs to: the longest known user name that, with '_',
  // begins the database name ("" when none does).
  std::string owner;
  // With users "ann" and "ann_b", the database "ann_b_shop" matches both; the longer name wins, so
  // it belongs to "ann_b".
  if (s.state["users"].is_object())
    for (const auto& [user, _] : s.state["users"].items())
      if (name.starts_with(user + "_") && user.size() > owner.size()) owner = user;
  dbs[name] = {{"password", password}, {"owner", owner}};
  auto& sizes = s.state["db_sizes"][engine];
  // A size already set for this name is kept, so figures can be put in place before the database
  // is created.
  if (!sizes.is_object() || !sizes.contains(name)) sizes[name] = 0;
  return nullptr;
}


}  // namespace

// The table is built once, on the first call, and later calls return the same constant map.
const std::map<std::string, Handler>& operations() {
  static const std::map<std::string, Handler> table = [] {
    auto t = operationTable<Handler>({
      {"db.create", dbCreate},
      {"db.engines", dbEngines},
      {"db.sizes", dbSizes},
      {"disk.usage", diskUsage},
      {"mail.send", mailSend},
      {"mail.status", mailStatus},
      {"metrics.sample", metricsSample},
      {"panel.listen.get", panelListenGet},
      {"quota.set", quotaSet},
      {"quota.status", quotaStatus},
      {"shell.reset", shellReset},
      {"system.ping", systemPing},
      {"system.updates.check", systemUpdatesCheck},
      {"update.check", updateCheck},
    });
    // These are the same areas whose state defaultState() merges; a new area needs both, or its
    // handlers run without their keys.
    addOperations(t, sitesOperations());
    addOperations(t, appsOperations());
    addOperations(t, dnsOperations());
    addOperations(t, mailOperations());
    addOperations(t, ftpOperations());
    addOperations(t, jobsOperations());
    addOperations(t, ipsOperations());
    addOperations(t, usersOperations());
    addOperations(t, databasesOperations());
    addOperations(t, filesOperations());
    addOperations(t, backupsOperations());
    addOperations(t, portsOperations());
    addOperations(t, shellOperations());
    addOperations(t, importOperations());
    return t;
  }();
  return table;
}

}  // namespace velqord_sim
