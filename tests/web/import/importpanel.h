// The fixture of the import tests: a panel with the stand-in agent, an
// administrator, and the stand-in's fixture source (host da.example.test,
// users ann and bob) or a small inventory of a test's own.
#pragma once

#include "web/import/session.h"
#include "web/panel.h"

namespace importtest {

using namespace paneltest;

inline const std::string kHost = "da.example.test";
inline const std::string kSourcePass = "fixture-source-pass";

struct ImportPanel : Panel {
  ImportPanel() { start(agentConfig(), {.agent = true, .box = true}); }
  std::string admin = user("root", "admin");

  Visitor adm() { return as(admin); }
  // Connects to the fixture source (extra fields replace the defaults).
  Result connect(const Pairs& fields = {}) {
    Pairs f = {{"host", kHost}, {"port", "22"}, {"user", "root"}, {"password", kSourcePass}};
    for (const auto& [k, v] : fields)
      for (auto& [fk, fv] : f)
        if (fk == k) fv = v;
    return adm().post("/import/connect", f);
  }
  // The stand-in answers the scan with this inventory from now on.
  void inventory(const json& inv) { sim.reply("import.scan", inv); }

  web::importState& session() { return s->areaState<web::importState>(); }
  // The run's log as "level text" lines.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    auto& st = session();
    std::lock_guard lk(st.mu);
    for (const auto& l : st.Log) out.push_back(l.Level + " " + l.Text);
    return out;
  }
  std::vector<std::string> passwords() {
    std::vector<std::string> out;
    auto& st = session();
    std::lock_guard lk(st.mu);
    for (const auto& p : st.Passwords) out.push_back(p.Account);
    return out;
  }
  bool running() {
    auto& st = session();
    std::lock_guard lk(st.mu);
    return st.Running;
  }
  // A reseller as an import target: home folder, a roomy pool, mysql.
  std::string target(const std::string& name) { return reseller(name, 50); }
  // The account of a user name, when there is one.
  std::optional<store::User> byName(const std::string& name) {
    try {
      auto u = st->UserByLogin(ctx, name);
      if (u.Username == name) return u;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
};

// A source user in the inventory's JSON.
inline json daUser(const std::string& name, json extra = json::object()) {
  json u = {{"name", name},          {"email", name + "@src.test"}, {"creator", "admin"},
            {"package", "basic"},    {"quota_mb", 100},             {"hash", ""},
            {"domains", json::array()}, {"system_mail", 0}};
  u.merge_patch(extra);
  return u;
}

inline json daInventory(json users, json databases = json::array()) {
  return {{"users", std::move(users)},
          {"databases", std::move(databases)},
          {"addresses", json::array({"198.51.100.10"})},
          {"warnings", json::array()}};
}

}  // namespace importtest
