// The file manager: browsing an account's home folder and changing what is
// in it, every step one agent operation or stream on that home.
#pragma once

namespace velqor::web {

class Routes;

// The file manager's pages (handlers_files.cpp).
void fileRoutes(Routes& m);

}  // namespace velqor::web
