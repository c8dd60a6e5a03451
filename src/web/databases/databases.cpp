// Database creation: the checks, the sealed password, the row within the
// owner's package and the agent's database, undone when the agent fails;
// the drop of a database with its extra users.
#include "web/databases/databases.h"

#include <openssl/rand.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "base/strings.h"
#include "client/ops/databases.h"
#include "dbengine/dbengine.h"
#include "secrets/secrets.h"
#include "web/core/saga.h"
#include "web/core/server.h"

namespace velqor::web {

namespace {

constexpr size_t kPasswordLength = 24;

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

void to_json(nlohmann::json& j, const dbSecretData& d) {
  j = {{"ID", d.ID},     {"Name", d.Name}, {"Engine", d.Engine}, {"Password", d.Password}, {"User", d.User},
       {"ReadOnly", d.ReadOnly}, {"Host", d.Host}, {"Port", d.Port}, {"URL", d.URL}, {"Created", d.Created},
       {"Extra", d.User != d.Name}};
}

std::string newUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw Error("no random bytes for an id");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // the RFC's variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

dbSecretData secretData(const std::string& id, const std::string& name, const std::string& engine,
                        const std::string& password, bool created) {
  dbSecretData d;
  d.ID = id;
  d.Name = name;
  d.Engine = engine;
  d.Password = password;
  d.User = name;
  d.Host = "127.0.0.1";
  d.Port = dbengine::EnginePort(engine);
  std::string scheme = engine == "mysql" ? "mysql" : engine == "mongodb" ? "mongodb" : "postgresql";
  // User and password are escaped: a password taken over from elsewhere may
  // hold ':', '@', '/' or '%'.
  d.URL = scheme + "://" + str::percentEscapeStrict(name) + ":" + str::percentEscapeStrict(password) +
          "@127.0.0.1:" + std::to_string(d.Port) + "/" + name;
  if (engine == "mongodb") d.URL += "?authSource=" + name;
  d.Created = created;
  return d;
}

std::string newDatabasePassword() { return auth::GeneratePasswordString(kPasswordLength); }

std::vector<std::string> installedEngines(const Server& s, const Context& ctx) {
  if (!s.hasAgent()) return {};
  try {
    return client::DBEngines(s.requireAgent(), ctx).Engines;
  } catch (const std::exception& e) {
    // Shown as no engine installed; the pages still work without one.
    s.logger().warn("list database engines", {{"err", e}});
    return {};
  }
}

// The row's id is the seal's context: a sealed password copied to another
// row does not open there.
std::string sealDatabasePassword(const Server& s, const std::string& dbID, const std::string& password) {
  if (!s.secretsBox()) throw Error("no secrets box");
  return s.secretsBox()->Seal(password, "user_databases:" + dbID);
}

std::string openDatabasePassword(const Server& s, const store::Database& db) {
  if (db.Sealed.empty()) throw Error("no password stored");
  if (!s.secretsBox()) throw Error("no secrets box");
  return s.secretsBox()->Open(db.Sealed, "user_databases:" + db.ID);
}

dbResult createDatabase(const Server& s, const Context& ctx, dbRequest req) {
  auto problem = [](std::string p) { return dbResult{"", {}, std::move(p)}; };
  const auto& engine = req.Engine;
  if (!contains(req.Installed, engine)) return problem("This database engine is not installed on the server.");
  if (!contains(req.Allowed, engine)) return problem("The owner's package does not include " + engine + ".");

  const std::string name = req.Owner.Username + "_" + req.Suffix;
  bool valid = !req.Suffix.empty();
  try {
    dbengine::CheckName(name);
  } catch (const std::exception&) {
    valid = false;  // the refusal below says what a name must be
  }
  if (!valid)
    return problem(
        "Name: the owner's user name plus '_' plus your part must be 2-31 characters (letters, digits, '_'); this "
        "one is \"" +
        name + "\".");

  std::string password = req.Password;
  if (password.empty()) {
    try {
      password = newDatabasePassword();
    } catch (const std::exception& e) {
      s.logger().error("generate database password", {{"err", e}});
      return problem("Could not generate a password.");
    }
  }
  std::string id;
  try {
    id = newUUID();
  } catch (const std::exception& e) {
    s.logger().error("new database id", {{"err", e}});
    return problem("Could not create the database.");
  }
  std::string sealed;
  try {
    sealed = sealDatabasePassword(s, id, password);
  } catch (const std::exception& e) {
    s.logger().error("seal database password", {{"err", e}});
    return problem("Could not protect the password.");
  }

  // The row comes with its journal entry: a database cut off, or refused
  // and not yet taken back, is the pass's to undo.
  store::JournalStart start{"database.create", "database", "db.create", {{"engine", engine}, {"name", name}}};
  try {
    s.store().AddDatabase(ctx,
                          {.ID = id,
                           .UserID = req.Owner.ID,
                           .Owner = "",
                           .Engine = engine,
                           .Name = name,
                           .DBUser = name,
                           .Sealed = sealed,
                           .CreatedAt = {}},
                          &start);
  } catch (const std::exception& e) {
    if (is(e, store::ErrExists)) return problem("A database with this name already exists.");
    if (is(e, store::ErrLimit)) return problem(std::string("The owner's package limit is reached: ") + e.what());
    if (is(e, store::ErrEngineNotIncluded)) return problem("The owner's package does not include " + engine + ".");
    s.logger().error("add database", {{"err", e.what()}});
    return problem("Could not create the database.");
  }
  Change ch(s, start);
  try {
    client::DBCreate(s.requireAgent(), ctx, {.Engine = engine, .Name = name, .Password = password});
  } catch (const std::exception& e) {
    // Nothing may stay of a database the server does not have, also when the
    // request is gone by now.
    s.logger().warn("create database", {{"err", e}});
    undoLogged(s, ctx, ch, e, [&](const Context& u) { s.store().DeleteDatabase(u, id); });
    return problem("The server could not create the database: " + daemonMessage(e));
  }
  ch.end();
  return {id, secretData(id, name, engine, password, true), ""};
}

namespace {

// Drops a database at the host with the logins on record for it. One the
// host no longer has is where a drop cut off before ends: the retry finishes
// the job. A listed login the host reports missing (its removal went through
// at the host, or its creation never did, and its row waits for the journal
// pass) needs no dropping: the agent refuses the whole drop before it drops
// anything, so the drop is asked again without that login. Any other
// refusal is thrown.
void dropAtHost(const Server& s, const Context& ctx, const std::string& engine, const std::string& name,
                std::vector<std::string> users) {
  for (;;) {
    try {
      client::DBDrop(s.requireAgent(), ctx, {.Engine = engine, .Name = name, .Users = users});
      return;
    } catch (const std::exception& e) {
      if (goneAlready(e, {name})) return;
      auto missing = std::find_if(users.begin(), users.end(), [&](const std::string& u) { return goneAlready(e, {u}); });
      if (missing == users.end()) throw;
      s.logger().info("drop database: a listed login is gone already", {{"database", name}, {"user", *missing}});
      users.erase(missing);
    }
  }
}

}  // namespace

dbDropResult dropDatabase(const Server& s, const Context& ctx, const store::Database& db) {
  std::vector<store::DatabaseUser> users;
  try {
    users = s.store().DatabaseUsers(ctx, db.ID);
  } catch (const std::exception& e) {
    s.logger().error("list database users", {{"database", db.Name}, {"err", e}});
    return {dbDropStep::users, ""};
  }
  std::vector<std::string> names;
  for (const auto& u : users) names.push_back(u.Name);
  std::optional<Change> ch;
  try {
    ch.emplace(s, ctx, "database.delete", "database", db.ID, "db.drop",
               nlohmann::json{{"engine", db.Engine}, {"name", db.Name}, {"users", names}});
  } catch (const std::exception& e) {
    s.logger().error("delete database", {{"database", db.Name}, {"err", e}});
    return {dbDropStep::record, ""};
  }
  try {
    dropAtHost(s, ctx, db.Engine, db.Name, names);
  } catch (const std::exception& e) {
    ch->end();
    s.logger().warn("drop database", {{"database", db.Name}, {"err", e}});
    return {dbDropStep::agent, daemonMessage(e)};
  }
  try {
    s.store().DeleteDatabase(ctx, db.ID);
  } catch (const std::exception& e) {
    ch->leave("delete database", e);  // the journal pass removes the row
    s.logger().error("delete database", {{"database", db.Name}, {"err", e}});
    return {dbDropStep::record, ""};
  }
  ch->end();
  return {};
}

namespace {

// A creation cut off by a crash, or whose undo failed: the password was
// shown to nobody, so the database goes again, at the host (one it does not
// have counts as gone) and in the store.
std::string resumeDatabaseCreate(const Server& s, const Context& ctx, const store::JournalEntry& e, JournalPass&) {
  dropAtHost(s, ctx, e.Data.value("engine", ""), e.Data.value("name", ""), {});
  s.store().DeleteDatabase(ctx, e.ObjectID);
  return "undone";
}

// A drop cut off by a crash: it was confirmed, so it is finished.
std::string resumeDatabaseDelete(const Server& s, const Context& ctx, const store::JournalEntry& e, JournalPass&) {
  dropAtHost(s, ctx, e.Data.value("engine", ""), e.Data.value("name", ""),
             e.Data.value("users", std::vector<std::string>{}));
  s.store().DeleteDatabase(ctx, e.ObjectID);
  return "finished";
}

const bool kResumes = registerChange("database.create", resumeDatabaseCreate) &&
                      registerChange("database.delete", resumeDatabaseDelete);

}  // namespace

}  // namespace velqor::web
