// Record family: password_tokens. Links that let a user set a password
// without the old one ("reset" from the forgotten-password page, "invite"
// with a new account); only the SHA-256 of a link's token is kept. Its
// statements are methods of Store (store.h).
#pragma once

#include <string>

#include "store/base.h"

namespace velqor::store {

// The user and kind of a live link.
struct PasswordLink {
  std::string UserID;
  std::string Kind;  // "reset" or "invite"
};

class PasswordTokensStore : public virtual StoreBase {
 public:
  // Voids the user's unused links of the same kind (expired ones too), then
  // stores the new one, in one transaction.
  void AddPasswordToken(const Context& ctx, const std::string& userID, const std::string& kind,
                        const std::string& tokenHash, Time expires);
  // The unused, unexpired link with this hash; else ErrNotFound.
  PasswordLink PasswordTokenUser(const Context& ctx, const std::string& tokenHash);
  // Spends the link; true for exactly one of concurrent callers, false when
  // it is unknown, used or expired.
  bool UsePasswordToken(const Context& ctx, const std::string& tokenHash);
  // A new password: sets the hash and voids the user's unused links, in one
  // transaction, so that a link sent before the change cannot set another
  // password after it. ErrNotFound when the user is gone.
  void ChangePassword(const Context& ctx, const std::string& userID, const std::string& hash);
};

}  // namespace velqor::store
