/*
 * Stores users' API tokens in the api_tokens table and finds them again by hash, which the caller
 * supplies and which travels as binary data. Reads turn rows into APIToken through one scanner
 * that depends on column order. None of them filters by expiry, so a caller that cares must test
 * Expired itself. Adding runs in a transaction because it counts before it inserts; the other
 * methods run a single statement each.
 */
#include "store/api_tokens.h"

#include "store/sql.h"
#include "store/user_rows.h"
#include "store/values.h"

namespace velqor::store {

namespace {

// scanAPIToken reads these columns by position, and APITokenWithUser repeats them in the same
// order; change all three together.
constexpr const char* kTokenSelect =
    "SELECT id::text, user_id::text, name, scope, created_at, expires_at, last_used_at, "
    "COALESCE(host(last_ip), '') FROM api_tokens";

APIToken scanAPIToken(const pqxx::row& r) {
  APIToken t;
  t.ID = sql::text(r[0]);
  t.UserID = sql::text(r[1]);
  t.Name = sql::text(r[2]);
  t.Scope = sql::text(r[3]);
  t.CreatedAt = sql::timeOf(r[4]);
  t.ExpiresAt = sql::optTime(r[5]);
  t.LastUsedAt = sql::optTime(r[6]);
  t.LastIP = sql::text(r[7]);
  return t;
}

}  // namespace

std::string APITokensStore::AddAPIToken(const Context& ctx, const std::string& userID, const std::string& name,
                                        const std::string& scope, const std::string& tokenHash,
                                        std::optional<Time> expires) {
  return pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The user's row lock makes the count exact: two tokens added at the
    // same moment cannot both pass it.
    sql::run(tx, "SELECT 1 FROM users WHERE id = $1::uuid FOR UPDATE", userID);
    auto n = sql::run1(tx, "SELECT count(*) FROM api_tokens WHERE user_id = $1::uuid", userID)[0].as<int64_t>();
    // With 19 rows the insert goes on and makes the 20th; with 20 it is refused.
    if (n >= MaxAPITokens) throw Error(ErrLimit, "at most " + std::to_string(MaxAPITokens) + " tokens");
    return sql::text(sql::run1(tx, "INSERT INTO api_tokens (user_id, name, scope, token_hash, expires_at) "
                                     "VALUES ($1::uuid, $2, $3, $4, $5::timestamptz) RETURNING id::text",
                                     userID, name, scope, pqxx::binarystring(tokenHash), sql::optTimeParam(expires))[0]);
  });
}

std::vector<APIToken> APITokensStore::APITokens(const Context& ctx, const std::string& userID) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    std::vector<APIToken> out;
    for (const auto& r :
         sql::run(tx, std::string(kTokenSelect) + " WHERE user_id = $1::uuid ORDER BY created_at DESC", userID))
      out.push_back(scanAPIToken(r));
    return out;
  });
}

APIToken APITokensStore::APITokenByHash(const Context& ctx, const std::string& tokenHash) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    return scanAPIToken(
        sql::one(sql::run(tx, std::string(kTokenSelect) + " WHERE token_hash = $1", pqxx::binarystring(tokenHash))));
  });
}

APITokenUse APITokensStore::APITokenWithUser(const Context& ctx, const std::string& tokenHash) {
  // The token takes columns 0 to 7, so scanUser starts at 8. The left join keeps users who have no
  // package.
  static const std::string q =
      "SELECT t.id::text, t.user_id::text, t.name, t.scope, t.created_at, t.expires_at, t.last_used_at, "
      "COALESCE(host(t.last_ip), ''), " +
      userColumns("u", "p") +
      " FROM api_tokens t JOIN users u ON u.id = t.user_id LEFT JOIN packages p ON p.id = u.package_id "
      "WHERE t.token_hash = $1";
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto r = sql::one(sql::run(tx, q, pqxx::binarystring(tokenHash)));
    return APITokenUse{scanAPIToken(r), scanUser(r, 8)};
  });
}

void APITokensStore::TouchAPIToken(const Context& ctx, const std::string& id, const std::string& ip) noexcept {
  try {
    // An empty address is sent as NULL, since an empty string cannot be cast to inet.
    std::optional<std::string> addr;
    if (!ip.empty()) addr = ip;
    pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
      // The time test sits in the UPDATE itself, so a second use 30 seconds later matches no row
      // and changes neither the time nor the address.
      sql::run0(tx, "UPDATE api_tokens SET last_used_at = now(), last_ip = $2::inet WHERE id = $1::uuid "
                      "AND (last_used_at IS NULL OR last_used_at < now() - interval '1 minute')",
                      id, addr);
    });
  } catch (...) {
    // A lost record of use is harmless; the request it belongs to goes on.
  }
}

void APITokensStore::DeleteAPIToken(const Context& ctx, const std::string& userID, const std::string& id) {
  // An id that is no UUID would make the cast in the statement fail; it is answered as not found
  // instead.
  if (!isUUID(id)) throw Error(ErrNotFound);
  auto n = pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The owner is matched as well, so another user's token stays in place and looks the same as a
    // missing one.
    return sql::run0(tx, "DELETE FROM api_tokens WHERE id = $1::uuid AND user_id = $2::uuid", id, userID)
        .affected_rows();
  });
  if (n == 0) throw Error(ErrNotFound);
}

}  // namespace velqor::store
