#include <poll.h>

#include <cstring>

#include <algorithm>
#include <atomic>

#include <libpq-fe.h>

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
// not allow. The longest waiting borrower takes the connection under busy
// (tryTake), so it never takes one in the middle of a statement.
struct HeldConn {
  explicit HeldConn(Pool* p) : pool(p) {}
  Pool* const pool;
  std::atomic<bool> busy{false};
  // When its last statement ended (steady clock): a kept connection goes to
  // a waiting borrower only once it has been idle for Pool::kHandOverIdle.
  std::atomic<std::chrono::steady_clock::rep> idleSince{0};
  std::unique_ptr<pqxx::connection> conn;  // under busy; borrowed at the first statement; registered with the pool
  bool ended = false;                      // under busy; the scope is over: copies of its context borrow for themselves

  bool tryTake() {
    bool free = false;
    return busy.compare_exchange_strong(free, true, std::memory_order_seq_cst);
  }
  void take() {
    while (!tryTake()) busy.wait(true);
  }
  void give() {
    busy.store(false, std::memory_order_seq_cst);
    busy.notify_all();
  }
  // Under busy: gives the connection back to the pool (or closes it).
  void drop(bool discard) {
    if (!conn) return;
    pool->releaseHeld(this, std::move(conn), discard);
  }
};

// Watches one connection for the notice of Pool::onNotice.
struct Pool::Watch : pqxx::errorhandler {
  Watch(pqxx::connection& c, Pool* p) : errorhandler(c), pool(p) {}
  bool operator()(const char msg[]) noexcept override;
  Pool* pool;
};

namespace {

// Uses of a connection open on this thread, and the pools whose notice was
// raised under them: the hooks run when the outermost use ends, after its
// transaction is over.
thread_local int useDepth = 0;
thread_local std::vector<std::pair<Pool*, std::string>> noticed;

void runNoticed() {
  auto got = std::move(noticed);
  noticed.clear();
  for (auto& [p, text] : got)
    if (p->noticeHook()) p->noticeHook()(text);
}

}  // namespace

bool Pool::Watch::operator()(const char msg[]) noexcept {
  if (pool->noticeFn_ && std::strstr(msg, pool->noticeMarker_.c_str())) {
    // A transaction of many statements raises the same notice many times.
    if (noticed.empty() || noticed.back().first != pool || noticed.back().second != msg) noticed.emplace_back(pool, msg);
    if (useDepth == 0) {
      try {
        runNoticed();
      } catch (...) {  // the hook's own failure is the hook's to report
      }
    }
  }
  return true;
}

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

Pool::Lease Pool::acquire(const Context& ctx) { return acquireHeld(ctx, nullptr); }

Pool::Lease Pool::acquireHeld(const Context& ctx, HeldConn* h) {
  std::vector<std::unique_ptr<pqxx::connection>> dead;  // closed after the lock is let go
  auto bury = [&](std::unique_ptr<pqxx::connection> c) {
    unwatch(c.get());
    dead.push_back(std::move(c));
    open_--;
  };
  auto lend = [&](std::unique_ptr<pqxx::connection> c) {
    if (h) holders_.push_back(h);
    return Lease(this, std::move(c));
  };
  // A connection opened outside the lock joins the holders afterwards.
  auto opened = [&](Lease l) {
    if (h) {
      std::lock_guard lk(mu_);
      holders_.push_back(h);
    }
    return l;
  };
  std::unique_lock lk(mu_);
  if (closed_) throw Error("database pool is closed");
  // Idle connections exist only while nobody waits.
  while (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    if (usable(*c)) return lend(std::move(c));
    bury(std::move(c));
  }
  if (open_ < max_) {
    open_++;
    lk.unlock();
    return opened(open(ctx));
  }
  // A kept connection idle for a while (its request waits on something
  // else), or the room of a dead one, for the longest waiter: true when the
  // waiter has it (conn or mayOpen).
  auto fromHolders = [&](Waiter& w) {
    while (auto c = takeHeld()) {
      if (usable(*c)) {
        w.conn = std::move(c);
        return true;
      }
      bury(std::move(c));
    }
    if (open_ < max_) {
      open_++;
      w.mayOpen = true;
      return true;
    }
    return false;
  };
  Waiter me;
  waiters_.push_back(&me);
  while (!me.conn && !me.mayOpen) {
    if (closed_ || ctx.done()) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
      if (!waiters_.empty()) waiters_.front()->cv.notify_one();
      if (closed_) throw Error("database pool is closed");
      ctx.check();
    }
    // The longest waiter looks at the kept connections every
    // kHandOverIdle; the others wake up now and then so a cancelled context
    // is noticed.
    const bool first = waiters_.front() == &me;
    if (first && fromHolders(me)) {
      waiters_.pop_front();
      if (!waiters_.empty()) waiters_.front()->cv.notify_one();
      break;
    }
    Context::Clock::duration slice = first ? Context::Clock::duration(kHandOverIdle) : std::chrono::milliseconds(100);
    if (auto rem = ctx.remaining()) slice = std::min(slice, *rem);
    me.cv.wait_for(lk, slice);
  }
  if (me.conn && me.conn->is_open()) return lend(std::move(me.conn));
  // Room to open one (or a handed connection that broke while idle: its
  // place in the count is ours).
  auto broken = std::move(me.conn);
  if (broken) unwatch(broken.get());
  lk.unlock();
  broken.reset();
  return opened(open(ctx));
}

Pool::Lease Pool::open(const Context&) {
  try {
    auto c = std::make_unique<pqxx::connection>(dsn_);
    if (noticeFn_) {
      pqxx::nontransaction(*c).exec0(noticeSetup_);
      watch(*c);
    }
    return Lease(this, std::move(c));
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

void Pool::release(std::unique_ptr<pqxx::connection> c, bool discard) { releaseHeld(nullptr, std::move(c), discard); }

void Pool::releaseHeld(HeldConn* h, std::unique_ptr<pqxx::connection> c, bool discard) {
  std::unique_ptr<pqxx::connection> drop;  // closed after the lock is let go
  std::lock_guard lk(mu_);
  if (h) std::erase(holders_, h);
  Waiter* w = nullptr;
  if (!closed_ && !waiters_.empty()) {
    w = waiters_.front();
    waiters_.pop_front();
    // The next one now looks at the kept connections.
    if (!waiters_.empty()) waiters_.front()->cv.notify_one();
  }
  if (discard || closed_ || !c->is_open()) {
    unwatch(c.get());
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
    for (auto& c : idle) unwatch(c.get());
    for (auto* w : waiters_) w->cv.notify_one();
  }
}

void Pool::onNotice(std::string marker, NoticeFn fn, std::string setup) {
  noticeMarker_ = std::move(marker);
  noticeFn_ = std::move(fn);
  noticeSetup_ = std::move(setup);
  // The connections already open (the ping of Connect) are set up too; one
  // that fails is closed rather than lent unwatched.
  std::lock_guard lk(mu_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    try {
      pqxx::nontransaction(**it).exec0(noticeSetup_);
      watch(**it);
      ++it;
    } catch (const std::exception&) {
      it = idle_.erase(it);
      open_--;
    }
  }
}

void Pool::stopNotices() { noticeFn_ = nullptr; }

void Pool::watch(pqxx::connection& c) {
  std::lock_guard lk(watchMu_);
  watches_[&c] = std::make_unique<Watch>(c, this);
}

void Pool::unwatch(const pqxx::connection* c) {
  std::lock_guard lk(watchMu_);
  watches_.erase(c);
}

std::unique_ptr<pqxx::connection> Pool::takeHeld() {
  const auto since = (std::chrono::steady_clock::now() - kHandOverIdle).time_since_epoch().count();
  for (auto it = holders_.begin(); it != holders_.end(); ++it) {
    HeldConn* h = *it;
    if (h->idleSince.load(std::memory_order_relaxed) > since) continue;  // between two statements
    if (!h->tryTake()) continue;  // running a statement
    auto c = std::move(h->conn);
    holders_.erase(it);
    h->give();
    return c;
  }
  return nullptr;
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
  useDepth++;
  try {
    auto h = ctx.value<HeldConn>();
    if (h && h->pool == &pool && h->tryTake()) {
      try {
        if (!h->ended) {
          if (h->conn && !usable(*h->conn)) h->drop(true);
          if (!h->conn) {
            auto l = pool.acquireHeld(ctx, h.get());
            h->conn = std::move(l.conn_);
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
  } catch (...) {
    useDepth--;
    throw;
  }
}

Use::~Use() {
  if (held_) {
    held_->idleSince.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    held_->give();
  }
  own_.reset();
  if (--useDepth == 0 && !noticed.empty()) {
    try {
      runNoticed();
    } catch (...) {  // the hook's own failure is the hook's to report
    }
  }
}

pqxx::connection& Use::conn() { return held_ ? *held_->conn : **own_; }

void Use::discard() {
  if (held_)
    held_->drop(true);
  else
    own_->discard();
}

std::string withApplicationName(const std::string& dsn, const std::string& name) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) {
    std::string why = err ? err : "out of memory";
    if (err) PQfreemem(err);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw Error("connection string: " + why);
  }
  auto quoted = [](const char* v) {
    std::string out = "'";
    for (const char* p = v; *p; p++) {
      if (*p == '\\' || *p == '\'') out += '\\';
      out += *p;
    }
    return out + "'";
  };
  std::string out;
  for (auto* o = opts; o->keyword; o++) {
    if (!o->val || std::strcmp(o->keyword, "application_name") == 0) continue;
    out += o->keyword;
    out += '=';
    out += quoted(o->val);
    out += ' ';
  }
  PQconninfoFree(opts);
  return out + "application_name=" + quoted(name.c_str());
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
