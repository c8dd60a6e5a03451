#include "store/sessions.h"

#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {

namespace {
constexpr size_t kUserAgentMax = 300;
}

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
    auto r = sql::one(sql::run(tx, 
        "SELECT token_hash, user_id::text, impersonation_stack::text[], created_at, expires_at FROM sessions "
        "WHERE token_hash = $1 AND expires_at > now()",
        pqxx::binarystring(tokenHash)));
    Session s;
    s.TokenHash = sql::bytes(r[0]);
    s.UserID = sql::text(r[1]);
    s.ImpersonationStack = sql::parseArray(r[2]);
    s.CreatedAt = sql::timeOf(r[3]);
    s.ExpiresAt = sql::timeOf(r[4]);
    return s;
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
