// Remote access to customer databases: the engine switch, the networks each
// database lists, and the push of the whole rule set to the agent. A change
// the agent refuses is undone in the store and the restored state pushed
// again, so that store and agent agree.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "client/ops/databases.h"
#include "dbengine/dbengine.h"
#include "web/core/page.h"
#include "web/core/saga.h"
#include "web/databases/databases.h"

namespace velqor::web {

std::string remoteSettingKey(const std::string& engine) { return "remote_db_" + engine; }

bool remoteEnabled(const Server& s, const Context& ctx, const std::string& engine) {
  try {
    return s.store().Setting(ctx, remoteSettingKey(engine)).value_or("") == "true";
  } catch (const std::exception& e) {
    s.logger().warn("read remote access setting", {{"err", e}});
    return false;
  }
}

namespace {

// The rule set as the store holds it now, for the installed engines.
nlohmann::json remoteState(const Server& s, const Context& ctx, const std::vector<std::string>& installed) {
  // Databases and logins whose creation was refused (or cut off) and is not
  // undone yet are left out: the host never made them.
  std::set<std::string> pendingDatabases;  // engine + "/" + name
  for (const auto& id : pendingCreations(s, ctx, "database")) {
    try {
      auto d = s.store().DatabaseByID(ctx, id);
      pendingDatabases.insert(d.Engine + "/" + d.Name);
    } catch (const std::exception& e) {
      if (!is(e, store::ErrNotFound)) throw;
    }
  }
  const auto pendingLogins = pendingCreations(s, ctx, "database_user");
  nlohmann::json engines = nlohmann::json::object();
  for (const auto& engine : dbengine::remoteCapableEngines) {
    if (std::find(installed.begin(), installed.end(), engine) == installed.end()) continue;
    auto networks = s.store().RemoteRules(ctx, engine);
    auto users = s.store().DatabaseUsersByEngine(ctx, engine);
    dbengine::RemoteEngine re;
    re.Enabled = remoteEnabled(s, ctx, engine);
    for (auto& [name, cidrs] : networks) {
      if (pendingDatabases.count(std::string(engine) + "/" + name)) continue;
      dbengine::RemoteRule rule{name, std::move(cidrs), {}};
      if (auto it = users.find(name); it != users.end())
        for (const auto& u : it->second)
          if (!pendingLogins.count(u.ID)) rule.Users.push_back({u.Name, u.ReadOnly});
      re.Rules.push_back(std::move(rule));
    }
    engines[engine] = re;
  }
  return engines;
}

}  // namespace

void syncRemote(const Server& s, const Context& ctx) {
  s.pushes().run(ctx, "db.remote.sync", [&] {
    auto& agent = s.requireAgent();
    // A failed report is the push's failure: taken for "nothing installed"
    // it would send nothing and report a removed network as closed.
    auto installed = client::DBEngines(agent, ctx).Engines;
    auto engines = remoteState(s, ctx, installed);
    if (engines.empty()) return;
    client::DBRemoteSync(agent, ctx, {.Engines = std::move(engines)});
  });
}

void syncRemoteQuietly(const Server& s, const Context& ctx, const std::string& engine) {
  if (!dbengine::RemoteCapable(engine) || !remoteEnabled(s, ctx, engine)) return;
  try {
    syncRemote(s, ctx.detached());
  } catch (const std::exception& e) {
    s.logger().warn("remote database access", {{"err", e}});
  }
}

namespace {

std::string back(const store::Database& d) { return "/databases/" + d.ID; }

// The refusal's text without the rules' own prefix.
std::string ruleMessage(const std::exception& e) {
  std::string msg = e.what();
  const std::string prefix = std::string(dbengine::ErrInvalidRequest.text) + ": ";
  if (msg.rfind(prefix, 0) == 0) msg.erase(0, prefix.size());
  return msg;
}

void dbRemote(Page& p, bool add) {
  auto db = visibleDB(p);
  if (!db) return;
  if (!dbengine::RemoteCapable(db->Engine) || !remoteEnabled(p.s, p.ctx(), db->Engine))
    return p.fail(back(*db), "Remote connections are not allowed for this engine on this server.");
  dbengine::Prefix net;
  try {
    net = dbengine::CheckRemoteCIDR(p.form("cidr"));
  } catch (const std::exception& e) {
    return p.fail(back(*db), ruleMessage(e));
  }
  if (db->Engine == "mysql" && !net.v4 && net.bits != 128)
    return p.fail(back(*db), "MariaDB takes single IPv6 addresses only.");
  const auto cidr = net.String();
  try {
    if (add)
      p.st().AddRemoteAddress(p.ctx(), db->ID, cidr);
    else
      p.st().RemoveRemoteAddress(p.ctx(), db->ID, cidr);
  } catch (const std::exception& e) {
    if (is(e, store::ErrLimit)) return p.fail(back(*db), "A database can list at most 10 addresses.");
    if (is(e, store::ErrExists)) return p.fail(back(*db), "That address is already listed.");
    return p.failed(back(*db), "Could not save the address.", "remote address", e);
  }
  try {
    pushOrUndo(p.s, p.ctx(), "remote address", [&](const Context& c) { syncRemote(p.s, c); },
               [&](const Context& c) {
                 if (add)
                   p.st().RemoveRemoteAddress(c, db->ID, cidr);
                 else
                   p.st().AddRemoteAddress(c, db->ID, cidr);
                 syncRemote(p.s, c);
               });
  } catch (const std::exception& e) {
    p.warn("remote database access", e);
    return p.fail(back(*db), "The server could not apply the change: " + daemonMessage(e));
  }
  p.audit(add ? "database.remote_add" : "database.remote_remove", "database", db->ID,
          {{"name", db->Name}, {"cidr", cidr}});
  p.ok(back(*db), add ? cidr + " may now connect to " + db->Name + "." : cidr + " can no longer connect.");
}

}  // namespace

void dbRemoteAction(Page& p) {
  const auto action = p.pathValue("action");
  if (action == "add") return dbRemote(p, true);
  if (action == "remove") return dbRemote(p, false);
  p.notFound();
}

void engineRemote(Page& p) {
  const auto engine = p.pathValue("engine");
  if (!dbengine::RemoteCapable(engine)) return p.notFound();
  const bool wish = !p.form("remote").empty();
  const bool was = remoteEnabled(p.s, p.ctx(), engine);
  if (wish == was) return p.ok("/engines", "Nothing changed.");
  const auto key = remoteSettingKey(engine);
  try {
    p.st().SetSetting(p.ctx(), key, wish ? "true" : "false");
  } catch (const std::exception& e) {
    return p.failed("/engines", "Could not save the setting.", "remote access setting", e);
  }
  // The switch goes back on a context of its own: a browser that leaves must
  // not keep a setting the agent refused.
  try {
    pushOrUndo(p.s, p.ctx(), "remote access switch", [&](const Context& c) { syncRemote(p.s, c); },
               [&](const Context& c) {
                 p.st().SetSetting(c, key, was ? "true" : "false");
                 syncRemote(p.s, c);
               });
  } catch (const std::exception& e) {
    p.warn("remote database access", e);
    return p.fail("/engines", "The server could not change remote access: " + daemonMessage(e));
  }
  p.audit("engine.remote", "engine", engine, {{"enabled", wish}});
  p.ok("/engines", wish ? "Remote connections are allowed for " + engine +
                              ", from the addresses customers list for each database, over TLS only."
                        : "Remote connections to " + engine + " are closed.");
}

}  // namespace velqor::web
