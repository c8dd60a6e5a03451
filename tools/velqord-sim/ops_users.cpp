// Accounts: the system user and home folder of every panel account
// ("user.create", "user.delete": its mail, FTP logins and databases go with
// it). State "users": user name -> {uid, root, parent, index}; "disk_usage": user name -> bytes that disk.usage answers
// instead of measuring the folder (tests set odd figures there).
#include <system_error>

#include "sim.h"

namespace velqord_sim {

namespace fs = std::filesystem;

json usersState() { return {{"users", json::object()}, {"disk_usage", json::object()}, {"next_uid", 2000}}; }

namespace {

std::string member(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

json userCreate(Sim& s, const json& p) {
  auto name = member(p, "username");
  checkName("user name", name);
  auto parent = member(p, "parent");
  if (!parent.empty()) checkName("parent", parent);
  auto& users = s.state["users"];
  if (users.contains(name)) throw Refusal{409, "user " + name + " already exists"};
  int uid = s.state["next_uid"].get<int>();
  s.state["next_uid"] = uid + 1;
  auto home = s.root / "home" / name;
  std::error_code ec;
  fs::create_directories(home / "public_html", ec);
  if (ec) throw Refusal{500, "cannot create the home folder: " + ec.message()};
  std::string root = "/home/" + name;
  users[name] = {{"uid", uid}, {"root", root}, {"parent", parent}, {"index", member(p, "index")}};
  return {{"uid", uid}, {"root", root}};
}

// Drops the entries of list (an array member of obj) whose key equals name.
void dropOwned(json& obj, const char* list, const char* key, const std::string& name) {
  if (!obj.is_object() || !obj.contains(list) || !obj[list].is_array()) return;
  json kept = json::array();
  for (const auto& e : obj[list])
    if (!(e.is_object() && e.value(key, "") == name)) kept.push_back(e);
  obj[list] = kept;
}

json userDelete(Sim& s, const json& p) {
  auto name = member(p, "username");
  checkName("user name", name);
  auto& users = s.state["users"];
  if (!users.contains(name)) throw Refusal{404, "user " + name + " not found"};
  users.erase(name);
  s.state["quotas"].erase(name);
  s.state["disk_usage"].erase(name);
  // Nothing of the account stays live: its mailboxes and FTP logins go with it.
  dropOwned(s.state["mail"], "accounts", "owner", name);
  if (s.state["mail"].is_object() && s.state["mail"].contains("customers")) s.state["mail"]["customers"].erase(name);
  if (s.state["ftp"].is_array()) {
    json kept = json::array();
    for (const auto& a : s.state["ftp"])
      if (!(a.is_object() && (a.value("owner", "") == name || a.value("username", "") == name))) kept.push_back(a);
    s.state["ftp"] = kept;
  }
  // Its databases go as well.
  if (s.state["databases"].is_object())
    for (auto& [engine, dbs] : s.state["databases"].items()) {
      if (!dbs.is_object()) continue;
      json kept = json::object();
      for (const auto& [db, rec] : dbs.items())
        if (!(rec.is_object() && rec.value("owner", "") == name)) kept[db] = rec;
        else if (s.state["db_sizes"].contains(engine)) s.state["db_sizes"][engine].erase(db);
      dbs = kept;
    }
  if (p.value("remove_files", false)) {
    std::error_code ec;
    fs::remove_all(s.root / "home" / name, ec);
  }
  return nullptr;
}

}  // namespace

const std::map<std::string, Handler>& usersOperations() {
  static const std::map<std::string, Handler> t = operationTable<Handler>({
      {"user.create", userCreate},
      {"user.delete", userDelete},
  });
  return t;
}

}  // namespace velqord_sim
