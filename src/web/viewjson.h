// The one conversion of a page's view into the data the templates read: the
// JSON keys are the names the templates use.
#pragma once

#include <nlohmann/json.hpp>

#include "web/server.h"

namespace velqor::web {

// The user as pages show it (never the password hash).
nlohmann::json userJSON(const store::User& u);
// The whole view with the side navigation and the layout's derived keys.
nlohmann::json viewJSON(const view& v);

}  // namespace velqor::web
