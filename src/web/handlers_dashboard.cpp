// The signed-in user's landing page.
#include "web/page.h"

namespace velqor::web {

namespace {

void dashboard(Page& p) { p.show("dashboard", "Dashboard", nlohmann::json::object()); }

}  // namespace

void dashboardRoutes(Routes& m) { m.page("GET /{$}", dashboard); }

}  // namespace velqor::web
