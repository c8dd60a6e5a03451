// The FTP page: SFTP and FTPS logins locked into a directory of their owner's
// home, created, given new passwords and deleted; after every change the
// whole login list goes to the agent.
#include <re2/re2.h>

#include "base/strings.h"
#include "client/ops/ftp.h"
#include "ftp/ftp.h"
#include "web/ftp/ftp.h"
#include "web/mail/mailrules.h"
#include "web/core/owners.h"
#include "web/core/presence.h"
#include "web/core/saga.h"

namespace velqor::web {

namespace {

constexpr int kSFTPPort = 2022;
const std::string kBack = "/ftp";

struct ftpLogin {
  std::string ID, Login, Owner, Dir;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ftpLogin, ID, Login, Owner, Dir)

struct ftpOwner {
  std::string ID, Username;
  bool Selected = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ftpOwner, ID, Username, Selected)

struct ftpData {
  bool Installed = false;
  std::string Host;
  int SFTPPort = kSFTPPort;
  std::vector<ftpLogin> Accounts;
  std::vector<ftpOwner> Owners;
  std::optional<newMailPassword> NewPass;
  // For the template: what the page shows around the data.
  bool Admin = false;
  bool AnyAccounts = false;
  bool AnyOwners = false;
  int64_t MinPassword = 12;
  // Kept from the reads for the handlers (not shown).
  std::vector<store::User> owners;
};
void to_json(nlohmann::json& j, const ftpData& d) {
  j = {{"Installed", d.Installed}, {"Host", d.Host},         {"SFTPPort", d.SFTPPort},
       {"Accounts", d.Accounts},   {"Owners", d.Owners},     {"Admin", d.Admin},
       {"AnyAccounts", d.AnyAccounts}, {"AnyOwners", d.AnyOwners}, {"MinPassword", d.MinPassword}};
  if (d.NewPass) j["NewPass"] = *d.NewPass;
}

ftpData readFTPData(Page& p) {
  ftpData d;
  const auto& me = p.who().User;
  d.Installed = ftpInstalled(p.s, p.ctx());
  d.Host = p.cfg().PanelDomain;
  d.Admin = me.Role == "admin";
  d.MinPassword = p.s.minPassword(p.ctx());
  auto logins = p.bestEffort("list ftp logins", [&] { return p.st().FTPAccounts(p.ctx(), me); },
                             std::vector<store::FTPAccount>{});
  for (const auto& a : logins) d.Accounts.push_back({a.ID, a.Login, a.Owner, a.Dir});
  d.owners = owners(p);
  for (const auto& o : d.owners) d.Owners.push_back({o.ID, o.Username, o.ID == me.ID});
  d.AnyAccounts = !d.Accounts.empty();
  d.AnyOwners = !d.Owners.empty();
  return d;
}

void ftpPage(Page& p) {
  if (!mayFTP(p.who().User)) return p.notFound();
  p.show("ftp", "FTP", readFTPData(p));
}

// A refused form: the page again (422) with the new-login form as typed (the
// password aside) or the row's form open, and the text under the field it
// is about, or above the form when it is about none.
void refuseFTP(Page& p, ftpData d, const std::string& row, const std::string& field, const std::string& msg) {
  nlohmann::json j = d;
  if (row.empty()) {
    const auto owner = p.form("owner");
    for (auto& o : j["Owners"]) o["Selected"] = o["ID"] == owner;
    j["Form"] = {{"Suffix", p.form("suffix")}, {"Dir", p.form("dir")}};
    p.markField("ftp", j, field, msg, "Error");
  } else {
    for (auto& r : j["Accounts"]) {
      if (r["ID"] != row) continue;
      r["Open"] = true;
      r["Confirm"] = p.form("confirm");
      if (field.empty()) {
        r["RowError"] = msg;
      } else {
        r["Invalid_" + field] = true;
        r["FieldError"] = msg;
      }
    }
  }
  p.render("ftp", "FTP", j, 422);
}

void showFTPPassword(Page& p, const std::string& login, const std::string& password) {
  auto d = readFTPData(p);
  d.NewPass = newMailPassword{login, password};
  p.noStore();
  p.show("ftp", "FTP", d);
}

// Whether name is the user name of one of the reseller's customers; true
// when the list cannot be read, which refuses the directory.
bool isCustomerOf(Page& p, const std::string& name, const store::User& reseller) {
  std::vector<store::User> users;
  try {
    users = p.st().ListUsers(p.ctx(), reseller);
  } catch (const std::exception& e) {
    p.warn("list customers", e);
    return true;
  }
  for (const auto& u : users)
    if (u.ParentID && *u.ParentID == reseller.ID && u.Username == name) return true;
  return false;
}

std::string trimSlashes(std::string_view s) {
  s = str::trimSpace(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

void ftpNew(Page& p) {
  if (!mayFTP(p.who().User)) return p.notFound();
  auto d = readFTPData(p);
  auto refuse = [&](const std::string& field, const std::string& msg) { refuseFTP(p, d, "", field, msg); };
  if (!d.Installed) return refuse("", "FTP is not installed on this server.");
  const store::User* owner = nullptr;
  for (const auto& o : d.owners)
    if (o.ID == p.form("owner")) {
      owner = &o;
      break;
    }
  if (!owner) return refuse("ftp-owner", "Choose the account the login belongs to.");

  static const re2::RE2 suffixRule(R"(^[a-z0-9][a-z0-9_]{0,30}$)");
  auto suffix = str::toLower(str::trimSpace(p.form("suffix")));
  auto login = owner->Username + "_" + suffix;
  if (!re2::RE2::FullMatch(suffix, suffixRule) || login.size() > 32)
    return refuse("ftp-suffix", "The login name: lower-case letters, digits and _, up to " +
                                    std::to_string(31 - static_cast<int>(owner->Username.size())) +
                                    " characters after " + owner->Username + "_.");

  auto dir = trimSlashes(p.form("dir"));
  try {
    ftp::CheckDir(dir);
  } catch (const std::exception&) {  // the refusal says what a directory must be
    return refuse("ftp-dir",
                  "The directory is a path inside the home, like public_html or sites/shop (no .. and no leading /).");
  }
  if (owner->Role == "reseller" && (dir.empty() || isCustomerOf(p, dir.substr(0, dir.find('/')), *owner)))
    return refuse("ftp-dir",
                  "A reseller's login needs a directory of its own, like public_html or domains/example.com: its "
                  "home also holds its customers' homes.");

  auto pw = mailPassword(p);
  if (!pw.Problem.empty()) return refuse("ftp-pw", pw.Problem);

  // On record with its row until it ends: a login cut off, or refused and
  // whose undo cannot run now, stays out of every push until the journal
  // pass has removed it.
  store::JournalStart start{"ftp.create", "ftp_account", "ftp.sync", {{"login", login}}};
  std::string id;
  try {
    id = p.st().AddFTPAccount(p.ctx(), owner->ID, login, pw.Hash, dir, &start);
  } catch (const std::exception& e) {
    if (is(e, store::ErrLimit)) return refuse("", std::string("The owner's package limit is reached: ") + e.what());
    if (is(e, store::ErrExists)) return refuse("ftp-suffix", login + " exists already.");
    p.log().error("add ftp login", {{"path", p.r.url.path}, {"err", e}});
    return refuse("", "Could not create the login.");
  }
  Change ch(p.s, start);
  try {
    pushOrUndo(
        p.s, p.ctx(), ch, [&](const Context& c) { syncFTP(p.s, c); },
        [&](const Context& u) {
          p.st().DeleteFTPAccount(u, id);
          syncFTP(p.s, u);
        });
  } catch (const std::exception& e) {
    p.warn("add ftp login", e);
    return refuse("", "The server did not accept the login: " + daemonMessage(e));
  }
  p.audit("ftp.create", "ftp_account", id, {{"login", login}, {"dir", dir}});
  ch.end();
  showFTPPassword(p, login, pw.Password);
}

void ftpAction(Page& p) {
  auto a = p.found("read ftp login", [&] { return p.st().FTPAccountByID(p.ctx(), p.pathValue("id")); });
  const auto& me = p.who().User;
  if (!a || !mayFTP(me) || !mayAccessOwner(p.s, p.ctx(), a->UserID, me)) return p.notFound();
  auto action = p.pathValue("action");
  if (action == "delete") {
    if (p.form("confirm") != a->Login)
      return refuseFTP(p, readFTPData(p), a->ID, "del", "Type the login to confirm the deletion.");
    try {
      p.st().DeleteFTPAccount(p.ctx(), a->ID);
    } catch (const std::exception& e) {
      return p.failed(kBack, "Could not delete the login.", "delete ftp login", e);
    }
    // The deletion stands; a login the host still has is pushed away again
    // until the push succeeds.
    const Server& srv = p.s;
    auto still = pushOrRetry(srv, p.ctx(), "ftp.sync", [&srv](const Context& c) { syncFTP(srv, c); });
    p.audit("ftp.delete", "ftp_account", a->ID, {{"login", a->Login}});
    return p.ok(kBack, "Deleted " + a->Login + ". The files stay." + still);
  }
  if (action == "password") {
    auto pw = mailPassword(p);
    if (!pw.Problem.empty()) return refuseFTP(p, readFTPData(p), a->ID, "pw", pw.Problem);
    try {
      p.st().SetFTPPassword(p.ctx(), a->ID, pw.Hash);
    } catch (const std::exception& e) {
      return p.failed(kBack, "Could not save the password.", "save ftp password", e);
    }
    try {
      pushOrUndo(
          p.s, p.ctx(), "ftp password", [&](const Context& c) { syncFTP(p.s, c); },
          [&](const Context& u) {
            p.st().SetFTPPassword(u, a->ID, a->PasswordHash);
            syncFTP(p.s, u);
          });
    } catch (const std::exception& e) {
      p.warn("ftp password", e);
      return p.fail(kBack, "The server did not accept the change: " + daemonMessage(e));
    }
    p.audit("ftp.password", "ftp_account", a->ID, {{"login", a->Login}});
    return showFTPPassword(p, a->Login, pw.Password);
  }
  p.notFound();
}

// A login creation cut off by a crash, or whose undo failed: the password
// was shown to nobody, so the login goes again.
std::string resumeLoginCreate(const Server& s, const Context& ctx, const store::JournalEntry& e, JournalPass& pass) {
  s.store().DeleteFTPAccount(ctx, e.ObjectID);
  pass.push("ftp.sync", [&s](const Context& c) { syncFTPQuietly(s, c); });
  return "undone";
}

// A push after a deletion that the process's end cut off: pushed now.
std::string resumeFTPPush(const Server& s, const Context& ctx, const store::JournalEntry&, JournalPass&) {
  if (ftpInstalled(s, ctx)) syncFTP(s, ctx);
  return "finished";
}

const bool kResumes = registerChange("ftp.create", resumeLoginCreate) && registerChange("ftp.sync", resumeFTPPush);

}  // namespace

void syncFTP(const Server& s, const Context& ctx) {
  // Changes that wait for a push share the next one (see syncMail).
  s.pushes().share(ctx, "ftp.sync", [&] {
    client::FTPSyncRequest req;
    // A login whose creation was refused, or cut off, never goes live.
    auto pending = pendingCreations(s, ctx, "ftp_account");
    for (const auto& a : s.store().FTPAccounts(ctx, store::Everyone()))
      if (!pending.count(a.ID)) req.Accounts.push_back({a.Login, a.Owner, a.OwnerParent, a.PasswordHash, a.Dir});
    client::FTPSync(s.requireAgent(), ctx, req);
  });
}

void syncFTPQuietly(const Server& s, const Context& ctx) {
  if (!ftpInstalled(s, ctx)) return;
  try {
    syncFTP(s, ctx);
  } catch (const std::exception& e) {
    s.logger().warn("ftp sync", {{"err", e}});
  }
}

void ftpRoutes(Routes& m) {
  m.page("GET /ftp", ftpPage);
  m.page("POST /ftp/new", ftpNew);
  m.page("POST /ftp/{id}/{action}", ftpAction);
}

}  // namespace velqor::web
