// The process's heap after bursts: memory that the allocator keeps free goes
// back to the system, so a server whose threads come and go with their
// connections does not stay at the size of its busiest moment.
#pragma once

#include <cstddef>

#include "base/context.h"

namespace velqor::mem {

// At most two allocator arenas per core (instead of eight): with a thread
// per connection, 256 connections otherwise leave some 256 arenas whose
// tops the allocator never gives back (about 30 MB after one burst). Call
// before the server's threads start.
void boundArenas();

// Gives the free memory of every arena back to the system when more than
// threshold bytes of it are held; returns the bytes that were free before.
size_t trim(size_t threshold);

// Calls trim(threshold) every period until ctx is done.
void returnFreeMemory(const Context& ctx, Context::Clock::duration period, size_t threshold);

}  // namespace velqor::mem
