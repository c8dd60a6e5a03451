// FTP operations: their requests and replies as JSON.
#include "client/ops/ftp.h"

#include "client/ops/decode.h"

namespace velqor::client {

// A missing or null "installed" reads as false.
void from_json(const nlohmann::json& j, FTPStatusReply& r) { Fields{j}("installed", r.Installed); }

FTPStatusReply FTPStatus(Daemon& d, const Context& ctx, const FTPStatusRequest& req) {
  return call<FTPStatusReply>(d, ctx, "ftp.status", req);
}

void to_json(nlohmann::ordered_json& j, const FTPSyncRequest& r) {
  // Starting from an array keeps an empty login list as []; without it the key would be missing.
  j = {{"accounts", nlohmann::ordered_json::array()}};
  // Each login is converted straight to ordered_json; a detour through nlohmann::json would sort
  // its keys.
  for (const auto& a : r.Accounts) j["accounts"].push_back(a);
}

FTPSyncReply FTPSync(Daemon& d, const Context& ctx, const FTPSyncRequest& req) {
  // The text is dumped with the replace handler, so invalid UTF-8 in a login becomes the
  // replacement character instead of throwing.
  return callOrdered<FTPSyncReply>(d, ctx, "ftp.sync", req);
}

FTPReloadReply FTPReload(Daemon& d, const Context& ctx, const FTPReloadRequest& req) {
  return call<FTPReloadReply>(d, ctx, "ftp.reload", req);
}

}  // namespace velqor::client
