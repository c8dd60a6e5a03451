// Record family: FTP/SFTP logins, each locked into a directory of its
// owner's home. Its statements are methods of Store (store.h).
#pragma once

#include <string>
#include <vector>

#include "store/base.h"
#include "store/users.h"

namespace velqor::store {

struct FTPAccount {
  std::string ID;
  std::string UserID;
  std::string Owner;
  std::string OwnerParent;  // the owner's reseller; empty when none
  std::string Login;        // unique across all accounts
  std::string PasswordHash;  // bcrypt
  std::string Dir;           // relative to the owner's home; empty: the whole home
  Time CreatedAt{};
};

class FTPStore : public virtual StoreBase {
 public:
  // The logins in the viewer's scope, by owner name and login.
  std::vector<FTPAccount> FTPAccounts(const Context& ctx, const User& viewer);
  // Not scoped; the callers check visibility.
  FTPAccount FTPAccountByID(const Context& ctx, const std::string& id);
  // Inserts the login within the owner's package; returns its id. The
  // journal's entry, when given, is written in the same transaction.
  std::string AddFTPAccount(const Context& ctx, const std::string& ownerID, const std::string& login,
                            const std::string& passwordHash, const std::string& dir, JournalStart* journal = nullptr);
  void SetFTPPassword(const Context& ctx, const std::string& id, const std::string& passwordHash);
  void DeleteFTPAccount(const Context& ctx, const std::string& id);
};

}  // namespace velqor::store
