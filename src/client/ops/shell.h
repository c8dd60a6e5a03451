// Typed agent operations of one subsystem: the administrators' terminal.
// The pattern and how replies are read: client/ops.h. (The terminal stream
// itself is Daemon::Shell.)
#pragma once

#include <string>
#include <string_view>

#include "client/ops/common.h"

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kShellOperations[] = {
    "shell.account",
};

// shell.account: the system account the terminal of a panel login runs as.
struct ShellAccountRequest {
  std::string Login{};  // "login": the panel user name
};
void to_json(nlohmann::json& j, const ShellAccountRequest& r);
struct ShellAccountReply {
  std::string Account{};  // "account"
  bool Linked = false;    // "linked": root linked the login to that account
  bool Exists = false;    // "exists": the account exists on the server
};
void from_json(const nlohmann::json& j, ShellAccountReply& r);
ShellAccountReply ShellAccount(Daemon& d, const Context& ctx, const ShellAccountRequest& req);

}  // namespace velqor::client
