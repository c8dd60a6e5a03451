// Record family: sessions. Its statements are methods of Store (store.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/base.h"
#include "store/users.h"

namespace velqor::store {

// A signed-in browser session as the session wrapper needs it.
struct Session {
  std::string TokenHash;  // SHA-256 of the cookie's token (32 bytes)
  std::string UserID;     // the effective user
  // Empty unless impersonating; else the users acted as before, oldest first
  // (the first is the one who signed in).
  std::vector<std::string> ImpersonationStack;
  Time CreatedAt{};
  Time ExpiresAt{};
};

// A signed-in request's session with the accounts it names, read together.
struct SignedIn {
  store::Session Session;
  // The effective user (as UserByID gives it); nullopt when that account no
  // longer exists.
  std::optional<store::User> User;
  // When impersonating: the user who signed in (the first of the stack);
  // nullopt when not impersonating or when that account no longer exists.
  std::optional<store::User> Real;
  // The effective user's own site names, sorted (what OwnSiteDomains gives).
  std::vector<std::string> Domains;
  // A user the session names no longer exists: the caller drops the session.
  bool userMissing() const { return !User || (!Session.ImpersonationStack.empty() && !Real); }
};

// The channel on which every change of what SignedInByHash reads is
// announced (triggers of migration 24), and the notice that tells the
// process making the change.
inline constexpr const char* kSignedInChannel = "velqor_signed_in";
inline constexpr const char* kSignedInNotice = "velqor_signed_in changed";

class SessionsStore : public virtual StoreBase {
 public:
  // A client IP that is no address is stored as NULL; the user agent is cut
  // to 300 bytes on a character boundary.
  void CreateSession(const Context& ctx, const std::string& tokenHash, const std::string& userID,
                     const std::vector<std::string>& stack, Time expires, const std::string& ip,
                     const std::string& userAgent);
  // Only while unexpired by the database's clock; else ErrNotFound.
  Session SessionByHash(const Context& ctx, const std::string& tokenHash);
  // SessionByHash, UserByID of its user and, when impersonating, of the
  // first of the stack, and the user's own site names, in one statement.
  // ErrNotFound as SessionByHash.
  // Both are answered from memory once read, until the session's expiry by
  // the database's clock or until a change of any of it: a change in this
  // process is seen when its statement's transaction ends, one of another
  // process as soon as its notification (kSignedInChannel) has reached this
  // one: each call first reads what waits on the listener's socket. While that
  // channel is not followed (at start, after its connection broke) every
  // call reads the database.
  SignedIn SignedInByHash(const Context& ctx, const std::string& tokenHash);
  // Whether SignedInByHash is being answered from memory right now.
  bool SignedInCached() const;
  void DeleteSession(const Context& ctx, const std::string& tokenHash);
  void DeleteUserSessions(const Context& ctx, const std::string& userID);
  // Impersonation start and stop: a new effective user and stack.
  void SwitchSession(const Context& ctx, const std::string& tokenHash, const std::string& userID,
                     const std::vector<std::string>& stack);
  // Expired sign-in challenges, then expired sessions.
  void PurgeExpiredSessions(const Context& ctx);

 protected:
  SessionsStore();
  ~SessionsStore();  // stops the listener
  // Called once the pool is set: this process's own changes are seen through
  // the pool's notices.
  void watchSignedIn();

 private:
  struct Cache;
  std::unique_ptr<Cache> signedIn_;
};

}  // namespace velqor::store
