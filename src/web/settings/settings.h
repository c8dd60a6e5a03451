// The server settings page (the panel's address is in panel_listen.h).
#pragma once

namespace velqor::web {

class Routes;

void settingsRoutes(Routes& m);

}  // namespace velqor::web
