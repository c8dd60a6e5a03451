/*
 * Stores the second login factor in PostgreSQL: the TOTP secret and its state on the users row,
 * recovery codes and login challenges; it also lists and ends a user's sessions. Setup runs
 * SetTOTPSecret, then EnableTOTP, which writes the recovery codes too; DisableTOTP has to clear an
 * active factor before a new secret can be set. Codes are consumed by conditional updates whose
 * row count is the answer, so no parallel login can slip between check and mark. Hashes and the
 * sealed secret are stored as given; nothing is hashed or encrypted here.
 */
#include "store/two_factor.h"

#include "base/strings.h"
#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {

namespace {

using pqxx::binarystring;

// Passed with its length as binary: a hash can hold a NUL byte, and sql::run refuses such a value
// as text.
binarystring bytes(const std::string& s) { return binarystring(s.data(), s.size()); }

}  // namespace

store::TOTPState TwoFactorStore::TOTPState(const Context& ctx, const std::string& userID) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto row = sql::one(sql::run(tx, 
        "SELECT totp_secret_enc, totp_enabled, totp_last_step FROM users WHERE id = $1::uuid", userID));
    return store::TOTPState{sql::bytes(row[0]), sql::boolean(row[1]), sql::int64(row[2])};
  });
}

void TwoFactorStore::SetTOTPSecret(const Context& ctx, const std::string& userID, const std::string& sealed) {
  auto n = pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // NOT totp_enabled keeps an active secret from being overwritten. The step goes back to 0
    // because the last one belonged to the previous secret and could block codes of the new one.
    return sql::run0(tx, "UPDATE users SET totp_secret_enc = $2, totp_last_step = 0 "
                      "WHERE id = $1::uuid AND NOT totp_enabled",
                      userID, bytes(sealed))
        .affected_rows();
  });
  if (n == 0) throw Error(ErrExists, "second factor");
}

void TwoFactorStore::EnableTOTP(const Context& ctx, const std::string& userID, int64_t step,
                                const std::vector<std::string>& codeHashes) {
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The given step becomes the last used one: after enabling with 100, AdvanceTOTPStep refuses
    // 100 and takes 101.
    auto n = sql::run0(tx, "UPDATE users SET totp_enabled = true, totp_last_step = $2 "
                             "WHERE id = $1::uuid AND NOT totp_enabled AND totp_secret_enc IS NOT NULL",
                             userID, step)
                 .affected_rows();
    // Thrown before the recovery codes are touched, so a second call leaves the current ones in
    // place.
    if (n == 0) throw Error(ErrExists, "second factor");
    replaceRecoveryCodes(tx, userID, codeHashes);
  });
}

void TwoFactorStore::DisableTOTP(const Context& ctx, const std::string& userID) {
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "UPDATE users SET totp_secret_enc = NULL, totp_enabled = false, totp_last_step = 0 "
                    "WHERE id = $1::uuid",
                    userID);
    sql::run0(tx, "DELETE FROM recovery_codes WHERE user_id = $1::uuid", userID);
    // Open challenges go as well, so ChallengeUser no longer finds a login begun before this.
    sql::run0(tx, "DELETE FROM login_challenges WHERE user_id = $1::uuid", userID);
  });
}

void TwoFactorStore::ReplaceRecoveryCodes(const Context& ctx, const std::string& userID,
                                          const std::vector<std::string>& codeHashes) {
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) { replaceRecoveryCodes(tx, userID, codeHashes); });
}

// Needs a transaction opened by the caller: a failure between the delete and the insert must undo
// both, or the user is left without codes. Used codes are deleted too, and an empty list leaves
// him with none.
void TwoFactorStore::replaceRecoveryCodes(Tx tx, const std::string& userID,
                                          const std::vector<std::string>& codeHashes) {
  sql::run0(tx, "DELETE FROM recovery_codes WHERE user_id = $1::uuid", userID);
  if (codeHashes.empty()) return;
  // One statement for the whole list, in list order; the hashes travel as hex.
  std::vector<std::string> hex;
  hex.reserve(codeHashes.size());
  // Raw hash bytes need not be valid text for an array literal; hex is, and decode restores the
  // bytes that UseRecoveryCode compares.
  for (const auto& h : codeHashes) hex.push_back(str::hex(h));
  sql::run0(tx, "INSERT INTO recovery_codes (user_id, code_hash) "
                  "SELECT $1::uuid, decode(h, 'hex') FROM unnest($2::text[]) WITH ORDINALITY AS c(h, i) ORDER BY i",
                  userID, sql::arrayLiteral(hex));
}

bool TwoFactorStore::AdvanceTOTPStep(const Context& ctx, const std::string& userID, int64_t step) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Test and update are one statement: with 57 stored, 56 or 57 changes no row and gives false,
    // while 58 is stored and gives true. Of two parallel calls with the same step at most one
    // wins.
    return sql::run0(tx, "UPDATE users SET totp_last_step = $2 WHERE id = $1::uuid AND totp_last_step < $2",
                             userID, step)
               .affected_rows() == 1;
  });
}

bool TwoFactorStore::UseRecoveryCode(const Context& ctx, const std::string& userID, const std::string& codeHash) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The row stays, marked by used_at, so the code does not match again and RecoveryCodesLeft
    // stops counting it.
    return sql::run0(tx, "UPDATE recovery_codes SET used_at = now() "
                             "WHERE user_id = $1::uuid AND code_hash = $2 AND used_at IS NULL",
                             userID, bytes(codeHash))
               .affected_rows() == 1;
  });
}

int64_t TwoFactorStore::RecoveryCodesLeft(const Context& ctx, const std::string& userID) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    return sql::run1(tx, "SELECT count(*) FROM recovery_codes WHERE user_id = $1::uuid AND used_at IS NULL", userID)[0]
        .as<int64_t>();
  });
}

void TwoFactorStore::CreateChallenge(const Context& ctx, const std::string& tokenHash, const std::string& userID,
                                     Time expires) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, 
        "INSERT INTO login_challenges (token_hash, user_id, expires_at) VALUES ($1, $2::uuid, $3::timestamptz)",
        bytes(tokenHash), userID, sql::timeParam(expires));
  });
}

std::string TwoFactorStore::ChallengeUser(const Context& ctx, const std::string& tokenHash) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Unknown, expired and used-up challenges all end in ErrNotFound, so the caller cannot tell
    // them apart. Expiry goes by the database's clock.
    auto row = sql::one(sql::run(tx, "SELECT user_id::text FROM login_challenges "
                                       "WHERE token_hash = $1 AND expires_at > now() AND attempts < $2",
                                       bytes(tokenHash), MaxChallengeAttempts));
    return sql::text(row[0]);
  });
}

int64_t TwoFactorStore::FailChallenge(const Context& ctx, const std::string& tokenHash) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The server does the addition, so parallel failures each count; a stored 2 returns 3. A hash
    // without a row makes run1 throw pqxx::unexpected_rows, not ErrNotFound.
    return sql::run1(tx, "UPDATE login_challenges SET attempts = attempts + 1 WHERE token_hash = $1 RETURNING attempts",
                      bytes(tokenHash))[0]
        .as<int64_t>();
  });
}

void TwoFactorStore::DeleteChallenge(const Context& ctx, const std::string& tokenHash) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "DELETE FROM login_challenges WHERE token_hash = $1", bytes(tokenHash));
  });
}

std::vector<SessionInfo> TwoFactorStore::ListUserSessions(const Context& ctx, const std::string& userID) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Sessions with a non-empty impersonation_stack are left out here; the two deletes below do
    // not make that distinction.
    auto rows = sql::run(tx, 
        "SELECT id::text, token_hash, created_at, expires_at, COALESCE(host(ip), ''), user_agent "
        "FROM sessions WHERE user_id = $1::uuid AND cardinality(impersonation_stack) = 0 AND expires_at > now() "
        "ORDER BY created_at DESC",
        userID);
    std::vector<SessionInfo> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
      out.push_back(SessionInfo{sql::text(r[0]), sql::bytes(r[1]), sql::timeOf(r[2]), sql::timeOf(r[3]), sql::text(r[4]),
                                sql::text(r[5])});
    }
    return out;
  });
}

bool TwoFactorStore::DeleteUserSession(const Context& ctx, const std::string& userID, const std::string& sessionID) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The user_id condition limits the delete to the user's own sessions: another user's session
    // id gives false.
    return sql::run0(tx, "DELETE FROM sessions WHERE id = $1::uuid AND user_id = $2::uuid", sessionID, userID)
               .affected_rows() >= 1;
  });
}

int64_t TwoFactorStore::DeleteOtherSessions(const Context& ctx, const std::string& userID,
                                            const std::string& keepHash) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // A keepHash that matches none of the user's sessions deletes them all.
    return static_cast<int64_t>(
        sql::run0(tx, "DELETE FROM sessions WHERE user_id = $1::uuid AND token_hash <> $2", userID, bytes(keepHash))
            .affected_rows());
  });
}

}  // namespace velqor::store
