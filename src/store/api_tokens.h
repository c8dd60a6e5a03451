// Record family: api_tokens. Its statements are methods of Store (store.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/base.h"
#include "store/users.h"

namespace velqor::store {

// The most API tokens one user may hold, expired ones included.
inline constexpr int64_t MaxAPITokens = 20;

struct APIToken {
  std::string ID;
  std::string UserID;
  std::string Name;   // 1 to 60 characters
  std::string Scope;  // "read" or "write"
  Time CreatedAt{};
  std::optional<Time> ExpiresAt;  // absent: never expires
  std::optional<Time> LastUsedAt;
  std::string LastIP;  // without a netmask; "" when never used

  // Expired from the expiry instant on.
  bool Expired(Time now) const { return ExpiresAt && !(now < *ExpiresAt); }
};

// A token with its user, as the API's wrapper reads them for each request.
struct APITokenUse {
  APIToken Token;
  User Owner;
};

class APITokensStore : public virtual StoreBase {
 public:
  // Returns the new id; "package limit reached: at most 20 tokens" at the cap.
  std::string AddAPIToken(const Context& ctx, const std::string& userID, const std::string& name,
                          const std::string& scope, const std::string& tokenHash, std::optional<Time> expires);
  // The user's tokens, expired ones too, newest first.
  std::vector<APIToken> APITokens(const Context& ctx, const std::string& userID);
  // Whatever its expiry; ErrNotFound when none has this hash.
  APIToken APITokenByHash(const Context& ctx, const std::string& tokenHash);
  // The token of this hash and its user in one read, whatever its expiry;
  // ErrNotFound when none has this hash.
  APITokenUse APITokenWithUser(const Context& ctx, const std::string& tokenHash);
  // Records a use at most once a minute; never reports an error.
  void TouchAPIToken(const Context& ctx, const std::string& id, const std::string& ip) noexcept;
  // The user's own token only; ErrNotFound otherwise.
  void DeleteAPIToken(const Context& ctx, const std::string& userID, const std::string& id);
};

}  // namespace velqor::store
