// Rules shared by the mailbox and FTP login forms: the password (typed or
// made) with its bcrypt hash, the mailbox quota, and the record that carries
// a password just set to the page that shows it once.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "web/core/page.h"

namespace velqor::web {

// A password shown once (the FTP page puts the login in Address).
struct newMailPassword {
  std::string Address;
  std::string Password;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(newMailPassword, Address, Password)

struct mailPasswordResult {
  std::string Password;  // plain; lives only until the answer is written
  std::string Hash;      // bcrypt, cost 11
  std::string Problem;   // for the user; empty on success
};
// The form field "password" as sent, or 20 characters made when it is empty.
// A typed one must be from the panel's minimum length to 72 bytes (bcrypt
// reads no more) and hold no NUL.
mailPasswordResult mailPassword(Page& p);

struct mailQuotaResult {
  int64_t MB = 0;
  std::string Problem;
};
// A mailbox quota in MB (empty: 0), at most the disk of a customer owner.
mailQuotaResult mailQuota(const Server& s, const Context& ctx, const std::string& ownerID, const std::string& text);

}  // namespace velqor::web
