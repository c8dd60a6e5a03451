// Context: cancellation and deadlines passed first to every store and agent
// call. Copies share state; a child is done when its parent is. A context
// also carries request-local values, one per type, seen by its copies and
// children but not by detached().
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>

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
  // A copy that no cancellation or deadline of this context reaches; it
  // carries none of this context's values either.
  Context detached() const { return background(); }

  // A copy (same cancellation and deadline) that carries v as its value of
  // type T, hiding a value of that type set further up.
  template <class T>
  Context withValue(std::shared_ptr<T> v) const {
    return withValue(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(v)));
  }
  // The value of type T this context carries, or null.
  template <class T>
  std::shared_ptr<T> value() const {
    return std::static_pointer_cast<T>(lookup(std::type_index(typeid(T))));
  }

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
  struct Value;

 private:
  explicit Context(std::shared_ptr<State> s, std::shared_ptr<const Value> v = nullptr)
      : s_(std::move(s)), v_(std::move(v)) {}
  Context withValue(std::type_index key, std::shared_ptr<void> v) const;
  std::shared_ptr<void> lookup(std::type_index key) const;
  std::shared_ptr<State> s_;
  std::shared_ptr<const Value> v_;  // the newest value; each links to the one before
};

// Carried by a request's context: what the code serving it calls before it
// waits on a peer (the agent, a client still sending), so that the server
// can hand the request's place among the handlers running at once to
// another. Safe from any thread, and again after the first call.
struct Waiting {
  virtual ~Waiting() = default;
  virtual void leave() = 0;

  // Makes w the Waiting of the request this thread serves while it lives
  // (for waits that are handed no context).
  class Scope {
   public:
    explicit Scope(Waiting* w);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Waiting* prev_;
  };
};
// Calls the Waiting ctx carries, if any.
void aboutToWait(const Context& ctx);
// Calls the Waiting of the request this thread serves, if any.
void aboutToWait();

}  // namespace velqor
