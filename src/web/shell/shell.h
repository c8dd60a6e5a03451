// The administrators' terminal: the page, the creation of the
// administrator's own system account, and the WebSocket bridge between the
// browser and the agent's terminal stream.
#pragma once

#include <string>

#include "base/context.h"

namespace velqor::web {

class Server;
class Routes;

// GET /shell, POST /shell/account and GET /shell/ws, administrators only.
void shellRoutes(Routes& m);

}  // namespace velqor::web
