// The dashboard: the signed-in user's landing page (administrators also see
// the setup checklist).
#pragma once

namespace velqor::web {

class Routes;

void dashboardRoutes(Routes& m);

}  // namespace velqor::web
