// The import of accounts from a DirectAdmin server (administrators only):
// connecting to a source through the agent, the plan and the run that makes
// packages, accounts and their objects and copies their data.
#pragma once

namespace velqor::web {

class Routes;

// /import and its forms (handlers_import.cpp, run.cpp).
void importRoutes(Routes& m);

}  // namespace velqor::web
