// Context: cancellation and deadlines passed first to every store and agent
// call. Copies share state; a child is done when its parent is.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velqor {

extern const struct Sentinel ErrCanceled;          // "context canceled"
extern const struct Sentinel ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done.
  static Context background();

  // A child that is cancelled by cancel() or when the parent is done.
  Context withCancel() const;
  // A child whose deadline is the earlier of the parent's and now + d.
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;
  // A copy that no cancellation or deadline of this context reaches.
  Context detached() const { return background(); }

  // Cancels this context and its children. Safe from any thread.
  void cancel() const;

  bool done() const;
  // Throws ErrCanceled or ErrDeadlineExceeded once done.
  void check() const;
  // The effective deadline (the earliest along the chain), if any.
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nullopt: no deadline); never negative.
  std::optional<Clock::duration> remaining() const;

  // Sleeps for d or until the context is done; true when the full time passed.
  bool sleep(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace velqor
