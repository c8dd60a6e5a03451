// The import from a DirectAdmin server. The real agent signs in to the
// source over SSH; the stand-in plays the source from a folder of files
// (Sim::importSource, tests/fixtures/import-source): its inventory.json is
// the scan's answer (byte counts and the start page read from the files),
// its home/ stands for the source's /home and mysql/<db>.sql for mysqldump.
//
// State it keeps (see importState):
//   import_source  what connecting needs: {host, port, user, password,
//                  fingerprint}; any other host, port or credentials are refused
//   import_jobs    open connections: job -> {host, user}
//   import_copies  job -> the tasks of its last "import.copy" as the panel sent
//                  them (their state and progress are kept beside, see
//                  import.status)
//   import_copy_delay_ms  a pause before each task, so a test can watch a
//                  copy run
//   import_commands the last 50 commands the copies ran on the source
//   db_loads       "mysql" -> database -> {bytes, tables}: the dumps the
//                  copies loaded; the dump also becomes the database's
//                  download (<root>/db/mysql/<name>.dump) and its size
//
// A copy runs the panel's own copy library (directadmin/copy.h) against the
// fixture folder as the source and the accounts' homes under <root>/home.
#include <archive.h>
#include <archive_entry.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "directadmin/copy.h"
#include "sim.h"

namespace velqord_sim {

namespace fs = std::filesystem;

json importState() {
  return {
      {"import_source",
       {{"host", "da.example.test"},
        {"port", 22},
        {"user", "root"},
        {"password", "fixture-source-pass"},
        {"fingerprint", "SHA256:Zq0Xh9QmV3c7LkP2tR8sW1yB4nE6uJ5aF0gD3hK7oMs"}}},
      {"import_jobs", json::object()},
      {"import_copies", json::object()},
      {"import_copy_delay_ms", 0},
      {"import_commands", json::array()},
      {"db_loads", json::object()},
  };
}

namespace {

// The one job handle the stand-in gives out: connecting again replaces the connection.
constexpr const char* kJob = "da-1";

std::string text(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

json& openJob(Sim& s, const json& p) {
  auto job = need(p, "job");
  auto& jobs = s.state["import_jobs"];
  if (!jobs.contains(job)) throw Refusal{404, "no connection " + job + " is open"};
  return jobs[job];
}

// A path of the source ("/home/ann/...") inside the fixture folder.
fs::path onSource(const Sim& s, const std::string& abs) {
  if (abs.empty() || abs[0] != '/' || abs.find("..") != std::string::npos) return {};
  return s.importSource / abs.substr(1);
}

long long fileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<long long>(n);
}

json importConnect(Sim& s, const json& p) {
  const auto& src = s.state["import_source"];
  auto host = need(p, "host");
  auto port = p.value("port", json(0));
  if (!port.is_number_integer() || port.get<long long>() < 1 || port.get<long long>() > 65535)
    throw Refusal{400, "invalid port"};
  if (host != src.value("host", "") || port.get<long long>() != src.value("port", 22LL))
    throw Refusal{502, "cannot reach " + host + ":" + std::to_string(port.get<long long>())};
  if (text(p, "user") != src.value("user", "") || text(p, "password") != src.value("password", ""))
    throw Refusal{401, "the source refused the user name or password"};
  s.state["import_jobs"][kJob] = {{"host", host}, {"user", text(p, "user")}};
  return {{"job", kJob}, {"fingerprint", src.value("fingerprint", "")}};
}

// The fixture's inventory with the byte counts and the start page read from its files.
json importScan(Sim& s, const json& p) {
  openJob(s, p);
  std::ifstream in(s.importSource / "inventory.json");
  if (!in) throw Refusal{500, "the source has no inventory: " + (s.importSource / "inventory.json").string()};
  json inv;
  try {
    inv = json::parse(in);
  } catch (const json::exception& e) {
    throw Refusal{500, std::string("the source's inventory does not read: ") + e.what()};
  }
  for (auto& u : inv["users"]) {
    auto name = u.value("name", "");
    u["system_mail"] = treeSize(onSource(s, "/home/" + name + "/Maildir"));
    for (auto& d : u["domains"]) {
      d["web_bytes"] = treeSize(onSource(s, d.value("root", "")));
      for (auto& m : d["mailboxes"])
        m["bytes"] = treeSize(
            onSource(s, "/home/" + name + "/imap/" + d.value("name", "") + "/" + m.value("local", "") + "/Maildir"));
    }
  }
  for (auto& db : inv["databases"]) db["bytes"] = fileSize(s.importSource / "mysql" / (db.value("name", "") + ".sql"));
  if (auto of = inv.value("start_page_of", ""); !of.empty()) {
    std::ifstream page(onSource(s, "/home/" + of + "/domains/default/index.html"), std::ios::binary);
    std::stringstream b;
    b << page.rdbuf();
    inv["start_page"] = b.str();
    if (b.str().empty()) inv.erase("start_page_of");
  }
  return inv;
}

json importClose(Sim& s, const json& p) {
  openJob(s, p);
  s.state["import_jobs"].erase(need(p, "job"));
  return nullptr;
}

namespace da = velqor::directadmin;

std::string readAll(da::Reader& r) {
  std::string out;
  char buf[64 * 1024];
  while (auto n = r.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

// A tar of the folder dir as "tar -C dir -cf - <excludes> ." writes it:
// names "./" and below, every name matched by an exclusion left out with
// what is below it.
std::string tarOf(const fs::path& dir, const std::vector<std::string>& excludes) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_gnutar(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  auto write = [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open(a.get(), &out, nullptr, write, nullptr);
  auto add = [&](const fs::path& p, const std::string& name) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) < 0) return;
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_copy_stat(e.get(), &st);
    std::string data;
    if (S_ISLNK(st.st_mode)) {
      archive_entry_set_symlink(e.get(), fs::read_symlink(p).c_str());
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream b;
      b << in.rdbuf();
      data = b.str();
    }
    archive_write_header(a.get(), e.get());
    if (!data.empty()) archive_write_data(a.get(), data.data(), data.size());
  };
  add(dir, "./");
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    auto base = it->path().filename().string();
    bool excluded = std::any_of(excludes.begin(), excludes.end(),
                                [&](const std::string& pat) { return ::fnmatch(pat.c_str(), base.c_str(), 0) == 0; });
    if (excluded) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) add(p, "./" + fs::relative(p, dir).string() + (fs::is_directory(fs::symlink_status(p)) ? "/" : ""));
  archive_write_close(a.get());
  return out;
}

// The source as the fixture folder plays it: the two commands a copy runs.
class FixtureSource : public da::Remote {
 public:
  explicit FixtureSource(Sim& s) : s_(s) {}

  std::string Output(const velqor::Context&, const std::string& command, std::size_t) override {
    throw velqor::Error("the fixture source does not run: " + command);
  }

  void Stream(const velqor::Context&, const std::string& command,
              const std::function<void(da::Reader&)>& consume) override {
    {
      std::lock_guard lk(s_.mu);
      auto& cmds = s_.state["import_commands"];
      cmds.push_back(command);
      if (cmds.size() > 50) cmds.erase(cmds.begin());
    }
    static const std::regex dump(
        R"(^mysqldump --defaults-extra-file=/usr/local/directadmin/conf/my\.cnf --single-transaction --quick )"
        R"(--routines --triggers --events --hex-blob --default-character-set=utf8mb4 '([A-Za-z0-9_]+)'$)");
    static const std::regex tar(R"(^test -d '([^']*)' \|\| exit 0; tar -C '([^']*)' -cf - ((?:--exclude=\S+ )*)\.$)");
    std::smatch m;
    if (std::regex_match(command, m, dump)) {
      std::ifstream in(s_.importSource / "mysql" / (m[1].str() + ".sql"), std::ios::binary);
      if (!in) throw velqor::Error("mysqldump: Got error: 1049: Unknown database '" + m[1].str() + "'");
      std::stringstream b;
      b << in.rdbuf();
      da::StringReader r(b.str());
      consume(r);
      return;
    }
    if (std::regex_match(command, m, tar) && m[1] == m[2]) {
      std::vector<std::string> excludes;
      static const std::regex one(R"(--exclude=(\S+) )");
      std::string list = m[3];
      for (std::sregex_iterator it(list.begin(), list.end(), one), end; it != end; ++it) {
        std::string pat = (*it)[1];
        if (pat.size() >= 2 && pat.front() == '\'' && pat.back() == '\'') pat = pat.substr(1, pat.size() - 2);
        excludes.push_back(pat);
      }
      auto dir = onSource(s_, m[1]);
      std::error_code ec;
      da::StringReader r(!dir.empty() && fs::is_directory(dir, ec) ? tarOf(dir, excludes) : "");
      consume(r);
      return;
    }
    throw velqor::Error("the fixture source does not run: " + command);
  }

 private:
  Sim& s_;
};

// One task of a copy and how it stands.
struct CopyTask {
  da::Task task;
  std::string owner, parent;
  std::string state = "waiting", error;  // guarded by Sim::mu
  da::Progress progress;
};

struct Copy {
  std::vector<std::unique_ptr<CopyTask>> tasks;
  bool running = true;  // guarded by Sim::mu
};

// Every job's last copy; guarded by Sim::mu.
std::map<std::string, std::shared_ptr<Copy>>& copies() {
  static std::map<std::string, std::shared_ptr<Copy>> m;
  return m;
}

// Loads a dump into the stand-in's database state: the database must exist.
void loadDump(Sim& s, const std::string& db, da::Reader& sql) {
  std::string dump = readAll(sql);
  std::lock_guard lk(s.mu);
  auto& dbs = s.state["databases"]["mysql"];
  if (!dbs.is_object() || !dbs.contains(db)) throw velqor::Error("ERROR 1049 (42000): Unknown database '" + db + "'");
  json tables = json::array();
  static const std::regex create(R"(CREATE TABLE `([^`]+)`)");
  for (std::sregex_iterator it(dump.begin(), dump.end(), create), end; it != end; ++it) tables.push_back((*it)[1]);
  s.state["db_loads"]["mysql"][db] = {{"bytes", dump.size()}, {"tables", tables}};
  s.state["db_sizes"]["mysql"][db] = dump.size();
  std::error_code ec;
  fs::create_directories(s.root / "db" / "mysql", ec);
  std::ofstream(s.root / "db" / "mysql" / (db + ".dump"), std::ios::binary) << dump;
}

// The home of a task's owner. A real agent's homes belong to their
// accounts; the stand-in's are made by whoever runs it, so running as root
// it hands the folder to the account's uid first.
std::string homeOf(Sim& s, const std::string& owner) {
  std::lock_guard lk(s.mu);
  const auto& users = s.state["users"];
  if (owner.empty() || !users.contains(owner)) throw velqor::Error("no account " + owner + " on this server");
  checkName("owner", owner);
  auto home = s.root / "home" / owner;
  std::error_code ec;
  fs::create_directories(home, ec);
  if (::geteuid() == 0) {
    int uid = users[owner].value("uid", 0);
    if (::chown(home.c_str(), uid, uid) < 0) throw velqor::Error("cannot hand over the home of " + owner);
  }
  return home.string();
}

void runCopy(Sim& s, std::shared_ptr<Copy> copy) {
  FixtureSource source(s);
  auto ctx = velqor::Context::background();
  for (auto& t : copy->tasks) {
    int delay;
    {
      std::lock_guard lk(s.mu);
      t->state = "running";
      delay = s.state.value("import_copy_delay_ms", 0);
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::string state = "done", error;
    try {
      std::string home = t->task.Kind == "mysql" ? "" : homeOf(s, t->owner);
      t->task.Run(ctx, source, home, [&](const velqor::Context&, const std::string& db, da::Reader& sql) { loadDump(s, db, sql); },
                  t->progress);
    } catch (const std::exception& e) {
      state = "failed";
      error = e.what();
    }
    std::lock_guard lk(s.mu);
    t->state = state;
    t->error = error;
  }
  std::lock_guard lk(s.mu);
  copy->running = false;
}

json importCopy(Sim& s, const json& p) {
  openJob(s, p);
  auto job = need(p, "job");
  if (auto it = copies().find(job); it != copies().end() && it->second->running)
    throw Refusal{409, "a copy of " + job + " is running"};
  auto tasks = p.find("tasks");
  if (tasks == p.end() || !tasks->is_array()) throw Refusal{400, "tasks must be a list"};
  auto copy = std::make_shared<Copy>();
  for (const auto& t : *tasks) {
    auto c = std::make_unique<CopyTask>();
    try {
      c->task = t.get<da::Task>();
    } catch (const std::exception& e) {
      throw Refusal{400, e.what()};
    }
    c->owner = text(t, "owner");
    c->parent = text(t, "parent");
    copy->tasks.push_back(std::move(c));
  }
  s.state["import_copies"][job] = *tasks;
  copies()[job] = copy;
  std::thread(runCopy, std::ref(s), copy).detach();
  return nullptr;
}

json importStatus(Sim& s, const json& p) {
  openJob(s, p);
  auto job = need(p, "job");
  auto it = copies().find(job);
  if (it == copies().end()) throw Refusal{404, "no copy of " + job + " has started"};
  json tasks = json::array();
  for (const auto& c : it->second->tasks) {
    const auto& t = c->task;
    tasks.push_back({{"kind", t.Kind},   {"user", t.User},     {"domain", t.Domain},
                     {"local", t.Local}, {"db", t.DB},         {"source", t.Source},
                     {"dest", t.Dest},   {"state", c->state},  {"error", c->error},
                     {"files", c->progress.Files.load()},      {"bytes", c->progress.Bytes.load()},
                     {"total", t.Total}});
  }
  return {{"running", it->second->running}, {"tasks", tasks}};
}

}  // namespace

const std::map<std::string, Handler>& importOperations() {
  static const std::map<std::string, Handler> t = operationTable<Handler>({
      {"import.close", importClose},
      {"import.connect", importConnect},
      {"import.copy", importCopy},
      {"import.scan", importScan},
      {"import.status", importStatus},
  });
  return t;
}

}  // namespace velqord_sim
