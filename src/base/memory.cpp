#include "base/memory.h"

#include <malloc.h>

#include <thread>

namespace velqor::mem {

void boundArenas() {
  unsigned cores = std::thread::hardware_concurrency();
  ::mallopt(M_ARENA_MAX, static_cast<int>(2 * (cores ? cores : 4)));
}

size_t trim(size_t threshold) {
  struct mallinfo2 mi = ::mallinfo2();
  // fordblks: free bytes inside the arenas; the top of the main heap is
  // among them and is given back by trim as well.
  if (mi.fordblks > threshold) ::malloc_trim(0);
  return mi.fordblks;
}

void returnFreeMemory(const Context& ctx, Context::Clock::duration period, size_t threshold) {
  while (ctx.sleep(period)) trim(threshold);
}

}  // namespace velqor::mem
