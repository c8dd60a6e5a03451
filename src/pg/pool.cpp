#include <poll.h>

#include <algorithm>
#include <atomic>

#include "base/errors.h"
#include "pg/pg.h"

namespace velqor::pg {

struct Pool::Waiter {
  std::condition_variable cv;
  std::unique_ptr<pqxx::connection> conn;
  bool mayOpen = false;
};

// What a request scope's context carries. busy is a try-lock rather than a
// mutex because a thread running a statement on the connection may ask for
// it again (a store call inside a withTx callback), which a std::mutex does
// not allow.
struct HeldConn {
  explicit HeldConn(Pool* p) : pool(p) {}
  Pool* const pool;
  std::atomic<bool> busy{false};
  std::optional<Pool::Lease> lease;  // under busy; borrowed at the first statement; registered with the pool
  bool ended = false;                // under busy; the scope is over: copies of its context borrow for themselves

  bool tryTake() {
    bool free = false;
    return busy.compare_exchange_strong(free, true, std::memory_order_acquire);
  }
  void take() {
    while (!tryTake()) busy.wait(true);
  }
  void give() {
    busy.store(false, std::memory_order_release);
    busy.notify_all();
  }
  // Under busy: gives the lease back to the pool (or closes it).
  void drop(bool discard) {
    if (!lease) return;
    pool->unhold(this);
    if (discard) lease->discard();
    lease.reset();
  }
};

namespace {

// Whether an idle connection can still be used. libpq learns that the server
// went away (a restart, a terminated backend) only at the next statement,
// which would then fail for the request that borrowed it. An idle connection
// has nothing to read, so a readable socket (the server's farewell or the
// end of the stream) means it is dead; no round trip is needed to see it.
bool usable(pqxx::connection& c) {
  if (!c.is_open()) return false;
  pollfd p{c.sock(), POLLIN, 0};
  if (p.fd < 0) return false;
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

Pool::Pool(std::string dsn, size_t maxConns) : dsn_(std::move(dsn)), max_(maxConns ? maxConns : 1) {}

Pool::~Pool() { close(); }

Pool::Lease::Lease(Pool* p, std::unique_ptr<pqxx::connection> c) : pool_(p), conn_(std::move(c)) {}

Pool::Lease::Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)), discard_(o.discard_) {}

Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_), discard_);
}

Pool::Lease Pool::acquire(const Context& ctx) {
  std::vector<std::unique_ptr<pqxx::connection>> dead;  // closed after the lock is let go
  std::unique_lock lk(mu_);
  if (closed_) throw Error("database pool is closed");
  // Idle connections exist only while nobody waits.
  while (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    if (usable(*c)) return Lease(this, std::move(c));
    dead.push_back(std::move(c));
    open_--;
  }
  if (open_ < max_) {
    open_++;
    lk.unlock();
    return open(ctx);
  }
  while (auto c = takeHeld()) {
    if (usable(*c)) return Lease(this, std::move(c));
    dead.push_back(std::move(c));
    open_--;
  }
  if (open_ < max_) {  // a kept connection was dead: its room is free
    open_++;
    lk.unlock();
    return open(ctx);
  }
  Waiter me;
  waiters_.push_back(&me);
  while (!me.conn && !me.mayOpen) {
    if (closed_ || ctx.done()) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
      if (closed_) throw Error("database pool is closed");
      ctx.check();
    }
    // Wake up now and then so a cancelled context is noticed.
    auto rem = ctx.remaining();
    auto wait = rem ? std::min<Context::Clock::duration>(*rem, std::chrono::milliseconds(100))
                    : std::chrono::milliseconds(100);
    me.cv.wait_for(lk, wait);
  }
  if (me.conn && me.conn->is_open()) return Lease(this, std::move(me.conn));
  // Room to open one (or a handed connection that broke while idle: its
  // place in the count is ours).
  auto broken = std::move(me.conn);
  lk.unlock();
  broken.reset();
  return open(ctx);
}

Pool::Lease Pool::open(const Context&) {
  try {
    return Lease(this, std::make_unique<pqxx::connection>(dsn_));
  } catch (...) {
    std::lock_guard lk(mu_);
    // The room passes to the longest waiter, who tries for himself.
    if (!closed_ && !waiters_.empty()) {
      auto* w = waiters_.front();
      waiters_.pop_front();
      w->mayOpen = true;
      w->cv.notify_one();
    } else {
      open_--;
    }
    throw;
  }
}

void Pool::release(std::unique_ptr<pqxx::connection> c, bool discard) {
  std::unique_ptr<pqxx::connection> drop;  // closed after the lock is let go
  std::lock_guard lk(mu_);
  Waiter* w = nullptr;
  if (!closed_ && !waiters_.empty()) {
    w = waiters_.front();
    waiters_.pop_front();
  }
  if (discard || closed_ || !c->is_open()) {
    drop = std::move(c);
    if (w)
      w->mayOpen = true;  // the place in the count passes on
    else
      open_--;
  } else if (w) {
    w->conn = std::move(c);
  } else {
    idle_.push_back(std::move(c));
  }
  if (w) w->cv.notify_one();
}

void Pool::close() {
  std::vector<std::unique_ptr<pqxx::connection>> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    for (auto* w : waiters_) w->cv.notify_one();
  }
}

void Pool::hold(HeldConn* h) {
  std::lock_guard lk(mu_);
  holders_.push_back(h);
}

void Pool::unhold(HeldConn* h) {
  std::lock_guard lk(mu_);
  std::erase(holders_, h);
}

std::unique_ptr<pqxx::connection> Pool::takeHeld() {
  for (auto it = holders_.begin(); it != holders_.end(); ++it) {
    HeldConn* h = *it;
    if (!h->tryTake()) continue;  // running a statement
    auto c = std::move(h->lease->conn_);
    h->lease.reset();
    holders_.erase(it);
    h->give();
    return c;
  }
  return nullptr;
}

void Pool::heldIdle(HeldConn* h) {
  std::unique_ptr<pqxx::connection> c;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty() || std::find(holders_.begin(), holders_.end(), h) == holders_.end() || !h->tryTake())
      return;
    c = std::move(h->lease->conn_);
    h->lease.reset();
    std::erase(holders_, h);
    h->give();
  }
  release(std::move(c), false);  // to the longest waiter
}

RequestConn::RequestConn(Pool& pool, const Context& ctx)
    : held_(std::make_shared<HeldConn>(&pool)), ctx_(ctx.withValue(held_)) {}

RequestConn::~RequestConn() {
  held_->take();
  held_->ended = true;
  held_->drop(false);
  held_->give();
}

void RequestConn::release() {
  held_->take();
  held_->drop(false);
  held_->give();
}

void RequestConn::release(const Context& ctx) {
  auto h = ctx.value<HeldConn>();
  if (!h || !h->tryTake()) return;
  h->drop(false);
  h->give();
}

Use::Use(Pool& pool, const Context& ctx) {
  auto h = ctx.value<HeldConn>();
  if (h && h->pool == &pool && h->tryTake()) {
    try {
      if (!h->ended) {
        if (h->lease && !usable(**h->lease)) h->drop(true);
        if (!h->lease) {
          h->lease.emplace(pool.acquire(ctx));
          pool.hold(h.get());
        }
        held_ = std::move(h);  // given back by ~Use
        return;
      }
    } catch (...) {
      h->give();
      throw;
    }
    h->give();
  }
  own_.emplace(pool.acquire(ctx));
}

Use::~Use() {
  if (!held_) return;
  held_->give();
  held_->pool->heldIdle(held_.get());
}

pqxx::connection& Use::conn() { return held_ ? **held_->lease : **own_; }

void Use::discard() {
  if (held_)
    held_->drop(true);
  else
    own_->discard();
}

bool stalePlan(const std::exception& e) {
  return sqlstate(e) == "0A000" && std::string_view(e.what()).find("cached plan must not change result type") !=
                                       std::string_view::npos;
}

std::string sqlstate(const std::exception& e) {
  if (auto s = dynamic_cast<const pqxx::sql_error*>(&e)) return s->sqlstate();
  return "";
}

}  // namespace velqor::pg
