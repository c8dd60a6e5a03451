// The database engines page: the administrators' view of the database
// servers, their settings, their restart and their remote-access switch.
// Every figure comes from the agent; the panel keeps no engine state.
#pragma once

namespace velqor::web {

class Routes;

void engineRoutes(Routes& m);

}  // namespace velqor::web
