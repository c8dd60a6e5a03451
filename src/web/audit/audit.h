// The audit log pages: every signed-in user reads the entries of his scope
// (an administrator all, a reseller his own and his customers', a customer
// his own) at /audit, filtered and paged, and downloads the same selection
// as CSV at /audit.csv.
#pragma once

namespace velqor::web {

class Routes;

void auditRoutes(Routes& m);

}  // namespace velqor::web
