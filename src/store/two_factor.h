// Record family: two_factor. The second factor (sealed TOTP secret, switch,
// last accepted time step), single-use recovery codes (as hashes), the
// sign-in challenges between the password and the code step, and a user's
// own view of his sessions. Its statements are methods of Store (store.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/base.h"

namespace velqor::store {

// The second-factor state of one user.
struct TOTPState {
  std::string Sealed;    // the sealed secret; empty when none is stored
  bool Enabled = false;  // enforced at sign-in
  int64_t LastStep = 0;  // highest 30-second step accepted so far
};

// One of a user's sessions as the account page lists it.
struct SessionInfo {
  std::string ID;         // public id of the session (UUID)
  std::string TokenHash;  // SHA-256 of the cookie's token: marks the current session
  Time CreatedAt;
  Time ExpiresAt;
  std::string IP;  // "" when unknown
  std::string UserAgent;
};

// Wrong codes a sign-in challenge takes before it stops being accepted.
inline constexpr int64_t MaxChallengeAttempts = 5;

class TwoFactorStore : public virtual StoreBase {
 public:
  // No such user: ErrNotFound.
  store::TOTPState TOTPState(const Context& ctx, const std::string& userID);
  // Stores a new sealed secret and resets the step, only while the factor is
  // off; otherwise (or for no such user) ErrExists.
  void SetTOTPSecret(const Context& ctx, const std::string& userID, const std::string& sealed);
  // Switches the factor on with the step of the confirming code and replaces
  // the recovery codes, in one transaction; ErrExists (nothing kept) when the
  // factor is on already, no secret is stored or there is no such user.
  void EnableTOTP(const Context& ctx, const std::string& userID, int64_t step,
                  const std::vector<std::string>& codeHashes);
  // Clears secret, switch and step and deletes the recovery codes and pending
  // challenges, in one transaction.
  void DisableTOTP(const Context& ctx, const std::string& userID);
  // Replaces every recovery code of the user (used ones too), in one transaction.
  void ReplaceRecoveryCodes(const Context& ctx, const std::string& userID, const std::vector<std::string>& codeHashes);
  // Stores step only when it is greater than the stored one: each code is
  // accepted once, and never one older than the last accepted.
  bool AdvanceTOTPStep(const Context& ctx, const std::string& userID, int64_t step);
  // Marks an unused code used; true for exactly one of concurrent callers.
  bool UseRecoveryCode(const Context& ctx, const std::string& userID, const std::string& codeHash);
  int64_t RecoveryCodesLeft(const Context& ctx, const std::string& userID);

  void CreateChallenge(const Context& ctx, const std::string& tokenHash, const std::string& userID, Time expires);
  // The user of an unexpired challenge with fewer than 5 wrong codes; else ErrNotFound.
  std::string ChallengeUser(const Context& ctx, const std::string& tokenHash);
  // Counts one wrong code and returns the new count; an unknown challenge
  // gives the driver's no-rows error (pqxx::unexpected_rows).
  int64_t FailChallenge(const Context& ctx, const std::string& tokenHash);
  void DeleteChallenge(const Context& ctx, const std::string& tokenHash);

  // The user's own unexpired sessions (not those in which somebody acts as
  // him), newest first.
  std::vector<SessionInfo> ListUserSessions(const Context& ctx, const std::string& userID);
  // Deletes one of the user's sessions by its id; false when it is not his.
  bool DeleteUserSession(const Context& ctx, const std::string& userID, const std::string& sessionID);
  // Deletes every session of the user but the one with keepHash.
  int64_t DeleteOtherSessions(const Context& ctx, const std::string& userID, const std::string& keepHash);

 protected:
  void replaceRecoveryCodes(Tx tx, const std::string& userID,
                            const std::vector<std::string>& codeHashes);
};

}  // namespace velqor::store
