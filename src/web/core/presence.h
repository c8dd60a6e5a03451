// Whether the mail and FTP servers are installed on the host, and whether an
// account's package lets it use them.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "store/users.h"

namespace velqor::web {

class Server;

// The questions go with the caller's context: a page's deadline bounds them
// (RouteOptions::deadline). A caller whose context has no deadline (a
// background job, a change) asks under this one, and an agent that has not
// answered by then counts as one without the server; the time-out is logged.
inline constexpr std::chrono::seconds kPresenceJobTimeout{60};

struct mailServerState {
  bool Installed = false;
  std::string Hostname;  // the name the mail server greets with
};
// The agent's mail.status. An agent error (or time-out) means no mail server
// and no host name; an answer without a host name gives the panel domain.
mailServerState mailServer(const Server& s, const Context& ctx);
bool mailInstalled(const Server& s, const Context& ctx);
// The agent's ftp.status; false on an error, a time-out or a reply that does not read.
bool ftpInstalled(const Server& s, const Context& ctx);

// Administrators and resellers always pass; a customer needs the capability.
bool mayMail(const store::User& u);
bool mayFTP(const store::User& u);

}  // namespace velqor::web
