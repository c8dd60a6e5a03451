// Whether the mail and FTP servers are installed on the host, and whether an
// account's package lets it use them.
#pragma once

#include <chrono>
#include <string>

#include "store/users.h"

namespace velqor::web {

// Presence questions are asked while pages load: an agent that does not
// answer within this time counts as one without the server.
inline constexpr std::chrono::seconds kPresenceTimeout{3};

// Administrators and resellers always pass; a customer needs the capability.
bool mayMail(const store::User& u);
bool mayFTP(const store::User& u);

}  // namespace velqor::web
