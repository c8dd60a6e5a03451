// The process's heap after bursts: memory that the allocator keeps free goes
// back to the system, so a server whose threads come and go with their
// connections does not stay at the size of its busiest moment.
#pragma once

#include <cstddef>

#include "base/context.h"

namespace velqor::mem {

// Sets the allocator up for a thread per connection. Call before the
// server's threads start.
// - At most one arena per core (glibc's default is eight): each arena keeps
//   the free memory at its top, which only its own frees give back.
// - Fixed thresholds instead of glibc's moving ones, which after one large
//   answer let every arena keep up to twice its size free at its top, where
//   a trim does not reach (after the 256-connection runs, 64 arenas held
//   85 MB of heap for 16 MB in use). Blocks of 1 MB and more get mappings
//   of their own, unmapped when freed; an arena's top beyond 256 KB goes
//   back at the free that grows it.
void tuneForBursts();

// Every period, while the process is quiet (it used less than a twentieth
// of the period in CPU time since the last look) after having been busy,
// gives the free memory of every arena back to the system once. Under load
// it costs one look at the process's CPU time: a trim walks every arena
// under its lock, which requests would wait for. Until ctx is done.
void returnFreeMemory(const Context& ctx, Context::Clock::duration period);

}  // namespace velqor::mem
