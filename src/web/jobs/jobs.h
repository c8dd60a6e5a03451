// The background jobs of serve: every area's long-running jobs (the table of
// areas lists them), started once, and the jobs of no page area (the session
// purge, the start-up pass, traffic).
#pragma once

#include "base/context.h"

namespace velqor::web {

class Server;

// Starts every area's jobs, in the order of the table of areas; each runs on
// its own thread until ctx ends or the server goes.
void startJobs(Server& s, const Context& ctx);
// The one-shot pass of start-up: subzone repair, mail DNS refresh, base-domain setup.
void startupPass(const Server& s, const Context& ctx);

// Session purge: expired sign-in challenges and sessions, hourly.
void RunSessionPurge(const Server& s, const Context& ctx);
// The start-up pass, once, 20 s after the start.
void RunStartupPass(const Server& s, const Context& ctx);

}  // namespace velqor::web
