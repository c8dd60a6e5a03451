#include "store/sessions.h"

#include <algorithm>

#include "store/sql.h"
#include "store/user_rows.h"
#include "store/values.h"

namespace velqor::store {

namespace {

constexpr size_t kUserAgentMax = 300;

constexpr const char* kSessionColumns =
    "s.token_hash, s.user_id::text, s.impersonation_stack::text[], s.created_at, s.expires_at";
constexpr pqxx::row::size_type kSessionCount = 5;
constexpr pqxx::row::size_type kUserCount = 25;  // userColumns()

Session scanSession(const pqxx::row& r) {
  Session s;
  s.TokenHash = sql::bytes(r[0]);
  s.UserID = sql::text(r[1]);
  s.ImpersonationStack = sql::parseArray(r[2]);
  s.CreatedAt = sql::timeOf(r[3]);
  s.ExpiresAt = sql::timeOf(r[4]);
  return s;
}

}  // namespace

void SessionsStore::CreateSession(const Context& ctx, const std::string& tokenHash, const std::string& userID,
                                  const std::vector<std::string>& stack, Time expires, const std::string& ip,
                                  const std::string& userAgent) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "INSERT INTO sessions (token_hash, user_id, impersonation_stack, expires_at, ip, user_agent) "
                    "VALUES ($1, $2::uuid, $3::uuid[], $4::timestamptz, $5::inet, $6)",
                    pqxx::binarystring(tokenHash), userID, sql::arrayLiteral(stack), sql::timeParam(expires),
                    sql::parseIP(ip), sql::cutUTF8(userAgent, kUserAgentMax));
  });
}

Session SessionsStore::SessionByHash(const Context& ctx, const std::string& tokenHash) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    return scanSession(sql::one(sql::run(tx, std::string("SELECT ") + kSessionColumns +
                                                 " FROM sessions s WHERE s.token_hash = $1 AND s.expires_at > now()",
                                             pqxx::binarystring(tokenHash))));
  });
}

SignedIn SessionsStore::SignedInByHash(const Context& ctx, const std::string& tokenHash) {
  static const std::string q =
      std::string("SELECT ") + kSessionColumns + ", u.id IS NOT NULL, " + userColumns("u", "p") +
      ", r.id IS NOT NULL, " + userColumns("r", "rp") +
      ", ARRAY(SELECT d.name::text FROM domains d JOIN sites st ON st.domain_id = d.id"
      " WHERE d.user_id = s.user_id)"
      " FROM sessions s"
      " LEFT JOIN users u ON u.id = s.user_id LEFT JOIN packages p ON p.id = u.package_id"
      " LEFT JOIN users r ON r.id = s.impersonation_stack[1] LEFT JOIN packages rp ON rp.id = r.package_id"
      " WHERE s.token_hash = $1 AND s.expires_at > now()";
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto row = sql::one(sql::run(tx, q, pqxx::binarystring(tokenHash)));
    SignedIn out;
    out.Session = scanSession(row);
    constexpr pqxx::row::size_type user = kSessionCount, real = user + 1 + kUserCount;
    if (sql::boolean(row[user])) out.User = scanUser(row, user + 1);
    if (sql::boolean(row[real])) out.Real = scanUser(row, real + 1);
    // Sorted here: a thousand names sort in microseconds in memory, where
    // the database's sort cost a signed-in page about a millisecond.
    out.Domains = sql::parseArray(row[real + 1 + kUserCount]);
    std::sort(out.Domains.begin(), out.Domains.end());
    return out;
  });
}

void SessionsStore::DeleteSession(const Context& ctx, const std::string& tokenHash) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "DELETE FROM sessions WHERE token_hash = $1", pqxx::binarystring(tokenHash));
  });
}

void SessionsStore::DeleteUserSessions(const Context& ctx, const std::string& userID) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "DELETE FROM sessions WHERE user_id = $1::uuid", userID);
  });
}

void SessionsStore::SwitchSession(const Context& ctx, const std::string& tokenHash, const std::string& userID,
                                  const std::vector<std::string>& stack) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "UPDATE sessions SET user_id = $2::uuid, impersonation_stack = $3::uuid[] WHERE token_hash = $1",
                    pqxx::binarystring(tokenHash), userID, sql::arrayLiteral(stack));
  });
}

void SessionsStore::PurgeExpiredSessions(const Context& ctx) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "DELETE FROM login_challenges WHERE expires_at < now()");
    sql::run0(tx, "DELETE FROM sessions WHERE expires_at < now()");
  });
}

}  // namespace velqor::store
