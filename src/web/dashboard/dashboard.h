// The dashboard: the page every signed-in user lands on at /, with the
// figures, graphs, recent activity, quick links and backup state of his
// scope; administrators also see the setup checklist and the agent.
#pragma once

namespace velqor::web {

class Routes;

void dashboardRoutes(Routes& m);

}  // namespace velqor::web
