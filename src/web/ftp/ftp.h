// The push of every FTP login to the agent, for the FTP pages and the
// disk-quota job.
#pragma once

#include "base/context.h"

namespace velqor::web {

class Server;
class Routes;

// The FTP pages (handlers_ftp.cpp).
void ftpRoutes(Routes& m);

// Sends every login of the server ("ftp.sync"), ordered by owner name then
// login; throws the store's or the agent's error. One push runs at a time, so
// the list read last is the one the agent keeps.
void syncFTP(const Server& s, const Context& ctx);
// syncFTP when FTP is installed; a failure is logged at WARN ("ftp sync").
void syncFTPQuietly(const Server& s, const Context& ctx);

}  // namespace velqor::web
