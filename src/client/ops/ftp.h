// Typed agent operations of one subsystem: the FTP and SFTP servers and their
// logins. The pattern and how replies are read: client/ops.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/ops/common.h"
#include "ftp/ftp.h"

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kFTPOperations[] = {
    "ftp.status",
    "ftp.sync",
    "ftp.reload",
};

// ftp.status: whether the server has an FTP server.
using FTPStatusRequest = NoPayload;
struct FTPStatusReply {
  bool Installed = false;  // "installed"
};
void from_json(const nlohmann::json& j, FTPStatusReply& r);
FTPStatusReply FTPStatus(Daemon& d, const Context& ctx, const FTPStatusRequest& req = {});

// ftp.sync: every login of the server, by owner name then login; the agent
// configures the FTP and SFTP servers from the whole list. Each login's keys
// go out in their own order (ftp::Account), so the request is sent as text.
struct FTPSyncRequest {
  std::vector<ftp::Account> Accounts{};  // "accounts"; [] when none
};
void to_json(nlohmann::ordered_json& j, const FTPSyncRequest& r);
using FTPSyncReply = NoResult;
FTPSyncReply FTPSync(Daemon& d, const Context& ctx, const FTPSyncRequest& req);

// ftp.reload: the FTP server reads its configuration and certificates anew.
using FTPReloadRequest = NoPayload;
using FTPReloadReply = NoResult;
FTPReloadReply FTPReload(Daemon& d, const Context& ctx, const FTPReloadRequest& req = {});

}  // namespace velqor::client
