// The database pages: the list with its search, the new-database form, one
// database's page and its actions (show or replace the password, download a
// dump, drop it, give it to another owner). A database outside the user's
// scope is answered like one that does not exist.
#include <filesystem>

#include "base/strings.h"
#include "client/ops/databases.h"
#include "dbengine/dbengine.h"
#include "secrets/secrets.h"
#include "files/files.h"
#include "web/core/download.h"
#include "web/core/owners.h"
#include "web/core/page.h"
#include "web/core/paging.h"
#include "web/databases/databases.h"

namespace velqor::web {

namespace {

// Reaches the page as MaxUsers, and to_json sets Full once the list is that long: 9 extra users
// leave Full false, 10 set it.
constexpr int kMaxUsers = 10;
const std::string kDefaultAdminer = "/usr/share/velqor/adminer/index.php";

// Built from the id, not the name, because visibleDB looks the row up by the path's {id}.
std::string back(const store::Database& d) { return "/databases/" + d.ID; }

// One entry of a select list. Owners use the id as Value and a readable Label; engines use the
// same string for both.
struct option {
  std::string Value, Label;
  bool Selected = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(option, Value, Label, Selected)

// --- the list

struct dbRow {
  store::Database DB;
  int Port = 0;
};
void to_json(nlohmann::json& j, const dbRow& r) {
  j = {{"ID", r.DB.ID},       {"Name", r.DB.Name}, {"Engine", r.DB.Engine},
       {"Owner", r.DB.Owner}, {"Port", r.Port},    {"Host", "127.0.0.1:" + std::to_string(r.Port)}};
}

struct dbListData {
  std::vector<dbRow> Rows;
  pager Pager;
  bool Admin = false;
};
// Any looks at the rows of the page shown, after search and paging, so it is also false when
// databases exist but none matches Q.
void to_json(nlohmann::json& j, const dbListData& d) {
  j = {{"Rows", d.Rows}, {"Pager", d.Pager}, {"Any", !d.Rows.empty()}, {"Q", d.Pager.Q}, {"Admin", d.Admin}};
}

// All databases in scope are read in one statement, then searched and cut
// here: 25 a page.
void dbList(Page& p) {
  // A failed read is logged and leaves this empty, so the page is still shown, with no rows.
  std::vector<store::Database> all;
  try {
    all = p.st().ListDatabases(p.ctx(), p.who().User);
  } catch (const std::exception& e) {
    p.log().error("list databases", {{"err", e}});
  }
  auto lr = parseList(p.r);
  dbListData d;
  // The search text is matched against name, owner and engine. d.Pager is filled here as an
  // output, and to_json later takes Q from it, so this call has to come before the page is shown.
  auto kept = paginate(
      all, lr.Q, lr.Page,
      [](const store::Database& db, std::string_view q) { return hasAny(q, {db.Name, db.Owner, db.Engine}); },
      d.Pager);
  d.Rows.reserve(kept.size());
  // Ports are looked up only for the rows kept for this page, not for the whole list.
  for (auto& db : kept) d.Rows.push_back({db, dbengine::EnginePort(db.Engine)});
  d.Admin = p.who().User.Role == "admin";
  p.show("databases", "Databases", d);
}

// --- the form

struct dbFormView {
  const dbForm& f;
};
void to_json(nlohmann::json& j, const dbFormView& v) {
  std::vector<option> owners, engines;
  for (const auto& u : v.f.Owners) owners.push_back({u.ID, u.Username, u.ID == v.f.Owner});
  for (const auto& e : v.f.Engines) engines.push_back({e, e, e == v.f.Engine});
  j = {{"Owners", owners}, {"Engines", engines}, {"AnyEngine", !engines.empty()}, {"Suffix", v.f.Suffix},
       {"Error", v.f.Error}};
}

void dbNewForm(Page& p) {
  auto f = dbFormData(p);
  p.show("database_form", "New database", dbFormView{f});
}

void dbCreate(Page& p) {
  // The form is loaded afresh and then overwritten with the posted values, so a refusal shows the
  // page again with the full lists and what was typed.
  auto f = dbFormData(p);
  f.Owner = p.form("owner");
  f.Engine = p.form("engine");
  // createDatabase expects the suffix trimmed and lower-cased already. For an owner "anna", a
  // typed " Shop " becomes "shop" here and the database is named "anna_shop" there.
  f.Suffix = str::toLower(str::trimSpace(p.form("suffix")));
  // Points into f.Owners, so that vector must not change until the last use below. Matching
  // against the offered list also means that a posted id the user was not offered ends in the
  // refusal.
  const store::User* owner = nullptr;
  for (const auto& u : f.Owners)
    if (u.ID == f.Owner) owner = &u;
  if (!owner) return p.refuse("database_form", "New database", dbFormView{f}, "Choose who owns this database.");
  // Comes back empty when the package cannot be read. createDatabase then refuses an installed
  // engine as not included, so a failed read never widens what an owner may create.
  auto allowed = allowedEngines(p, owner->ID);
  // The empty Password makes createDatabase generate one. Every failure comes back as a sentence
  // in Problem, which is shown on the form.
  auto res = createDatabase(p.s, p.ctx(),
                            {.Owner = *owner,
                             .Engine = f.Engine,
                             .Suffix = f.Suffix,
                             .Installed = f.Engines,
                             .Allowed = allowed,
                             .Password = ""});
  if (!res.Problem.empty()) return p.refuse("database_form", "New database", dbFormView{f}, res.Problem);
  // createDatabase writes no audit entry, so it is done here, once the creation has succeeded. The
  // details leave the password out.
  p.audit("database.create", "database", res.ID,
          {{"name", res.Secret.Name}, {"engine", f.Engine}, {"owner", owner->Username}});
  p.noStore();
  p.show("database_secret", "Database created", res.Secret);
}

// --- one database

// The accounts a database may be given to: none for a customer.
std::vector<store::User> dbMoveTargets(Page& p, const std::string& currentOwner) {
  if (p.who().User.Role == "customer") return {};
  std::vector<store::User> out;
  for (auto& u : owners(p))
    if (u.ID != currentOwner) out.push_back(std::move(u));
  return out;
}

bool adminerInstalled(const Page& p) {
  const auto& path = p.cfg().AdminerIndex.empty() ? kDefaultAdminer : p.cfg().AdminerIndex;
  // With the error_code overload, a missing or unreadable path gives false instead of throwing,
  // and the page simply goes without Adminer.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

struct dbViewData {
  store::Database DB;
  int Port = 0;
  std::string URL;
  bool Adminer = false;
  bool RemoteCapable = false;
  bool RemoteOn = false;
  std::vector<std::string> Remote;
  std::string PublicIP;
  std::vector<store::DatabaseUser> Users;
  int MaxUsers = kMaxUsers;
  std::vector<store::User> Owners;
};
void to_json(nlohmann::json& j, const dbViewData& d) {
  const auto& db = d.DB;
  // The second half of the pair is the file extension, the same one dbBackup puts on the
  // download's name.
  const auto ext = dbengine::DumpFormat(db.Engine).second;
  nlohmann::json users = nlohmann::json::array();
  // Each row carries the database's id beside its own, since the route for a user's action needs
  // both {id} and {uid}.
  for (const auto& u : d.Users)
    users.push_back({{"ID", u.ID}, {"DBID", db.ID}, {"Name", u.Name}, {"ReadOnly", u.ReadOnly}});
  nlohmann::json remoteRows = nlohmann::json::array();
  for (const auto& c : d.Remote) remoteRows.push_back({{"CIDR", c}, {"DBID", db.ID}});
  std::vector<option> owners;
  for (const auto& u : d.Owners) owners.push_back({u.ID, u.Username + " (" + u.Role + ")", false});
  j = {{"DB",
        {{"ID", db.ID},
         {"Name", db.Name},
         {"Engine", db.Engine},
         {"Owner", db.Owner},
         {"DBUser", db.DBUser},
         {"Created", fmtTime(db.CreatedAt)}}},
       {"Port", d.Port},
       {"URL", d.URL},
       {"Adminer", d.Adminer},
       {"Postgres", db.Engine == "postgresql"},
       {"MySQL", db.Engine == "mysql"},
       {"Mongo", db.Engine == "mongodb"},
       {"Extension", ext},
       {"RemoteCapable", d.RemoteCapable},
       {"RemoteOn", d.RemoteOn},
       {"Remote", d.Remote},
       {"RemoteRows", remoteRows},
       {"AnyRemote", !d.Remote.empty()},
       {"LocalOnly", d.Remote.empty()},
       {"PublicIP", d.PublicIP},
       {"Users", users},
       {"MaxUsers", d.MaxUsers},
       {"Full", static_cast<int>(d.Users.size()) >= d.MaxUsers},
       {"Owners", owners},
       {"CanMove", !owners.empty()}};
}

void dbView(Page& p) {
  auto db = visibleDB(p);
  if (!db) return;
  // Nothing is unsealed for this page. The word PASSWORD stands in the URL where the real one
  // would be, and the port comes from the engine.
  auto sec = secretData(db->ID, db->Name, db->Engine, "PASSWORD", false);
  dbViewData d;
  d.DB = *db;
  d.Port = sec.Port;
  d.URL = sec.URL;
  d.Adminer = (db->Engine == "postgresql" || db->Engine == "mysql") && adminerInstalled(p);
  d.RemoteCapable = dbengine::RemoteCapable(db->Engine);
  d.PublicIP = p.cfg().WebIPv4;
  // A failed read falls back to an empty list, so the rest of the page still works. The
  // remote-access reads below do the same.
  d.Users = p.bestEffort("list database users", [&] { return p.st().DatabaseUsers(p.ctx(), db->ID); },
                         std::vector<store::DatabaseUser>{});
  // For an engine that cannot take remote access neither read is made: RemoteOn stays false and
  // Remote empty, which to_json turns into LocalOnly.
  if (d.RemoteCapable) {
    d.RemoteOn = p.bestEffort(
        "read remote access setting",
        [&] { return p.st().Setting(p.ctx(), remoteSettingKey(db->Engine)).value_or("") == "true"; }, false);
    d.Remote = p.bestEffort("list remote addresses", [&] { return p.st().RemoteAddresses(p.ctx(), db->ID); },
                            std::vector<std::string>{});
  }
  d.Owners = dbMoveTargets(p, db->UserID);
  p.show("database_view", db->Name, d);
}

// A password shown once: never kept by the browser, and a reload does not
// post again (data-location in the page).
void showSecret(Page& p, const std::string& title, const dbSecretData& sec) {
  p.noStore();
  p.show("database_secret", title, sec);
}

void dbReveal(Page& p) {
  auto db = visibleDB(p);
  if (!db) return;
  std::string password;
  try {
    // Throws when nothing is stored, when there is no secrets box, or when the seal does not open
    // for this row's id. The user is then sent to the reset, which does not need the old password.
    password = openDatabasePassword(p.s, *db);
  } catch (const std::exception& e) {
    p.warn("open database password", e);
    return p.fail(back(*db), "The stored password cannot be read. Reset it to get a new one.");
  }
  // Recorded before the page is written, and with the name only, never the password.
  p.audit("database.reveal_password", "database", db->ID, {{"name", db->Name}});
  showSecret(p, db->Name, secretData(db->ID, db->Name, db->Engine, password, false));
}

void dbReset(Page& p) {
  auto db = visibleDB(p);
  if (!db) return;
  std::string password, sealed;
  try {
    password = newDatabasePassword();
  } catch (const std::exception& e) {
    return p.failed(back(*db), "Could not generate a password.", "generate database password", e);
  }
  // Sealing comes before the agent is asked. If it fails, the server still has the old password
  // and the row still matches it.
  try {
    sealed = sealDatabasePassword(p.s, db->ID, password);
  } catch (const std::exception& e) {
    return p.failed(back(*db), "Could not protect the password.", "seal database password", e);
  }
  try {
    client::DBPassword(p.agent(), p.ctx(), {.Engine = db->Engine, .Name = db->Name, .Password = password});
  } catch (const std::exception& e) {
    p.warn("database password", e);
    return p.fail(back(*db), "The server could not change the password: " + daemonMessage(e));
  }
  // From here the server already uses the new password. If storing fails, the row keeps the old
  // seal, so revealing would show a password that no longer works until another reset succeeds;
  // the message asks for one.
  try {
    p.st().SetDatabasePassword(p.ctx(), db->ID, sealed);
  } catch (const std::exception& e) {
    return p.failed(back(*db), "The password was changed on the server but could not be stored. Reset it again.",
                    "store database password", e);
  }
  p.audit("database.reset_password", "database", db->ID, {{"name", db->Name}});
  showSecret(p, db->Name, secretData(db->ID, db->Name, db->Engine, password, false));
}

void dbDelete(Page& p) {
  auto db = visibleDB(p);
  if (!db) return;
  // An exact comparison: neither case nor surrounding spaces are forgiven. An empty or missing
  // field is refused too.
  if (p.form("confirm") != db->Name) return p.fail(back(*db), "Type the database name to confirm the deletion.");
  auto res = dropDatabase(p.s, p.ctx(), *db);
  switch (res.Failed) {
    case dbDropStep::done:
      break;
    case dbDropStep::users:
      return p.fail(back(*db), "The database's users could not be read; nothing was dropped. Try again.");
    case dbDropStep::agent:
      return p.fail(back(*db), "The server could not drop the database: " + res.Message);
    case dbDropStep::record:
      return p.fail(back(*db), "The database was dropped but its record could not be removed.");
  }
  // db is the copy read at the start, so its name and engine are still at hand although the row is
  // gone.
  p.audit("database.delete", "database", db->ID, {{"name", db->Name}, {"engine", db->Engine}});
  p.ok("/databases", "Dropped database " + db->Name + ".");
}

// The dump goes from the agent to the browser a piece at a time. Once the
// answer has started, a failure can only cut it: the browser then sees a
// broken download, never a shorter file that looks whole.
void dbBackup(Page& p) {
  auto db = visibleDB(p);
  if (!db) return;
  // Opening the dump is the last point where a failure can still be answered with a message,
  // because no header or body has been sent yet.
  std::unique_ptr<client::Reader> dump;
  try {
    dump = p.agent().DumpDatabase(p.ctx(), db->Engine, db->Name);
  } catch (const std::exception& e) {
    p.warn("dump database", e);
    return p.fail(back(*db), "Could not create the backup: " + daemonMessage(e));
  }
  auto [type, ext] = dbengine::DumpFormat(db->Engine);
  // Both headers must be set before sendStream writes the body.
  p.w.header().set("Content-Type", type);
  p.w.header().set("Content-Disposition", files::contentDisposition(db->Name + ext));
  std::string why;
  if (!sendStream(p.w, *dump, &why))
    p.log().warn("dump cut short", {{"database", db->Name}, {"err", why}});
  p.audit("database.backup", "database", db->ID, {{"name", db->Name}});
  dump->close();
}

void dbMove(Page& p) {
  auto db = visibleDB(p);
  if (!db) return;
  auto targets = dbMoveTargets(p, db->UserID);
  const store::User* to = nullptr;
  // A customer gets an empty target list and the current owner is never in it, so either case ends
  // in the refusal below.
  for (const auto& u : targets)
    if (u.ID == p.form("owner")) to = &u;
  if (!to) return p.fail(back(*db), "Choose who gets the database.");
  try {
    p.st().MoveDatabase(p.ctx(), db->ID, to->ID);
  } catch (const std::exception& e) {
    // The two package refusals get their own sentences naming the new owner; any other error is
    // answered in general terms.
    if (is(e, store::ErrEngineNotIncluded))
      return p.fail(back(*db), to->Username + "'s package does not include " + db->Engine + ".");
    if (is(e, store::ErrLimit))
      return p.fail(back(*db), to->Username + "'s package limit is reached: " + e.what());
    return p.failed(back(*db), "Could not move the database.", "move database", e);
  }
  // db was read before the move, so its Owner still names the previous one. The name keeps the old
  // prefix: "anna_shop" stays "anna_shop" under its new owner.
  p.audit("database.move", "database", db->ID, {{"name", db->Name}, {"from", db->Owner}, {"to", to->Username}});
  p.ok(back(*db), db->Name + " now belongs to " + to->Username + ". Its name, users and passwords are unchanged.");
}

}  // namespace

// The handlers here call this first and must return at once on nullopt, since the answer has been
// written by then. The access check runs only when a row was found, as it needs that row's UserID.
std::optional<store::Database> visibleDB(Page& p) {
  auto db = p.found("read database", [&] { return p.st().DatabaseByID(p.ctx(), p.pathValue("id")); });
  if (!db || !mayAccessOwner(p.s, p.ctx(), db->UserID, p.who().User)) {
    p.notFound();
    return std::nullopt;
  }
  return db;
}

// Shared by the empty form and the posted one. Engine and Suffix stay empty here; dbCreate fills
// them from the request.
dbForm dbFormData(Page& p) {
  dbForm f;
  f.Owners = owners(p);
  f.Owner = p.who().User.ID;
  f.Engines = installedEngines(p.s, p.ctx());
  return f;
}

std::vector<std::string> allowedEngines(Page& p, const std::string& ownerID) {
  return p.bestEffort("allowed engines", [&] { return p.st().AllowedEngines(p.ctx(), ownerID); },
                      std::vector<std::string>{});
}

// The {id} in these patterns is the name visibleDB reads with pathValue, so the two must change
// together. Revealing a password is a POST as well: it writes an audit entry.
void dbRoutes(Routes& m) {
  m.page("GET /databases", dbList);
  m.page("GET /databases/new", dbNewForm);
  m.page("POST /databases/new", dbCreate);
  m.page("GET /databases/{id}", dbView);
  m.page("POST /databases/{id}/reveal", dbReveal);
  m.page("POST /databases/{id}/reset", dbReset);
  m.page("POST /databases/{id}/delete", dbDelete);
  m.page("POST /databases/{id}/owner", dbMove);
  m.page("POST /databases/{id}/backup", dbBackup);
  m.page("POST /databases/{id}/users/new", dbUserCreate);
  m.page("POST /databases/{id}/users/{uid}/{action}", dbUserAction);
  m.page("POST /databases/{id}/remote/{action}", dbRemoteAction);
}

}  // namespace velqor::web
