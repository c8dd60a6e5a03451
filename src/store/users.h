// Record family: users. Its statements are methods of Store (store.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/base.h"

namespace velqor::store {

// What a user's package allows; all false without a package.
struct Caps {
  bool Sites = false;
  bool Apps = false;
  bool Databases = false;
  bool Files = false;
  bool FTP = false;
  bool Mail = false;
  bool Containers = false;
};

// A panel account with the facts of its package folded in.
struct User {
  std::string ID;
  std::string Username;
  std::string Email;
  std::string PasswordHash;
  std::string FullName;
  std::string Role;  // "admin", "reseller" or "customer"
  std::optional<std::string> ParentID;
  std::optional<std::string> PackageID;
  std::string PackageName;
  bool AllowFiles = false;
  int64_t DiskMB = 0;
  int64_t BandwidthMB = 0;
  bool BandwidthEnforce = false;
  store::Caps Caps;
  bool IsActive = true;
  std::optional<int64_t> LinuxUID;
  std::optional<std::string> HomeDir;
  Time CreatedAt{};
  bool TOTPEnabled = false;
  std::string Theme;  // "auto", "light" or "dark"
};

// The viewer of background work that must see every account: an
// administrator's scope, with no account of its own.
inline User Everyone() {
  User u;
  u.Role = "admin";
  return u;
}

class UsersStore : public virtual StoreBase {
 public:
  // ErrNotFound for a malformed id (without a query) or a missing row.
  User UserByID(const Context& ctx, const std::string& id);
  // The account whose user name or e-mail equals login, ignoring case; a
  // user-name match wins over another account's e-mail.
  User UserByLogin(const Context& ctx, const std::string& login);
  // The users a viewer may see: a customer himself, a reseller himself and his
  // customers, an administrator everyone; customers first, then by user name.
  std::vector<User> ListUsers(const Context& ctx, const User& viewer);
  // How many of them are other than the viewer, in one count.
  int64_t CountOtherUsers(const Context& ctx, const User& viewer);
  // One page of the viewer's users, searched in user name, e-mail and full name.
  Page<User> ListUsersPage(const Context& ctx, const User& viewer, const std::string& search, int64_t limit,
                           int64_t offset);
  // Returns the new id; "already exists: user name or e-mail" when taken.
  std::string CreateUser(const Context& ctx, const User& u);
  // An absent package id clears the package; "already exists: e-mail" when taken.
  void UpdateUser(const Context& ctx, const std::string& id, const std::string& email, const std::string& fullName,
                  const std::optional<std::string>& packageID, bool active);
  void SetPasswordHash(const Context& ctx, const std::string& id, const std::string& hash);
  void SetTheme(const Context& ctx, const std::string& id, const std::string& theme);
  void SetLinuxAccount(const Context& ctx, const std::string& id, int64_t uid, const std::string& homeDir);
  void DeleteUser(const Context& ctx, const std::string& id);
  int64_t ChildCount(const Context& ctx, const std::string& id);
  void SetUserActive(const Context& ctx, const std::string& id, bool active);

  // The same statements inside a caller's transaction (the reseller pool's
  // checked writers run them under the reseller's row lock).
  static User userByID(Tx tx, const std::string& id);
  static std::string createUser(Tx tx, const User& u);
  static void updateUser(Tx tx, const std::string& id, const std::string& email,
                         const std::string& fullName, const std::optional<std::string>& packageID, bool active);
};

}  // namespace velqor::store
