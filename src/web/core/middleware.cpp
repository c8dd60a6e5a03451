// The handler chain (security headers, limits, panic recovery, hidden mode),
// the sign-in assets, and the request identity with its session wrapper and
// role gate.
#include <execinfo.h>
#include <openssl/sha.h>

#include <set>

#include "auth/auth.h"
#include "base/embed.h"
#include "base/errors.h"
#include "base/strings.h"
#include "pg/pool.h"
#include "web/core/page.h"

namespace velqor::web {

namespace {

constexpr const char* kSessionCookie = "velqor_session";

const std::set<std::string, std::less<>>& loginAssets() {
  static const std::set<std::string, std::less<>> s = {
      "secret.js",          "pow.js", "icons.svg", "favicon.ico", "favicon.png", "favicon-16x16.png",
      "apple-touch-icon.png", "images/velqor-logo-light-bg-200x91.png", "images/velqor-logo-dark-bg-200x91.png",
  };
  return s;
}

void plain(http::ResponseWriter& w, const std::string& text, int status) { http::error(w, text, status); }

std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    out += names ? names[i] : "?";
    out += "\n";
  }
  std::free(names);
  return out;
}

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

const reqCtx* ctxOf(const http::Request& r) { return r.value<reqCtx>(); }

bool isLoginAsset(std::string_view name) { return loginAssets().count(name) > 0; }

// --- the chain

namespace {

// The headers every answer of the panel carries.
void securityHeaders(http::Header& hd) {
  hd.set("Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'self'; base-uri 'none'");
  hd.set("X-Content-Type-Options", "nosniff");
  hd.set("X-Frame-Options", "DENY");
  hd.set("Referrer-Policy", "same-origin");
  hd.set("Cache-Control", "no-store");
}

}  // namespace

void Server::ownAnswer(int status, http::Header& h, std::string& body) const {
  securityHeaders(h);
  if (cfg.LoginPath == "/login") return;
  // Hidden mode: the answer the front server itself gives to such a request.
  std::string line = std::to_string(status) + " " + http::statusText(status);
  h.set("Content-Type", "text/html");
  body = "<html>\n<head><title>" + line + "</title></head>\n<body>\n<center><h1>" + line +
         "</h1></center>\n<hr><center>nginx</center>\n</body>\n</html>\n";
}

http::Handler Server::secure(http::Handler next) const {
  return [this, next](http::ResponseWriter& w, http::Request& r) {
    auto& hd = w.header();
    securityHeaders(hd);
    if (isHTTPS(r)) hd.set("Strict-Transport-Security", "max-age=31536000");
    // The defaults; a route that reads more, or longer, says so where it is
    // registered (RouteOptions in web/core/page.h).
    r.setReadDeadline(std::chrono::seconds(30));
    r.setBodyLimit(int64_t(1) << 20);
    // Every statement of the request goes over one pooled connection,
    // borrowed at the first and given back when the request ends (or while
    // it waits on the agent).
    pg::RequestConn scope(st->pool(), r.context());
    r.setContext(scope.context());
    next(w, r);
  };
}

http::Handler Server::recoverer(http::Handler next) const {
  return [this, next](http::ResponseWriter& w, http::Request& r) {
    try {
      next(w, r);
    } catch (...) {
      // The trace is of this thread at the point of recovery.
      log->error("panic", {{"path", r.url.path}, {"panic", std::current_exception()}, {"stack", stackTrace()}});
      // An answer already under way is cut, not ended with an error text
      // that would make a broken download look whole.
      if (w.status() != 0) {
        w.abort();
        return;
      }
      try {
        throw;
      } catch (const std::exception& e) {
        if (store::isUnavailable(e)) return storeDown(w, r);
      } catch (...) {  // no exception type: the plain answer below
      }
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.writeHeader(500);
      w.write("internal error\n");
    }
  };
}

http::Handler Server::gate(http::Handler next) const {
  return [this, next](http::ResponseWriter& w, http::Request& r) {
    // Under /api/ only what has the form of an API call passes; every such
    // path is an API route or the API's catch-all, behind the token wrapper,
    // which answers the hidden 404 itself to anything but a live token:
    // checked there once, not twice. Any other value would reach pages that
    // name the hidden sign-in path.
    if (str::hasPrefix(r.url.path, "/api/")) {
      if (isAPIRequest(r))
        next(w, r);
      else
        hidden(w);
      return;
    }
    if (anonymousAllowed(r) || hasSession(r)) {
      next(w, r);
      return;
    }
    hidden(w);
  };
}

http::Handler Server::tokenAuthed(bool write, http::Handler next) const {
  return [this, write, next](http::ResponseWriter& w, http::Request& r) {
    // API failures are counted apart from the browser sign-in's.
    const std::string ip = clientIP(r);
    const std::string key = "api-ip:" + ip;
    const std::string auth = r.header.get("Authorization");
    // Text that cannot be a token is turned away before any lookup, and
    // neither counted nor logged.
    if (!str::hasPrefix(auth, "Bearer vqr_") || lim->Blocked(key)) {
      hidden(w);
      return;
    }
    // The token and its user in one read by the token's unique hash.
    std::optional<store::APITokenUse> t;
    try {
      t = st->APITokenWithUser(r.context(), sha256(std::string_view(auth).substr(7)));
    } catch (const std::exception& e) {
      if (!is(e, store::ErrNotFound)) {
        // A database failure is no wrong token: not counted, but logged.
        log->error("read API token", {{"path", r.url.path}, {"err", e}});
        hidden(w);
        return;
      }
    }
    const Time at = now();
    if (!t || t->Token.Expired(at)) {
      lim->Fail(key);
      log->warn("panel login failed", {{"ip", ip}, {"login", "api token"}});
      hidden(w);
      return;
    }
    if (!t->Owner.IsActive) {
      hidden(w);
      return;
    }
    if (write && t->Token.Scope != "write") {
      apiError(w, 403, "this token may only read");
      return;
    }
    // Recorded even when the client hangs up, at most once a minute: a use
    // within the minute costs no statement (the store checks again).
    const auto& last = t->Token.LastUsedAt;
    if (!last || *last < at - std::chrono::minutes(1)) st->TouchAPIToken(r.context().detached(), t->Token.ID, ip);
    auto rc = std::make_shared<reqCtx>();
    rc->User = std::move(t->Owner);
    rc->Token = std::move(t->Token);
    r.setBodyLimit(int64_t(1) << 20);
    r.setValue(rc);
    next(w, r);
  };
}

bool Server::anonymousAllowed(const http::Request& r) const {
  const auto& m = r.method;
  if (m != "GET" && m != "HEAD" && m != "POST") return false;
  const auto& L = cfg.LoginPath;
  const auto& p = r.url.path;
  if (p == L || p == L + "/forgot" || p == L + "/reset") return true;
  if (m == "POST") return false;
  if (p == L + "/app.css") return true;
  // The front server asks it for every request of the database-admin tool
  // and needs its 401 for a browser without a session, not the hidden page.
  if (p == "/internal/dbadmin-auth") return true;
  auto prefix = L + "/a/";
  return str::hasPrefix(p, prefix) && loginAssets().count(std::string_view(p).substr(prefix.size())) > 0;
}

bool Server::hasSession(http::Request& r) const {
  auto c = r.cookie(kSessionCookie);
  if (!c || c->value.empty()) return false;
  try {
    st->SessionByHash(r.context(), sha256(c->value));
    return true;
  } catch (const std::exception& e) {
    // Only a missing session is no session; a database failure still gets
    // the hidden answer, but logged.
    if (!is(e, store::ErrNotFound)) log->error("read session", {{"path", r.url.path}, {"err", e}});
    return false;
  }
}

void Server::hidden(http::ResponseWriter& w) const {
  static const std::string body =
      "<html>\n<head><title>404 Not Found</title></head>\n<body>\n<center><h1>404 Not Found</h1></center>\n"
      "<hr><center>nginx</center>\n</body>\n</html>\n";
  w.header().set("X-Accel-Redirect", "@velqor_hidden");
  w.header().set("Content-Type", "text/html");
  w.writeHeader(404);
  w.write(body);
}

// --- identity

std::optional<Server::sessionResult> Server::session(http::ResponseWriter& w, http::Request& r) const {
  auto c = r.cookie(kSessionCookie);
  if (!c || c->value.empty()) return std::nullopt;
  auto hash = sha256(c->value);
  const auto& ctx = r.context();
  store::SignedIn in;
  try {
    in = st->SignedInByHash(ctx, hash);
  } catch (const std::exception& e) {
    if (!is(e, store::ErrNotFound)) throw;  // a database failure is no signed-out user
    clearSession(w, r);
    return std::nullopt;
  }
  // A session whose account is gone or disabled ends here.
  if (in.userMissing() || !in.User->IsActive || (in.Real && !in.Real->IsActive)) {
    try {
      st->DeleteSession(ctx, hash);
    } catch (const std::exception& e) {
      log->warn("delete session", {{"err", e}});
    }
    clearSession(w, r);
    return std::nullopt;
  }
  auto rc = std::make_shared<reqCtx>();
  rc->User = std::move(*in.User);
  rc->Real = std::move(in.Real);
  rc->Session = std::move(in.Session);
  rc->Domains = std::move(in.Domains);
  rc->DomainsLoaded = true;
  return sessionResult{rc, hash};
}

http::Handler Server::authed(http::Handler next) const {
  return [this, next](http::ResponseWriter& w, http::Request& r) {
    std::optional<sessionResult> s;
    try {
      s = session(w, r);
    } catch (const std::exception& e) {
      // The database failed: the visitor is not signed out, so the cookie stays.
      log->error("load session", {{"err", e}});
      if (store::isUnavailable(e)) return storeDown(w, r);
      plain(w, "internal error", 500);
      return;
    }
    if (!s) {
      toLogin(w, r);
      return;
    }
    if (r.method == "POST") {
      if (!sameOrigin(r)) {
        plain(w, "cross-origin request refused", 403);
        return;
      }
      auto token = r.header.get("X-CSRF-Token");
      if (!str::hasPrefix(r.header.get("Content-Type"), "multipart/")) {
        try {
          r.parseForm();
        } catch (const std::exception&) {  // the sender's form does not read: the 400 says so
          plain(w, "bad request", 400);
          return;
        }
        if (token.empty()) token = r.postForm.get("_csrf");
      } else if (token.empty()) {
        token = r.url.query().get("_csrf");
      }
      if (!auth::CheckCSRF(s->hash, token)) {
        plain(w, "invalid or missing CSRF token; reload the page and try again", 403);
        return;
      }
    }
    bool enroll;
    try {
      enroll = mustEnroll(*s->ctx, r);
    } catch (const std::exception&) {
      plain(w, "internal error", 500);  // the setting's reader has logged it
      return;
    }
    if (enroll) {
      Page(*this, w, r).fail("/account", "Set up two-factor sign-in to continue: this server requires it for every account.");
      return;
    }
    r.setValue(s->ctx);
    next(w, r);
  };
}

bool Server::mustEnroll(const reqCtx& rc, http::Request& r) const {
  if (rc.Real || rc.User.TOTPEnabled) return false;
  const auto& p = r.url.path;
  if (p == "/logout" || p == "/account" || p == "/account/2fa/setup" || p == "/account/2fa/enable") return false;
  // A failed read of the rule refuses rather than waving the request through.
  return require2FA(r.context());
}

void Server::toLogin(http::ResponseWriter& w, http::Request& r) const {
  if (r.method == "GET") {
    w.header().set("Location", cfg.LoginPath);
    w.writeHeader(303);
    return;
  }
  plain(w, "session expired; sign in again", 401);
}

http::Cookie Server::panelCookie(const http::Request& r, std::string name, std::string value) const {
  http::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.path = "/";
  c.httpOnly = true;
  c.secure = isHTTPS(r);
  c.sameSite = http::SameSite::Lax;
  return c;
}

void Server::setSession(http::ResponseWriter& w, http::Request& r, const std::string& token, Time expiry) const {
  auto c = panelCookie(r, kSessionCookie, token);
  c.expires = expiry;
  http::setCookie(w, c);
}

void Server::clearSession(http::ResponseWriter& w, http::Request& r) const {
  auto c = panelCookie(r, kSessionCookie, "");
  c.maxAge = -1;
  http::setCookie(w, c);
}

}  // namespace velqor::web
