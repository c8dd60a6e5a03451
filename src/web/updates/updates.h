// Updates (administrators only): the panel's own releases (the daily check,
// the banner's data, the Updates card of the Settings page, the install with
// its live status) and the server's operating-system packages.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/context.h"

namespace velqor::web {

class Server;
class Routes;

// /settings/updates/* and /system-updates* (handlers_updates.cpp, handlers_sysupdates.cpp).
void updatesRoutes(Routes& m);

// One check of the panel's releases (agent update.check, outside the lock);
// fills the update state the banner reads.
void checkUpdate(const Server& s, const Context& ctx);
// The background job: after 2 minutes, a check every 24 hours.
void RunUpdateCheck(const Server& s, const Context& ctx);
// The Updates card of the Settings page, as the partial "updates" reads it.
nlohmann::json updateCard(const Server& s, const Context& ctx);

// One check of the system packages (agent system.updates.check); refresh asks
// the agent to read the package sources anew.
void checkSysUpdates(const Server& s, const Context& ctx, bool refresh);
// The background job: after 5 minutes, a refreshing check every 24 hours.
void RunSysUpdateCheck(const Server& s, const Context& ctx);

// Whether a link taken from outside may be put on a page: an http or https
// URL (anything else, javascript: or data: above all, is shown as no link).
bool webLink(const std::string& url);

}  // namespace velqor::web
