// The page layer: rendering through the one layout, flash messages,
// redirects, the failure helpers and the route wrappers.
#include "web/core/page.h"

#include "auth/auth.h"
#include "base/errors.h"
#include "base/strings.h"
#include "client/client.h"
#include "http/templates.h"
#include "pg/pool.h"

namespace velqor::web {

namespace {

constexpr const char* kFlashCookie = "velqor_flash";
// Counts the bytes of the decoded text; takeFlash discards a longer message whole instead of
// cutting it.
constexpr size_t kFlashMax = 500;

// A form field's element id as the field-error pattern names it.
bool validFieldID(std::string_view id) {
  // Neither '#' nor '|' is in the permitted set, so an accepted id cannot be confused with the
  // separators of the flash value.
  if (id.empty() || id.size() > 40) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

std::string invalidKey(std::string_view field) {
  std::string key = "Invalid_";
  // The id "pw-new" gives "Invalid_pw_new". Ids that differ only in dash and underscore share one
  // key.
  for (char c : field) key += c == '-' ? '_' : c;
  return key;
}

}  // namespace

std::optional<flash> takeFlash(http::ResponseWriter& w, http::Request& r) {
  auto c = r.cookie(kFlashCookie);
  if (!c) return std::nullopt;
  http::Cookie del;
  del.name = kFlashCookie;
  // A browser replaces a cookie only when name, domain and path all match, so this path has to
  // agree with the one the flash was set with.
  del.path = "/";
  del.maxAge = -1;
  http::setCookie(w, del);
  std::string raw;
  if (!str::base64URLDecode(c->value, raw)) return std::nullopt;
  // The first bar ends the kind, so the text may hold bars itself: "error#pw-new|a|b" splits into
  // "error#pw-new" and "a|b".
  auto bar = raw.find('|');
  if (bar == std::string::npos) return std::nullopt;
  flash f{raw.substr(0, bar), raw.substr(bar + 1)};
  // An error about one field: "error#<field id>|text".
  if (auto hash = f.Kind.find('#'); hash != std::string::npos) {
    // The field is copied out before resize cuts it off the kind. Only an error may name a field,
    // so "ok#pw-new" is dropped.
    f.Field = f.Kind.substr(hash + 1);
    f.Kind.resize(hash);
    if (f.Kind != "error" || !validFieldID(f.Field)) return std::nullopt;
  }
  if ((f.Kind != "ok" && f.Kind != "error") || f.Text.size() > kFlashMax) return std::nullopt;
  return f;
}

void Page::render(const std::string& key, std::string title, const nlohmann::json& data, int status) {
  render(key, std::move(title), data, {}, status);
}

void Page::render(const std::string& key, std::string title, const nlohmann::json& data,
                  const std::function<void(http::Templates::Dict&)>& rows, int status) {
  const auto& pages = s.templates();
  if (!pages.has(key)) {
    log().error("render", {{"page", key}, {"err", "unknown page"}});
    // A plain error is sent because the error page comes through this same function; a missing
    // "error" template would otherwise recurse.
    http::error(w, "unknown page", 500);
    return;
  }
  const auto& c = cfg();
  layoutView v;
  v.Title = std::move(title);
  v.Path = r.url.path;
  v.LoginPath = c.LoginPath;
  v.Version = c.Version;
  v.Server = c.Hostname;
  v.MinPassword = s.minPassword(ctx());
  std::string token = csrf;
  std::string domain;
  std::vector<std::string> domains;
  if (auto rc = ctxOf(r)) {
    v.User = &rc->User;
    v.Real = rc->Real ? &*rc->Real : nullptr;
    // A token the handler put in csrf wins; otherwise it is derived from the session's token hash.
    if (token.empty()) token = auth::CSRFToken(rc->Session.TokenHash);
    // With Real set, the theme is taken from it instead of User, and no update notice is looked
    // up.
    v.Theme = rc->Real ? rc->Real->Theme : rc->User.Theme;
    if (!rc->Real) v.Update = updateNoticeFor(s, rc->User.Role);
    if (rc->DomainsLoaded) {
      v.Domains = &rc->Domains;
    } else {
      // v.Domains points either into the request context or at this local, which is declared
      // outside the block so that it lives until the template has been expanded.
      domains = ownDomains(s, ctx(), rc->User);
      v.Domains = &domains;
    }
    // The cookie only selects among the domains listed for this user; a value that matches none of
    // them is ignored.
    if (auto ck = r.cookie("velqor_domain"))
      for (const auto& d : *v.Domains)
        if (d == ck->value) v.Domain = d;
  }
  v.CSRF = token;
  // Taking the flash sets a cookie header, so it has to happen before the first piece of the page
  // is written.
  v.Flash = takeFlash(w, r);
  // An error flash about one field is shown under that field instead.
  nlohmann::json marked;
  // The data is copied only when a field has to be marked. The copy is declared outside the block
  // because shown may point to it until rendering ends.
  const nlohmann::json* shown = &data;
  if (v.Flash && !v.Flash->Field.empty() && data.is_object()) {
    marked = data;
    // The empty fallback leaves the data alone when the template lacks the field; the flash then
    // stays in the layout. Once the field is marked, the flash is cleared so the message does not
    // appear twice.
    if (markField(key, marked, v.Flash->Field, v.Flash->Text, "")) {
      shown = &marked;
      v.Flash.reset();
    }
  }

  // The page goes out in pieces as it is expanded (a long list is megabytes);
  // the dictionary is filled before the first piece, so a failure there is
  // still answered with a 500.
  bool started = false;
  // Runs once, at the first piece. Until then no status or content type has been set, which leaves
  // the catch block free to send a 500.
  auto start = [&] {
    started = true;
    w.header().set("Content-Type", "text/html; charset=utf-8");
    if (status != 200) w.writeHeader(status);
  };
  try {
    pages.render(
        key, [&](http::Templates::Dict& d) { fillLayout(d, v, *shown, rows ? &rows : nullptr); },
        [&](std::string_view piece) {
          if (!started) start();
          return w.write(piece);
        });
  } catch (const std::exception& e) {
    log().error("render", {{"page", key}, {"err", e}});
    // A page cut short must not pass for a whole one.
    if (started) return w.abort();
    http::error(w, "internal error", 500);
    return;
  }
  // A template that expands to nothing never calls the writer, yet its status and content type are
  // still due.
  if (!started) start();
}

// The data of the error pages is a bare string, not an object, so render cannot mark a field in it
// and a field flash stays in the layout.
void Page::notFound() { render("error", "Not found", "This page or item does not exist.", 404); }

void Page::forbidden() { render("error", "Forbidden", "You do not have access to this page.", 403); }

void Page::releaseDB() const { pg::RequestConn::release(ctx()); }

void Page::noStore() { w.header().set("Cache-Control", "no-store"); }

void Page::setFlash(const std::string& kind, const std::string& text, const std::string& field) {
  const std::string head = field.empty() ? kind : kind + "#" + field;
  // Encoding lets the text hold characters a cookie value may not. An error "Too short" about
  // pw-new is encoded from "error#pw-new|Too short", the form takeFlash splits again.
  auto c = s.panelCookie(r, kFlashCookie, str::base64URLEncode(head + "|" + text));
  // A flash that no page picks up expires after a minute instead of turning up on an unrelated
  // page later.
  c.maxAge = 60;
  http::setCookie(w, c);
}

void Page::redirect(const std::string& target) {
  w.header().set("Location", localTarget(target));
  // The browser follows a 303 with a GET, so reloading the page it lands on does not send the form
  // again.
  w.writeHeader(303);
}

void Page::ok(const std::string& target, const std::string& msg) {
  setFlash("ok", msg);
  redirect(target);
}

void Page::fail(const std::string& target, const std::string& msg) {
  setFlash("error", msg);
  redirect(target);
}

void Page::failField(const std::string& target, const std::string& field, const std::string& msg) {
  // takeFlash throws away the whole message when the field id is malformed, so such an id is left
  // out here and the text still arrives.
  setFlash("error", msg, validFieldID(field) ? field : "");
  redirect(target);
}

bool Page::markField(const std::string& page, nlohmann::json& data, const std::string& field, const std::string& msg,
                     const std::string& fallback) const {
  const std::string key = invalidKey(field);
  // The key is set only if the page's templates use it; otherwise the message would be in the data
  // but nowhere on the page.
  if (!data.is_object() || !validFieldID(field) || !s.templates().uses(page, key)) {
    if (data.is_object() && !fallback.empty()) data[fallback] = msg;
    return false;
  }
  data[key] = true;
  data["FieldError"] = msg;
  return true;
}

void Page::failed(const std::string& target, const std::string& msg, std::string_view what, const std::exception& e) {
  log().error(std::string(what), {{"path", r.url.path}, {"err", e}});
  fail(target, msg);
}

void Page::internal(std::string_view what, const std::exception& e) {
  log().error(std::string(what), {{"path", r.url.path}, {"err", e}});
  render("error", "Internal error", "Something went wrong on the server. Try again in a moment.", 500);
}

void Page::warn(std::string_view what, const std::exception& e) const {
  log().warn(std::string(what), {{"path", r.url.path}, {"err", e}});
}

std::string knownRefusal(const std::exception& e) {
  // An error listed here has its what() text shown to the user, so add only those whose wording is
  // meant for him.
  for (const auto* s : {&store::ErrExists, &store::ErrInUse, &store::ErrLimit, &store::ErrEngineNotIncluded,
                        &store::ErrPoolExceeded})
    if (is(e, *s)) return e.what();
  return "";
}

// The checks run from the most specific to the catch-all and each one returns, so exactly one
// answer is written.
void Page::answer(const std::exception& e, const std::string& target, const std::string& msg, std::string_view what,
                  std::string_view refused) {
  if (is(e, store::ErrNotFound)) {
    notFound();
    return;
  }
  if (auto t = knownRefusal(e); !t.empty()) {
    fail(target, t);
    return;
  }
  // Without a refused prefix, an agent refusal falls through to failed(): it is logged as an error
  // and the user sees only msg.
  if (!refused.empty() && client::refusalStatus(e) != 0) {
    log().warn(std::string(what), {{"path", r.url.path}, {"err", e}});
    fail(target, std::string(refused) + daemonMessage(e));
    return;
  }
  failed(target, msg, what, e);
}

void Page::audit(const std::string& action, const std::string& targetType, const std::string& targetID,
                 nlohmann::json details) {
  // Absent details are passed as a null pointer, not as a JSON null.
  s.audit(r, action, targetType, targetID, details.is_null() ? nullptr : &details);
}

// --- routes

// The handler of a route: the limits first (before any wrapper reads the
// body), then the session when it is a signed-in one, the roles, the
// presence gate and the page.
http::Handler Routes::wrap(const RouteOptions& o, PageFn fn, bool signedIn) const {
  // The handlers keep this pointer, so the Server has to outlive the route table.
  const Server* s = &s_;
  http::Handler h;
  if (o.roles.empty() && !o.present) {
    h = [s, fn](http::ResponseWriter& w, http::Request& r) {
      Page p(*s, w, r);
      fn(p);
    };
  } else {
    h = [s, allowed = o.roles, present = o.present, fn](http::ResponseWriter& w, http::Request& r) {
      Page p(*s, w, r);
      if (!allowed.empty()) {
        bool in = false;
        for (const auto& a : allowed) in = in || p.who().User.Role == a;
        if (!in) {
          p.forbidden();
          return;
        }
      }
      if (present && !present(p)) return;
      fn(p);
    };
  }
  // The session wrapper goes around the role check because who() dereferences the identity it
  // relies on. Each later wrapper encloses the earlier ones, so the last one added runs first.
  if (signedIn) h = s_.authed(std::move(h));
  h = [deadline = o.deadline, next = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    auto d = deadline;
    // With no deadline given, a GET or HEAD gets 60 seconds and a POST gets kNoDeadline. That is
    // -1, so the test below leaves the context unchanged. An explicit deadline applies to every
    // method.
    if (d.count() == 0) d = r.method == "GET" || r.method == "HEAD" ? kPageDeadline : kNoDeadline;
    if (d.count() > 0) r.setContext(r.context().withTimeout(d));
    next(w, r);
  };
  // With neither option set no wrapper is added, and the chain's defaults stay in force.
  if (o.bodyLimit > 0 || o.readDeadline.count() > 0) {
    h = [limit = o.bodyLimit, deadline = o.readDeadline, next = std::move(h)](http::ResponseWriter& w,
                                                                              http::Request& r) {
      if (limit > 0) r.setBodyLimit(limit);
      if (deadline.count() > 0) r.setReadDeadline(deadline);
      next(w, r);
    };
  }
  return h;
}

void Routes::page(const std::string& pattern, PageFn fn) { m_.handle(pattern, wrap({}, fn, true)); }

void Routes::page(const std::string& pattern, std::initializer_list<std::string_view> roles, PageFn fn) {
  RouteOptions o;
  // The names are copied into strings because the handler keeps them long after the initializer
  // list is gone.
  o.roles.assign(roles.begin(), roles.end());
  page(pattern, std::move(o), fn);
}

void Routes::page(const std::string& pattern, RouteOptions o, PageFn fn) { m_.handle(pattern, wrap(o, fn, true)); }

void Routes::open(const std::string& pattern, PageFn fn) { m_.handle(pattern, wrap({}, fn, false)); }

void Routes::open(const std::string& pattern, RouteOptions o, PageFn fn) {
  // Without a session there is no role to check: such a route is a mistake.
  if (!o.roles.empty()) throw Error("route " + pattern + ": a page reached without a session has no roles");
  m_.handle(pattern, wrap(o, fn, false));
}

void Routes::api(const std::string& pattern, APIScope scope, PageFn fn) {
  const Server* s = &s_;
  // The flag is true only for the write scope. The token wrapper encloses the handler, so who() is
  // filled before fn runs.
  m_.handle(pattern, s_.tokenAuthed(scope == APIScope::write, [s, fn](http::ResponseWriter& w, http::Request& r) {
    // A read of the API is bounded like a page.
    if (r.method == "GET" || r.method == "HEAD") r.setContext(r.context().withTimeout(kPageDeadline));
    Page p(*s, w, r);
    fn(p);
  }));
}

void apiJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& v) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  // The headers have to be in place before this call, and the body comes after it.
  w.writeHeader(status);
  // Texts from the agent may hold broken UTF-8: it is replaced, not thrown.
  w.write(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

void apiError(http::ResponseWriter& w, int status, const std::string& text) {
  apiJSON(w, status, nlohmann::ordered_json{{"error", text}});
}

// The handler is registered as given: no Page, session, role check or deadline is put around it
// here.
void Routes::raw(const std::string& pattern, http::Handler h) { m_.handle(pattern, std::move(h)); }

}  // namespace velqor::web
