#include "base/serialize.h"

#include <algorithm>
#include <chrono>
#include <optional>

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
  if (lane->serving != ticket) aboutToWait(ctx);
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

// One shared push: open while callers may join it, then run by its first
// caller for everyone who joined.
struct Serializer::Batch {
  enum class State { open, done, abandoned };
  std::mutex mu;
  std::condition_variable cv;
  State state = State::open;  // guarded by mu, like the two below
  std::shared_ptr<const void> result;
  std::exception_ptr err;

  void finish(State s, std::shared_ptr<const void> r = nullptr, std::exception_ptr e = nullptr) {
    {
      std::lock_guard lk(mu);
      state = s;
      result = std::move(r);
      err = std::move(e);
    }
    cv.notify_all();
  }
};

void Serializer::close(std::string_view kind, const std::shared_ptr<Batch>& b) {
  std::lock_guard lk(mu_);
  if (auto it = open_.find(kind); it != open_.end() && it->second == b) open_.erase(it);
}

std::shared_ptr<const void> Serializer::shared(const Context& ctx, std::string_view kind,
                                               const std::function<std::shared_ptr<const void>()>& push) {
  for (;;) {
    std::shared_ptr<Batch> b;
    bool runs = false;
    {
      std::lock_guard lk(mu_);
      auto it = open_.find(kind);
      if (it == open_.end()) {
        it = open_.emplace(std::string(kind), std::make_shared<Batch>()).first;
        runs = true;
      }
      b = it->second;
    }
    if (runs) {
      std::optional<Turn> turn;
      try {
        turn.emplace(enter(ctx, kind));
      } catch (...) {
        close(kind, b);
        b->finish(Batch::State::abandoned);  // those who joined start over
        throw;
      }
      // From here the state may already be read: a caller arriving now needs the next push.
      close(kind, b);
      std::shared_ptr<const void> r;
      std::exception_ptr err;
      try {
        r = push();
      } catch (...) {
        err = std::current_exception();
      }
      turn.reset();
      b->finish(Batch::State::done, r, err);
      if (err) std::rethrow_exception(err);
      return r;
    }
    aboutToWait(ctx);  // on the push another caller runs
    std::unique_lock lk(b->mu);
    constexpr auto kPoll = std::chrono::milliseconds(20);  // a cancellation does not wake the wait
    while (b->state == Batch::State::open) {
      if (ctx.done()) {
        lk.unlock();
        ctx.check();
        throw Error(ErrCanceled);  // not reached: a done context throws above
      }
      auto left = ctx.remaining();
      b->cv.wait_for(lk, left ? std::min<Context::Clock::duration>(*left, kPoll) : kPoll);
    }
    if (b->state == Batch::State::abandoned) continue;
    if (b->err) std::rethrow_exception(b->err);
    return b->result;
  }
}

}  // namespace velqor
