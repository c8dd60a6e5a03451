#include "base/serialize.h"

#include <algorithm>
#include <chrono>

#include "base/errors.h"

namespace velqor {

// A ticket queue: callers draw numbers; the lane serves them in order and
// skips the numbers of callers that gave up.
struct Serializer::Turn::Lane {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next = 0;     // the number the next caller draws
  uint64_t serving = 0;  // the number whose turn it is
  std::set<uint64_t> abandoned;

  void advance() {
    ++serving;
    while (abandoned.erase(serving)) ++serving;
  }
};

Serializer::Serializer() = default;
Serializer::~Serializer() = default;

Serializer::Turn::~Turn() {
  if (!lane_) return;
  {
    std::lock_guard lk(lane_->mu);
    lane_->advance();
  }
  lane_->cv.notify_all();
}

Serializer::Turn Serializer::enter(const Context& ctx, std::string_view kind) {
  Turn::Lane* lane;
  {
    std::lock_guard lk(mu_);
    auto it = lanes_.find(kind);
    if (it == lanes_.end()) it = lanes_.emplace(std::string(kind), std::make_unique<Turn::Lane>()).first;
    lane = it->second.get();
  }
  std::unique_lock lk(lane->mu);
  const uint64_t ticket = lane->next++;
  // A cancellation does not wake this wait, so it looks at the context at
  // least every 20 ms; a deadline ends the wait on time.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  while (lane->serving != ticket) {
    if (ctx.done()) {
      lane->abandoned.insert(ticket);
      lk.unlock();
      ctx.check();
      throw Error(ErrCanceled);  // not reached: a done context throws above
    }
    auto left = ctx.remaining();
    lane->cv.wait_for(lk, left ? std::min<Context::Clock::duration>(*left, kPoll) : kPoll);
  }
  return Turn(lane);
}

}  // namespace velqor
