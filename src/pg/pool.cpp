#include <poll.h>

#include "base/errors.h"
#include "pg/pg.h"

namespace velqor::pg {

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
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

}  // namespace

Pool::Pool(std::string dsn, size_t maxConns) : dsn_(std::move(dsn)), max_(maxConns ? maxConns : 1) {}

Pool::~Pool() { close(); }

Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_), discard_);
}

Pool::Lease Pool::acquire(const Context& ctx) {
  std::unique_lock lk(mu_);
  while (true) {
    if (closed_) throw Error("database pool is closed");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (usable(*c)) return Lease(this, std::move(c));
      open_--;
      lk.unlock();
      c.reset();  // closing may take a moment: not under the lock
      lk.lock();
      continue;
    }
    if (open_ < max_) {
      open_++;
      lk.unlock();
      try {
        return Lease(this, std::make_unique<pqxx::connection>(dsn_));
      } catch (...) {
        lk.lock();
        open_--;
        cv_.notify_one();
        throw;
      }
    }
    ctx.check();
    auto rem = ctx.remaining();
    // Wake up now and then so a cancelled context is noticed.
    auto wait = rem ? std::min<Context::Clock::duration>(*rem, std::chrono::milliseconds(100))
                    : std::chrono::milliseconds(100);
    cv_.wait_for(lk, wait);
  }
}

void Pool::release(std::unique_ptr<pqxx::connection> c, bool discard) {
  std::lock_guard lk(mu_);
  if (discard || closed_ || !c->is_open()) {
    open_--;
    c.reset();
  } else {
    idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

void Pool::close() {
  std::vector<std::unique_ptr<pqxx::connection>> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  cv_.notify_all();
}

std::string sqlstate(const std::exception& e) {
  if (auto s = dynamic_cast<const pqxx::sql_error*>(&e)) return s->sqlstate();
  return "";
}

}  // namespace velqor::pg
