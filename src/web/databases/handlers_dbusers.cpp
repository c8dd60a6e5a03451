// Extra users of a database: added with full or read-only access, their
// passwords shown and replaced, removed. Each change is made at the agent
// and in the store, audited against the database, and followed by a quiet
// push of the remote-access rules, which list the extra users.
#include "base/strings.h"
#include "client/ops/databases.h"
#include "dbengine/dbengine.h"
#include "secrets/secrets.h"
#include "web/core/page.h"
#include "web/core/saga.h"
#include "web/databases/databases.h"

namespace velqor::web {

namespace {

std::string back(const store::Database& d) { return "/databases/" + d.ID; }
std::string dbUserAAD(const std::string& id) { return "database_users:" + id; }

std::string seal(Page& p, const std::string& password, const std::string& id) {
  if (!p.s.secretsBox()) throw Error("no secrets box");
  return p.s.secretsBox()->Seal(password, dbUserAAD(id));
}

void showSecret(Page& p, const std::string& title, const dbSecretData& sec) {
  p.noStore();
  p.show("database_secret", title, sec);
}

void userReset(Page& p, const store::Database& db, const store::DatabaseUser& u) {
  std::string password, sealed;
  try {
    password = newDatabasePassword();
  } catch (const std::exception& e) {
    return p.failed(back(db), "Could not generate a password.", "generate database password", e);
  }
  try {
    sealed = seal(p, password, u.ID);
  } catch (const std::exception& e) {
    return p.failed(back(db), "Could not protect the password.", "seal database password", e);
  }
  try {
    client::DBUserPassword(p.agent(), p.ctx(),
                           {.Engine = db.Engine, .Database = db.Name, .User = u.Name, .Password = password});
  } catch (const std::exception& e) {
    p.warn("database user password", e);
    return p.fail(back(db), "The server could not change the password: " + daemonMessage(e));
  }
  try {
    p.st().SetDatabaseUserPassword(p.ctx(), u.ID, sealed);
  } catch (const std::exception& e) {
    return p.failed(back(db), "The password was changed on the server but could not be stored. Generate it again.",
                    "store database user password", e);
  }
  p.audit("database.user_reset_password", "database", db.ID, {{"name", db.Name}, {"user", u.Name}});
  showSecret(p, u.Name, userSecret(password, db, u));
}

// What the journal needs to drop the login at the host.
nlohmann::json loginData(const store::Database& db, const std::string& user) {
  return {{"engine", db.Engine}, {"database", db.Name}, {"user", user}};
}

// Whether the agent's refusal of a login's drop says the login is gone: the
// host lacks it, or lacks its database, which was dropped with every login
// on record then (a login is on record before the host makes it).
bool loginGone(const std::exception& e, const std::string& user, const std::string& database) {
  return goneAlready(e, {user, database});
}

// Drops a login at the host (one it does not have counts as dropped), then
// its row.
void dropLogin(const Server& s, const Context& ctx, const std::string& id, const nlohmann::json& login) {
  const auto user = login.value("user", ""), database = login.value("database", "");
  try {
    client::DBUserDrop(s.requireAgent(), ctx, {.Engine = login.value("engine", ""), .Database = database, .User = user});
  } catch (const std::exception& e) {
    if (!loginGone(e, user, database)) throw;
  }
  s.store().DeleteDatabaseUser(ctx, id);
}

// A login creation cut off by a crash, or whose undo failed: its password
// was shown to nobody, so the login goes again.
std::string resumeLoginCreate(const Server& s, const Context& ctx, const store::JournalEntry& e, JournalPass&) {
  dropLogin(s, ctx, e.ObjectID, e.Data);
  syncRemoteQuietly(s, ctx, e.Data.value("engine", ""));
  return "undone";
}

// A removal cut off by a crash: it was confirmed, so it is finished.
std::string resumeLoginDelete(const Server& s, const Context& ctx, const store::JournalEntry& e, JournalPass&) {
  dropLogin(s, ctx, e.ObjectID, e.Data);
  syncRemoteQuietly(s, ctx, e.Data.value("engine", ""));
  return "finished";
}

const bool kResumes = registerChange("database.user_create", resumeLoginCreate) &&
                      registerChange("database.user_delete", resumeLoginDelete);

void userDelete(Page& p, const store::Database& db, const store::DatabaseUser& u) {
  std::optional<Change> ch;
  try {
    ch.emplace(p.s, p.ctx(), "database.user_delete", "database_user", u.ID, "db.user.drop", loginData(db, u.Name));
  } catch (const std::exception& e) {
    return p.failed(back(db), "Could not remove the user.", "delete database user", e);
  }
  try {
    client::DBUserDrop(p.agent(), p.ctx(), {.Engine = db.Engine, .Database = db.Name, .User = u.Name});
  } catch (const std::exception& e) {
    // A login the host no longer has is where an earlier try ended after
    // the host's part: the retry finishes the job.
    if (!loginGone(e, u.Name, db.Name)) {
      ch->end();
      p.warn("drop database user", e);
      return p.fail(back(db), "The server could not remove the user: " + daemonMessage(e));
    }
  }
  try {
    p.st().DeleteDatabaseUser(p.ctx(), u.ID);
  } catch (const std::exception& e) {
    ch->leave("delete database user", e);  // the journal pass removes the row
    return p.failed(back(db), "The user was removed from the server but its record could not be.",
                    "delete database user", e);
  }
  p.audit("database.user_delete", "database", db.ID, {{"name", db.Name}, {"user", u.Name}});
  ch->end();
  syncRemoteQuietly(p.s, p.ctx(), db.Engine);
  p.ok(back(db), "Removed the user " + u.Name + ".");
}

void userReveal(Page& p, const store::Database& db, const store::DatabaseUser& u) {
  std::string password;
  try {
    if (u.Sealed.empty()) throw Error("no password stored");
    if (!p.s.secretsBox()) throw Error("no secrets box");
    password = p.s.secretsBox()->Open(u.Sealed, dbUserAAD(u.ID));
  } catch (const std::exception& e) {
    p.warn("open database user password", e);
    return p.fail(back(db), "The stored password cannot be read. Generate a new one.");
  }
  p.audit("database.user_reveal_password", "database", db.ID, {{"name", db.Name}, {"user", u.Name}});
  showSecret(p, u.Name, userSecret(password, db, u));
}

}  // namespace

dbSecretData userSecret(const std::string& password, const store::Database& db, const store::DatabaseUser& u) {
  auto d = secretData(db.ID, db.Name, db.Engine, password, false);
  d.User = u.Name;
  d.ReadOnly = u.ReadOnly;
  const auto from = "://" + db.Name + ":";
  if (auto at = d.URL.find(from); at != std::string::npos) d.URL.replace(at, from.size(), "://" + u.Name + ":");
  return d;
}

void dbUserCreate(Page& p) {
  auto db = visibleDB(p);
  if (!db) return;
  auto owner = p.found("read database owner", [&] { return p.st().UserByID(p.ctx(), db->UserID); });
  if (!owner) return p.notFound();
  const auto suffix = str::toLower(str::trimSpace(p.form("suffix")));
  const auto name = owner->Username + "_" + suffix;
  bool good = !suffix.empty();
  if (good) try {
      dbengine::CheckName(name);
    } catch (const std::exception&) {
      good = false;  // answered below with the one sentence for every bad name
    }
  if (!good)
    return p.fail(back(*db),
                  "User name: the owner's user name plus '_' plus your part must be 2-31 characters (letters, "
                  "digits, '_'); this one is \"" +
                      name + "\".");
  store::DatabaseUser u;
  u.DatabaseID = db->ID;
  u.Engine = db->Engine;
  u.Name = name;
  u.ReadOnly = p.form("access") == "read";
  std::string password;
  try {
    password = newDatabasePassword();
  } catch (const std::exception& e) {
    return p.failed(back(*db), "Could not generate a password.", "generate database password", e);
  }
  try {
    u.ID = newUUID();
    u.Sealed = seal(p, password, u.ID);
  } catch (const std::exception& e) {
    return p.failed(back(*db), "Could not protect the password.", "seal database password", e);
  }
  // The row comes with its journal entry: a login cut off, or refused and
  // not yet taken back, is the journal pass's to undo.
  store::JournalStart start{"database.user_create", "database_user", "db.user.create", loginData(*db, name)};
  try {
    p.st().AddDatabaseUser(p.ctx(), u, &start);
  } catch (const std::exception& e) {
    if (is(e, store::ErrExists)) return p.fail(back(*db), "The name " + name + " is taken.");
    if (is(e, store::ErrLimit))
      return p.fail(back(*db), std::string("This database has as many users as it can have: ") + e.what() + ".");
    return p.failed(back(*db), "Could not add the user.", "add database user", e);
  }
  Change ch(p.s, start);
  try {
    client::DBUserCreate(p.agent(), p.ctx(),
                         {.Engine = db->Engine, .Database = db->Name, .User = name, .Password = password,
                          .ReadOnly = u.ReadOnly});
  } catch (const std::exception& e) {
    undoLogged(p.s, p.ctx(), ch, e, [&](const Context& c) { p.st().DeleteDatabaseUser(c, u.ID); });
    p.warn("create database user", e);
    return p.fail(back(*db), "The server could not add the user: " + daemonMessage(e));
  }
  p.audit("database.user_create", "database", db->ID,
          {{"name", db->Name}, {"user", name}, {"read_only", u.ReadOnly}});
  ch.end();
  syncRemoteQuietly(p.s, p.ctx(), db->Engine);
  auto sec = userSecret(password, *db, u);
  sec.Created = true;
  showSecret(p, name, sec);
}

void dbUserAction(Page& p) {
  auto db = visibleDB(p);
  if (!db) return;
  auto u = p.found("read database user",
                   [&] { return p.st().DatabaseUserByID(p.ctx(), db->ID, p.pathValue("uid")); });
  if (!u) return p.notFound();
  const auto action = p.pathValue("action");
  if (action == "reset") return userReset(p, *db, *u);
  if (action == "delete") return userDelete(p, *db, *u);
  if (action == "reveal") return userReveal(p, *db, *u);
  p.notFound();
}

}  // namespace velqor::web
