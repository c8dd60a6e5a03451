// Customer databases beyond their creation: a new password for the own user
// ("db.password") and the drop of a database with the extra users the panel
// names ("db.drop"). State "databases": engine -> {name -> {password, owner}}
// (ops.cpp, kept by db.create); "db_users": engine -> {user -> {database,
// read_only, password}}, the extra users. An extra user that a drop does not
// name stays behind with its database gone, so a test can see orphans.
// "db_remote": the whole rule set of the last "db.remote.sync", replaced by
// each push, so a test reads what a removal left. "db_engine": engine ->
// {service, version, connections, settings: [{name, label, unit, current,
// restart, pending}]}, kept by db.engine.set, with "restarts" counting
// db.engine.restart; an engine is available when "engines" lists it.
#include <regex>

#include "sim.h"

namespace velqord_sim {

json databasesState() {
  auto setting = [](const char* name, const char* label, const char* unit, const char* current, bool restart) {
    return json{{"name", name}, {"label", label},     {"unit", unit},
                {"current", current}, {"restart", restart}, {"pending", false}};
  };
  return {{"db_users", json::object()},
          {"db_remote", nullptr},
          {"db_engine",
           {{"postgresql",
             {{"service", "postgresql.service"}, {"version", "15.6"}, {"connections", 3}, {"restarts", 0},
              {"settings",
               {setting("max_connections", "Connections at most", "", "100", true),
                setting("shared_buffers", "Shared buffers", "MB", "128MB", true),
                setting("work_mem", "Memory per sort", "MB", "4MB", false)}}}},
            {"mysql",
             {{"service", "mariadb.service"}, {"version", "10.11.6"}, {"connections", 1}, {"restarts", 0},
              {"settings",
               {setting("max_connections", "Connections at most", "", "151", false),
                setting("innodb_buffer_pool_size", "Buffer pool", "MB", "128MB", true)}}}},
            {"mongodb",
             {{"service", "mongod.service"}, {"version", "7.0.5"}, {"connections", 0}, {"restarts", 0},
              {"settings", {setting("cache_size_gb", "Cache", "GB", "1GB", true)}}}}}}};
}

namespace {

void installed(Sim& s, const std::string& engine) {
  for (const auto& e : s.state["engines"])
    if (e == engine) return;
  throw Refusal{404, "database engine " + engine + " is not installed"};
}

json dbPassword(Sim& s, const json& p) {
  auto engine = need(p, "engine");
  auto name = need(p, "name");
  auto password = need(p, "password");
  installed(s, engine);
  auto& dbs = s.state["databases"][engine];
  if (!dbs.is_object() || !dbs.contains(name)) throw Refusal{404, "database " + name + " does not exist"};
  dbs[name]["password"] = password;
  return nullptr;
}

// A database the host does not have is refused with 404, as a real agent
// does ("database <name> does not exist"), before any named user is looked
// at; the panel counts that as gone when it asks again after a drop whose
// row it could not forget.
json dbDrop(Sim& s, const json& p) {
  auto engine = need(p, "engine");
  auto name = need(p, "name");
  installed(s, engine);
  auto users = p.find("users");
  if (users == p.end() || !(users->is_null() || users->is_array())) throw Refusal{400, "users must be a list or null"};
  if (auto& dbs = s.state["databases"][engine]; !dbs.is_object() || !dbs.contains(name))
    throw Refusal{404, "database " + name + " does not exist"};
  auto& extra = s.state["db_users"][engine];
  if (!extra.is_object()) extra = json::object();
  std::vector<std::string> named;
  if (users->is_array())
    for (const auto& u : *users) {
      if (!u.is_string()) throw Refusal{400, "users must be names"};
      auto n = u.get<std::string>();
      auto it = extra.find(n);
      if (it == extra.end() || it->value("database", "") != name)
        throw Refusal{404, "user " + n + " of database " + name + " does not exist"};
      named.push_back(n);
    }
  for (const auto& n : named) extra.erase(n);
  s.state["databases"][engine].erase(name);
  if (engine == "mongodb") mongoForget(s, name);
  if (auto& sizes = s.state["db_sizes"][engine]; sizes.is_object()) sizes.erase(name);
  return nullptr;
}

json& databaseOf(Sim& s, const std::string& engine, const std::string& name) {
  installed(s, engine);
  auto& dbs = s.state["databases"][engine];
  if (!dbs.is_object() || !dbs.contains(name)) throw Refusal{404, "database " + name + " does not exist"};
  return dbs[name];
}

// An extra user of that database, or a 404 refusal.
json& extraUser(Sim& s, const std::string& engine, const std::string& database, const std::string& user) {
  auto& extra = s.state["db_users"][engine];
  if (!extra.is_object() || !extra.contains(user) || extra[user].value("database", "") != database)
    throw Refusal{404, "user " + user + " of database " + database + " does not exist"};
  return extra[user];
}

json dbUserCreate(Sim& s, const json& p) {
  auto engine = need(p, "engine");
  auto database = need(p, "database");
  auto user = need(p, "user");
  auto password = need(p, "password");
  auto ro = p.find("read_only");
  if (ro == p.end() || !ro->is_boolean()) throw Refusal{400, "read_only must be true or false"};
  databaseOf(s, engine, database);
  checkName("user name", user);
  auto& extra = s.state["db_users"][engine];
  if (!extra.is_object()) extra = json::object();
  if (extra.contains(user) || s.state["databases"][engine].contains(user))
    throw Refusal{409, "user " + user + " already exists"};
  extra[user] = {{"database", database}, {"read_only", *ro}, {"password", password}};
  return nullptr;
}

json dbUserPassword(Sim& s, const json& p) {
  auto engine = need(p, "engine");
  auto database = need(p, "database");
  auto user = need(p, "user");
  auto password = need(p, "password");
  databaseOf(s, engine, database);
  extraUser(s, engine, database, user)["password"] = password;
  return nullptr;
}

// The own user of a database gets a hash from elsewhere: only MySQL's native
// form, an asterisk and 40 upper-case hex digits. The database then holds
// "hash" in place of its "password", as the server would.
json dbUserHash(Sim& s, const json& p) {
  auto engine = need(p, "engine");
  auto user = need(p, "user");
  auto hash = need(p, "hash");
  installed(s, engine);
  static const std::regex native(R"(^\*[0-9A-F]{40}$)");
  if (engine != "mysql" || !std::regex_match(hash, native))
    throw Refusal{400, "hash: not a MySQL native password hash"};
  auto& dbs = s.state["databases"][engine];
  if (!dbs.is_object() || !dbs.contains(user)) throw Refusal{404, "user " + user + " does not exist"};
  dbs[user].erase("password");
  dbs[user]["hash"] = hash;
  return nullptr;
}

json dbUserDrop(Sim& s, const json& p) {
  auto engine = need(p, "engine");
  auto database = need(p, "database");
  auto user = need(p, "user");
  databaseOf(s, engine, database);
  extraUser(s, engine, database, user);
  s.state["db_users"][engine].erase(user);
  return nullptr;
}

// Only engines that can take remote access, and only installed ones; every
// rule names a database and lists its networks ([] for none, never null).
json dbRemoteSync(Sim& s, const json& p) {
  auto engines = p.find("engines");
  if (engines == p.end() || !engines->is_object()) throw Refusal{400, "engines must be an object"};
  for (const auto& [engine, e] : engines->items()) {
    if (engine != "postgresql" && engine != "mysql") throw Refusal{400, engine + " cannot take remote access"};
    installed(s, engine);
    if (!e.is_object() || !e.contains("enabled") || !e["enabled"].is_boolean())
      throw Refusal{400, engine + ": enabled must be true or false"};
    const auto& rules = e.value("rules", json());
    if (!rules.is_null() && !rules.is_array()) throw Refusal{400, engine + ": rules must be a list or null"};
    if (rules.is_array())
      for (const auto& r : rules)
        if (!r.is_object() || !r.value("name", json()).is_string() || !r.value("cidrs", json()).is_array())
          throw Refusal{400, engine + ": a rule needs a name and a list of cidrs"};
  }
  s.state["db_remote"] = *engines;
  return nullptr;
}

json engineState(Sim& s, const std::string& engine) {
  bool available = false;
  for (const auto& e : s.state["engines"])
    if (e == engine) available = true;
  const auto& e = s.state["db_engine"][engine];
  json settings = json::array();
  for (const auto& x : e["settings"])
    settings.push_back({{"Name", x["name"]},
                        {"Label", x["label"]},
                        {"Unit", x["unit"]},
                        {"Current", x["current"]},
                        {"Restart", x["restart"]},
                        {"Pending", x["pending"]}});
  return {{"engine", engine},
          {"service", e["service"]},
          {"active", available ? "active" : "inactive"},
          {"version", available ? e["version"] : json("")},
          {"error", ""},
          {"available", available},
          {"connections", available ? e["connections"] : json(0)},
          {"databases", available && s.state["databases"][engine].is_object()
                            ? static_cast<int>(s.state["databases"][engine].size())
                            : 0},
          {"settings", available ? settings : json::array()}};
}

json dbEngineStatus(Sim& s, const json&) {
  json list = json::array();
  for (const auto& engine : {"postgresql", "mysql", "mongodb"}) list.push_back(engineState(s, engine));
  return {{"engines", list}};
}

json dbEngineSet(Sim& s, const json& p) {
  auto engine = need(p, "engine");
  auto name = need(p, "name");
  auto value = p.find("value");
  if (value == p.end() || !value->is_number_integer()) throw Refusal{400, "value must be an integer"};
  installed(s, engine);
  for (auto& x : s.state["db_engine"][engine]["settings"]) {
    if (x["name"] != name) continue;
    if (value->get<int64_t>() < 0) throw Refusal{422, name + " must not be negative"};
    x["current"] = std::to_string(value->get<int64_t>()) + x["unit"].get<std::string>();
    if (x["restart"].get<bool>()) x["pending"] = true;
    return nullptr;
  }
  throw Refusal{404, engine + " has no setting " + name};
}

json dbEngineRestart(Sim& s, const json& p) {
  auto engine = need(p, "engine");
  installed(s, engine);
  auto& e = s.state["db_engine"][engine];
  e["restarts"] = e.value("restarts", 0) + 1;
  for (auto& x : e["settings"]) x["pending"] = false;
  return nullptr;
}

}  // namespace

const std::map<std::string, Handler>& databasesOperations() {
  static const auto table = operationTable<Handler>({
      {"db.drop", dbDrop},
      {"db.password", dbPassword},
      {"db.user.create", dbUserCreate},
      {"db.user.password", dbUserPassword},
      {"db.user.drop", dbUserDrop},
      {"db.user.hash", dbUserHash},
      {"db.remote.sync", dbRemoteSync},
      {"db.engine.status", dbEngineStatus},
      {"db.engine.set", dbEngineSet},
      {"db.engine.restart", dbEngineRestart},
  });
  return table;
}

}  // namespace velqord_sim
