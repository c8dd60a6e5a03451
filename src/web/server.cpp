// The Server object: construction with the configuration defaults, the
// templates, the routes and the sign-in helpers.
#include "web/server.h"

#include "auth/auth.h"
#include "base/errors.h"
#include "base/strings.h"
#include "client/client.h"
#include "http/templates.h"
#include "secrets/secrets.h"
#include "web/layout.h"
#include "web/tasks.h"

namespace velqor::web {

Server::Server() = default;
Server::~Server() {
  if (jobsCtx) jobsCtx->cancel();
  jobs.clear();  // joins: each task ends at its next wait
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
  s->dmn = std::move(dmn);
  s->box = std::move(box);
  s->log = &log;
  s->now = [] { return std::chrono::system_clock::now(); };
  s->pow = auth::NewPoW(200000);
  s->tasks = std::make_unique<Server::taskGroup>();
  s->mail = s->newDaemonMailer();
  s->parseTemplates();
  try {
    s->h = s->routes();
  } catch (const std::exception& e) {
    // Two registrations of one pattern: with a moved sign-in page, that is
    // the sign-in path taking the place of a page of the panel.
    if (s->cfg.LoginPath != "/login" && std::string(e.what()).find(s->cfg.LoginPath) != std::string::npos)
      throw Error("login path " + str::quote(s->cfg.LoginPath) +
                  " is already a page of the panel; choose another path");
    throw;
  }
  return s;
}

void Server::parseTemplates() {
  pages = http::Templates::fromTree(embed::templates());
}

bool Server::powOK(http::Request& r) {
  try {
    pow->Verify(r.postFormValue("pow"), r.postFormValue("pow_n"));
    return true;
  } catch (const std::exception&) {
    signInFailed(r, "browser check");
    return false;
  }
}

void Server::signInFailed(http::Request& r, const std::string& login) const {
  log->warn("panel login failed", {{"ip", clientIP(r)}, {"login", login}});
}

std::optional<updateNotice> Server::updateNoticeFor(const std::string& role) const {
  if (role != "admin") return std::nullopt;
  std::lock_guard lk(upd.mu);
  if (!upd.Available) return std::nullopt;
  return updateNotice{upd.Current, upd.Latest};
}

// The routes of the panel, in the order of registration. Route groups of
// areas that are not part of the panel yet are added as they are built.
http::Handler Server::routes() {
  mux = std::make_shared<http::ServeMux>();
  auto& m = *mux;
  const auto& L = cfg.LoginPath;
  auto sess = [this](http::Handler h) { return authed(std::move(h)); };

  m.handle("GET /static/", http::stripPrefix("/static", http::fileServer(embed::static_())));
  m.handle("GET " + L, bind(&Server::loginForm));
  m.handle("POST " + L, bind(&Server::loginPost));  // both steps
  m.handle("GET " + L + "/app.css", bind(&Server::loginCSS));
  m.handle("GET " + L + "/forgot", bind(&Server::forgotForm));
  m.handle("POST " + L + "/forgot", bind(&Server::forgotPost));
  m.handle("GET " + L + "/reset", bind(&Server::resetForm));
  m.handle("POST " + L + "/reset", bind(&Server::resetPost));
  m.handle("GET " + L + "/a/{name...}", bind(&Server::loginAsset));
  m.handle("POST /logout", sess(bind(&Server::logout)));
  m.handle("GET /{$}", sess(bind(&Server::dashboard)));
  routesAccount(m);  // first of the users' routes
  // Of the users' routes, only the second-factor reset exists so far.
  m.handle("POST /users/{id}/2fa/reset", sess(role({"admin", "reseller"}, bind(&Server::twoFactorReset))));
  settingsRoutes(m);
  m.handle("POST /context/domain", sess(bind(&Server::domainPick)));
  m.handle("/", sess(bind(&Server::notFound)));

  http::Handler chain = [mux = mux](http::ResponseWriter& w, http::Request& r) { mux->serve(w, r); };
  if (cfg.LoginPath != "/login") chain = gate(chain);
  chain = recoverer(chain);
  chain = secure(chain);
  return chain;
}

}  // namespace velqor::web
