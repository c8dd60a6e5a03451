// The users' pages: the list with disk and traffic use, creation with a
// system account, the edit form, deletion, bulk enable and disable, signing
// in as a managed account and back, and the reset of a user's second factor.
//
// Who manages whom: an administrator every other account (other
// administrators too, which he may edit but not delete, select for bulk
// actions or sign in as), a reseller his own customers. Accounts outside
// that reach are answered with the 404 page, exactly like missing ones.
#include "auth/password.h"
#include "base/strings.h"
#include "client/ops/users.h"
#include "dbengine/dbengine.h"
#include "validate/validate.h"
#include "web/users/users.h"
#include "web/users/accounts_view.h"
#include "web/databases/databases.h"
#include "web/ftp/ftp.h"
#include "web/mail/maildns.h"
#include "web/core/owners.h"
#include "web/core/page.h"
#include "web/jobs/traffic.h"
#include "web/core/paging.h"
#include "web/core/presence.h"
#include "web/core/saga.h"
#include "web/users/quota.h"
#include "web/sites/sites.h"
#include "web/startpage/startpage.h"
#include "web/signin/signin.h"

namespace velqor::web {

namespace {

bool canManage(const store::User& actor, const store::User& target) {
  if (actor.Role == "admin") return target.ID != actor.ID;
  if (actor.Role == "reseller") return target.Role == "customer" && target.ParentID && *target.ParentID == actor.ID;
  return false;
}

// The user of the path's {id} when the viewer manages him; otherwise the 404
// page has been written.
std::optional<store::User> loadManaged(Page& p) {
  auto target = p.found("read user", [&] { return p.st().UserByID(p.ctx(), p.pathValue("id")); });
  if (!target || !canManage(p.who().User, *target)) {
    p.notFound();
    return std::nullopt;
  }
  return target;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether the domain of that id has its mail on: then switching it on has
// pushed the mail configuration (a refused push takes the switch back).
bool mailIsOn(Page& p, const std::string& domainID, const store::User& owner) {
  return p.bestEffort(
      "list mail domains",
      [&] {
        for (const auto& m : p.st().MailDomains(p.ctx(), owner))
          if (m.ID == domainID) return m.Enabled;
        return false;
      },
      false);
}

// --- the form of new and edited users

struct userForm {
  std::optional<store::User> Editing;
  std::string Username, Email, FullName, Role = "customer", ParentID, PackageID;
  bool Active = true;
  std::vector<store::User> Resellers;
  bool ChooseParent = false;
  std::vector<store::Package> Packages;
  std::vector<std::string> Roles;
  std::string Error;
  std::string SiteDomain, SiteKind = "static", SitePHP;
  bool SiteWWW = true, SiteZone = true, SiteMail = false, MailOffered = false;
  bool Invite = false, CanInvite = false;
  std::string DBEngine, DBSuffix;
  std::vector<std::string> PHPVersions, DBEngines;
  int64_t MinPassword = 12;
};

void to_json(nlohmann::json& j, const userForm& f) {
  auto resellers = nlohmann::json::array();
  for (const auto& r : f.Resellers)
    resellers.push_back({{"ID", r.ID}, {"Username", r.Username}, {"Selected", r.ID == f.ParentID}});
  auto packages = nlohmann::json::array();
  for (const auto& p : f.Packages)
    packages.push_back({{"ID", p.ID},
                        {"Name", p.Name},
                        {"Kind", p.Kind},
                        {"OwnerName", p.OwnerID ? p.OwnerName : std::string()},
                        {"Selected", p.ID == f.PackageID}});
  auto roles = nlohmann::json::array();
  for (const auto& r : f.Roles) roles.push_back({{"Role", r}, {"Selected", r == f.Role}});
  auto php = nlohmann::json::array();
  for (const auto& v : f.PHPVersions) php.push_back({{"Version", v}, {"Selected", v == f.SitePHP}});
  auto engines = nlohmann::json::array();
  for (const auto& e : f.DBEngines) engines.push_back({{"Engine", e}, {"Selected", e == f.DBEngine}});
  j = {{"Username", f.Username},
       {"Email", f.Email},
       {"FullName", f.FullName},
       {"Role", f.Role},
       {"Active", f.Active},
       {"Resellers", resellers},
       {"AnyResellers", !f.Resellers.empty()},
       {"ChooseParent", f.ChooseParent},
       {"Packages", packages},
       {"Roles", roles},
       {"Error", f.Error},
       {"SiteDomain", f.SiteDomain},
       {"SiteStatic", f.SiteKind != "php"},
       {"SitePHPKind", f.SiteKind == "php"},
       {"PHPOptions", php},
       {"SiteWWW", f.SiteWWW},
       {"SiteZone", f.SiteZone},
       {"SiteMail", f.SiteMail},
       {"MailOffered", f.MailOffered},
       {"Invite", f.Invite},
       {"CanInvite", f.CanInvite},
       {"EngineOptions", engines},
       {"AnyEngines", !f.DBEngines.empty()},
       {"DBSuffix", f.DBSuffix},
       {"MinPassword", f.MinPassword}};
  // Always held, so that not_Editing is shown inside the page's data (where
  // the form's lists are), not at the root.
  j["Editing"] = f.Editing ? userJSON(*f.Editing) : nlohmann::json(nullptr);
}

userForm userFormData(Page& p) {
  userForm f;
  const auto& me = p.who().User;
  f.PHPVersions = phpVersions(p);
  f.DBEngines = installedEngines(p.s, p.ctx());
  f.MailOffered = mailServer(p.s, p.ctx()).Installed;
  f.SiteMail = f.MailOffered;
  f.CanInvite = canMail(p.s, p.ctx());
  if (!f.PHPVersions.empty()) f.SitePHP = f.PHPVersions[0];
  f.MinPassword = p.s.minPassword(p.ctx());
  if (me.Role == "admin") {
    f.Roles = {"customer", "reseller"};
    f.ChooseParent = true;
    for (auto& u : p.bestEffort("list users", [&] { return p.st().ListUsers(p.ctx(), me); }, std::vector<store::User>{}))
      if (u.Role == "reseller") f.Resellers.push_back(std::move(u));
    std::sort(f.Resellers.begin(), f.Resellers.end(),
              [](const store::User& a, const store::User& b) { return a.Username < b.Username; });
  } else {
    f.Roles = {"customer"};
  }
  f.Packages =
      p.bestEffort("list packages", [&] { return p.st().ListPackages(p.ctx(), me); }, std::vector<store::Package>{});
  return f;
}

// Whether creator may give the package to an account of role under parent:
// an administrator's own packages go to resellers, a customer gets a package
// of his own reseller.
bool packageUsable(const store::User& creator, const store::Package& pkg, const std::string& role,
                   const std::optional<store::User>& parent) {
  if (pkg.Kind != role || !pkg.Enabled) return false;
  if (creator.Role == "admin")
    return (!pkg.OwnerID && role == "reseller") || (pkg.OwnerID && parent && *pkg.OwnerID == parent->ID);
  if (creator.Role == "reseller") return pkg.OwnerID && *pkg.OwnerID == creator.ID;
  return false;
}

void userNewForm(Page& p) { p.show("user_form", "New user", userFormData(p)); }

// --- the result page of a creation

struct sitePart {
  std::string Domain;   // as asked for
  std::string Notes;    // createSite's message
  std::string Problem;  // empty: created
};
struct dbPart {
  dbSecretData Secret;
  std::string Problem;  // empty: created
};
struct createdData {
  store::User User;
  std::string Password;
  bool Generated = false, Invited = false;
  std::string InviteError;
  std::optional<sitePart> Site;
  std::optional<dbPart> DB;
};
void to_json(nlohmann::json& j, const createdData& d) {
  j = {{"User", userJSON(d.User)},
       {"Password", d.Password},
       {"Generated", d.Generated},
       {"Invited", d.Invited},
       {"InviteError", d.InviteError}};
  if (d.Site) j["Site"] = {{"Domain", d.Site->Domain}, {"Problem", d.Site->Problem}, {"Notes", d.Site->Notes}};
  if (d.DB) {
    const auto& sec = d.DB->Secret;
    j["DB"] = {{"Problem", d.DB->Problem}};
    if (d.DB->Problem.empty())
      j["DB"]["Secret"] = {{"Engine", sec.Engine}, {"Name", sec.Name}, {"User", sec.User},
                           {"Host", sec.Host},     {"Port", sec.Port}, {"Password", sec.Password}};
  }
}

// Removes the account's row again after the host refused it (or answered
// something that does not name the home folder); the request may be gone.
// An answer that did not read may still have made the account: it is taken
// away again (a host without it counts as done), so the name is free for the
// next try. Throws when either could not be done: the journal keeps it.
void undoCreate(const Server& s, const Context& u, const std::string& id, const std::string& username,
                const std::string& parent, bool hostMade) {
  try {
    s.store().DeleteUser(u, id);
  } catch (const std::exception& e) {
    if (!is(e, store::ErrNotFound)) throw;
  }
  if (hostMade && s.hasAgent()) {
    try {
      client::UserDelete(s.requireAgent(), u, {.Username = username, .Parent = parent, .RemoveFiles = true});
    } catch (const std::exception& e) {
      if (!goneAlready(e, {username})) throw;
    }
  }
}

// A creation cut off by a crash, or whose undo failed: an account whose
// row has its system user and home folder on record was made (the pass
// finishes it, which is its audit entry); any other is taken back at the
// host and in the store.
std::string resumeUserCreate(const Server& s, const Context& ctx, const store::JournalEntry& e, JournalPass& pass) {
  const auto username = e.Data.value("username", "");
  std::optional<store::User> u;
  try {
    u = s.store().UserByID(ctx, e.ObjectID);
  } catch (const std::exception& err) {
    if (!is(err, store::ErrNotFound)) throw;
  }
  if (u && e.Step != "undo" && u->LinuxUID && *u->LinuxUID > 0 && u->HomeDir && !u->HomeDir->empty()) return "finished";
  // The host made it and its system user is in the entry, not yet in the
  // row: stored now, then what the creation does after it for the host.
  if (u && e.Step == "linux_account") {
    const auto uid = e.Data.value("uid", int64_t{0});
    const auto home = e.Data.value("home", "");
    if (uid > 0 && !home.empty()) {
      s.store().SetLinuxAccount(ctx, u->ID, uid, home);
      u->LinuxUID = uid;
      u->HomeDir = home;
      applyDiskQuota(s, ctx, *u);
      pass.push("mail.sync", [&s](const Context& c) { syncMailQuietly(s, c); });
      return "finished";
    }
  }
  try {
    client::UserDelete(s.requireAgent(), ctx, {.Username = username, .Parent = e.Data.value("parent", ""), .RemoveFiles = true});
  } catch (const std::exception& err) {
    if (!goneAlready(err, {username})) throw;
  }
  if (u) s.store().DeleteUser(ctx, u->ID);
  return "undone";
}

// A deletion cut off by a crash: the administrator confirmed it and the
// host may have gone ahead, so it is finished.
std::string resumeUserDelete(const Server& s, const Context& ctx, const store::JournalEntry& e, JournalPass& pass) {
  try {
    client::UserDelete(s.requireAgent(), ctx,
                       {.Username = e.Data.value("username", ""),
                        .Parent = e.Data.value("parent", ""),
                        .RemoveFiles = e.Data.value("files", false)});
  } catch (const std::exception& err) {
    if (!goneAlready(err, {e.Data.value("username", "")})) throw;
  }
  try {
    s.store().DeleteUser(ctx, e.ObjectID);
  } catch (const std::exception& err) {
    if (!is(err, store::ErrNotFound)) throw;
  }
  pass.push("mail.sync", [&s](const Context& c) { syncMailQuietly(s, c); });
  pass.push("ftp.sync", [&s](const Context& c) { syncFTPQuietly(s, c); });
  return "finished";
}

const bool kResumes = registerChange("user.create", resumeUserCreate) && registerChange("user.delete", resumeUserDelete);

void userCreate(Page& p) {
  const auto me = p.who().User;
  auto f = userFormData(p);
  f.Username = lower(std::string(str::trimSpace(p.form("username"))));
  f.Email = std::string(str::trimSpace(p.form("email")));
  f.FullName = std::string(str::trimSpace(p.form("full_name")));
  f.Role = p.form("role");
  f.ParentID = p.form("parent_id");
  f.PackageID = p.form("package_id");
  f.Active = !p.form("active").empty();
  f.Invite = !p.form("invite").empty();
  f.SiteDomain = lower(std::string(str::trimSpace(p.form("site_domain"))));
  f.SiteKind = p.form("site_kind");
  f.SitePHP = p.form("site_php");
  f.SiteWWW = !p.form("site_www").empty();
  f.SiteZone = !p.form("site_zone").empty();
  f.SiteMail = !p.form("site_mail").empty();
  f.DBEngine = p.form("db_engine");
  f.DBSuffix = lower(std::string(str::trimSpace(p.form("db_suffix"))));
  const std::string typed = p.form("password");
  // A refusal shows the form as typed (the user name in the case it was
  // typed in, though it is checked and stored lower-cased), the text under
  // the field it is about ("" for the form as a whole).
  auto refuse = [&, typedName = std::string(str::trimSpace(p.form("username"))),
                 typedSite = std::string(str::trimSpace(p.form("site_domain"))),
                 typedSuffix = std::string(str::trimSpace(p.form("db_suffix")))](const std::string& msg,
                                                                                 const std::string& field = "") {
    f.Username = typedName;
    f.SiteDomain = typedSite;
    f.DBSuffix = typedSuffix;
    p.refuseField("user_form", "New user", f, field, msg);
  };

  if (!contains(f.Roles, f.Role)) return refuse("This role is not allowed.", "role");
  try {
    validate::Username(f.Username);
  } catch (const std::exception&) {  // the refusal says what a user name must be
    return refuse(
        "User name: 2-32 characters, lower-case letters, digits, '-' or '_', starting with a letter; some names are "
        "reserved.",
        "username");
  }
  if (!validate::Email(f.Email) || f.Email.size() > 254) return refuse("Enter a valid e-mail address.", "email");
  std::string password = typed;
  if (!typed.empty()) {
    try {
      p.s.passwordPolicy(p.ctx(), typed);
    } catch (const std::exception& e) {
      return refuse(e.what(), "password");
    }
  } else {
    try {
      password = auth::GeneratePasswordString(20);
    } catch (const std::exception& e) {
      p.log().error("generate password", {{"path", p.r.url.path}, {"err", e}});
      return refuse("Could not generate a password.");
    }
  }
  if (!f.SiteDomain.empty()) {
    try {
      validate::Domain(f.SiteDomain);
    } catch (const std::exception&) {  // the refusal says what a domain name must be
      return refuse("First site: enter a valid domain name, for example example.com.", "site_domain");
    }
    if (f.SiteKind != "static" && f.SiteKind != "php") return refuse("First site: choose static or PHP.", "site_kind");
    if (f.SiteKind == "php" && !contains(f.PHPVersions, f.SitePHP))
      return refuse("First site: choose an installed PHP version.", "site_php");
  }
  if (!f.DBEngine.empty()) {
    if (!contains(f.DBEngines, f.DBEngine)) return refuse("Database: this engine is not installed on the server.", "db_engine");
    auto name = f.Username + "_" + f.DBSuffix;
    bool valid = !f.DBSuffix.empty();
    try {
      dbengine::CheckName(name);
    } catch (const std::exception&) {
      valid = false;  // the refusal below says what a name must be
    }
    if (!valid)
      return refuse("Database: the name \"" + name + "\" is not valid (2-31 characters: letters, digits, '_').",
                    "db_suffix");
  }
  std::optional<store::User> parent;
  if (me.Role == "reseller") {
    parent = me;
  } else if (f.Role == "customer") {
    try {
      if (!f.ParentID.empty()) parent = p.st().UserByID(p.ctx(), f.ParentID);
    } catch (const std::exception& e) {
      // Only a missing reseller is one to choose; a failed read is a failure.
      if (!is(e, store::ErrNotFound)) {
        p.log().error("read reseller", {{"path", p.r.url.path}, {"err", e}});
        return refuse("Could not create the user.");
      }
    }
    if (!parent || parent->Role != "reseller")
      return refuse("Choose the reseller this customer belongs to (create a reseller first if there is none).",
                    "parent_id");
  }
  std::optional<store::Package> pkg;
  if (!f.PackageID.empty()) {
    try {
      pkg = p.st().PackageByID(p.ctx(), f.PackageID);
    } catch (const std::exception& e) {
      // Only a missing package is one that cannot be used; a failed read is a failure.
      if (!is(e, store::ErrNotFound)) {
        p.log().error("read package", {{"path", p.r.url.path}, {"err", e}});
        return refuse("Could not create the user.");
      }
    }
    if (!pkg || !packageUsable(me, *pkg, f.Role, parent))
      return refuse("The selected package cannot be used for this user.", "package_id");
  }
  // What the first site and database will need of the package is known now:
  // refused here, before the account is made, instead of failing after it.
  if (f.Role != "admin") {
    if (!f.SiteDomain.empty()) {
      if (!pkg) return refuse("First site: choose a package for the user; without one he can have no site.", "package_id");
      if (pkg->MaxSites <= 0) return refuse("First site: the chosen package holds no site.", "package_id");
    }
    if (!f.DBEngine.empty()) {
      if (!pkg)
        return refuse("Database: choose a package for the user; without one he can have no database.", "package_id");
      if (!contains(pkg->DBEngines, f.DBEngine))
        return refuse("Database: the chosen package does not include " + f.DBEngine + ".", "db_engine");
      int64_t room = f.DBEngine == "postgresql" ? pkg->MaxPG : f.DBEngine == "mysql" ? pkg->MaxMySQL : pkg->MaxMongo;
      if (room <= 0) return refuse("Database: the chosen package holds no " + f.DBEngine + " database.", "db_engine");
    }
  }
  p.releaseDB();
  std::string hash;
  try {
    hash = auth::HashPassword(password);
  } catch (const std::exception& e) {
    p.log().error("hash password", {{"path", p.r.url.path}, {"err", e}});
    return refuse("Could not hash the password.");
  }
  store::User nu;
  nu.Username = f.Username;
  nu.Email = f.Email;
  nu.PasswordHash = hash;
  nu.FullName = f.FullName;
  nu.Role = f.Role;
  if (parent) nu.ParentID = parent->ID;
  if (pkg) nu.PackageID = pkg->ID;
  nu.IsActive = f.Active;
  const std::string parentName = parent ? parent->Username : std::string();
  // The row comes with its journal entry: an account cut off before the
  // host made it, or refused and not yet taken back, is the pass's to undo.
  store::JournalStart start{"user.create", "user", "user.create",
                            {{"username", nu.Username}, {"parent", parentName}}};
  std::string id;
  try {
    id = p.st().CreateCustomerChecked(p.ctx(), nu, pkg, &start);
  } catch (const std::exception& e) {
    if (is(e, store::ErrExists)) return refuse("That user name or e-mail is already in use.", "username");
    if (is(e, store::ErrPoolExceeded))
      return refuse(std::string("The reseller's package does not allow this: ") + e.what(), "package_id");
    p.log().error("create user", {{"path", p.r.url.path}, {"err", e}});
    return refuse("Could not create the user.");
  }
  nu.ID = id;
  Change ch(p.s, start);

  client::UserCreateReply made;
  try {
    made = client::UserCreate(p.agent(), p.ctx(),
                              {.Username = nu.Username, .Parent = parentName, .Index = startPage(p.s, p.ctx(), nu)});
  } catch (const std::exception& e) {
    // A reply that does not read leaves the account on the host without its
    // home folder on record: undone like a refusal.
    bool hostMade = is(e, client::ErrInvalidResponse);
    undoLogged(p.s, p.ctx(), ch, e,
               [&](const Context& u) { undoCreate(p.s, u, id, nu.Username, parentName, hostMade); });
    p.log().error("user.create", {{"err", e.what()}});
    return refuse("The server could not create the account: " + daemonMessage(e));
  }
  if (made.Root.empty() || made.UID <= 0) {
    undoLogged(p.s, p.ctx(), ch, Error("the reply names no uid or home folder"),
               [&](const Context& u) { undoCreate(p.s, u, id, nu.Username, parentName, true); });
    p.log().error("user.create", {{"err", "the reply names no uid or home folder"}});
    return refuse("The server could not create the account: velqord returned an invalid response");
  }
  try {
    p.st().SetLinuxAccount(p.ctx(), id, made.UID, made.Root);
  } catch (const std::exception& e) {
    p.log().error("store linux account", {{"user", nu.Username}, {"err", e.what()}});
    // The account stands at the host without its system user on record. The
    // entry keeps what the host made, and the journal pass stores it; when
    // the entry cannot take it either, the account is taken back. Either way
    // nothing else is set up for it now.
    try {
      ch.step("linux_account", {{"uid", made.UID}, {"home", made.Root}});
    } catch (const std::exception& why) {
      p.log().error("journal linux account", {{"user", nu.Username}, {"err", why.what()}});
      undoLogged(p.s, p.ctx(), ch, e, [&](const Context& u) { undoCreate(p.s, u, id, nu.Username, parentName, true); });
      return refuse("Could not create the user.");
    }
    ch.leave("store linux account", e);
    return refuse("The account was made on the server but could not be stored completely; the panel completes it "
                  "within a minute. Nothing else was set up for it: once it is listed, add its site or database and, "
                  "if its password was generated, set a new one.");
  }
  p.audit("user.create", "user", id, {{"username", nu.Username}, {"role", nu.Role}});
  ch.end();
  createdData d;
  d.User = nu;
  try {
    d.User = p.st().UserByID(p.ctx(), id);
  } catch (const std::exception& e) {
    p.warn("read created user", e);  // the record as created stands in
  }
  applyDiskQuota(p.s, p.ctx(), d.User);
  d.Password = password;
  d.Generated = typed.empty();
  if (f.Invite && f.CanInvite) {
    try {
      sendPasswordLink(p.s, p.ctx(), "invite", d.User);
      d.Invited = true;
      p.audit("user.invite", "user", id, {{"email", d.User.Email}});
    } catch (const std::exception& e) {
      p.log().warn("invitation mail", {{"user", d.User.Username}, {"err", e.what()}});
      d.InviteError = "The invitation could not be sent; give the password above instead.";
    }
  }
  // The first site and database belong to the account that now exists: a
  // failure of either is reported on the result page and undoes nothing.
  bool mailPushed = false;
  if (!f.SiteDomain.empty()) {
    siteRequest req;
    req.Owner = d.User;
    req.Domain = f.SiteDomain;
    req.Kind = f.SiteKind;
    req.PHP = f.SitePHP;
    req.WWW = f.SiteWWW;
    req.CreateZone = f.SiteZone;
    req.Mail = f.SiteMail && f.MailOffered;
    req.PHPVersions = f.PHPVersions;
    auto res = createSite(p.s, p.ctx(), req);
    d.Site = sitePart{f.SiteDomain, res.Message, res.Problem};
    if (res.Problem.empty())
      p.audit("site.create", "domain", res.ID,
              {{"domain", f.SiteDomain}, {"kind", f.SiteKind}, {"owner", d.User.Username}});
    if (req.Mail && res.Problem.empty()) mailPushed = mailIsOn(p, res.ID, d.User);
  }
  // The mail configuration names every customer: the new one goes out with
  // it, once (switching the first site's mail on pushed it already).
  if (!mailPushed) syncMailQuietly(p.s, p.ctx());
  if (!f.DBEngine.empty()) {
    auto allowed = p.bestEffort(
        "allowed engines", [&] { return p.st().AllowedEngines(p.ctx(), id); }, std::vector<std::string>{});
    auto res = createDatabase(p.s, p.ctx(),
                              {.Owner = d.User,
                               .Engine = f.DBEngine,
                               .Suffix = f.DBSuffix,
                               .Installed = f.DBEngines,
                               .Allowed = allowed,
                               .Password = ""});
    d.DB = dbPart{res.Secret, res.Problem};
    if (res.Problem.empty())
      p.audit("database.create", "database", res.ID,
              {{"name", res.Secret.Name}, {"engine", f.DBEngine}, {"owner", d.User.Username}});
  }
  p.noStore();
  p.show("user_created", "User created", d);
}

// --- the list

struct usersData {
  std::vector<store::User> Users;
  std::map<std::string, quotaState> Usage;
  bool HasUsage = false, HasTraffic = false;
  std::map<std::string, int64_t> Traffic;
  pager Pager;
  std::string ViewerID;
  std::string Back;
};

nlohmann::json diskCell(const quotaState& q) {
  return {{"None", q.Used == 0},
          {"Used", humanBytes(q.Used)},
          {"Limit", q.Limit > 0 ? humanBytes(q.Limit) : std::string()},
          {"Full", q.Full()},
          {"Warn", !q.Full() && q.Warn()},
          {"Percent", q.Percent}};
}

// The traffic cell: this month's use with the package's limit, read by the
// same rule as the dashboard's (makeTraffic: a warning from 80 %).
nlohmann::json trafficCell(const store::User& u, int64_t used) {
  auto t = makeTraffic(u, used);
  return {{"None", t.Limit == 0 && t.Used == 0},
          {"Used", humanBytes(t.Used)},
          {"Limit", t.Limit > 0 ? humanBytes(t.Limit) : std::string()},
          {"Full", t.Full()},
          {"Warn", !t.Full() && t.Warn()},
          {"Percent", t.Percent}};
}

void to_json(nlohmann::json& j, const usersData& d) {
  auto rows = nlohmann::json::array();
  for (const auto& u : d.Users) {
    auto row = userJSON(u);
    bool own = u.ID == d.ViewerID;
    row["Own"] = own;
    row["Selectable"] = !own && u.Role != "admin";
    row["CanEnter"] = !own && u.IsActive && u.Role != "admin";
    if (d.HasUsage) {
      auto it = d.Usage.find(u.ID);
      row["Disk"] = diskCell(it == d.Usage.end() ? quotaState{} : it->second);
    }
    if (d.HasTraffic) {
      auto it = d.Traffic.find(u.ID);
      row["Traffic"] = trafficCell(u, it == d.Traffic.end() ? 0 : it->second);
    }
    rows.push_back(std::move(row));
  }
  j = {{"Users", rows}, {"AnyUsers", !d.Users.empty()}, {"Pager", d.Pager}, {"Back", d.Back}};
}

void usersList(Page& p) {
  usersData d;
  const auto& me = p.who().User;
  d.ViewerID = me.ID;
  auto q = p.r.url.query();
  auto search = searchText(q.get("q"));
  auto page = pageNumber(q.get("page"));
  int64_t total = 0;
  try {
    auto res = p.st().ListUsersPage(p.ctx(), me, search, pageSize, pageOffset(page));
    d.Users = std::move(res.items);
    total = res.total;
  } catch (const std::exception& e) {
    p.log().error("list users", {{"err", e.what()}});
  }
  fillPager(d.Pager, search, page, total);
  d.Back = "/users" + d.Pager.Link(d.Pager.Page);
  try {
    d.Traffic = p.st().TrafficForUsers(p.ctx(), p.s.now());
    d.HasTraffic = true;
  } catch (const std::exception& e) {
    p.warn("traffic for users", e);
  }
  try {
    auto usage = p.st().UsageFor(p.ctx(), me);
    for (const auto& u : d.Users) {
      auto it = usage.find(u.ID);
      d.Usage[u.ID] = makeQuota(u, it == usage.end() ? store::Usage{} : it->second);
    }
    d.HasUsage = true;
  } catch (const std::exception& e) {
    p.warn("usage for users", e);
  }
  p.show("users", "Users", d);
}

// --- edit, update, delete, bulk

void userEditForm(Page& p) {
  auto u = loadManaged(p);
  if (!u) return;
  auto f = userFormData(p);
  f.Editing = *u;
  f.Username = u->Username;
  f.Email = u->Email;
  f.FullName = u->FullName;
  f.Role = u->Role;
  f.Active = u->IsActive;
  f.PackageID = u->PackageID.value_or("");
  p.show("user_form", "Edit " + u->Username, f);
}

void userUpdate(Page& p) {
  auto u = loadManaged(p);
  if (!u) return;
  const auto back = "/users/" + u->ID + "/edit";
  auto email = std::string(str::trimSpace(p.form("email")));
  auto fullName = std::string(str::trimSpace(p.form("full_name")));
  bool active = !p.form("active").empty();
  auto packageID = p.form("package_id");
  auto password = p.form("password");
  if (!validate::Email(email)) return p.failField(back, "email", "Enter a valid e-mail address.");
  std::optional<store::Package> pkg;
  if (!packageID.empty() && packageID != u->PackageID.value_or("")) {
    std::optional<store::User> parent;
    if (u->ParentID) {
      try {
        parent = p.st().UserByID(p.ctx(), *u->ParentID);
      } catch (const std::exception& e) {
        // A missing reseller leaves the package to be judged without one; a
        // failed read is a failure.
        if (!is(e, store::ErrNotFound)) return p.failed(back, "Could not save the changes.", "read reseller", e);
      }
    }
    try {
      pkg = p.st().PackageByID(p.ctx(), packageID);
    } catch (const std::exception& e) {
      // Only a missing package is one that cannot be used; a failed read is a failure.
      if (!is(e, store::ErrNotFound)) return p.failed(back, "Could not save the changes.", "read package", e);
    }
    if (!pkg || !packageUsable(p.who().User, *pkg, u->Role, parent))
      return p.failField(back, "package_id", "The selected package cannot be used for this user.");
  }
  if (!password.empty()) {
    try {
      p.s.passwordPolicy(p.ctx(), password);
    } catch (const std::exception& e) {
      return p.failField(back, "password", e.what());
    }
    try {
      p.releaseDB();
      auto hash = auth::HashPassword(password);
      p.st().SetPasswordHash(p.ctx(), u->ID, hash);
    } catch (const std::exception& e) {
      return p.failed(back, "Could not set the password.", "set password", e);
    }
    p.bestEffort("end sessions", [&] { p.st().DeleteUserSessions(p.ctx(), u->ID); });
    p.audit("user.password_reset", "user", u->ID);
  }
  try {
    p.st().UpdateUserChecked(p.ctx(), *u, email, fullName, pkg, active);
  } catch (const std::exception& e) {
    if (is(e, store::ErrExists)) return p.failField(back, "email", "That e-mail is already in use.");
    if (is(e, store::ErrPoolExceeded))
      return p.failField(back, "package_id", std::string("The reseller's package does not allow this: ") + e.what());
    return p.failed(back, "Could not save the changes.", "update user", e);
  }
  if (!active) p.bestEffort("end sessions", [&] { p.st().DeleteUserSessions(p.ctx(), u->ID); });
  try {
    applyDiskQuota(p.s, p.ctx(), p.st().UserByID(p.ctx(), u->ID));
  } catch (const std::exception& e) {
    p.warn("apply disk quota", e);  // the next quota pass applies it
  }
  p.audit("user.update", "user", u->ID, {{"active", active}});
  p.ok("/users", "Saved " + u->Username + ".");
}

void userDelete(Page& p) {
  auto u = loadManaged(p);
  if (!u) return;
  const auto back = "/users/" + u->ID + "/edit";
  if (p.form("confirm") != u->Username)
    return p.failField(back, "confirm", "Type the user name to confirm the deletion.");
  if (u->Role == "admin") return p.fail(back, "Administrators cannot be deleted here.");
  try {
    if (p.st().ChildCount(p.ctx(), u->ID) > 0)
      return p.fail(back, "This reseller still has customers. Delete or move them first.");
    for (const auto& s : p.st().ListSites(p.ctx(), *u))
      if (s.OwnerID == u->ID) return p.fail(back, "Remove this user's sites first.");
    for (const auto& a : p.st().ListApps(p.ctx(), *u))
      if (a.UserID == u->ID) return p.fail(back, "Remove this user's apps first.");
    for (const auto& c : p.st().ListContainers(p.ctx(), *u))
      if (c.UserID == u->ID) return p.fail(back, "Remove this user's containers first.");
    // Databases live on the database servers, not in the home folder: the
    // deletion waits until they are removed, so none is left without owner.
    for (const auto& db : p.st().ListDatabases(p.ctx(), *u))
      if (db.UserID == u->ID) return p.fail(back, "Remove this user's databases first.");
  } catch (const std::exception& e) {
    p.failed(back, "Could not delete the user.", "delete user", e);
    return;
  }
  bool removeFiles = !p.form("remove_files").empty();
  auto parent = parentName(p.s, p.ctx(), *u);
  std::optional<Change> ch;
  try {
    ch.emplace(p.s, p.ctx(), "user.delete", "user", u->ID, "user.delete",
               nlohmann::json{{"username", u->Username}, {"parent", parent}, {"files", removeFiles}});
  } catch (const std::exception& e) {
    return p.failed(back, "Could not delete the user.", "delete user", e);
  }
  try {
    client::UserDelete(p.agent(), p.ctx(), {.Username = u->Username, .Parent = parent, .RemoveFiles = removeFiles});
  } catch (const std::exception& e) {
    // A host without the account is where a deletion cut off before ends:
    // the retry finishes the job.
    if (!goneAlready(e, {u->Username})) {
      ch->end();
      p.warn("user.delete", e);
      return p.fail(back, "The server could not remove the account: " + daemonMessage(e));
    }
  }
  try {
    p.st().DeleteUser(p.ctx(), u->ID);
  } catch (const std::exception& e) {
    ch->leave("delete user", e);  // the journal pass removes the row
    p.failed(back, "Could not delete the user.", "delete user", e);
    return;
  }
  // His mailboxes and FTP logins went with the row: the agent drops them too.
  syncMailQuietly(p.s, p.ctx().detached());
  syncFTPQuietly(p.s, p.ctx().detached());
  p.audit("user.delete", "user", u->ID, {{"username", u->Username}, {"files", removeFiles}});
  ch->end();
  p.ok("/users", "Deleted " + u->Username + ".");
}

void usersBulk(Page& p) {
  try {
    p.r.parseForm();
  } catch (const std::exception& e) {
    p.warn("read bulk form", e);  // the sender's fault, not the server's
    return p.fail("/users", "Could not read the form.");
  }
  auto action = p.form("action");
  if (action != "activate" && action != "deactivate") return p.fail("/users", "Choose what to do with the selected users.");
  const auto* ids = p.r.postForm.list("ids");
  if (!ids || ids->empty()) return p.fail("/users", "Select at least one user.");
  if (ids->size() > 500) return p.fail("/users", "Select at most 500 users at once.");
  const bool want = action == "activate";
  const auto& me = p.who().User;
  int changed = 0, refused = 0;
  for (const auto& id : *ids) {
    store::User u;
    try {
      u = p.st().UserByID(p.ctx(), id);
    } catch (const std::exception& e) {
      if (!is(e, store::ErrNotFound)) p.log().error("bulk read user", {{"id", id}, {"err", e}});
      refused++;
      continue;
    }
    if (!canManage(me, u) || u.ID == me.ID || u.Role == "admin") {
      refused++;
      continue;
    }
    if (u.IsActive == want) continue;
    try {
      p.st().SetUserActive(p.ctx(), u.ID, want);
    } catch (const std::exception& e) {
      p.log().error("bulk set active", {{"user", u.Username}, {"err", e.what()}});
      refused++;
      continue;
    }
    if (!want) p.bestEffort("end sessions", [&] { p.st().DeleteUserSessions(p.ctx(), u.ID); });
    p.audit("user.update", "user", u.ID, {{"active", want}, {"bulk", true}});
    changed++;
  }
  auto msg = str::format("%s %d user(s).", want ? "Enabled" : "Disabled", changed);
  if (refused > 0)
    msg += str::format(" %d could not be changed (yourself, administrators or users you do not manage).", refused);
  auto back = p.form("back");
  p.ok(back.starts_with("/users?") ? back : "/users", msg);
}

// --- impersonation

void impersonate(Page& p) {
  const auto& rc = p.who();
  const auto& me = rc.User;
  std::optional<store::User> target;
  try {
    target = p.st().UserByID(p.ctx(), p.pathValue("id"));
  } catch (const std::exception& e) {
    if (!is(e, store::ErrNotFound)) p.warn("read user to act as", e);
  }
  const auto& stack = rc.Session.ImpersonationStack;
  bool allowed = target && target->IsActive && target->ID != me.ID && !contains(stack, target->ID) &&
                 ((me.Role == "admin" && target->Role != "admin") ||
                  (me.Role == "reseller" && target->ParentID && *target->ParentID == me.ID));
  if (!allowed) return p.notFound();
  auto next = stack;
  next.push_back(me.ID);
  try {
    p.st().SwitchSession(p.ctx(), rc.Session.TokenHash, target->ID, next);
  } catch (const std::exception& e) {
    return p.failed("/users", "Could not switch user.", "impersonate", e);
  }
  p.audit("impersonate.start", "user", target->ID, {{"as", target->Username}});
  p.redirect("/");
}

void stopImpersonating(Page& p) {
  const auto& rc = p.who();
  auto stack = rc.Session.ImpersonationStack;
  if (stack.empty()) return p.redirect("/");
  auto back = stack.back();
  stack.pop_back();
  try {
    p.st().SwitchSession(p.ctx(), rc.Session.TokenHash, back, stack);
  } catch (const std::exception& e) {
    return p.failed("/", "Could not switch back.", "stop impersonating", e);
  }
  p.audit("impersonate.stop", "user", rc.User.ID);
  p.redirect("/");
}

void twoFactorReset(Page& p) {
  auto target = loadManaged(p);
  if (!target) return;
  auto back = "/users/" + target->ID + "/edit";
  try {
    p.st().DisableTOTP(p.ctx(), target->ID);
  } catch (const std::exception& e) {
    p.failed(back, "Could not reset two-factor sign-in.", "reset totp", e);
    return;
  }
  p.bestEffort("sign out the user", [&] { p.st().DeleteUserSessions(p.ctx(), target->ID); });
  p.audit("2fa.reset", "user", target->ID, {{"user", target->Username}});
  p.ok(back, "Two-factor sign-in was reset for " + target->Username + ". They were signed out everywhere.");
}

}  // namespace

void usersRoutes(Routes& m) {
  m.page("GET /users", {"admin", "reseller"}, usersList);
  m.page("GET /users/new", {"admin", "reseller"}, userNewForm);
  m.page("POST /users/new", {"admin", "reseller"}, userCreate);
  m.page("GET /users/{id}/edit", {"admin", "reseller"}, userEditForm);
  m.page("POST /users/{id}/edit", {"admin", "reseller"}, userUpdate);
  m.page("POST /users/bulk", {"admin", "reseller"}, usersBulk);
  m.page("POST /users/{id}/delete", {"admin", "reseller"}, userDelete);
  m.page("POST /users/{id}/impersonate", {"admin", "reseller"}, impersonate);
  m.page("POST /users/{id}/2fa/reset", {"admin", "reseller"}, twoFactorReset);
  m.page("POST /impersonate/stop", stopImpersonating);
}

}  // namespace velqor::web
