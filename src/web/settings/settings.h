// The server settings page (the panel's address is in panel_listen.h).
#pragma once

#include <string>

namespace velqor::web {

class Routes;
class Page;

void settingsRoutes(Routes& m);
// The Settings page as its GET shows it; backupKey, when given, is shown once
// in the backup card.
void showSettings(Page& p, const std::string& backupKey = "");

}  // namespace velqor::web
