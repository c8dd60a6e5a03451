// The bound on password hashes computed at once. Each argon2id check holds
// 64 MiB while it runs; without a bound, a burst of sign-ins takes as much
// memory as it has requests. The gate admits hashes while their memory fits
// its budget, queues the rest in arrival order, and gives up on a waiter
// after a deadline (ErrBusy), which callers answer as they answer a blocked
// sign-in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "base/errors.h"

namespace velqor::auth {

// "auth: too many password checks at once": the gate's deadline passed.
extern const Sentinel ErrBusy;

class HashGate {
 public:
  // budgetKiB: memory of the hashes that may run at once; wait: how long a
  // hash may queue for room.
  HashGate(uint64_t budgetKiB, std::chrono::milliseconds wait);
  HashGate(const HashGate&) = delete;
  HashGate& operator=(const HashGate&) = delete;

  // Room held for one hash until it is destroyed.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : g_(o.g_), kib_(o.kib_) { o.g_ = nullptr; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class HashGate;
    Slot(HashGate* g, uint64_t kib) : g_(g), kib_(kib) {}
    HashGate* g_;
    uint64_t kib_;
  };

  // Waits, in arrival order, until a hash of memKiB fits (one larger than
  // the whole budget runs alone); throws Error(ErrBusy) when the wait passes.
  Slot enter(uint64_t memKiB);

  // Changes the budget and the wait (for tests and tuning).
  void configure(uint64_t budgetKiB, std::chrono::milliseconds wait);
  uint64_t budgetKiB() const;
  // The most memory held at once since the last call (then reset).
  uint64_t takePeakKiB();

  // The budget for this machine: one hash per two cores (each argon2id
  // check runs two lanes), and no more than a sixteenth of the memory the
  // process may use.
  static uint64_t defaultBudgetKiB();

 private:
  void leave(uint64_t kib);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t budget_;
  std::chrono::milliseconds wait_;
  uint64_t used_ = 0;
  uint64_t peak_ = 0;
  std::deque<uint64_t> queue_;  // tickets of the waiters, oldest first
  uint64_t nextTicket_ = 0;
};

// The process's gate, which every hash and check of this package passes;
// sized by defaultBudgetKiB with a 5-second wait.
HashGate& hashGate();

}  // namespace velqor::auth
