// The signed-in user's landing page; administrators also see the setup
// checklist.
#include "web/dashboard/dashboard.h"
#include "web/core/page.h"
#include "web/setup/setup.h"

namespace velqor::web {

namespace {

void dashboard(Page& p) {
  auto data = nlohmann::json::object();
  if (p.who().User.Role == "admin") {
    auto items = setupItems(p.s, p.ctx());
    bool ok = true;
    auto list = nlohmann::json::array();
    for (const auto& it : items) {
      ok = ok && it.OK;
      list.push_back({{"Title", it.Title}, {"Text", it.Text}, {"OK", it.OK}, {"Action", it.Action},
                      {"Verb", it.Verb}, {"Value", it.Value}});
    }
    data["Setup"] = list;
    data["SetupOK"] = ok;
    data["AnySetup"] = !items.empty();
  }
  p.show("dashboard", "Dashboard", data);
}

}  // namespace

void dashboardRoutes(Routes& m) { m.page("GET /{$}", dashboard); }

}  // namespace velqor::web
