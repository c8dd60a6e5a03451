// The Server object: construction with the configuration defaults, the
// templates, the routes of the table of areas and the jobs' threads.
#include "web/core/server.h"

#include "auth/auth.h"
#include "base/errors.h"
#include "base/strings.h"
#include "client/client.h"
#include "http/templates.h"
#include "pg/pool.h"
#include "secrets/secrets.h"
#include "web/core/areas.h"
#include "web/core/page.h"
#include "web/core/tasks.h"

#include <mutex>

namespace velqor::web {

const Sentinel ErrNoAgent{"no agent"};

size_t Server::nextAreaIndex() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1);
}

namespace {

// Marks the context of a request (graceful stop counts their agent calls).
struct inRequest {};

// The agent calls that requests are in now, for the graceful stop.
struct agentCalls {
  std::mutex mu;
  int running = 0;                                // guarded by mu
  std::chrono::steady_clock::time_point lastEnd;  // guarded by mu
};

// The agent as the pages use it: a request gives its database connection
// back before it waits on the agent, so a slow agent cannot hold the pool.
class agentOutsideDB : public client::Daemon {
 public:
  agentOutsideDB(std::shared_ptr<client::Daemon> d, agentCalls& calls) : d_(std::move(d)), calls_(calls) {}
  std::unique_ptr<client::Reader> BackupFile(const Context& ctx, const std::string& snapshot, const std::string& owner,
                                             const std::string& file) override {
    pg::RequestConn::release(ctx);
    return d_->BackupFile(ctx, snapshot, owner, file);
  }
  nlohmann::json Call(const Context& ctx, const std::string& op, const nlohmann::json& payload) override {
    return counted(ctx, [&] { return d_->Call(ctx, op, payload); });
  }
  nlohmann::json CallRaw(const Context& ctx, const std::string& op, const std::string& body) override {
    return counted(ctx, [&] { return d_->CallRaw(ctx, op, body); });
  }
  client::DownloadReply Download(const Context& ctx, const client::Query& query) override {
    pg::RequestConn::release(ctx);
    return d_->Download(ctx, query);
  }
  std::unique_ptr<client::Reader> DumpDatabase(const Context& ctx, const std::string& engine,
                                               const std::string& name) override {
    pg::RequestConn::release(ctx);
    return d_->DumpDatabase(ctx, engine, name);
  }
  std::unique_ptr<client::Conn> Shell(const Context& ctx, const std::string& login) override {
    pg::RequestConn::release(ctx);
    return d_->Shell(ctx, login);
  }
  int64_t Upload(const Context& ctx, const client::Query& query, client::Reader& body, int64_t length) override {
    pg::RequestConn::release(ctx);
    return d_->Upload(ctx, query, body, length);
  }

 private:
  // A request's call is counted while it runs: a graceful stop waits for it.
  template <class Fn>
  nlohmann::json counted(const Context& ctx, Fn&& call) {
    pg::RequestConn::release(ctx);
    if (!ctx.value<inRequest>()) return call();
    {
      std::lock_guard lk(calls_.mu);
      calls_.running++;
    }
    struct done {
      agentCalls& c;
      ~done() {
        std::lock_guard lk(c.mu);
        c.running--;
        c.lastEnd = std::chrono::steady_clock::now();
      }
    } d{calls_};
    return call();
  }

  std::shared_ptr<client::Daemon> d_;
  agentCalls& calls_;
};

}  // namespace

void stopServing(const Server& s, http::Server& hs) {
  using Clock = std::chrono::steady_clock;
  auto& calls = s.areaState<agentCalls>();
  const auto start = Clock::now();
  const auto bound = start + client::kCallTimeout + kStopGrace;
  auto until = start + kStopGrace;
  for (;;) {
    try {
      hs.shutdown(Context::background().withDeadline(std::min(until, bound)));
      return;
    } catch (const std::exception&) {
      auto now = Clock::now();
      int running;
      Clock::time_point lastEnd;
      {
        std::lock_guard lk(calls.mu);
        running = calls.running;
        lastEnd = calls.lastEnd;
      }
      // Inside an agent call: wait on, a second at a time; after the last
      // call, the grace again for the answer.
      auto next = running > 0 ? now + std::chrono::seconds(1) : lastEnd + kStopGrace;
      if (now >= bound || next <= now) throw;
      if (running > 0 && until <= start + kStopGrace)
        s.logger().info("stopping: waiting for requests inside agent calls", {{"calls", running}});
      until = next;
    }
  }
}

void Server::storeDown(http::ResponseWriter& w, http::Request& r) const {
  w.header().set("Retry-After", "30");
  Page(*this, w, r).render("error", "Database unavailable",
                           "The panel cannot reach its database right now. Try again in a minute.", 500);
}

Server::Server() = default;
Server::~Server() {
  for (auto& c : jobCtxs) c.cancel();
  jobs.clear();  // joins: each task ends at its next wait
}

void Server::startJob(const Context& parent, std::function<void(const Context&)> fn) {
  auto ctx = parent.withCancel();
  std::lock_guard lk(jobsMu);
  jobCtxs.push_back(ctx);
  jobs.push_back(std::jthread([ctx, fn = std::move(fn)](std::stop_token) { fn(ctx); }));
}

std::unique_ptr<Server> New(std::shared_ptr<store::Store> st, std::shared_ptr<client::Daemon> dmn,
                            std::shared_ptr<secrets::Box> box, const log::Logger& log, Config cfg) {
  if (cfg.SessionTTL == Duration::zero()) cfg.SessionTTL = std::chrono::hours(12);
  if (cfg.CookieSecure.empty()) cfg.CookieSecure = "auto";
  if (cfg.AppPortFrom == 0) {
    cfg.AppPortFrom = 21000;
    cfg.AppPortTo = 30000;
  }
  if (cfg.LoginPath.empty()) cfg.LoginPath = "/login";
  if (!validLoginPath(cfg.LoginPath))
    throw Error("login path " + str::quote(cfg.LoginPath) +
                " must be /login or look like /name with 6-40 letters, digits, '-' or '_'");

  std::unique_ptr<Server> s(new Server());
  s->lim = std::make_unique<auth::Limiter>(cfg.LimiterResetFile);
  s->cfg = std::move(cfg);
  s->st = std::move(st);
  if (s->st) s->st->setLogger(log);  // its listeners report through the panel's log
  if (dmn) s->dmn = std::make_shared<agentOutsideDB>(std::move(dmn), s->areaState<agentCalls>());
  s->box = std::move(box);
  s->log = &log;
  s->now = [] { return std::chrono::system_clock::now(); };
  s->pow = auth::NewPoW(200000);
  s->tasks = std::make_unique<Server::taskGroup>(log);
  for (const auto& a : areas())
    if (a.init) a.init(*s);
  s->pages = http::Templates::fromTree(embed::templates());
  s->h = s->routes();
  return s;
}

void Server::background(std::function<void(const Context&)> fn) const { tasks->go(std::move(fn)); }

void Server::waitBackground() const {
  std::unique_lock lk(tasks->mu);
  tasks->cv.wait(lk, [&] { return tasks->running == 0; });
}

// The routes of the panel: the areas' route groups in the order of the table
// of areas, then the catch-all. The sign-in pages come after the other areas
// so that a moved sign-in path that takes the place of a page is told apart
// from any other conflict.
http::Handler Server::routes() {
  mux = std::make_shared<http::ServeMux>();
  auto& m = *mux;
  Routes rt(*this, m);
  rt.raw("GET /static/", http::stripPrefix("/static", http::fileServer(embed::static_())));
  for (const auto& a : areas()) {
    if (!a.routes) continue;
    if (!a.underLoginPath) {
      a.routes(rt);
      continue;
    }
    try {
      a.routes(rt);
    } catch (const http::PatternConflict&) {
      if (cfg.LoginPath == "/login") throw;
      throw Error("login path " + str::quote(cfg.LoginPath) + " is already a page of the panel; choose another path");
    }
  }
  // Under /api/ nothing reaches the signed-in catch-all (it would redirect a
  // token holder to the sign-in path): what no API route serves is the
  // API's own 404, behind the token wrapper.
  rt.api("/api/", APIScope::read, [](Page& p) { apiError(p.w, 404, "no such route"); });
  rt.page("/", [](Page& p) { p.notFound(); });

  http::Handler chain = [mux = mux](http::ResponseWriter& w, http::Request& r) { mux->serve(w, r); };
  if (cfg.LoginPath != "/login") chain = gate(chain);
  chain = recoverer(chain);
  chain = secure(chain);
  // Outermost: the request's context is marked as one (the graceful stop
  // waits for the agent calls of requests, not of background work).
  return [chain](http::ResponseWriter& w, http::Request& r) {
    static const auto mark = std::make_shared<inRequest>();
    r.setContext(r.context().withValue(mark));
    chain(w, r);
  };
}

}  // namespace velqor::web
