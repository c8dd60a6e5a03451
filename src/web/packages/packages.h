// The hosting packages and the reseller's pool of what his packages hand out.
#pragma once

namespace velqor::web {

class Routes;

// The package pages (handlers_packages.cpp) and the pool page (handlers_pool.cpp).
void packagesRoutes(Routes& m);
void poolRoutes(Routes& m);

}  // namespace velqor::web
