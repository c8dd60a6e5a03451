/*
 * Implements cancellation and deadlines as a tree of States; a Context is a small handle on one
 * State and one list of values. Children hold a strong pointer to their parent and parents weak
 * ones to their children, so no cycle keeps them alive. cancel() pushes the flag down the tree and
 * wakes sleepers, while a deadline is compared with the clock when asked. The deadline is fixed
 * before a Context is handed out, so it is read without mu.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/errors.h"

namespace velqor {

const Sentinel ErrCanceled{"context canceled"};
const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective: min with the parent's
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;

  // Walks up, locking one state at a time, so it also sees an ancestor whose cancelTree() has not
  // reached this state yet.
  bool isCancelled() {
    for (State* s = this; s; s = s->parent.get()) {
      std::lock_guard lk(s->mu);
      if (s->cancelled) return true;
    }
    return false;
  }

  void cancelTree() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      // Taking the list out lets the children be visited without holding mu.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancelTree();
  }
};

// Values form a list from the newest to the oldest; a request sets a handful.
struct Context::Value {
  std::type_index key;
  std::shared_ptr<void> val;
  std::shared_ptr<const Value> next;
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withValue(std::type_index key, std::shared_ptr<void> v) const {
  return Context(s_, std::make_shared<const Value>(Value{key, std::move(v), v_}));
}

std::shared_ptr<void> Context::lookup(std::type_index key) const {
  for (const Value* v = v_.get(); v; v = v->next.get())
    if (v->key == key) return v->val;
  return nullptr;
}

static std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  bool cancelled;
  {
    std::lock_guard lk(parent->mu);
    cancelled = parent->cancelled;
    if (!cancelled) {
      auto& kids = parent->children;
      // Without this a long-lived parent would gather a dead entry for each child it ever had.
      std::erase_if(kids, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      kids.push_back(s);
    }
  }
  // A cancelled parent does not pass its flag down again, so the child takes it here; the walk up
  // covers an ancestor whose cancellation is still on its way down.
  if (cancelled || parent->isCancelled()) s->cancelled = true;
  return s;
}

Context Context::withCancel() const { return Context(child(s_), v_); }

Context Context::withDeadline(Clock::time_point t) const {
  auto s = child(s_);
  if (!s->deadline || t < *s->deadline) s->deadline = t;
  return Context(std::move(s), v_);
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

void Context::cancel() const { s_->cancelTree(); }

bool Context::done() const {
  if (s_->deadline && Clock::now() >= *s_->deadline) return true;
  return s_->isCancelled();
}

void Context::check() const {
  // Tested first, so a context both cancelled and past its deadline reports ErrCanceled.
  if (s_->isCancelled()) throw Error(ErrCanceled);
  if (s_->deadline && Clock::now() >= *s_->deadline) throw Error(ErrDeadlineExceeded);
}

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

std::optional<Context::Clock::duration> Context::remaining() const {
  if (!s_->deadline) return std::nullopt;
  return std::max<Clock::duration>(Clock::duration::zero(), *s_->deadline - Clock::now());
}

bool Context::sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool byDeadline = false;
  // With d of 5 s and 2 s left, the wait ends at the deadline and the result is false.
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
    byDeadline = true;
  }
  // Cancellation reaches this state through cancelTree(), which notifies cv.
  std::unique_lock lk(s_->mu);
  bool cancelled = s_->cv.wait_until(lk, until, [&] { return s_->cancelled; });
  // Released here because isCancelled() below locks the same mutex, which is not recursive.
  lk.unlock();
  if (cancelled) return false;
  if (byDeadline) return false;
  return !s_->isCancelled();
}

namespace {
thread_local Waiting* threadWaiting = nullptr;
}

// Scopes nest: the destructor puts back the earlier pointer, so they must end in reverse order on
// the thread that made them.
Waiting::Scope::Scope(Waiting* w) : prev_(threadWaiting) { threadWaiting = w; }
Waiting::Scope::~Scope() { threadWaiting = prev_; }

void aboutToWait(const Context& ctx) {
  if (auto w = ctx.value<Waiting>()) w->leave();
}

void aboutToWait() {
  if (threadWaiting) threadWaiting->leave();
}

}  // namespace velqor
