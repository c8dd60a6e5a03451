/*
 * Reads and writes hosting packages through one shared select list and one shared table of
 * writable columns. The insert and update texts are generated from that table, and execWithValues
 * binds a package's values in the same order; scanPackage is the counterpart for reading. The
 * by-id lookup, create and update exist twice: the form taking a Context runs the static form
 * taking a Tx, which callers can also use inside their own transaction. Constraint violations
 * reported by the database become store errors, so no separate checks run beforehand.
 */
#include "store/packages.h"

#include "store/sql.h"

namespace velqor::store {

namespace {

// scanPackage reads these 31 columns by index, 0 to 30, so inserting one in the middle shifts all
// later indexes. The LEFT JOIN keeps packages without an owner, whose owner name then reads as an
// empty string.
constexpr const char* kPackageSelect =
    "SELECT p.id::text, p.owner_id::text, COALESCE(o.username::text, ''), p.kind::text, p.name, p.description, "
    "p.enabled, p.disk_mb, p.bandwidth_mb, p.max_domains, p.max_sites, p.max_apps, p.max_email_accounts, "
    "p.max_ftp_accounts, p.max_customers, ARRAY(SELECT e::text FROM unnest(p.db_engines) AS e), "
    "p.max_postgresql_dbs, p.max_mysql_dbs, p.max_mongodb_dbs, p.max_containers, p.container_cpu_pct, "
    "p.container_memory_mb, p.php_versions, p.allow_filebrowser, p.allow_custom_ssl, p.allow_dedicated_ip, "
    "p.max_subdomains, p.max_email_lists, p.max_email_forwarders, p.bandwidth_enforce, "
    "(SELECT count(*) FROM users u WHERE u.package_id = p.id) "
    "FROM packages p LEFT JOIN users o ON o.id = p.owner_id";
// Sorts by the kind column itself, which puts resellers first; sorting by its text would put
// "customer" before "reseller". The leading space separates it from the clause before it.
constexpr const char* kPackageOrder = " ORDER BY p.kind, p.name";

// The writable columns in the order of the values $3 to $28.
constexpr const char* kPackageColumns[] = {
    "name", "description", "enabled", "disk_mb", "bandwidth_mb", "max_domains", "max_sites", "max_apps",
    "max_email_accounts", "max_ftp_accounts", "max_customers", "db_engines", "max_postgresql_dbs", "max_mysql_dbs",
    "max_mongodb_dbs", "max_containers", "container_cpu_pct", "container_memory_mb", "php_versions",
    "allow_filebrowser", "allow_custom_ssl", "allow_dedicated_ip", "max_subdomains", "max_email_lists",
    "max_email_forwarders", "bandwidth_enforce"};

// The placeholder of value i (0-based) with its cast.
std::string placeholder(size_t i) {
  // $1 and $2 are taken by the fixed parameters, so name (i = 0) is $3, db_engines (i = 11) is $14
  // and bandwidth_enforce (i = 25) is $28.
  auto n = "$" + std::to_string(i + 3);
  std::string col = kPackageColumns[i];
  // Array values are sent as array literals in text form; the cast names their element type.
  if (col == "db_engines") return n + "::db_engine[]";
  if (col == "php_versions") return n + "::text[]";
  return n;
}

// Built once, on the first call, and then shared; C++ makes the initialisation of a local static
// thread-safe. The text begins INSERT INTO packages (owner_id, kind, name, ...) VALUES ($1::uuid,
// $2::package_kind, $3, ...).
const std::string& insertSQL() {
  static const std::string q = [] {
    std::string cols = "owner_id, kind", vals = "$1::uuid, $2::package_kind";
    for (size_t i = 0; i < std::size(kPackageColumns); i++) {
      cols += std::string(", ") + kPackageColumns[i];
      vals += ", " + placeholder(i);
    }
    return "INSERT INTO packages (" + cols + ") VALUES (" + vals + ") RETURNING id::text";
  }();
  return q;
}

// Here $1 is the package id, whereas in the insert it is the owner. Each generated pair ends in a
// comma, so updated_at has to come last to close the list. The kind is only compared, never
// written.
const std::string& updateSQL() {
  static const std::string q = [] {
    std::string set;
    for (size_t i = 0; i < std::size(kPackageColumns); i++) set += std::string(kPackageColumns[i]) + "=" + placeholder(i) + ", ";
    return "UPDATE packages SET " + set + "updated_at=now() WHERE id=$1::uuid AND kind=$2::package_kind";
  }();
  return q;
}

// Runs q with $1 and $2 followed by the 26 package values.
pqxx::result execWithValues(pqxx::transaction_base& tx, const std::string& q, const std::optional<std::string>& a1,
                            const std::string& a2, const Package& p) {
  // The order must follow kPackageColumns, not the struct: MaxSubdomains, for one, is declared
  // before DBEngines but bound near the end. Two swapped numbers would be stored in each other's
  // column without an error. a1 is optional so that an insert can store a NULL owner.
  return sql::run(tx, q, a1, a2, p.Name, p.Description, p.Enabled, p.DiskMB, p.BandwidthMB, p.MaxDomains,
                        p.MaxSites, p.MaxApps, p.MaxEmail, p.MaxFTP, p.MaxCustomers, sql::arrayLiteral(p.DBEngines),
                        p.MaxPG, p.MaxMySQL, p.MaxMongo, p.MaxContainers, p.ContainerCPU, p.ContainerMem,
                        sql::arrayLiteral(p.PHPVersions), p.AllowFilebrowser, p.AllowCustomSSL, p.AllowDedicatedIP,
                        p.MaxSubdomains, p.MaxEmailLists, p.MaxEmailForwarders, p.BandwidthEnforce);
}

// The indexes are positions in kPackageSelect. UserCount comes from the subquery at its end and
// has no counterpart among the writable columns.
Package scanPackage(const pqxx::row& r) {
  Package p;
  p.ID = sql::text(r[0]);
  p.OwnerID = sql::optText(r[1]);
  p.OwnerName = sql::text(r[2]);
  p.Kind = sql::text(r[3]);
  p.Name = sql::text(r[4]);
  p.Description = sql::text(r[5]);
  p.Enabled = sql::boolean(r[6]);
  p.DiskMB = sql::int64(r[7]);
  p.BandwidthMB = sql::int64(r[8]);
  p.MaxDomains = sql::int64(r[9]);
  p.MaxSites = sql::int64(r[10]);
  p.MaxApps = sql::int64(r[11]);
  p.MaxEmail = sql::int64(r[12]);
  p.MaxFTP = sql::int64(r[13]);
  p.MaxCustomers = sql::int64(r[14]);
  p.DBEngines = sql::parseArray(r[15]);
  p.MaxPG = sql::int64(r[16]);
  p.MaxMySQL = sql::int64(r[17]);
  p.MaxMongo = sql::int64(r[18]);
  p.MaxContainers = sql::int64(r[19]);
  p.ContainerCPU = sql::int64(r[20]);
  p.ContainerMem = sql::int64(r[21]);
  p.PHPVersions = sql::parseArray(r[22]);
  p.AllowFilebrowser = sql::boolean(r[23]);
  p.AllowCustomSSL = sql::boolean(r[24]);
  p.AllowDedicatedIP = sql::boolean(r[25]);
  p.MaxSubdomains = sql::int64(r[26]);
  p.MaxEmailLists = sql::int64(r[27]);
  p.MaxEmailForwarders = sql::int64(r[28]);
  p.BandwidthEnforce = sql::boolean(r[29]);
  p.UserCount = sql::int64(r[30]);
  return p;
}

// The scope of the package lists: a customer his own package, a reseller
// the packages he owns, anyone else all.
void packageScope(const User& viewer, sql::Where& w) {
  // A customer without a package gets an empty list, as comparing p.id with NULL matches no row.
  // For the same reason a reseller never sees packages without an owner.
  if (viewer.Role == "customer")
    w.add("p.id = (SELECT package_id FROM users WHERE id = " + w.arg(viewer.ID) + "::uuid)");
  else if (viewer.Role == "reseller")
    w.add("p.owner_id = " + w.arg(viewer.ID) + "::uuid");
}

std::vector<Package> scanPackages(const pqxx::result& res) {
  std::vector<Package> out;
  out.reserve(res.size());
  for (const auto& r : res) out.push_back(scanPackage(r));
  return out;
}

}  // namespace

std::vector<Package> PackagesStore::ListPackages(const Context& ctx, const User& viewer) {
  sql::Where w;
  packageScope(viewer, w);
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The scope conditions in w refer to the alias p, which the select list defines.
    return scanPackages(sql::run(tx, kPackageSelect + w.clause() + kPackageOrder, w));
  });
}

int64_t PackagesStore::CountPackages(const Context& ctx, const User& viewer) {
  sql::Where w;
  packageScope(viewer, w);
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The alias p must stay for packageScope's conditions. The join to the owner is left out
    // because a LEFT JOIN on the owner's id does not change the number of packages.
    return sql::int64(sql::run1(tx, "SELECT count(*) FROM packages p" + w.clause(), w)[0]);
  });
}

Package PackagesStore::packageByID(Tx tx, const std::string& id) {
  // Tested before the cast to uuid: a failing cast would raise a database error and abort the
  // caller's whole transaction, not just this lookup.
  if (!isUUID(id)) throw Error(ErrNotFound);
  return scanPackage(sql::one(sql::run(tx, std::string(kPackageSelect) + " WHERE p.id = $1::uuid", id)));
}

Package PackagesStore::PackageByID(const Context& ctx, const std::string& id) {
  // Tested here as well, so that a malformed id is refused before the pool is used.
  if (!isUUID(id)) throw Error(ErrNotFound);
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) { return packageByID(tx, id); });
}

// The unique constraint decides whether the name is taken, so two concurrent creates cannot both
// succeed. Other database errors pass through unchanged. After ErrExists a surrounding PostgreSQL
// transaction is already aborted, and the caller has to roll it back or have set a savepoint.
std::string PackagesStore::createPackage(Tx tx, const Package& p) {
  try {
    return sql::text(sql::one(execWithValues(tx, insertSQL(), p.OwnerID, p.Kind, p))[0]);
  } catch (const pqxx::sql_error& e) {
    if (isUnique(e)) throw Error(ErrExists, "package name");
    throw;
  }
}

std::string PackagesStore::CreatePackage(const Context& ctx, const Package& p) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) { return createPackage(tx, p); });
}

void PackagesStore::updatePackageTx(Tx tx, const Package& p) {
  // Declared outside the try block so that the row count can be checked after it.
  pqxx::result r;
  try {
    r = execWithValues(tx, updateSQL(), p.ID, p.Kind, p);
  } catch (const pqxx::sql_error& e) {
    if (isUnique(e)) throw Error(ErrExists, "package name");
    throw;
  }
  // PostgreSQL counts matched rows, changed or not, so saving a package with identical values is
  // no error; 0 means that no row has this id and kind.
  if (r.affected_rows() == 0) throw Error(ErrNotFound);
}

void PackagesStore::UpdatePackage(const Context& ctx, const Package& p) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) { updatePackageTx(tx, p); });
}

// The foreign key refuses the delete while the package is referenced. Counting the users first
// would leave a gap in which one could still be given the package.
void PackagesStore::DeletePackage(const Context& ctx, const std::string& id) {
  size_t n = 0;
  try {
    n = pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
      return static_cast<size_t>(sql::run0(tx, "DELETE FROM packages WHERE id = $1::uuid", id).affected_rows());
    });
  } catch (const pqxx::sql_error& e) {
    if (isForeignKey(e)) throw Error(ErrInUse);
    throw;
  }
  // Reached only if the delete itself ran without error; 0 rows then means the id does not exist.
  if (n == 0) throw Error(ErrNotFound);
}

}  // namespace velqor::store
