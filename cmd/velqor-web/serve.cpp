// serve: the panel itself, until SIGINT or SIGTERM or a listener failure.
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/errors.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/strings.h"
#include "cli.h"
#include "client/client.h"
#include "http/http.h"
#include "pg/pool.h"
#include "secrets/secrets.h"
#include "store/store.h"
#include "web/core/server.h"
#include "web/ips/ips.h"
#include "web/jobs/jobs.h"

namespace velqor::cmd {

namespace {

// The database pool's connections, and as many handlers running at once.
constexpr int kPoolSize = 64;

// Blocks SIGINT and SIGTERM in every thread and cancels ctx when one comes.
// The mask stays until serve returns, so a second signal during the shutdown
// does not cut it short.
class SignalContext {
 public:
  SignalContext() : ctx(Context::background().withCancel()) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    waiter_ = std::thread([this] {
      int sig = 0;
      while (sigwait(&set_, &sig) == 0) {
        if (sig == SIGINT || sig == SIGTERM) {
          if (stopping_) return;
          ctx.cancel();
          // Keep taking signals until serve is done.
        }
      }
    });
  }
  ~SignalContext() {
    stopping_ = true;
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  Context ctx;

 private:
  sigset_t set_, old_;
  std::atomic<bool> stopping_{false};
  std::thread waiter_;
};

}  // namespace

void serve(const std::vector<std::string>& args, IO io) {
  FlagSet fs("serve");
  settings s;
  s.flags(fs);
  parseFlags(fs, args, io);
  auto dsn = s.dsnValue();

  mem::tuneForBursts();
  SignalContext sig;
  const auto& ctx = sig.ctx;
  static const log::Logger logger;  // standard error

  store::Migrate(ctx, dsn);
  // 64 connections: with 32, 256 connections' signed-in pages that read the
  // database queued on the pool at every statement and served a third of
  // what 64 connections did (account page: 10,700 against 30,900 requests/s);
  // with 64 they serve about the same (28,300 against 30,500), and 96 gains
  // nothing more at 256. Within PostgreSQL's default of 100 connections,
  // beside the listeners and the administrator commands.
  auto pool = store::Connect(ctx, dsn, kPoolSize);
  struct PoolCloser {
    std::shared_ptr<pg::Pool> p;
    ~PoolCloser() { p->close(); }
  } closer{pool};
  auto box = std::make_shared<secrets::Box>(secrets::LoadBox(s.masterKey));
  auto st = store::New(pool);
  auto dmn = client::New(s.socket);

  web::Config cfg;
  cfg.CookieSecure = s.cookieSecure;
  cfg.Hostname = s.hostname;
  cfg.WebIPv4 = s.webIPv4;
  cfg.WebIPv6 = s.webIPv6;
  cfg.MailIPv4 = s.mailIPv4;
  cfg.NS1 = s.ns1;
  cfg.NS2 = s.ns2;
  cfg.NS1IP = s.ns1IP;
  cfg.NS2IP = s.ns2IP;
  cfg.PanelDomain = s.panelDomain;
  cfg.PanelPort = s.panelPort;
  cfg.Listen = s.listen;
  cfg.LoginPath = s.loginPath;
  for (auto r : str::split(s.dnsResolvers, ","))
    if (auto t = str::trimSpace(r); !t.empty()) cfg.DNSResolvers.emplace_back(t);
  cfg.MongoAddr = s.mongoAddr;
  cfg.Version = kVersion;
  cfg.LimiterResetFile = "/run/velqor/limiter-reset.json";
  auto srv = web::New(st, dmn, box, logger, cfg);

  try {
    web::SeedAddresses(*srv, ctx);
  } catch (const std::exception& e) {
    logger.error("seed addresses", {{"err", e}});
  }
  web::startJobs(*srv, ctx);
  // What bursts of requests leave free in the heap goes back to the system
  // within seconds of the burst's end (looked at every 2 s); large answers
  // give theirs back as they are freed (mem::tuneForBursts). Arenas keep
  // their default padding at the top: none (M_TOP_PAD 0) cost a third of
  // the signed-in pages' throughput.
  srv->startJob(ctx, [](const Context& c) { mem::returnFreeMemory(c, std::chrono::seconds(2)); });

  http::ServerConfig hc;
  hc.addr = s.listen;
  hc.handler = srv->handler();
  hc.ownAnswer = [&srv](int status, http::Header& h, std::string& body) { srv->ownAnswer(status, h, body); };
  hc.readHeaderTimeout = std::chrono::seconds(10);
  hc.idleTimeout = std::chrono::seconds(120);
  hc.maxPerAddress = web::kMaxPerAddress;
  // As many handlers at once as the pool has connections: at 256
  // connections the pages that read the database served twice what they
  // did with every connection's handler queued on the pool.
  hc.maxRunning = kPoolSize;
  hc.clientAddress = [](const http::Request& r) { return web::clientIP(r); };
  hc.log = &logger;
  http::Server hs(hc);
  // The wait ends when the process context ends or the listener returns.
  auto stop = ctx.withCancel();
  std::exception_ptr listenErr;
  std::atomic<bool> listenerDone{false};
  std::thread listener([&] {
    try {
      hs.listenAndServe();
    } catch (...) {
      listenErr = std::current_exception();
    }
    listenerDone = true;
    stop.cancel();
  });
  logger.info("velqor-web started", {{"listen", s.listen}, {"version", kVersion}});

  while (!stop.done()) stop.sleep(std::chrono::hours(1));
  if (listenerDone) {
    listener.join();
    if (listenErr) std::rethrow_exception(listenErr);
    return;
  }
  std::exception_ptr err;
  try {
    web::stopServing(*srv, hs);
  } catch (...) {
    err = std::current_exception();
  }
  listener.join();
  if (err) std::rethrow_exception(err);
}

}  // namespace velqor::cmd
