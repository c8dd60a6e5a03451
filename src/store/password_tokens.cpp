/*
 * Keeps password links as rows in which used_at marks a spent one, and writes new password hashes
 * to users. AddPasswordToken stores a link, PasswordTokenUser looks it up without changing it, and
 * UsePasswordToken spends it. ChangePassword takes no token, so a caller acting on a link has to
 * spend it first and go on only when that returned true.
 */
#include "store/password_tokens.h"

#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {

void PasswordTokensStore::AddPasswordToken(const Context& ctx, const std::string& userID, const std::string& kind,
                                           const std::string& tokenHash, Time expires) {
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "DELETE FROM password_tokens WHERE user_id = $1::uuid AND kind = $2 AND used_at IS NULL",
                    userID, kind);
    sql::run0(tx, "INSERT INTO password_tokens (user_id, kind, token_hash, expires_at) "
                    "VALUES ($1::uuid, $2, $3, $4::timestamptz)",
                    userID, kind, pqxx::binarystring(tokenHash), sql::timeParam(expires));
  });
}

PasswordLink PasswordTokensStore::PasswordTokenUser(const Context& ctx, const std::string& tokenHash) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto r = sql::one(sql::run(tx, "SELECT user_id::text, kind FROM password_tokens "
                                     "WHERE token_hash = $1 AND used_at IS NULL AND expires_at > now()",
                                     pqxx::binarystring(tokenHash)));
    return PasswordLink{sql::text(r[0]), sql::text(r[1])};
  });
}

bool PasswordTokensStore::UsePasswordToken(const Context& ctx, const std::string& tokenHash) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Test and write are one statement: of two concurrent calls the second waits for the row,
    // tests used_at again, finds it set and changes nothing, so its count is 0.
    return sql::run0(tx, "UPDATE password_tokens SET used_at = now() "
                             "WHERE token_hash = $1 AND used_at IS NULL AND expires_at > now()",
                             pqxx::binarystring(tokenHash))
               .affected_rows() == 1;
  });
}

void PasswordTokensStore::ChangePassword(const Context& ctx, const std::string& userID, const std::string& hash) {
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // No row changed means no such user; the throw leaves before the DELETE and before any commit.
    if (sql::run0(tx, "UPDATE users SET password_hash = $2, updated_at = now() WHERE id = $1::uuid", userID, hash)
            .affected_rows() == 0)
      throw Error(ErrNotFound);
    sql::run0(tx, "DELETE FROM password_tokens WHERE user_id = $1::uuid AND used_at IS NULL", userID);
  });
}

}  // namespace velqor::store
