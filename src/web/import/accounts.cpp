// Packages and accounts of the import: see accounts.h.
#include "web/import/accounts.h"

#include <re2/re2.h>

#include <algorithm>

#include "auth/password.h"
#include "client/ops/users.h"
#include "validate/validate.h"
#include "web/core/saga.h"
#include "web/core/server.h"
#include "web/users/quota.h"

namespace velqor::web {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The counts a package of the import is sized by.
constexpr store::PackageField kCounts[] = {
    &store::Package::MaxDomains, &store::Package::MaxSubdomains,      &store::Package::MaxSites,
    &store::Package::MaxApps,    &store::Package::MaxEmailForwarders, &store::Package::MaxEmail,
    &store::Package::MaxMySQL,
};

}  // namespace

// Counts what one source user holds. Example: a top-level site with two mailboxes plus an app on a
// subdomain, with no system mailbox, gives MaxDomains 1, MaxSites 1, MaxApps 1, MaxEmail 2 and
// MaxSubdomains 0.
store::Package importUsage(const std::vector<da::Database>& dbs, const da::User& u) {
  store::Package n;
  // The source writes no limit as 0. It becomes -1 here, or mergeNeeds would take it for the
  // smallest quota.
  n.DiskMB = u.QuotaMB == 0 ? -1 : u.QuotaMB;
  // The system mailbox becomes an ordinary mailbox here, so it takes one place of the e-mail
  // limit.
  n.MaxEmail = systemMailbox(u).empty() ? 0 : 1;
  for (const auto& d : u.Domains) {
    // Without a proxy port the domain is a site, otherwise an app. An app on a subdomain counts
    // only as an app.
    if (d.ProxyPort <= 0) {
      if (!d.Parent.empty())
        n.MaxSubdomains++;
      else
        n.MaxDomains++;
      n.MaxSites++;
    } else {
      n.MaxApps++;
      // The domain step stores a row for a top-level app domain (its zone
      // and mail hang on it), and the package's domain limit counts rows.
      if (d.Parent.empty()) n.MaxDomains++;
    }
    n.MaxEmail += static_cast<int64_t>(d.Mailboxes.size());
    n.MaxEmailForwarders += static_cast<int64_t>(d.Forwards.size());
  }
  // dbs may hold the databases of other users, so they are picked by owner.
  n.MaxMySQL = std::count_if(dbs.begin(), dbs.end(), [&](const da::Database& db) { return db.Owner == u.Name; });
  return n;
}

// Keeps a running maximum for each package. Quotas of 500 and then 2000 give 2000; a following -1
// gives -1, and no later number brings it back down.
void mergeNeeds(importNeeds& table, const std::string& package, const store::Package& need) {
  auto [it, fresh] = table.try_emplace(package);
  auto& m = it->second;
  // The first user's quota must win over whatever a new Package starts with, so the maximum starts
  // from 0.
  if (fresh) m.DiskMB = 0;
  m.DiskMB = m.DiskMB == -1 || need.DiskMB == -1 ? -1 : std::max(m.DiskMB, need.DiskMB);
  // Only the fields listed in kCounts are merged; a count added to importUsage must be listed
  // there too or it is lost here.
  for (auto f : kCounts) m.*f = std::max(m.*f, need.*f);
}

// Decides in two steps: whether the account's own mailbox is in use at all, then which domain it
// gets. A domain that forwards the account's name to the account alone wins, otherwise the first
// free one.
std::string systemMailbox(const da::User& u) {
  // Either stored mail or a forward that delivers to the bare account name makes the mailbox worth
  // bringing over.
  bool used = u.SystemMail > 0;
  for (const auto& d : u.Domains)
    for (const auto& f : d.Forwards)
      if (contains(f.To, u.Name)) used = true;
  if (!used) return "";
  // The top-level domains where the account's name is not a mailbox already.
  std::vector<const da::Domain*> free;
  for (const auto& d : u.Domains) {
    if (!d.Parent.empty()) continue;
    // Where a mailbox of that name exists, the address is taken and the two would collide.
    bool taken = std::any_of(d.Mailboxes.begin(), d.Mailboxes.end(),
                             [&](const da::Mailbox& m) { return m.Local == u.Name; });
    if (!taken) free.push_back(&d);
  }
  // The one that forwards the name to the account itself says where it reads its mail.
  for (const auto* d : free)
    for (const auto& f : d->Forwards)
      if (f.Local == u.Name && f.To == std::vector<std::string>{u.Name}) return u.Name + "@" + d->Name;
  // Empty also when the mailbox is in use but no top-level domain has the name free.
  return free.empty() ? "" : u.Name + "@" + free.front()->Name;
}

std::string importPackageName(const std::string& sourcePackage) {
  return "DirectAdmin " + (sourcePackage.empty() ? std::string("default") : sourcePackage);
}

// The sizes, PHP versions and engines count only when the package is created; one found by name
// and owner is returned without being adjusted to them.
store::Package importPackage(const Server& s, const Context& ctx, const std::string& sourcePackage,
                             const std::vector<std::string>& php, const store::User& reseller,
                             const store::Package& need, const std::vector<std::string>& engines) {
  const auto name = importPackageName(sourcePackage);
  // An earlier run's package (or the reseller's own of that name) is used as it is.
  for (auto& p : s.store().ListPackages(ctx, store::Everyone()))
    if (p.Name == name && p.OwnerID == reseller.ID) return p;
  store::Package p;
  p.OwnerID = reseller.ID;
  p.Kind = "customer";
  p.Name = name;
  p.Description = "Made by the import from DirectAdmin.";
  p.Enabled = true;
  // The -1 belongs to the needs table only and must not reach the stored package, so it is turned
  // back into 0.
  p.DiskMB = need.DiskMB == -1 ? 0 : need.DiskMB;
  p.MaxDomains = need.MaxDomains;
  p.MaxSites = need.MaxSites;
  p.MaxApps = need.MaxApps;
  p.MaxEmail = need.MaxEmail;
  p.MaxSubdomains = need.MaxSubdomains;
  p.MaxEmailForwarders = need.MaxEmailForwarders;
  p.PHPVersions = php;
  // The customer's package allows the file browser only if the reseller has a package and the
  // right himself.
  p.AllowFilebrowser = reseller.PackageID.has_value() && reseller.AllowFiles;
  if (contains(engines, "mysql") && need.MaxMySQL > 0) {
    p.DBEngines = {"mysql"};
    p.MaxMySQL = need.MaxMySQL;
  }
  p.AllowCustomSSL = false;
  // Read back after creation, since importUser needs the ID the store gave it.
  return s.store().PackageByID(ctx, s.store().CreatePackage(ctx, p));
}

// Works in a fixed order: look for an earlier run's customer, then package, password hash, panel
// row, system account, quota. Every way out with nullopt has first put its reason in the import's
// log.
std::optional<store::User> importUser(const Server& s, const Context& ctx, const std::vector<std::string>& php,
                                      const std::vector<std::string>& engines, const da::User& u,
                                      const store::User& reseller, const store::Package& need) {
  auto& imp = importSession(s);
  const char* name = u.Name.c_str();
  try {
    auto found = s.store().UserByLogin(ctx, u.Name);
    // Name, role and reseller must all match. A customer of the same name under another reseller
    // is not taken over but skipped.
    if (found.Username == u.Name && found.Role == "customer" && found.ParentID == reseller.ID) {
      imp.add(s.now(), "info", "%s: the customer exists already (an earlier run); it is used.", name);
      return found;
    }
    imp.add(s.now(), "fail", "%s: the name belongs to another account here; skipped.", name);
    return std::nullopt;
  } catch (const std::exception&) {
    // Not found, or the lookup failed: the creation below says whether the name is free.
  }

  store::Package pkg;
  try {
    pkg = importPackage(s, ctx, u.Package, php, reseller, need, engines);
  } catch (const std::exception& e) {
    imp.add(s.now(), "fail", "%s: its package could not be made: %s", name, e.what());
    return std::nullopt;
  }

  // The whole hash must match the pattern. It is then stored unchanged and the old password goes
  // on working; otherwise a new one is generated.
  const bool kept = RE2::FullMatch(u.Hash, auth::CryptHashPattern());
  std::string hash = u.Hash;
  if (!kept) {
    try {
      auto password = auth::GeneratePasswordString(16);
      hash = auth::HashPassword(password);
      // Listed at once: it stays on the page when a later step fails.
      imp.password(u.Name + " (panel)", password);
    } catch (const std::exception&) {
      imp.add(s.now(), "fail", "%s: no password could be made.", name);
      return std::nullopt;
    }
  }

  // The user's own address is tried first; the name at his first domain is the fallback when that
  // one is unusable or taken.
  std::vector<std::string> emails{u.Email};
  if (!u.Domains.empty()) emails.push_back(u.Name + "@" + u.Domains.front().Name);
  // This reason stands when every address is passed over below and no creation is even tried.
  std::string id, why = "no usable e-mail address";
  for (const auto& email : emails) {
    if (email.empty() || email.size() > 254 || !validate::Email(email)) continue;
    store::User nu;
    nu.Username = u.Name;
    nu.Email = email;
    nu.PasswordHash = hash;
    nu.FullName = u.Name;
    nu.Role = "customer";
    nu.IsActive = true;
    nu.ParentID = reseller.ID;
    nu.PackageID = pkg.ID;
    try {
      id = s.store().CreateCustomerChecked(ctx, nu, pkg);
      break;
    } catch (const std::exception& e) {
      why = e.what();
      // Only a duplicate is worth another try with the next address. If the name itself is the
      // duplicate, the fallback fails too and id stays empty.
      if (!is(e, store::ErrExists)) break;
    }
  }
  if (id.empty()) {
    imp.add(s.now(), "fail", "%s: the customer could not be made: %s", name, why.c_str());
    return std::nullopt;
  }

  client::UserCreateReply made;
  try {
    // Two keys only: the account's sites come from the source, not from a start page.
    made = client::UserCreate(s.requireAgent(), ctx,
                              {.Username = u.Name, .Parent = reseller.Username, .Index = std::nullopt});
  } catch (const std::exception& e) {
    // The row must go again, or the next run would find the customer and use him as complete
    // although he has no system account. The package stays and is found by name next time.
    undoLogged(s, ctx, "import user " + u.Name, e, [&](const Context& c) { s.store().DeleteUser(c, id); });
    imp.add(s.now(), "fail", "%s: the server could not make the account: %s", name, daemonMessage(e).c_str());
    return std::nullopt;
  }
  try {
    s.store().SetLinuxAccount(ctx, id, made.UID, made.Root);
  } catch (const std::exception& e) {
    s.logger().error("store linux account", {{"user", u.Name}, {"err", e}});
  }
  store::User acct;
  try {
    // Read again so that the quota step and the caller get the row as stored, not the one built
    // above.
    acct = s.store().UserByID(ctx, id);
  } catch (const std::exception& e) {
    imp.add(s.now(), "fail", "%s: %s", name, e.what());
    return std::nullopt;
  }
  applyDiskQuota(s, ctx, acct);
  imp.add(s.now(), "ok", "%s: customer of %s made (package %s); it %s.", name, reseller.Username.c_str(),
            pkg.Name.c_str(), kept ? "keeps the password it had" : "has a new password (below)");
  return acct;
}

}  // namespace velqor::web
