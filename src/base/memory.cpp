/*
 * Limits what glibc's allocator holds on to, then trims the heap from a polling loop that watches
 * CPU time.
 */
#include "base/memory.h"

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

namespace velqor::mem {

void tuneForBursts() {
  // May be 0 when the count is unknown, hence the fallback to 4.
  unsigned cores = std::thread::hardware_concurrency();
  ::mallopt(M_ARENA_MAX, static_cast<int>(cores ? cores : 4));
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 10);
}

namespace {

std::chrono::microseconds cpuTime() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

}  // namespace

void returnFreeMemory(const Context& ctx, Context::Clock::duration period) {
  auto last = cpuTime();
  bool busySince = true;  // the start itself left free memory
  while (ctx.sleep(period)) {
    auto now = cpuTime();
    // With a period of 60 s, less than 3 s of user and system time, summed over all threads,
    // counts as quiet.
    bool quiet = (now - last) * 20 < period;
    last = now;
    if (!quiet) {
      busySince = true;
    } else if (busySince) {
      ::malloc_trim(0);
      busySince = false;
    }
  }
}

}  // namespace velqor::mem
