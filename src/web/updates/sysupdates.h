// Private to the updates area: the system packages' routes, registered with
// the panel's own update routes.
#pragma once

namespace velqor::web {

class Routes;

void sysUpdateRoutesOf(Routes& m);

}  // namespace velqor::web
