/*
 * Asks the agent which system account a panel login's terminal runs as, sending the login as JSON
 * and decoding the answer into a typed reply.
 */
#include "client/ops/shell.h"

#include "client/ops/decode.h"

namespace velqor::client {

void to_json(nlohmann::json& j, const ShellAccountRequest& r) { j = {{"login", r.Login}}; }

void from_json(const nlohmann::json& j, ShellAccountReply& r) {
  Fields{j}("account", r.Account)("linked", r.Linked)("exists", r.Exists);
}

ShellAccountReply ShellAccount(Daemon& d, const Context& ctx, const ShellAccountRequest& req) {
  return call<ShellAccountReply>(d, ctx, "shell.account", req);
}

}  // namespace velqor::client
