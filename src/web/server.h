// The panel: the one Server object, its configuration, the handler chain,
// the request identity, page rendering and the background tasks. Every page
// handler and job is a method of Server.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "http/http.h"
#include "store/store.h"
#include "web/nav.h"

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
  std::string PanelDomain;
};

struct flash {
  std::string Kind;  // "ok" or "error"
  std::string Text;
};

// Current and latest panel version when an update is known.
struct updateNotice {
  std::string Current, Latest;
};

// What every page hands to the layout.
struct view {
  std::string Title;
  nlohmann::json Data;
  std::optional<store::User> User;
  std::optional<store::User> Real;
  bool Impersonating = false;
  std::string CSRF;
  std::optional<flash> Flash;
  std::string Path;
  std::vector<crumb> Crumbs;
  std::string LoginPath;
  std::optional<updateNotice> Update;
  std::vector<std::string> Domains;
  std::string Domain;
  std::string Version;
  std::string Server;
  int64_t MinPassword = 0;
  std::string Theme;
};

// The identity of one request (put there by the session or token wrapper).
struct reqCtx {
  store::User User;
  std::optional<store::User> Real;  // present only while impersonating
  store::Session Session;            // empty on API requests
  std::optional<store::APIToken> Token;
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
  const Config& config() const { return cfg; }
  store::Store& store() const { return *st; }
  // The route table the chain dispatches through (the benchmarks match against it).
  const http::ServeMux& routeTable() const { return *mux; }

  // Clock of the server; tests replace it.
  std::function<Time()> now;
  // Panel mail; empty means the agent-backed sender.
  std::shared_ptr<Mailer> mail;

  // --- sign-in helpers
  bool powOK(http::Request& r);
  void signInFailed(http::Request& r, const std::string& login) const;

  // --- sign-in and sign-out, the second step
  std::string preCSRF(http::ResponseWriter& w, http::Request& r) const;
  void renderLogin(http::ResponseWriter& w, http::Request& r, const std::string& form, const std::string& err,
                   int status) const;
  void renderLoginCode(http::ResponseWriter& w, http::Request& r, const std::string& form, const std::string& err,
                       int status) const;
  void loginForm(http::ResponseWriter& w, http::Request& r) const;
  void loginPost(http::ResponseWriter& w, http::Request& r);
  void finishLogin(http::ResponseWriter& w, http::Request& r, const std::string& secondFactor,
                   const store::User& u) const;
  void logout(http::ResponseWriter& w, http::Request& r) const;
  void setChallengeCookie(http::ResponseWriter& w, http::Request& r, const std::string& value, int maxAge) const;
  void startChallenge(http::ResponseWriter& w, http::Request& r, const std::string& form, const store::User& u) const;
  void loginSecondStep(http::ResponseWriter& w, http::Request& r, const std::string& form) const;
  // The method that accepted the code ("totp" or "recovery"), or "" when none did.
  std::string checkSecondFactor(http::Request& r, const std::string& userID, const std::string& code) const;
  // Mail can be sent now: the panel domain is set and the mailer is ready.
  bool canMail(const Context& ctx) const;

  // --- settings page
  void settingsRoutes(http::ServeMux& m);
  nlohmann::json settingsPageData(http::Request& r) const;
  void settingsPage(http::ResponseWriter& w, http::Request& r) const;
  void settingsSecurity(http::ResponseWriter& w, http::Request& r) const;

  // --- handler chain, routing and hidden mode
  http::Handler routes();
  http::Handler secure(http::Handler next) const;
  http::Handler recoverer(http::Handler next) const;
  http::Handler gate(http::Handler next) const;
  bool anonymousAllowed(const http::Request& r) const;
  bool hasSession(http::Request& r) const;
  void hidden(http::ResponseWriter& w) const;
  void loginAsset(http::ResponseWriter& w, http::Request& r) const;
  void loginCSS(http::ResponseWriter& w, http::Request& r) const;

  // --- request identity, session wrapper and role gates
  struct sessionResult {
    std::shared_ptr<reqCtx> ctx;
    std::string hash;
  };
  std::optional<sessionResult> session(http::ResponseWriter& w, http::Request& r) const;
  http::Handler authed(http::Handler next) const;
  http::Handler role(std::vector<std::string> allowed, http::Handler next) const;
  bool mustEnroll(const reqCtx& rc, http::Request& r) const;
  void toLogin(http::ResponseWriter& w, http::Request& r) const;
  void forbidden(http::ResponseWriter& w, http::Request& r) const;
  void notFound(http::ResponseWriter& w, http::Request& r) const;
  void setSession(http::ResponseWriter& w, http::Request& r, const std::string& token, Time expiry) const;
  void clearSession(http::ResponseWriter& w, http::Request& r) const;
  bool isHTTPS(const http::Request& r) const;
  // A cookie of the panel: Path /, HttpOnly, SameSite Lax, Secure as isHTTPS says.
  http::Cookie panelCookie(const http::Request& r, std::string name, std::string value) const;

  // --- audit writer
  void audit(http::Request& r, const std::string& action, const std::string& targetType,
             const std::string& targetID, nlohmann::json* details = nullptr) const;

  // --- page rendering and flash messages
  void render(http::ResponseWriter& w, http::Request& r, const std::string& page, view v) const;
  void setFlash(http::ResponseWriter& w, http::Request& r, const std::string& kind, const std::string& text) const;
  std::optional<flash> takeFlash(http::ResponseWriter& w, http::Request& r) const;
  void redirect(http::ResponseWriter& w, http::Request& r, const std::string& target) const;
  void fail(http::ResponseWriter& w, http::Request& r, const std::string& target, const std::string& msg) const;
  void ok(http::ResponseWriter& w, http::Request& r, const std::string& target, const std::string& msg) const;

  // --- security settings
  bool require2FA(const Context& ctx) const;  // throws when the setting cannot be read
  int64_t minPassword(const Context& ctx) const;
  void passwordPolicy(const Context& ctx, const std::string& password) const;

  // --- working domain
  std::vector<std::string> ownDomains(const Context& ctx, const store::User& u) const;
  std::string workingDomain(http::Request& r) const;
  void domainPick(http::ResponseWriter& w, http::Request& r) const;

  // --- update state (the update check fills it)
  std::optional<updateNotice> updateNoticeFor(const std::string& role) const;

  // --- pages of other areas that the core needs
  void dashboard(http::ResponseWriter& w, http::Request& r) const;

  // --- own account: page, password, theme, API tokens, sessions, second factor
  void routesAccount(http::ServeMux& m);
  nlohmann::json accountPageData(http::Request& r) const;
  void accountPage(http::ResponseWriter& w, http::Request& r) const;
  const store::User* own(http::ResponseWriter& w, http::Request& r) const;
  static void noStore(http::ResponseWriter& w);
  void changePassword(http::ResponseWriter& w, http::Request& r) const;
  void setTheme(http::ResponseWriter& w, http::Request& r) const;
  void tokenCreate(http::ResponseWriter& w, http::Request& r) const;
  void tokenDelete(http::ResponseWriter& w, http::Request& r) const;
  void sessionEnd(http::ResponseWriter& w, http::Request& r) const;
  void sessionsEndOthers(http::ResponseWriter& w, http::Request& r) const;
  void twoFactorSetup(http::ResponseWriter& w, http::Request& r) const;
  void twoFactorEnable(http::ResponseWriter& w, http::Request& r) const;
  void twoFactorDisable(http::ResponseWriter& w, http::Request& r) const;
  void twoFactorNewCodes(http::ResponseWriter& w, http::Request& r) const;
  void twoFactorReset(http::ResponseWriter& w, http::Request& r) const;
  std::optional<std::string> pendingSecret(http::ResponseWriter& w, http::Request& r, const store::User& u) const;
  void renderSetup(http::ResponseWriter& w, http::Request& r, const std::string& err, const store::User& u,
                   const std::string& secret) const;
  void showRecoveryCodes(http::ResponseWriter& w, http::Request& r, const std::vector<std::string>& codes,
                         bool setup) const;
  bool confirmSecurityChange(http::Request& r, const store::User& u) const;
  std::optional<store::User> loadManaged(http::ResponseWriter& w, http::Request& r) const;

  // --- password-link mails, forgotten password and reset
  std::shared_ptr<Mailer> newDaemonMailer() const;  // the agent-backed default of `mail`
  std::string baseDomain() const;
  std::string mailSenderDomain(const Context& ctx) const;
  std::string panelLink(const std::string& path, const http::Values& query) const;
  // Makes and stores a link ("invite" or "reset") and mails it; any failure is thrown.
  void sendPasswordLink(const Context& ctx, const std::string& kind, const store::User& u) const;
  void renderReset(http::ResponseWriter& w, http::Request& r, const std::string& form, int status,
                   nlohmann::json data) const;
  std::optional<std::string> checkPreCSRF(http::ResponseWriter& w, http::Request& r) const;
  std::optional<std::pair<store::User, std::string>> linkUser(const Context& ctx, const std::string& token) const;
  void forgotForm(http::ResponseWriter& w, http::Request& r) const;
  void forgotPost(http::ResponseWriter& w, http::Request& r);
  void resetForm(http::ResponseWriter& w, http::Request& r) const;
  void resetPost(http::ResponseWriter& w, http::Request& r) const;

  // --- the server's addresses
  void SeedAddresses(const Context& ctx) const;

  // --- background tasks
  void startJobs(const Context& ctx);

 private:
  // A handler bound to a method of this server.
  http::Handler bind(void (Server::*fn)(http::ResponseWriter&, http::Request&) const) const {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  }
  http::Handler bind(void (Server::*fn)(http::ResponseWriter&, http::Request&)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  }
  friend std::unique_ptr<Server> New(std::shared_ptr<store::Store>, std::shared_ptr<client::Daemon>,
                                     std::shared_ptr<secrets::Box>, const log::Logger&, Config);
  Server();
  void parseTemplates();
  friend class daemonMailer;

  Config cfg;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<client::Daemon> dmn;
  std::shared_ptr<secrets::Box> box;
  std::unique_ptr<auth::Limiter> lim;
  std::unique_ptr<auth::PoW> pow;
  const log::Logger* log = nullptr;
  std::unique_ptr<http::Templates> pages;
  http::Handler h;
  std::shared_ptr<http::ServeMux> mux;

  mutable std::mutex mu;  // guards panelTried and adminerTokens (their subsystems add them)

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
std::optional<int64_t> atoiRange(const std::string& s, int64_t min, int64_t max);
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
