/*
 * Keeps the FTP login records: scoped listing, lookup by id, creation, password change and
 * deletion. Creation runs the package check, the insert and the journal entry in one transaction,
 * so a failure in one of them leaves nothing behind. The other writes are single autocommit
 * statements that pass over an unknown id without an error.
 */
#include "store/ftp.h"

#include "store/journal.h"
#include "store/limits.h"
#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {
namespace {

// The parent is a LEFT JOIN, so that owners without one keep their logins in the result; COALESCE
// turns the missing name into an empty text. The column order is the one scanFTP reads by index.
constexpr const char* kFTPSelect =
    "SELECT f.id::text, f.user_id::text, u.username::text, COALESCE(pu.username::text, ''), f.login, "
    "f.password_hash, f.dir, f.created_at "
    "FROM ftp_accounts f JOIN users u ON u.id = f.user_id LEFT JOIN users pu ON pu.id = u.parent_id";

FTPAccount scanFTP(const pqxx::row& r) {
  FTPAccount f;
  f.ID = sql::text(r[0]);
  f.UserID = sql::text(r[1]);
  f.Owner = sql::text(r[2]);
  f.OwnerParent = sql::text(r[3]);
  f.Login = sql::text(r[4]);
  f.PasswordHash = sql::text(r[5]);
  f.Dir = sql::text(r[6]);
  f.CreatedAt = sql::timeOf(r[7]);
  return f;
}

}  // namespace

std::vector<FTPAccount> FTPStore::FTPAccounts(const Context& ctx, const User& viewer) {
  // User names and logins are lower case: their bytes sort them as the
  // servers' files want them, without a citext comparison at every step.
  return sql::scopedList(pool(), ctx, viewer, kFTPSelect, "f.user_id",
                         " ORDER BY u.username::text COLLATE \"C\", f.login COLLATE \"C\"", scanFTP);
}

FTPAccount FTPStore::FTPAccountByID(const Context& ctx, const std::string& id) {
  return sql::byID(pool(), ctx, id, kFTPSelect, "f.id", scanFTP);
}

std::string FTPStore::AddFTPAccount(const Context& ctx, const std::string& ownerID, const std::string& login,
                                    const std::string& passwordHash, const std::string& dir, JournalStart* journal) {
  return pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // An exception from the check ends the transaction before a row is written.
    LimitsStore::checkLimit(tx, ownerID, "ftp");
    std::string id;
    try {
      // The database chooses the id, and RETURNING hands it back for the journal entry and the
      // caller.
      id = sql::text(sql::run1(tx, "INSERT INTO ftp_accounts (user_id, login, password_hash, dir) "
                                     "VALUES ($1::uuid, $2, $3, $4) RETURNING id::text",
                                     ownerID, login, passwordHash, dir)[0]);
    } catch (const pqxx::sql_error& e) {
      // The try block covers the insert alone, so a unique violation raised while writing the
      // journal is not mistaken for a taken login.
      if (isUnique(e)) throw Error(ErrExists, "the login exists");
      throw;
    }
    JournalStore::journalCreation(tx, journal, id);
    return id;
  });
}

void FTPStore::SetFTPPassword(const Context& ctx, const std::string& id, const std::string& passwordHash) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run(tx, "UPDATE ftp_accounts SET password_hash = $2, updated_at = now() WHERE id = $1::uuid", id,
                   passwordHash);
  });
}

void FTPStore::DeleteFTPAccount(const Context& ctx, const std::string& id) {
  pg::autocommit(pool(), ctx,
               [&](pqxx::transaction_base& tx) { sql::run(tx, "DELETE FROM ftp_accounts WHERE id = $1::uuid", id); });
}

}  // namespace velqor::store
