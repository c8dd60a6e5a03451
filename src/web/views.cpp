// Page rendering through the one layout, flash messages, breadcrumbs and
// redirects.
#include "auth/auth.h"
#include "base/strings.h"
#include "http/templates.h"
#include "web/nav.h"
#include "web/server.h"
#include "web/viewjson.h"

namespace velqor::web {

namespace {

constexpr const char* kFlashCookie = "velqor_flash";
// Compared in bytes when the cookie is read: a text of 501 bytes is dropped whole, not cut.
constexpr size_t kFlashMax = 500;

}  // namespace

void Server::setFlash(http::ResponseWriter& w, http::Request& r, const std::string& kind,
                      const std::string& text) const {
  // The kind comes first and must not contain '|', since takeFlash splits at the first one.
  // Encoding keeps spaces and punctuation of the text out of the raw cookie value.
  auto c = panelCookie(r, kFlashCookie, str::base64URLEncode(kind + "|" + text));
  c.maxAge = 60;
  http::setCookie(w, c);
}

std::optional<flash> Server::takeFlash(http::ResponseWriter& w, http::Request& r) const {
  auto c = r.cookie(kFlashCookie);
  if (!c) return std::nullopt;
  // Deleted before the value is looked at, so a damaged cookie goes too.
  http::Cookie del;
  del.name = kFlashCookie;
  del.path = "/";
  del.maxAge = -1;
  http::setCookie(w, del);
  std::string raw;
  if (!str::base64URLDecode(c->value, raw)) return std::nullopt;
  // Later bars belong to the text: "error|a|b" gives Kind "error" and Text "a|b".
  auto bar = raw.find('|');
  if (bar == std::string::npos) return std::nullopt;
  flash f{raw.substr(0, bar), raw.substr(bar + 1)};
  // The value comes back from the browser, so kind and length are checked here whatever setFlash
  // wrote.
  if ((f.Kind != "ok" && f.Kind != "error") || f.Text.size() > kFlashMax) return std::nullopt;
  return f;
}

void Server::redirect(http::ResponseWriter& w, http::Request&, const std::string& target) const {
  w.header().set("Location", localTarget(target));
  // 303 makes the browser fetch the target with GET, so a reload does not post the form again.
  w.writeHeader(303);
}

void Server::fail(http::ResponseWriter& w, http::Request& r, const std::string& target, const std::string& msg) const {
  // The cookie is a header, so it has to be set before redirect sends the status.
  setFlash(w, r, "error", msg);
  redirect(w, r, target);
}

void Server::ok(http::ResponseWriter& w, http::Request& r, const std::string& target, const std::string& msg) const {
  setFlash(w, r, "ok", msg);
  redirect(w, r, target);
}

void Server::render(http::ResponseWriter& w, http::Request& r, const std::string& page, view v) const {
  if (!pages->has(page)) {
    http::error(w, "unknown page", 500);
    return;
  }
  const auto& ctx = r.context();
  v.Path = r.url.path;
  v.LoginPath = cfg.LoginPath;
  v.Version = cfg.Version;
  v.Server = cfg.Hostname;
  v.Crumbs = breadcrumbs(v.Path, v.Title);
  v.MinPassword = minPassword(ctx);
  // Without a request context the page renders with no user, navigation or CSRF token.
  if (auto rc = ctxOf(r)) {
    v.User = rc->User;
    v.Real = rc->Real;
    v.Impersonating = rc->Real.has_value();
    v.CSRF = auth::CSRFToken(rc->Session.TokenHash);
    // While impersonating, the theme stays that of the real user, and the update notice below is
    // left out.
    v.Theme = rc->Real ? rc->Real->Theme : rc->User.Theme;
    if (!v.Impersonating) v.Update = updateNoticeFor(rc->User.Role);
    v.Domains = ownDomains(ctx, rc->User);
    // The remembered domain counts if it is among the user's own domains; otherwise v.Domain stays
    // as the caller passed it.
    if (auto c = r.cookie("velqor_domain"))
      for (const auto& d : v.Domains)
        if (d == c->value) v.Domain = d;
  }
  // A flash set by the handler wins and leaves the cookie for a later page. takeFlash sets a
  // header, so it must run before the body is written.
  if (!v.Flash) v.Flash = takeFlash(w, r);

  // Rendered into a string first: a template failure can still become a clean 500 instead of half
  // a page.
  std::string out;
  try {
    out = pages->render(page, viewJSON(v));
  } catch (const std::exception& e) {
    log->error("render", {{"page", page}, {"err", e}});
    http::error(w, "internal error", 500);
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write(out);
}

}  // namespace velqor::web
