// Sites and apps written again when the agent's templates change: the agent
// reports its template state in system.ping, the panel keeps the state it
// last brought everything to in the settings site_vhost and
// app_unit_template.
#pragma once

#include "base/context.h"

namespace velqor::web {

class Server;

// One site pass: when the reported site template differs from the stored
// one, every site is sent again and the new state stored. Throws when the
// agent or a store read fails, or when some sites could not be written
// ("%d of %d sites could not be written again"); the setting then keeps its
// old value so that the next pass writes every site again. A site whose
// creation is on record but runs nowhere now (pendingCreations) is not sent;
// the setting then stays too ("%d of %d sites wait for the journal pass").
void MigrateSites(const Server& s, const Context& ctx);
// Runs the site pass at once, then 10 minutes after the end of each pass,
// until ctx ends.
void RunSiteMigration(const Server& s, const Context& ctx);

// One app pass: true when the job may stop (nothing to do, or every app was
// sent again and the new number stored). Throws like MigrateSites ("%d of %d
// apps could not be re-applied"; "%d of %d apps wait for the journal pass").
bool MigrateAppUnits(const Server& s, const Context& ctx);
// Runs the app pass at once and every minute until a pass is done, or until
// ctx ends.
void RunAppUnitMigration(const Server& s, const Context& ctx);

}  // namespace velqor::web
