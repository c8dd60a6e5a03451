// The panel: the one Server object with its configuration (config.h), the
// services shared by every area (store, agent, sessions, security settings,
// mail, audit, background tasks and jobs, whole-configuration pushes), a slot
// for each area's own state (areaState) and the handler chain
// (middleware.cpp). The request identity is in identity.h. Areas live in
// their folders (src/web/<area>/, see web/core/page.h) and are registered by
// one line each in src/web/areas.cpp; nothing here names an area.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/serialize.h"
#include "http/http.h"
#include "store/store.h"
#include "web/core/config.h"
#include "web/core/identity.h"
#include "web/core/layout.h"

namespace velqor::client {
class Daemon;
}
namespace velqor::secrets {
class Box;
}
namespace velqor::auth {
class Limiter;
class PoW;
}  // namespace velqor::auth
namespace velqor::http {
class Templates;
}

namespace velqor::web {

inline constexpr const char* kProduct = "Velqor";

// Mail of the panel (invitations, password links).
class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual bool Ready(const Context& ctx) = 0;
  virtual void Send(const Context& ctx, const std::string& to, const std::string& subject,
                    const std::string& body) = 0;
};

class Server;
class Routes;

// No agent is configured (tests and tools that run without one).
extern const Sentinel ErrNoAgent;

// Builds the server: defaults, the sign-in path rule, limiter, proof of
// work, templates and the handler chain.
std::unique_ptr<Server> New(std::shared_ptr<store::Store> st, std::shared_ptr<client::Daemon> dmn,
                            std::shared_ptr<secrets::Box> box, const log::Logger& log, Config cfg);

class Server {
 public:
  ~Server();
  // The panel's handler (the HTTP server calls it for every request).
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const { h(w, r); }
  http::Handler handler() const { return h; }
  // The route table the chain dispatches through (the benchmarks match against it).
  const http::ServeMux& routeTable() const { return *mux; }

  // --- what areas use
  const Config& config() const { return cfg; }
  store::Store& store() const { return *st; }
  // The agent for a call that needs one; without one, throws ErrNoAgent.
  // Every call to the agent goes through here (pages: Page::agent()).
  client::Daemon& requireAgent() const {
    if (!dmn) throw Error(ErrNoAgent);
    return *dmn;
  }
  // Whether an agent is configured (presence questions answer "no" without one).
  bool hasAgent() const { return dmn != nullptr; }
  secrets::Box* secretsBox() const { return box.get(); }
  auth::Limiter& limiter() const { return *lim; }
  auth::PoW& proofOfWork() const { return *pow; }
  const log::Logger& logger() const { return *log; }
  const http::Templates& templates() const { return *pages; }

  // Clock of the server; tests replace it.
  std::function<Time()> now;
  // Panel mail: the agent-backed sender the sign-in area sets up (web/areas.cpp); tests replace it.
  std::shared_ptr<Mailer> mail;

  // Runs fn on its own thread under the server's task context; the server
  // cancels and awaits such tasks before it goes.
  void background(std::function<void(const Context&)> fn) const;
  // Waits until no such task runs (tests that read what a task did).
  void waitBackground() const;

  // --- sessions and cookies
  void setSession(http::ResponseWriter& w, http::Request& r, const std::string& token, Time expiry) const;
  void clearSession(http::ResponseWriter& w, http::Request& r) const;
  bool isHTTPS(const http::Request& r) const;
  // A cookie of the panel: Path /, HttpOnly, SameSite Lax, Secure as isHTTPS says.
  http::Cookie panelCookie(const http::Request& r, std::string name, std::string value) const;

  // --- the audit writer
  void audit(http::Request& r, const std::string& action, const std::string& targetType,
             const std::string& targetID, nlohmann::json* details = nullptr) const;
  // An entry without a signed-in identity (sign-in, password links), written
  // even when the request has gone.
  void auditAs(http::Request& r, const std::string& userID, const std::string& action, const std::string& targetType,
               const std::string& targetID, const nlohmann::json* details = nullptr) const;
  // An entry of background work: no actor, user or address, target type
  // "domain"; written whatever became of the caller's context; a failure is
  // ignored.
  void auditSystem(const std::string& action, const std::string& targetID, nlohmann::json details = nullptr) const;

  // Whole-configuration pushes of one kind run one at a time (see base/serialize.h):
  // s.pushes().run(ctx, "mail.sync", [&] { read the state; send it; }).
  Serializer& pushes() const { return pushes_; }

  // The state an area keeps for the life of the server (a cache, what it
  // last tried), one per type: created on first use, destroyed with the
  // server, after its jobs and background tasks have ended. T guards its own
  // fields; the slot itself may be asked for from any thread.
  //   struct dnsCheck { std::mutex mu; ... };  auto& c = s.areaState<dnsCheck>();
  // A slot made once is found again without a lock (every page asks for
  // some: a lock here is one that all requests meet).
  template <class T>
  T& areaState() const {
    static const size_t i = nextAreaIndex();  // one per type, for the whole program
    if (i < kAreaFast)
      if (void* p = areaFast[i].load(std::memory_order_acquire)) return *static_cast<T*>(p);
    std::lock_guard lk(areaMu);
    auto& slot = areaStates[&areaKey<T>];
    if (!slot) slot = std::make_shared<T>();
    if (i < kAreaFast) areaFast[i].store(slot.get(), std::memory_order_release);
    return *static_cast<T*>(slot.get());
  }

  // --- security settings
  bool require2FA(const Context& ctx) const;  // throws when the setting cannot be read
  int64_t minPassword(const Context& ctx) const;
  void passwordPolicy(const Context& ctx, const std::string& password) const;

  // --- long-running jobs (the areas' jobs, started once by web/jobs)
  // Runs fn on its own thread under a child of ctx that the server cancels
  // when it goes; the server joins these threads before anything else goes.
  void startJob(const Context& ctx, std::function<void(const Context&)> fn);

  // --- the handler chain (web/core/middleware.cpp)
  struct sessionResult {
    std::shared_ptr<reqCtx> ctx;
    std::string hash;
  };
  std::optional<sessionResult> session(http::ResponseWriter& w, http::Request& r) const;
  http::Handler authed(http::Handler next) const;
  bool mustEnroll(const reqCtx& rc, http::Request& r) const;
  void toLogin(http::ResponseWriter& w, http::Request& r) const;
  void hidden(http::ResponseWriter& w) const;
  http::Handler secure(http::Handler next) const;
  http::Handler recoverer(http::Handler next) const;
  http::Handler gate(http::Handler next) const;
  bool anonymousAllowed(const http::Request& r) const;
  bool hasSession(http::Request& r) const;
  // The answers the HTTP server makes without the chain (a malformed head,
  // too many connections): the headers every answer carries and, in hidden
  // mode, the front server's own page. Set as http::ServerConfig::ownAnswer.
  void ownAnswer(int status, http::Header& h, std::string& body) const;
  // The answer to a request the store could not serve because it is down:
  // the styled 500 page with a hint to try again (and Retry-After).
  void storeDown(http::ResponseWriter& w, http::Request& r) const;
  // The wrapper of the API routes: the bearer token under the limiter, its
  // user, its scope (write routes), then the identity of the request.
  // Every failed check is the hidden 404.
  http::Handler tokenAuthed(bool write, http::Handler next) const;

 private:
  friend std::unique_ptr<Server> New(std::shared_ptr<store::Store>, std::shared_ptr<client::Daemon>,
                                     std::shared_ptr<secrets::Box>, const log::Logger&, Config);
  Server();
  http::Handler routes();

  Config cfg;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<client::Daemon> dmn;
  std::shared_ptr<secrets::Box> box;
  std::unique_ptr<auth::Limiter> lim;
  std::unique_ptr<auth::PoW> pow;
  const log::Logger* log = nullptr;
  std::unique_ptr<http::Templates> pages;
  mutable Serializer pushes_;
  http::Handler h;
  std::shared_ptr<http::ServeMux> mux;

  // One address per type names its slot in areaStates.
  template <class T>
  static inline const char areaKey = 0;
  mutable std::mutex areaMu;  // guards areaStates (not what the states hold)
  mutable std::map<const void*, std::shared_ptr<void>> areaStates;
  // The states made so far by the index of their type: set once, under
  // areaMu, read without it. Types past the first kAreaFast use the map.
  static constexpr size_t kAreaFast = 64;
  static size_t nextAreaIndex();
  mutable std::array<std::atomic<void*>, kAreaFast> areaFast{};

  std::mutex jobsMu;  // guards jobCtxs and jobs
  std::vector<Context> jobCtxs;
  std::vector<std::jthread> jobs;

  // Short tasks started by requests that outlive them (the terminal reset
  // after an administrator signs in); cancelled and awaited first when the
  // server goes.
  struct taskGroup;
  std::unique_ptr<taskGroup> tasks;
};

// Graceful stop of the panel's listener hs: no new connection is taken and
// idle ones close; the requests in flight get kStopGrace, and while one of
// them is inside an agent call the wait goes on until no call is left (at
// most the agent client's call time-out) and kStopGrace after the last one
// ended, so that a change the agent has made gets its answer. Throws the
// deadline error when requests still ran at the bound.
inline constexpr std::chrono::seconds kStopGrace{10};
void stopServing(const Server& s, http::Server& hs);
// One client address holds at most this many connections (requests, behind
// the front server): a quarter of the server's cap (http::ServerConfig).
inline constexpr int kMaxPerAddress = 256;

// Plain functions of the panel.
// The short label of a browser's User-Agent ("Firefox on Linux").
std::string device(std::string_view userAgent);
std::string clientIP(const http::Request& r);
bool sameOrigin(const http::Request& r);
bool isAPIRequest(const http::Request& r);
// The static files the sign-in page may load before a session exists (the
// hidden mode's gate lets them through).
bool isLoginAsset(std::string_view name);
// SHA-256 of a token text (what the store keeps of session tokens).
std::string sha256(std::string_view data);
// The form field "back" as a local path to return to ("/" when it is not one).
std::string backPath(http::Request& r);
// The login path rule: "/login", or "/" and 6 to 40 letters, digits, '-' or '_'.
bool validLoginPath(const std::string& p);
// A local absolute path, cleaned (dot segments and repeated slashes), query kept,
// non-ASCII bytes percent-escaped; anything else becomes "/".
std::string localTarget(const std::string& target);

// Template functions (formatting done while building views).
std::string humanBytes(int64_t n);
// A whole number in [min, max] from a form field, trimmed of white space; a
// leading sign is read. nullopt for anything else (never throws).
std::optional<int64_t> atoiRange(const std::string& s, int64_t min, int64_t max);
// An agent failure as users read it behind a caller's prefix: the client's
// "velqord: " goes, the " (HTTP n)" tail stays, and the text is cut to 300
// bytes without splitting a UTF-8 character.
std::string daemonMessage(std::string_view text);
std::string daemonMessage(const std::exception& e);
std::string fmtTime(Time t);
std::string fmtTimePtr(const std::optional<Time>& t);
bool isLong(const std::string& s);
std::string shortText(const std::string& s);
std::string tb(int64_t mb);
int64_t daysLeft(const std::optional<Time>& t, Time now);
inline const std::vector<std::string>& themes() {
  static const std::vector<std::string> t = {"auto", "light", "dark"};
  return t;
}

}  // namespace velqor::web
