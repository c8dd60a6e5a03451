/*
 * Reads and writes the users table, folding package facts into each User. Full reads start from
 * selectUsers and end in scanUser, which relies on the column order of kUserColumnList. Lists and
 * counts first build their conditions in a sql::Where, where userScope limits the rows to what the
 * viewer may see. Single-statement writers go through change or pg::autocommit, while userByID,
 * createUser and updateUser take a caller's transaction and also serve the public methods of the
 * same name.
 */
#include "store/users.h"

#include "store/sql.h"
#include "store/user_rows.h"
#include "store/values.h"

namespace velqor::store {

namespace {

// The 25 columns every User read selects, over users u LEFT JOIN packages p.
constexpr std::string_view kUserColumnList[] = {
    "u.id::text", "u.username::text", "u.email::text", "u.password_hash", "u.full_name", "u.role::text",
    "u.parent_id::text", "u.package_id::text", "COALESCE(p.name, '')", "COALESCE(p.allow_filebrowser, false)",
    "u.is_active", "u.linux_uid", "u.home_dir", "u.created_at", "COALESCE(p.max_sites > 0, false)",
    "COALESCE(p.max_apps > 0, false)", "COALESCE(cardinality(p.db_engines) > 0, false)",
    "COALESCE(p.max_ftp_accounts > 0, false)", "COALESCE(p.max_email_accounts > 0, false)",
    "COALESCE(p.max_containers > 0, false)", "COALESCE(p.disk_mb, 0)", "u.totp_enabled",
    "COALESCE(p.bandwidth_mb, 0)", "COALESCE(p.bandwidth_enforce, false)", "u.theme"};

// The LEFT JOIN keeps users without a package; their package columns are NULL, which the COALESCE
// calls in the column list turn into '', 0 or false.
constexpr const char* kUserFrom = " FROM users u LEFT JOIN packages p ON p.id = u.package_id";
// The role is an enum, which PostgreSQL sorts by declaration order, not alphabetically. Collation
// "C" compares bytes, so the order does not depend on the database's locale, and capitals come
// before small letters.
constexpr const char* kUserOrder = " ORDER BY u.role DESC, u.username::text COLLATE \"C\"";

// Built once, on first use. The text ends after the join, so callers append their own clauses,
// each beginning with a space.
const std::string& selectUsers() {
  static const std::string q = "SELECT " + userColumns("u", "p") + kUserFrom;
  return q;
}

}  // namespace

std::string userColumns(std::string_view u, std::string_view p) {
  std::string out;
  for (std::string_view c : kUserColumnList) {
    if (!out.empty()) out += ", ";
    // A letter counts as an alias only before a dot and at the start or after '(' or a space. With
    // p given as "k", "COALESCE(p.name, '')" becomes "COALESCE(k.name, '')", while other letters u
    // and p stay as they are.
    for (size_t i = 0; i < c.size(); i++) {
      // "u." and "p." name the two tables.
      if ((c[i] == 'u' || c[i] == 'p') && i + 1 < c.size() && c[i + 1] == '.' &&
          (i == 0 || c[i - 1] == '(' || c[i - 1] == ' ')) {
        // Only the letter is replaced; the dot is copied in the next round.
        out += c[i] == 'u' ? u : p;
      } else {
        out.push_back(c[i]);
      }
    }
  }
  return out;
}

// Indexes are positions in kUserColumnList, shifted by from: with from = 2, the switch at index 21
// is read from column 23. A column added or moved in the list needs the same change here.
User scanUser(const pqxx::row& row, pqxx::row::size_type from) {
  auto r = [&](pqxx::row::size_type i) { return row[from + i]; };
  User u;
  u.ID = sql::text(r(0));
  u.Username = sql::text(r(1));
  u.Email = sql::text(r(2));
  u.PasswordHash = sql::text(r(3));
  u.FullName = sql::text(r(4));
  u.Role = sql::text(r(5));
  u.ParentID = sql::optText(r(6));
  u.PackageID = sql::optText(r(7));
  u.PackageName = sql::text(r(8));
  u.AllowFiles = sql::boolean(r(9));
  u.IsActive = sql::boolean(r(10));
  u.LinuxUID = sql::optInt64(r(11));
  u.HomeDir = sql::optText(r(12));
  u.CreatedAt = sql::timeOf(r(13));
  // The flags at 14 to 19 are worked out in SQL: true when the package's limit is above 0 or its
  // engine list is not empty, false without a package.
  u.Caps.Sites = sql::boolean(r(14));
  u.Caps.Apps = sql::boolean(r(15));
  u.Caps.Databases = sql::boolean(r(16));
  u.Caps.FTP = sql::boolean(r(17));
  u.Caps.Mail = sql::boolean(r(18));
  u.Caps.Containers = sql::boolean(r(19));
  u.DiskMB = sql::int64(r(20));
  u.TOTPEnabled = sql::boolean(r(21));
  u.BandwidthMB = sql::int64(r(22));
  u.BandwidthEnforce = sql::boolean(r(23));
  u.Theme = sql::text(r(24));
  // File access has no separate column; it repeats the package's allow_filebrowser flag read at
  // index 9.
  u.Caps.Files = u.AllowFiles;
  return u;
}

namespace {

// Reads each row from column 0, so it fits only results whose first columns are those of
// selectUsers.
std::vector<User> scanUsers(const pqxx::result& res) {
  std::vector<User> out;
  out.reserve(res.size());
  for (const auto& r : res) out.push_back(scanUser(r));
  return out;
}

// The role scope of the user lists, with the viewer's id as parameter 1.
void userScope(const User& viewer, sql::Where& w) {
  // An administrator, such as the viewer from Everyone(), adds no condition and so sees all
  // accounts.
  if (viewer.Role == "customer") {
    w.add("u.id = " + w.arg(viewer.ID) + "::uuid");
  } else if (viewer.Role == "reseller") {
    // One placeholder serves both comparisons, so the id is bound once.
    auto id = w.arg(viewer.ID);
    w.add("(u.id = " + id + "::uuid OR u.parent_id = " + id + "::uuid)");
  }
}

// Runs one UPDATE or DELETE by id and gives the number of rows it changed.
template <class... Args>
size_t change(StoreBase& s, const Context& ctx, const std::string& q, const Args&... args) {
  // A count of 0 means that no row has this id. SetUserActive and DeleteUser turn it into
  // ErrNotFound; the other callers ignore it, so for them an unknown id changes nothing and raises
  // nothing.
  return pg::autocommit(s.pool(), ctx, [&](pqxx::transaction_base& tx) {
    return static_cast<size_t>(sql::run0(tx, q, args...).affected_rows());
  });
}

}  // namespace

User UsersStore::userByID(Tx tx, const std::string& id) {
  // Checked before the query because a failed uuid cast would abort the caller's whole
  // transaction.
  if (!isUUID(id)) throw Error(ErrNotFound);
  return scanUser(sql::one(sql::run(tx, selectUsers() + " WHERE u.id = $1::uuid", id)));
}

User UsersStore::UserByID(const Context& ctx, const std::string& id) {
  // Repeated here so that a malformed id fails before the pool is used.
  if (!isUUID(id)) throw Error(ErrNotFound);
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) { return userByID(tx, id); });
}

User UsersStore::UserByLogin(const Context& ctx, const std::string& login) {
  // One account's e-mail may equal another's user name: the user name wins,
  // so the answer never depends on the order the server happens to read.
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The ORDER BY expression is a boolean and true sorts first under DESC, so a user-name match
    // precedes an e-mail match; LIMIT 1 then leaves at most one row.
    return scanUser(sql::one(sql::run(tx, selectUsers() +
                                                " WHERE u.username = $1::citext OR u.email = $1::citext"
                                                " ORDER BY u.username = $1::citext DESC LIMIT 1",
                                            login)));
  });
}

std::vector<User> UsersStore::ListUsers(const Context& ctx, const User& viewer) {
  sql::Where w;
  userScope(viewer, w);
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    return scanUsers(sql::run(tx, selectUsers() + w.clause() + kUserOrder, w));
  });
}

int64_t UsersStore::CountOtherUsers(const Context& ctx, const User& viewer) {
  sql::Where w;
  userScope(viewer, w);
  // Takes the viewer out of his own scope: a reseller gets the number of his customers, a customer
  // gets 0.
  w.add("u.id IS DISTINCT FROM " + w.arg(viewer.ID) + "::uuid");
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    return sql::int64(sql::run1(tx, "SELECT count(*) FROM users u" + w.clause(), w)[0]);
  });
}

Page<User> UsersStore::ListUsersPage(const Context& ctx, const User& viewer, const std::string& search,
                                     int64_t limit, int64_t offset) {
  sql::Where w;
  userScope(viewer, w);
  if (!search.empty()) {
    // One bound pattern is compared with all three columns, and a match in one of them is enough.
    auto p = w.arg(likePattern(search));
    w.add("(u.username::text ILIKE " + p + " OR u.email::text ILIKE " + p + " OR u.full_name ILIKE " + p + ")");
  }
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    Page<User> page;
    // Counted without limit and offset, so the total covers all pages of this search.
    page.total = sql::run(tx, "SELECT count(*) FROM users u" + w.clause(), w).at(0).at(0).as<int64_t>();
    auto pw = w;
    // The limits go on a copy, so w stays the plain filter. With limit 20 and offset 40 the inner
    // query picks the 41st to 60th ids. The order is needed twice: inside to choose the ids,
    // outside because IN does not keep their order.
    auto lo = pw.limitOffset(limit, offset);
    // The page's ids are picked from the narrow rows first: sorting every
    // account with its package columns costs several times more.
    page.items = scanUsers(sql::run(
        tx, selectUsers() + " WHERE u.id IN (SELECT u.id FROM users u" + w.clause() + kUserOrder + lo + ")" + kUserOrder,
        pw));
    return page;
  });
}

// The database generates the id and RETURNING hands it back; u.ID is not used. Theme, Linux uid
// and home directory are not written either.
std::string UsersStore::createUser(Tx tx, const User& u) {
  try {
    return sql::text(sql::run1(tx, "INSERT INTO users (username, email, password_hash, full_name, role, "
                                     "parent_id, package_id, is_active) VALUES ($1::citext, $2::citext, $3, $4, "
                                     "$5::user_role, $6::uuid, $7::uuid, $8) RETURNING id::text",
                                     u.Username, u.Email, u.PasswordHash, u.FullName, u.Role, u.ParentID,
                                     u.PackageID, u.IsActive)[0]);
  } catch (const pqxx::sql_error& e) {
    // Only a unique violation is translated. After either error PostgreSQL refuses further
    // statements in the transaction until it is rolled back, so a caller cannot simply carry on.
    if (isUnique(e)) throw Error(ErrExists, "user name or e-mail");
    throw;
  }
}

std::string UsersStore::CreateUser(const Context& ctx, const User& u) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) { return createUser(tx, u); });
}

void UsersStore::updateUser(Tx tx, const std::string& id, const std::string& email,
                            const std::string& fullName, const std::optional<std::string>& packageID, bool active) {
  pqxx::result r;
  try {
    // All four fields are overwritten, so a caller changing one must pass the current values of
    // the others. User name, role and parent stay untouched.
    r = sql::run0(tx, "UPDATE users SET email = $2::citext, full_name = $3, package_id = $4::uuid, "
                        "is_active = $5, updated_at = now() WHERE id = $1::uuid",
                        id, email, fullName, packageID, active);
  } catch (const pqxx::sql_error& e) {
    if (isUnique(e)) throw Error(ErrExists, "e-mail");
    throw;
  }
  // PostgreSQL counts a matched row even when its values stay the same, so 0 means only that the
  // id is unknown.
  if (r.affected_rows() == 0) throw Error(ErrNotFound);
}

void UsersStore::UpdateUser(const Context& ctx, const std::string& id, const std::string& email,
                            const std::string& fullName, const std::optional<std::string>& packageID, bool active) {
  pg::autocommit(pool(), ctx,
               [&](pqxx::transaction_base& tx) { updateUser(tx, id, email, fullName, packageID, active); });
}

void UsersStore::SetPasswordHash(const Context& ctx, const std::string& id, const std::string& hash) {
  change(*this, ctx, "UPDATE users SET password_hash = $2, updated_at = now() WHERE id = $1::uuid", id, hash);
}

void UsersStore::SetTheme(const Context& ctx, const std::string& id, const std::string& theme) {
  // Leaves updated_at alone, as SetLinuxAccount does.
  change(*this, ctx, "UPDATE users SET theme = $2 WHERE id = $1::uuid", id, theme);
}

void UsersStore::SetLinuxAccount(const Context& ctx, const std::string& id, int64_t uid, const std::string& homeDir) {
  change(*this, ctx, "UPDATE users SET linux_uid = $2, home_dir = $3 WHERE id = $1::uuid", id, uid, homeDir);
}

void UsersStore::SetUserActive(const Context& ctx, const std::string& id, bool active) {
  if (change(*this, ctx, "UPDATE users SET is_active = $2, updated_at = now() WHERE id = $1::uuid", id, active) == 0)
    throw Error(ErrNotFound);
}

void UsersStore::DeleteUser(const Context& ctx, const std::string& id) {
  if (change(*this, ctx, "DELETE FROM users WHERE id = $1::uuid", id) == 0) throw Error(ErrNotFound);
}

int64_t UsersStore::ChildCount(const Context& ctx, const std::string& id) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Counts direct children only; an unknown id gives 0, not ErrNotFound.
    return sql::run1(tx, "SELECT count(*) FROM users WHERE parent_id = $1::uuid", id)[0].as<int64_t>();
  });
}

}  // namespace velqor::store
