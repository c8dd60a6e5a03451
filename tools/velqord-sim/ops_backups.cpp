// Backups as the stand-in keeps them: the configuration (state
// "backup_config", null until one is set), the repository key
// ("backup_key"), the last run ("backup") and each account's snapshots
// ("backup_snapshots": owner → list, newest first). A run really copies
// every account's home (<root>/home/<name>) into <root>/backups/<short
// id>/<name>/files/, writes a dump of each of its databases under
// databases/ and its account record as account.json; the files, restore and
// the backup.file stream read what it wrote.
#include <ctime>
#include <fstream>
#include <random>

#include "backup/backup.h"
#include "sim.h"

namespace velqord_sim {

namespace fs = std::filesystem;

namespace {

// Never throws on a bad field: a missing key, a null or a value of another type all read as an
// empty string, so callers cannot tell "absent" from "empty".
std::string text(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only JSON integers count. A missing key, the string "7" and the fraction 7.5 all give 0.
int64_t number(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Gives 64 random hex digits. The generator is seeded once per process; later calls continue its
// sequence.
std::string newID() {
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 64; ++i) id += hex[rng() % 16];
  return id;
}

// Creates the parent folders first because ofstream makes none; start relies on this for
// databases/. An existing file is overwritten, and the temporary stream closes at the end of the
// statement, so the file is complete on return.
void write(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << body;
}

json configGet(Sim& s, const json&) {
  const auto& c = s.state["backup_config"];
  return {{"configured", !c.is_null()}, {"config", c.is_null() ? json(velqor::backup::defaultConfig()) : c}};
}

// The configuration checked as the agent checks it; an empty secret key keeps
// the stored one.
json configSet(Sim& s, const json& p) {
  velqor::backup::Config c;
  const json t = p.value("target", json::object());
  const json k = p.value("policy", json::object());
  c.Target = {.Kind = text(t, "kind"),
              .Path = text(t, "path"),
              .Endpoint = text(t, "endpoint"),
              .Bucket = text(t, "bucket"),
              .Prefix = text(t, "prefix"),
              .Region = text(t, "region"),
              .AccessKey = text(t, "access_key"),
              .SecretKey = text(t, "secret_key")};
  c.Policy = {number(k, "keep_daily"), number(k, "keep_weekly"), number(k, "keep_monthly")};
  const auto& old = s.state["backup_config"];
  // Must come before Validate, which has to see the merged configuration, and before the state is
  // overwritten, since old refers to the stored one.
  if (c.Target.SecretKey.empty() && old.is_object()) c.Target.SecretKey = text(old["target"], "secret_key");
  try {
    velqor::backup::Validate(c);
  } catch (const std::exception& e) {
    // A rejected configuration leaves the stored one as it was, because the state is assigned only
    // after this check.
    throw Refusal{400, e.what()};
  }
  s.state["backup_config"] = c;
  return nullptr;
}

json key(Sim& s, const json&) {
  // The key is in the state from the beginning, but is withheld until a configuration is set.
  if (s.state["backup_config"].is_null()) throw Refusal{409, "backups are not configured"};
  return {{"key", s.state["backup_key"]}};
}

// The copying is done before the call returns, so the run is recorded with "running" false. The
// refusal fires only if that flag was put into the state some other way.
json start(Sim& s, const json& p) {
  if (s.state["backup"].value("running", false)) throw Refusal{409, "a backup is already running"};
  // Taken once, so the start, the finish and every snapshot of the run carry the same time.
  auto now = nowRFC3339();
  json results = json::array();
  // A missing or non-list "users" still records a run, with empty results.
  if (auto e = p.find("users"); e != p.end() && e->is_array())
    for (const auto& a : *e) {
      std::string name = text(a, "username");
      checkName("username", name);
      // Each account gets its own id, so a run over two accounts fills two folders under backups/.
      auto id = newID();
      auto dir = s.root / "backups" / id.substr(0, 8) / name;
      std::error_code ec;
      fs::create_directories(dir / "files", ec);
      if (fs::is_directory(s.root / "home" / name, ec))
        fs::copy(s.root / "home" / name, dir / "files", fs::copy_options::recursive, ec);
      write(dir / "account.json", a.value("meta", json::object()).dump(2) + "\n");
      if (auto dbs = a.find("databases"); dbs != a.end() && dbs->is_array())
        for (const auto& d : *dbs) {
          auto engine = text(d, "engine"), db = text(d, "name");
          checkName("database name", db);
          // For a database shop, mysql gives mysql-shop.sql and mongodb gives
          // mongodb-shop.archive.gz. The body is one line of text in both cases.
          auto ending = engine == "mongodb" ? ".archive.gz" : ".sql";
          write(dir / "databases" / (engine + "-" + db + ending), "-- " + engine + " dump of " + db + "\n");
        }
      // Indexing creates a null entry for an account's first snapshot, which the next line turns
      // into a list before the insert.
      auto& list = s.state["backup_snapshots"][name];
      if (!list.is_array()) list = json::array();
      list.insert(list.begin(), json{{"id", id}, {"short_id", id.substr(0, 8)}, {"time", now},
                                     {"tags", {"velqor", name}}, {"paths", {"/home/" + name}}});
      results.push_back({{"name", name}, {"ok", true}, {"snapshot", id.substr(0, 8)},
                         {"bytes", treeSize(dir)}, {"at", now}});
    }
  s.state["backup"] = {{"running", false}, {"started", now}, {"finished", now}, {"results", results}};
  return nullptr;
}

json status(Sim& s, const json&) { return s.state["backup"]; }

json snapshots(Sim& s, const json& p) {
  auto owner = need(p, "owner");
  checkName("owner", owner);
  const auto& list = s.state["backup_snapshots"];
  // The contains check is required: indexing a const object with an absent key is undefined. An
  // owner without snapshots gets an empty list, not a refusal.
  return {{"snapshots", list.contains(owner) ? list[owner] : json::array()}};
}

// The folder of a snapshot of owner, refused when there is none.
fs::path snapshotDir(Sim& s, const json& p) {
  // The snapshot is the 8-digit short id, since that names the folder; the full 64-digit id finds
  // nothing. Another account's snapshot is also a 404, because the owner is part of the path.
  auto snap = need(p, "snapshot"), owner = need(p, "owner");
  checkName("snapshot", snap);
  checkName("owner", owner);
  auto dir = s.root / "backups" / snap / owner;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw Refusal{404, "no snapshot " + snap + " of " + owner};
  return dir;
}

// Lists account.json and the database dumps, but not the copied home under files/.
json files(Sim& s, const json& p) {
  auto dir = snapshotDir(s, p);
  json out = json::array();
  std::error_code ec;
  if (fs::exists(dir / "account.json", ec)) out.push_back("account.json");
  std::vector<std::string> dumps;
  // Without a databases folder the constructor sets ec and the loop body never runs, so an account
  // without databases is no error.
  for (auto it = fs::directory_iterator(dir / "databases", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    dumps.push_back("databases/" + it->path().filename().string());
  // Directory iteration has no defined order; sorting keeps the answer stable.
  std::sort(dumps.begin(), dumps.end());
  for (auto& d : dumps) out.push_back(d);
  return {{"files", out}};
}

// Into <home>/restore-<short id>-<date>/ (a number added when taken).
json restore(Sim& s, const json& p) {
  // Goes first because it checks both names; text below would turn a missing one into an empty
  // string.
  auto dir = snapshotDir(s, p);
  auto snap = text(p, "snapshot"), owner = text(p, "owner");
  if (!text(p, "parent").empty()) checkName("parent", text(p, "parent"));
  const auto name = "restore-" + snap + "-" + nowRFC3339().substr(0, 10);
  auto folder = name;
  auto home = s.root / "home" / owner;
  std::error_code ec;
  // A second restore of the same snapshot on one day ends in "-2", the third in "-3".
  for (int n = 2; fs::exists(home / folder, ec); ++n) folder = name + "-" + std::to_string(n);
  fs::create_directories(home / folder, ec);
  // Copies the contents of the snapshot folder, so the old home files land in the new folder's
  // files/, beside account.json.
  fs::copy(dir, home / folder, fs::copy_options::recursive, ec);
  if (ec) throw Refusal{500, "restore: " + ec.message()};
  return {{"folder", folder}};
}

}  // namespace

// "backup" must exist with "running" false: start reads the flag, and status returns this object
// as it is until the first run.
json backupsState() {
  return {{"backup", {{"running", false}}},
          {"backup_config", nullptr},
          {"backup_key", "velqor-repo-key-4f1c9a7e2b"},
          {"backup_snapshots", json::object()}};
}

const std::map<std::string, Handler>& backupsOperations() {
  static const std::map<std::string, Handler> table = operationTable<Handler>({
      {"backup.config.get", configGet},
      {"backup.config.set", configSet},
      {"backup.files", files},
      {"backup.key", key},
      {"backup.restore", restore},
      {"backup.snapshots", snapshots},
      {"backup.start", start},
      {"backup.status", status},
  });
  return table;
}

}  // namespace velqord_sim
