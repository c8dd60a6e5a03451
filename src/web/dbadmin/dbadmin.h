// The sign-on into the database-admin tool served by the front server under
// /dbadmin/: a one-time token bound to the browser's panel session, its
// exchange for the connection data, and the front server's question whether
// a browser may use the tool at all and as which database users.
#pragma once

#include <string>

namespace velqor::web {

class Routes;
class Server;

void adminerRoutes(Routes& m);

// The tool's driver key for an engine: "server" (mysql), "pgsql"
// (postgresql), "" for an engine it does not open.
std::string adminerDriver(const std::string& engine);

}  // namespace velqor::web
