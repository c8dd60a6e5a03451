// The user pages: accounts of administrators, resellers and customers (the
// shared views are in accounts_view.h, the disk quotas in quota.h).
#pragma once

namespace velqor::web {

class Routes;

void usersRoutes(Routes& m);

}  // namespace velqor::web
