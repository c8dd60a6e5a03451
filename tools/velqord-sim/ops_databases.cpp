// Customer databases beyond their creation: a new password for the own user
// ("db.password") and the drop of a database with the extra users the panel
// names ("db.drop"). State "databases": engine -> {name -> {password, owner}}
// (ops.cpp, kept by db.create); "db_users": engine -> {user -> {database,
// read_only, password}}, the extra users. An extra user that a drop does not
// name stays behind with its database gone, so a test can see orphans.
#include "sim.h"

namespace velqord_sim {

json databasesState() { return {{"db_users", json::object()}}; }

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

// Dropping a database that is gone already succeeds: the panel asks again
// when it could not forget its row the first time.
json dbDrop(Sim& s, const json& p) {
  auto engine = need(p, "engine");
  auto name = need(p, "name");
  installed(s, engine);
  auto users = p.find("users");
  if (users == p.end() || !(users->is_null() || users->is_array())) throw Refusal{400, "users must be a list or null"};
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
  if (auto& sizes = s.state["db_sizes"][engine]; sizes.is_object()) sizes.erase(name);
  return nullptr;
}

}  // namespace

const std::map<std::string, Handler>& databasesOperations() {
  static const auto table = operationTable<Handler>({
      {"db.drop", dbDrop},
      {"db.password", dbPassword},
  });
  return table;
}

}  // namespace velqord_sim
