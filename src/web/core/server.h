// The panel: the one Server object with its configuration, the services
// shared by every area (store, agent, sessions, settings, mail, audit) and
// the handler chain. Pages live in their areas (handlers_<area>.cpp), written
// with the page layer of web/page.h; nothing here names an area's handlers.
#pragma once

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

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

inline constexpr const char* kProduct = "Velqor";

// The panel's settings; New fills the defaults.
struct Config {
  Duration SessionTTL{};         // 12 h when zero
  std::string CookieSecure;      // "auto" when empty; "always", "never"
  std::string Hostname;
  std::string WebIPv4, WebIPv6, MailIPv4;
  std::string NS1, NS2, NS1IP, NS2IP;
  int AppPortFrom = 0, AppPortTo = 0;  // 21000..30000 when AppPortFrom is zero
  std::string LoginPath;         // "/login" when empty
  std::string AdminerIndex;
  std::string Version;
  std::string LimiterResetFile;
  int PanelPort = 0;
  std::string Listen;  // the panel's own plain listener, host:port (127.0.0.1:2087 when empty)
  std::string PanelDomain;
  // The name servers ("address:port") the setup checklist asks for the public
  // DNS; serve's flag gives public resolvers, and none means nothing is asked.
  std::vector<std::string> DNSResolvers;
};

// One line of the administrators' setup checklist.
struct setupItem {
  std::string Title{};   // what is checked
  std::string Text{};    // the finding and what to do
  bool OK = false;       // the point is in order
  std::string Action{};  // the path its button posts to; "" = no button
  std::string Verb{};    // the button's label
  std::string Value{};   // sent with the button as the form field value, when set
};

// The identity of one request (put there by the session or token wrapper),
// with what every signed-in page shows of it.
struct reqCtx {
  store::User User;
  std::optional<store::User> Real;  // present only while impersonating
  store::Session Session;            // empty on API requests
  std::optional<store::APIToken> Token;
  // The user's own domain names, sorted (the domain picker), when the session
  // read brought them; else the page reads them when it renders.
  std::vector<std::string> Domains;
  bool DomainsLoaded = false;
};

// The identity of the request, or nullptr on routes without a wrapper.
const reqCtx* ctxOf(const http::Request& r);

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
  // Panel mail; empty means the agent-backed sender.
  std::shared_ptr<Mailer> mail;

  // Runs fn on its own thread under the server's task context; the server
  // cancels and awaits such tasks before it goes.
  void background(std::function<void(const Context&)> fn) const;
  // Waits until no such task runs (tests that read what a task did).
  void waitBackground() const;

  // --- sign-in
  bool powOK(http::Request& r) const;
  void signInFailed(http::Request& r, const std::string& login) const;
  // The method that accepted the code ("totp" or "recovery"), or "" when none did.
  std::string checkSecondFactor(http::Request& r, const std::string& userID, const std::string& code) const;
  // Mail can be sent now: the panel domain is set and the mailer is ready.
  bool canMail(const Context& ctx) const;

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

  // The public DNS checks of the setup checklist, cached (web/setup.cpp).
  struct dnsCheck {
    std::mutex mu;  // guards at and items; never held during a lookup
    Time at{};      // the last completed check; zero = never, or reset
    std::vector<setupItem> items;
  };
  dnsCheck& dnsChecks() const { return dnsChecks_; }

  // --- security settings
  bool require2FA(const Context& ctx) const;  // throws when the setting cannot be read
  int64_t minPassword(const Context& ctx) const;
  void passwordPolicy(const Context& ctx, const std::string& password) const;

  // --- working domain
  std::vector<std::string> ownDomains(const Context& ctx, const store::User& u) const;
  std::string workingDomain(http::Request& r) const;

  // --- update state (the update check fills it)
  std::optional<updateNotice> updateNoticeFor(const std::string& role) const;

  // --- password-link mails
  std::shared_ptr<Mailer> newDaemonMailer() const;  // the agent-backed default of `mail`
  std::string baseDomain() const;
  std::string mailSenderDomain(const Context& ctx) const;
  std::string panelLink(const std::string& path, const http::Values& query) const;
  // Makes and stores a link ("invite" or "reset") and mails it; any failure is thrown.
  void sendPasswordLink(const Context& ctx, const std::string& kind, const store::User& u) const;

  // --- the server's addresses
  void SeedAddresses(const Context& ctx) const;

  // --- the panel's own certificate: when the last failed attempt to replace
  // its temporary certificate was made (by domain, in memory only)
  // Due when no attempt is noted or the last is 12 hours old (server clock).
  bool panelRetryDue(const std::string& domain) const;
  void notePanelAttempt(const std::string& domain) const;
  // Makes the next attempt due at once (the setup checklist's button).
  void forgetPanelAttempt(const std::string& domain) const;

  // --- background tasks
  void startJobs(const Context& ctx);
  // The one-shot pass of start-up: subzone repair, mail DNS refresh, base-domain setup.
  void startupPass(const Context& ctx) const;

  // --- the handler chain (web/middleware.cpp)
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
  // An API request whose bearer token is known and not expired.
  bool hasAPIToken(http::Request& r) const;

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
  mutable dnsCheck dnsChecks_;
  http::Handler h;
  std::shared_ptr<http::ServeMux> mux;

  mutable std::mutex mu;  // guards panelTried and adminerTokens (their subsystems add them)
  mutable std::map<std::string, Time> panelTried;  // guarded by mu

  struct updateState {
    mutable std::mutex mu;
    std::string Current, Latest;
    bool Available = false;
  } upd;

  std::optional<Context> jobsCtx;
  std::vector<std::jthread> jobs;

  // Short tasks started by requests that outlive them (the terminal reset
  // after an administrator signs in); cancelled and awaited first when the
  // server goes.
  struct taskGroup;
  std::unique_ptr<taskGroup> tasks;
};

// Plain functions of the panel.
// The short label of a browser's User-Agent ("Firefox on Linux").
std::string device(std::string_view userAgent);
std::string clientIP(const http::Request& r);
bool sameOrigin(const http::Request& r);
bool isAPIRequest(const http::Request& r);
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
