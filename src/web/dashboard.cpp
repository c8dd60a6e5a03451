// The signed-in user's landing page.
#include "web/server.h"

namespace velqor::web {

void Server::dashboard(http::ResponseWriter& w, http::Request& r) const {
  view v;
  v.Title = "Dashboard";
  v.Data = nlohmann::json::object();
  render(w, r, "dashboard", v);
}

}  // namespace velqor::web
