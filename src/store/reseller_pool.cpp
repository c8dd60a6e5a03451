/*
 * Tests what a reseller's customers take together against the package he holds himself, and writes
 * users and packages only when the test passes. The public writers open a transaction, lock the
 * reseller's row through withResellerLock or the rows of all holders through checkPoolEdit, run a
 * check and then write in that same transaction. The checks load the customers' packages with one
 * query, add them up per dimension and throw ErrPoolExceeded at the first limit passed. Lock,
 * check and write have to stay in this order, or two writers could each fit alone and exceed the
 * pool together.
 */
#include "store/reseller_pool.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "store/journal.h"
#include "store/sql.h"

namespace velqor::store {
namespace {

// Pairs a label with a pointer to a Package member, so that one loop can test or list the limits.
// MaxCustomers is not among them: it is compared with a count of customers, not with a sum over
// packages.
struct Dimension {
  const char* label;
  PackageField field;
};

// The pooled dimensions, in the order of the pool page and of the tests.
const Dimension kDimensions[] = {
    {"disk (MB)", &Package::DiskMB},
    {"traffic (MB)", &Package::BandwidthMB},
    {"domains", &Package::MaxDomains},
    {"subdomains", &Package::MaxSubdomains},
    {"sites", &Package::MaxSites},
    {"apps", &Package::MaxApps},
    {"e-mail accounts", &Package::MaxEmail},
    {"mailing lists", &Package::MaxEmailLists},
    {"e-mail forwarders", &Package::MaxEmailForwarders},
    {"FTP accounts", &Package::MaxFTP},
    {"PostgreSQL databases", &Package::MaxPG},
    {"MySQL databases", &Package::MaxMySQL},
    {"MongoDB databases", &Package::MaxMongo},
    {"containers", &Package::MaxContainers},
};

[[noreturn]] void exceeded(const std::string& detail) { throw Error(ErrPoolExceeded, detail); }

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A package that offers nothing: what a customer without a package takes.
Package emptyPackage() {
  Package p;
  p.AllowFilebrowser = false;
  p.AllowCustomSSL = false;
  p.AllowDedicatedIP = false;
  return p;
}

// The features a customer package may only offer when the pool does.
void checkFeatures(const Package& pool, const Package& p) {
  // An empty engine list in the pool offers no engine, so one named by the customer package is
  // refused. The PHP list below works the other way: empty in the pool, it restricts nothing.
  for (const auto& e : p.DBEngines)
    if (!contains(pool.DBEngines, e)) exceeded("database engine " + e + " is not in the pool");
  if (!pool.PHPVersions.empty())
    for (const auto& v : p.PHPVersions)
      if (!contains(pool.PHPVersions, v)) exceeded("PHP " + v + " is not in the pool");
  const std::pair<const char*, bool Package::*> switches[] = {
      {"file manager", &Package::AllowFilebrowser},
      {"own certificates", &Package::AllowCustomSSL},
      {"dedicated IP address", &Package::AllowDedicatedIP},
  };
  for (const auto& [label, field] : switches)
    if (p.*field && !(pool.*field)) exceeded(std::string(label) + " is not in the pool");
}

// The per-container caps a customer package may hand out: at most the
// pool's, where 0 is "no cap" and so more than any cap of the pool. A pool
// without a cap binds nothing.
void checkCaps(const Package& pool, const Package& p) {
  const std::pair<const char*, PackageField> caps[] = {
      {"memory per container (MB)", &Package::ContainerMem},
      {"CPU per container (%)", &Package::ContainerCPU},
  };
  for (const auto& [label, field] : caps) {
    const auto cap = static_cast<long long>(pool.*field), v = static_cast<long long>(p.*field);
    if (cap == 0) continue;
    // Zero needs its own test, since it would pass the comparison below. With a pool cap of 512, a
    // value of 512 passes, while 1024 and 0 are both refused. The error carries the field so that
    // a caller can tell which cap was at fault.
    if (v == 0) throw PoolCapError(field, str::format("%s is 0 (no cap), the pool caps it at %lld", label, cap));
    if (v > cap) throw PoolCapError(field, str::format("%s is %lld, the pool caps it at %lld", label, v, cap));
  }
}

// What a new or changed customer package must keep within the pool besides
// the sums.
void checkWithin(const Package& pool, const Package& p) {
  checkFeatures(pool, p);
  checkCaps(pool, p);
}

int64_t sum(const std::vector<Package>& ps, PackageField f) {
  int64_t s = 0;
  for (const auto& p : ps) s += p.*f;
  return s;
}

// Sums run over both lists, but features and caps are tested for the changed packages alone, so a
// package saved earlier under other rules does not block an unrelated change. Reaching the pool
// exactly is allowed: with 10 domains in the pool and 6 unchanged, a changed package of 4 passes
// and one of 5 is refused with a total of 11.
void checkFits(const std::vector<Package>& unchanged, const std::vector<Package>& changed, const Package& pool) {
  for (const auto& d : kDimensions) {
    int64_t total = sum(unchanged, d.field) + sum(changed, d.field);
    if (pool.*d.field < total)
      exceeded(str::format("%s would be %lld, the pool has %lld", d.label, static_cast<long long>(total),
                           static_cast<long long>(pool.*d.field)));
  }
  for (const auto& p : changed) checkWithin(pool, p);
}

// The package columns the pool rules read, behind u.parent_id::text and u.id::text.
constexpr const char* kCustomerPackagesSQL =
    "SELECT u.parent_id::text, u.id::text, p.id::text, p.disk_mb, p.bandwidth_mb, p.max_domains, p.max_subdomains, "
    "p.max_sites, p.max_apps, p.max_email_accounts, p.max_email_lists, p.max_email_forwarders, p.max_ftp_accounts, "
    "p.max_postgresql_dbs, p.max_mysql_dbs, p.max_mongodb_dbs, p.max_containers, p.max_customers, "
    "ARRAY(SELECT e::text FROM unnest(p.db_engines) AS e), p.php_versions, p.allow_filebrowser, p.allow_custom_ssl, "
    "p.allow_dedicated_ip, p.container_cpu_pct, p.container_memory_mb "
    "FROM users u LEFT JOIN packages p ON p.id = u.package_id "
    "WHERE u.parent_id = ANY($1::uuid[]) AND u.role = 'customer'";

Package readPackage(const pqxx::row& r) {
  Package p;
  // Columns 0 and 1 are the reseller's and the customer's id. From here the reads follow the
  // column order of kCustomerPackagesSQL, so a column added, removed or moved there needs the same
  // change here. Fields the query does not select, such as OwnerID and Kind, keep their defaults.
  int i = 2;
  p.ID = sql::text(r[i++]);
  for (PackageField f : {&Package::DiskMB, &Package::BandwidthMB, &Package::MaxDomains, &Package::MaxSubdomains,
                         &Package::MaxSites, &Package::MaxApps, &Package::MaxEmail, &Package::MaxEmailLists,
                         &Package::MaxEmailForwarders, &Package::MaxFTP, &Package::MaxPG, &Package::MaxMySQL,
                         &Package::MaxMongo, &Package::MaxContainers, &Package::MaxCustomers})
    p.*f = sql::int64(r[i++]);
  p.DBEngines = sql::parseArray(r[i++]);
  p.PHPVersions = sql::parseArray(r[i++]);
  p.AllowFilebrowser = sql::boolean(r[i++]);
  p.AllowCustomSSL = sql::boolean(r[i++]);
  p.AllowDedicatedIP = sql::boolean(r[i++]);
  p.ContainerCPU = sql::int64(r[i++]);
  p.ContainerMem = sql::int64(r[i++]);
  return p;
}

// Customers of several resellers at once: reseller id → (packages, count).
template <class Out>
void loadCustomers(pqxx::transaction_base& tx, const std::vector<std::string>& resellers, const std::string& leaveOut,
                   Out& out) {
  auto rows = sql::run(tx, kCustomerPackagesSQL, sql::arrayLiteral(resellers));
  for (const auto& r : rows) {
    // Skipped before the count, so the customer left out weighs neither on the number of customers
    // nor on the sums.
    if (sql::text(r[1]) == leaveOut) continue;
    auto& c = out[sql::text(r[0])];
    c.count++;
    // The LEFT JOIN gives a customer without a package a null package id: he is counted but adds
    // nothing to the sums.
    if (!r[2].is_null()) c.packages.push_back(readPackage(r));
  }
}

}  // namespace

ResellerPoolStore::CustomerPackages ResellerPoolStore::customerPackages(Tx tx,
                                                                        const std::string& resellerID,
                                                                        const std::string& leaveOut) {
  std::map<std::string, CustomerPackages> m;
  loadCustomers(tx, {resellerID}, leaveOut, m);
  // A reseller without customers has no entry yet; the lookup makes an empty one with count 0. The
  // keys are ids as the database prints them, so resellerID has to be in that form.
  return m[resellerID];
}

std::optional<Package> ResellerPoolStore::resellerPool(Tx tx, const std::string& resellerID) {
  auto u = UsersStore::userByID(tx, resellerID);
  // Having no package is a normal result here; the checks turn it into a refusal, while PoolOf
  // reports it as a summary without rows.
  if (!u.PackageID) return std::nullopt;
  return PackagesStore::packageByID(tx, *u.PackageID);
}

int64_t ResellerPoolStore::allocatedTo(Tx tx, const std::string& resellerID,
                                       PackageField field) {
  // A package counts once per customer holding it: three customers on a package with 2 domains
  // make 6.
  return sum(customerPackages(tx, resellerID, "").packages, field);
}

void ResellerPoolStore::checkAssign(Tx tx, const std::string& resellerID,
                                    const std::string& userID, const Package& p) {
  auto pool = resellerPool(tx, resellerID);
  if (!pool) exceeded("the reseller has no package");
  // The customer himself is left out because p replaces what he holds now. If the others hold 6 of
  // 10 domains and he moves from 3 to 4, the total is 10 and fits; with his old package counted
  // too it would be 13.
  auto others = customerPackages(tx, resellerID, userID);
  // The added one is the customer being assigned: with 5 allowed, 4 others pass and 5 others are
  // refused.
  if (pool->MaxCustomers < others.count + 1)
    exceeded(str::format("customers would be %lld, the pool allows %lld", static_cast<long long>(others.count + 1),
                         static_cast<long long>(pool->MaxCustomers)));
  checkFits(others.packages, {p}, *pool);
}

void ResellerPoolStore::checkPackageEdit(Tx tx, const std::string& resellerID,
                                         const Package& p) {
  auto pool = resellerPool(tx, resellerID);
  if (!pool) exceeded("the reseller has no package");
  auto all = customerPackages(tx, resellerID, "");
  std::vector<Package> unchanged, changed;
  for (auto& q : all.packages) {
    // The stored version is replaced by the edited one for each holder. If three customers hold
    // the package and its domains go from 2 to 3, they count as 9, not 3, on top of the unchanged
    // packages.
    if (q.ID == p.ID) changed.push_back(p);
    else unchanged.push_back(std::move(q));
  }
  // A package that no customer holds yet counts as if one did.
  if (changed.empty()) changed.push_back(p);
  checkFits(unchanged, changed, *pool);
}

void ResellerPoolStore::checkPoolEdit(Tx tx, const Package& p) {
  // The resellers holding the package, locked in id order so that two
  // writers never wait on each other crosswise.
  std::vector<std::string> resellers;
  for (const auto& r : sql::run(tx, 
           "SELECT id::text FROM users WHERE package_id = $1::uuid AND role = 'reseller' ORDER BY id FOR UPDATE", p.ID))
    resellers.push_back(sql::text(r[0]));
  // No reseller holds the package, so nothing has been handed out from it and any new limits will
  // do.
  if (resellers.empty()) return;
  std::map<std::string, CustomerPackages> customers;
  loadCustomers(tx, resellers, "", customers);
  for (const auto& id : resellers) {
    // A reseller without customers gets an empty entry here, with count 0 and sums of 0.
    const auto& c = customers[id];
    if (p.MaxCustomers < c.count)
      exceeded(str::format("a reseller already has %lld customers, the new package allows %lld",
                           static_cast<long long>(c.count), static_cast<long long>(p.MaxCustomers)));
    for (const auto& d : kDimensions) {
      int64_t s = sum(c.packages, d.field);
      if (s > p.*d.field)
        exceeded(str::format("a reseller has already handed out %lld %s, the new package has %lld",
                             static_cast<long long>(s), d.label, static_cast<long long>(p.*d.field)));
    }
    // The caps are not tested here: a container takes the smaller of the
    // reseller's and the customer's cap when it is made, and customer
    // packages saved before the caps bound them would otherwise keep the
    // reseller's package from being changed at all.
    for (const auto& q : c.packages) checkFeatures(p, q);
  }
}

void ResellerPoolStore::withResellerLock(const Context& ctx, const std::string& resellerID,
                                         const std::function<void(Tx)>& fn) {
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // A second writer for the same reseller waits at this statement until the first one's
    // transaction ends. The checks in fn therefore have to read through the same tx, after this
    // line.
    sql::run(tx, "SELECT 1 FROM users WHERE id = $1::uuid FOR UPDATE", resellerID);
    fn(tx);
  });
}

PoolSummary ResellerPoolStore::PoolOf(const Context& ctx, const std::string& resellerID) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    PoolSummary s;
    s.Package = resellerPool(tx, resellerID);
    auto c = customerPackages(tx, resellerID, "");
    s.Customers = c.count;
    // The customer count is already set, so a reseller without a package still shows how many
    // customers he has.
    if (!s.Package) return s;
    s.MaxCustomers = s.Package->MaxCustomers;
    // This and Free below may be negative: with 3 allowed and 5 present the result is -2.
    s.CustomersFree = s.MaxCustomers - s.Customers;
    for (const auto& d : kDimensions) {
      PoolRow row{d.label, (*s.Package).*d.field, sum(c.packages, d.field), 0};
      row.Free = row.Pool - row.Allocated;
      s.Rows.push_back(std::move(row));
    }
    return s;
  });
}

std::string ResellerPoolStore::CreateCustomerChecked(const Context& ctx, const User& u,
                                                     const std::optional<Package>& /*pkg*/, JournalStart* journal) {
  // Shared by both paths below, so a user with a parent and one without are written and journalled
  // alike. A throw from the journal also undoes the new user.
  auto create = [&](pqxx::transaction_base& tx) {
    auto id = UsersStore::createUser(tx, u);
    JournalStore::journalCreation(tx, journal, id);
    return id;
  };
  // The row and its journal entry stand or fall together.
  if (!u.ParentID) return pg::withTx(pool(), ctx, create);
  std::string id;
  withResellerLock(ctx, *u.ParentID, [&](pqxx::transaction_base& tx) {
    // The package is read under the lock, so a change of it that commits
    // between the caller's read and this test cannot slip past the pool.
    Package p = u.PackageID ? PackagesStore::packageByID(tx, *u.PackageID) : emptyPackage();
    // Tested before the insert: the new customer is not among the rows yet, and checkAssign adds
    // him to the count itself.
    checkAssign(tx, *u.ParentID, "", p);
    id = create(tx);
  });
  return id;
}

void ResellerPoolStore::UpdateUserChecked(const Context& ctx, const User& current, const std::string& email,
                                          const std::string& fullName, const std::optional<Package>& pkg,
                                          bool active) {
  // Only a change to another package is tested. Saving the same package again, or changing just
  // the name or e-mail, takes no lock and works even when the reseller is over his pool.
  if (current.ParentID && pkg && (!current.PackageID || *current.PackageID != pkg->ID)) {
    withResellerLock(ctx, *current.ParentID, [&](pqxx::transaction_base& tx) {
      // Read again under the lock by its id, so the limits tested are the stored ones and not
      // those in the caller's copy.
      checkAssign(tx, *current.ParentID, current.ID, PackagesStore::packageByID(tx, pkg->ID));
      UsersStore::updateUser(tx, current.ID, email, fullName, pkg->ID, active);
    });
    return;
  }
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    UsersStore::updateUser(tx, current.ID, email, fullName,
                           pkg ? std::optional<std::string>(pkg->ID) : current.PackageID, active);
  });
}

void ResellerPoolStore::UpdatePackageChecked(const Context& ctx, const Package& p) {
  if (p.OwnerID && p.Kind == "customer") {
    withResellerLock(ctx, *p.OwnerID, [&](pqxx::transaction_base& tx) {
      checkPackageEdit(tx, *p.OwnerID, p);
      PackagesStore::updatePackageTx(tx, p);
    });
    return;
  }
  if (p.Kind == "reseller") {
    // Test and update in one transaction that holds the rows of every
    // reseller holding the package: his pool writers wait for it.
    pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
      checkPoolEdit(tx, p);
      PackagesStore::updatePackageTx(tx, p);
    });
    return;
  }
  // Packages that are neither an owned customer package nor a reseller package draw on no pool and
  // are written untested.
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) { PackagesStore::updatePackageTx(tx, p); });
}

std::string ResellerPoolStore::CreatePackageChecked(const Context& ctx, const Package& p) {
  if (!(p.OwnerID && p.Kind == "customer")) {
    return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) { return PackagesStore::createPackage(tx, p); });
  }
  std::string id;
  withResellerLock(ctx, *p.OwnerID, [&](pqxx::transaction_base& tx) {
    auto pool = resellerPool(tx, *p.OwnerID);
    if (!pool) exceeded("the reseller has no package");
    // A new package has no holders, so it is compared with the whole pool and not with what is
    // left of it. With 10 domains in the pool and 8 handed out, one of 5 can be created;
    // checkAssign refuses it later if the sum does not fit.
    for (const auto& d : kDimensions)
      if ((*pool).*d.field < p.*d.field)
        exceeded(str::format("%s is %lld, the pool has %lld", d.label, static_cast<long long>(p.*d.field),
                             static_cast<long long>((*pool).*d.field)));
    checkWithin(*pool, p);
    id = PackagesStore::createPackage(tx, p);
  });
  return id;
}

void ResellerPoolStore::CheckPoolEdit(const Context& ctx, const Package& p) {
  // The check locks rows, but the locks end with this transaction. Passing here reserves nothing,
  // and UpdatePackageChecked runs the test again when it writes.
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) { checkPoolEdit(tx, p); });
}

void ResellerPoolStore::CheckAssign(const Context& ctx, const std::string& resellerID, const std::string& userID,
                                    const Package& p) {
  // The answer holds only for the moment of reading; the writers repeat the test under the lock.
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) { checkAssign(tx, resellerID, userID, p); });
}

void ResellerPoolStore::CheckPackageEdit(const Context& ctx, const std::string& resellerID, const Package& p) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) { checkPackageEdit(tx, resellerID, p); });
}

}  // namespace velqor::store
