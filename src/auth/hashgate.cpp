#include "auth/hashgate.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "auth/password.h"
#include "base/context.h"

namespace velqor::auth {

const Sentinel ErrBusy{"auth: too many password checks at once"};

HashGate::HashGate(uint64_t budgetKiB, std::chrono::milliseconds wait) : budget_(budgetKiB), wait_(wait) {}

HashGate::Slot::~Slot() {
  if (g_) g_->leave(kib_);
}

HashGate::Slot HashGate::enter(uint64_t memKiB) {
  // Hashes have their own bound: a request waiting for one, or computing it
  // for a tenth of a second, gives its place among the server's running
  // handlers to another (a burst of sign-ins would hold them all).
  aboutToWait();
  std::unique_lock lk(mu_);
  const uint64_t ticket = nextTicket_++;
  queue_.push_back(ticket);
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  // The oldest waiter goes first; a hash larger than the budget waits until
  // nothing else runs.
  auto admitted = [&] {
    return queue_.front() == ticket && (used_ == 0 || used_ + memKiB <= budget_);
  };
  if (!cv_.wait_until(lk, deadline, admitted)) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    cv_.notify_all();  // the next in line may be the front now
    throw Error(ErrBusy);
  }
  queue_.pop_front();
  used_ += memKiB;
  peak_ = std::max(peak_, used_);
  cv_.notify_all();  // the next in line may fit as well
  return Slot(this, memKiB);
}

void HashGate::leave(uint64_t kib) {
  std::lock_guard lk(mu_);
  used_ -= kib;
  cv_.notify_all();
}

void HashGate::configure(uint64_t budgetKiB, std::chrono::milliseconds wait) {
  std::lock_guard lk(mu_);
  budget_ = budgetKiB;
  wait_ = wait;
  cv_.notify_all();
}

uint64_t HashGate::budgetKiB() const {
  std::lock_guard lk(mu_);
  return budget_;
}

uint64_t HashGate::takePeakKiB() {
  std::lock_guard lk(mu_);
  return std::exchange(peak_, used_);
}

namespace {

// The memory this process may use: the machine's, or less when its control
// group says so.
uint64_t usableMemory() {
  uint64_t mem = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
  std::ifstream f("/sys/fs/cgroup/memory.max");
  std::string limit;
  if (f >> limit && limit != "max") {
    try {
      uint64_t v = std::stoull(limit);
      if (v > 0 && v < mem) mem = v;
    } catch (const std::exception&) {
    }
  }
  return mem;
}

}  // namespace

uint64_t HashGate::defaultBudgetKiB() {
  const uint64_t hash = kArgonMemoryKiB;
  uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  uint64_t byCores = std::max<uint64_t>(1, cores / kArgonLanes) * hash;
  uint64_t byMemory = usableMemory() / 16 / 1024;
  return std::max(hash, std::min(byCores, byMemory));
}

HashGate& hashGate() {
  static HashGate g(HashGate::defaultBudgetKiB(), std::chrono::seconds(5));
  return g;
}

}  // namespace velqor::auth
