// The table of areas: every area of the panel, one line each, in the order
// the server registers their routes and starts their jobs. The sign-in
// pages come last (their path is configurable and must not take the place
// of a page); areas without pages hold only jobs.
#include "web/core/areas.h"
#include "web/core/saga.h"

#include "web/account/account.h"
#include "web/api/api.h"
#include "web/audit/audit.h"
#include "web/backups/backups.h"
#include "web/dashboard/dashboard.h"
#include "web/databases/databases.h"
#include "web/dbadmin/dbadmin.h"
#include "web/dns/dns_zones.h"
#include "web/files/files.h"
#include "web/engines/engines.h"
#include "web/ftp/ftp.h"
#include "web/import/import.h"
#include "web/ips/ips.h"
#include "web/jobs/jobs.h"
#include "web/jobs/traffic.h"
#include "web/mail/mail.h"
#include "web/mongodb/mongodb.h"
#include "web/monitor/monitor.h"
#include "web/packages/packages.h"
#include "web/ports/ports.h"
#include "web/settings/settings.h"
#include "web/shell/shell.h"
#include "web/setup/setup.h"
#include "web/signin/signin.h"
#include "web/sites/reapply.h"
#include "web/sites/renewals.h"
#include "web/sites/sites.h"
#include "web/startpage/startpage.h"
#include "web/updates/updates.h"
#include "web/users/quota.h"
#include "web/users/users.h"
#include "web/workloads/workloads.h"

namespace velqor::web {

// Gives the one table that ties each area's name to its functions. A row names only the members it
// needs and the others keep their defaults: "users" has routes and a job, "jobs" has no routes,
// "signin" adds an init function and, like "password", the underLoginPath flag. Adding an area
// takes its header above and a row here, placed before "signin". Within a row the members must
// stand in the order Area declares them, as designated initialisers require.
const std::vector<Area>& areas() {
  // Built on the first call, which the language makes safe even when several threads arrive
  // together, and kept until the program ends. Being local, it does not depend on the order in
  // which other files set up their globals.
  static const std::vector<Area> table = {
      {.name = "jobs", .jobs = {RunJournal, RunSessionPurge, RunStartupPass, RunTraffic}},
      {.name = "dashboard", .routes = dashboardRoutes},
      {.name = "account", .routes = accountRoutes},
      {.name = "users", .routes = usersRoutes, .jobs = {RunQuota}},
      {.name = "settings", .routes = settingsRoutes},
      {.name = "context", .routes = contextRoutes},
      {.name = "startpage", .routes = startPageRoutes},
      {.name = "apps", .routes = appRoutes},
      {.name = "containers", .routes = containerRoutes},
      {.name = "ips", .routes = ipRoutes},
      {.name = "packages", .routes = packagesRoutes},
      {.name = "pool", .routes = poolRoutes},
      {.name = "sites", .routes = sitesRoutes, .jobs = {RunSiteMigration, RunAppUnitMigration, RunRenewals}},
      {.name = "dns", .routes = dnsRoutes},
      {.name = "setup", .routes = setupRoutes},
      {.name = "ftp", .routes = ftpRoutes},
      {.name = "mail", .routes = mailRoutes},
      {.name = "databases", .routes = dbRoutes},
      {.name = "mongodb", .routes = mongoRoutes},
      {.name = "files", .routes = fileRoutes},
      {.name = "monitor", .routes = monitorRoutes, .jobs = {RunMetrics}},
      {.name = "audit", .routes = auditRoutes},
      {.name = "api", .routes = apiRoutes},
      {.name = "backups", .routes = backupRoutes, .jobs = {RunBackups}},
      {.name = "ports", .routes = portsRoutes},
      {.name = "updates", .routes = updatesRoutes, .jobs = {RunUpdateCheck, RunSysUpdateCheck}},
      {.name = "shell", .routes = shellRoutes},
      {.name = "engines", .routes = engineRoutes},
      {.name = "dbadmin", .routes = adminerRoutes},
      {.name = "import", .routes = importRoutes},
      {.name = "signin", .routes = signinRoutes, .init = useDaemonMailer, .underLoginPath = true},
      {.name = "password", .routes = passwordRoutes, .underLoginPath = true},
  };
  // Handed out as a const reference to the same vector each time: callers may keep it or pointers
  // to its rows, but cannot add, drop or reorder an area at run time.
  return table;
}

}  // namespace velqor::web
