// The page layer: how every page of the panel is written.
//
// An area is a folder, src/web/<area>/: its public header (<area>.h: its
// routes function and what other areas may call; a few areas split their
// services over more headers, e.g. dnsRoutes is in dns/dns_zones.h), its
// pages (handlers_*.cpp) with their private helpers, and its state, if any.
// It is registered by one line in src/web/areas.cpp, the table of areas:
// its name, its routes function and its long-running jobs. Core
// (src/web/core/) names no area; areas call each other only through their
// public headers, and every area function takes the Server it works for
// (const Server& s, or the Page).
//
// A handler is a plain function of one Page:
//
//   void accountPage(Page& p) {
//     accountData d = ...;                        // a typed struct with to_json
//     p.show("account", "My account", d);         // the layout around templates/account.html
//   }
//   void accountRoutes(Routes& m) {               // declared in account.h, listed in areas.cpp
//     m.page("GET /account", accountPage);        // signed in
//     m.page("POST /users/{id}/x", {"admin", "reseller"}, other);  // signed in, these roles (else 403)
//     m.page("POST /start-page", {.roles = {"admin"}, .bodyLimit = 2 << 20}, save);  // see RouteOptions
//     m.open("GET /login/forgot", forgotForm);    // no session needed
//   }
//
// A new page in an existing area touches its handlers file (the handler and
// its line in the routes function) and its template, templates/<key>.html:
// two files, plus a test. A new area touches four: its header and its pages
// in src/web/<area>/, its line in src/web/areas.cpp and its template(s);
// plus its tests under tests/web/<area>/ and, when the side navigation
// shows it, its link in the one nav table (web/core/nav.cpp).
//
// State an area keeps while the server runs (a cache, what it last tried) is
// a struct of its own, reached with s.areaState<T>(): one per server,
// created on first use, never a static.
//
// Answers: show() a page, refuse() a creation form again (422 with the
// message in the form's Error), ok()/fail() a flash and a 303 to a local
// path, notFound()/forbidden() the error pages. Forms carry {{>csrf}}.
//
// One way to fail. A failure is answered, logged or rethrown, never dropped:
//   try { ... } catch (const std::exception& e) { return p.answer(e, back, "Could not save.", "save x"); }
// answer() gives the 404 page for a missing record, the store's known
// refusals (exists, limit, in use, ...) their own text, the agent's refusal
// (told by its HTTP status, see client::refusalStatus) the caller's prefix
// and the agent's text, and logs anything else at ERROR with what and
// flashes msg. failed() logs and flashes; internal() logs and answers 500;
// found() reads a record by id; bestEffort() runs a read the page can do
// without and logs its failure at WARN.
//
// The agent: p.agent() (Server::requireAgent() outside pages), which throws
// ErrNoAgent when none is configured; never dereference Server::agent().
// A store change pushed to the host is one saga: pushOrUndo() in
// web/core/saga.h undoes the change when the push fails and logs an undo
// that fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "web/core/server.h"

namespace velqor::web {

class Page {
 public:
  Page(const Server& s, http::ResponseWriter& w, http::Request& r) : s(s), w(w), r(r) {}
  const Server& s;
  http::ResponseWriter& w;
  http::Request& r;

  const Context& ctx() const { return r.context(); }
  // The signed-in identity (routes registered with Routes::page).
  const reqCtx& who() const { return *ctxOf(r); }
  store::Store& st() const { return s.store(); }
  const log::Logger& log() const { return s.logger(); }
  const Config& cfg() const { return s.config(); }
  // The agent for a call that needs one; throws ErrNoAgent without one.
  client::Daemon& agent() const { return s.requireAgent(); }
  std::string form(const std::string& key) const { return r.postFormValue(key); }
  std::string pathValue(const std::string& key) const { return r.pathValue(key); }

  // The form token the layout hands to {{>csrf}}; set it on pages without a
  // session (they carry the pre-sign-in token).
  std::string csrf;

  // --- pages
  // The layout around templates/<key>.html with data (anything with to_json).
  template <class T>
  void show(const std::string& key, std::string title, const T& data, int status = 200) {
    render(key, std::move(title), nlohmann::json(data), status);
  }
  void render(const std::string& key, std::string title, const nlohmann::json& data, int status = 200);
  // The same for a page with a long list: rows renders it straight into the
  // Data section from typed values (a thousand rows through JSON cost more
  // than the rendering), after data's own values.
  void render(const std::string& key, std::string title, const nlohmann::json& data,
              const std::function<void(http::Templates::Dict&)>& rows, int status = 200);
  // A refused form rendered again: its data with Error set to msg, status 422.
  template <class T>
  void refuse(const std::string& key, std::string title, const T& data, const std::string& msg, int status = 422) {
    nlohmann::json j(data);
    j["Error"] = msg;
    render(key, std::move(title), j, status);
  }
  // The field-error pattern: a refusal about one field of the form. The
  // field is named by its element id; the page's data gets Invalid_<id>
  // (dashes as underscores) and FieldError, and the template marks the field
  // and shows the text right under it:
  //   <input id="pw-new" ...{{#Invalid_pw_new}} aria-invalid="true" aria-describedby="pw-new-error" autofocus{{/Invalid_pw_new}}>
  //   {{#Invalid_pw_new}}<span class="field-error" id="pw-new-error">{{FieldError}}</span>{{/Invalid_pw_new}}
  // (the focus lands on the field; a screen reader reads the text with it).
  // Where no template of the page has that field, the refusal is the form's
  // Error (so mark only fields the form always shows).
  template <class T>
  void refuseField(const std::string& key, std::string title, const T& data, const std::string& field,
                   const std::string& msg, int status = 422) {
    nlohmann::json j(data);
    markField(key, j, field, msg, "Error");
    render(key, std::move(title), j, status);
  }
  // The same for a form answered with a flash and a redirect: the flash
  // carries the field, and the page it leads to marks it.
  void failField(const std::string& target, const std::string& field, const std::string& msg);
  // Sets Invalid_<field> and FieldError in data when the page's templates
  // have the field, else data[fallback] = msg; returns whether it was marked.
  bool markField(const std::string& page, nlohmann::json& data, const std::string& field, const std::string& msg,
                 const std::string& fallback) const;
  void notFound();
  void forbidden();
  // Answers that must not be kept by the browser (secrets shown once).
  void noStore();

  // Gives the request's database connection back before a long wait that
  // needs none: a password hash waits for its turn among the hashes in
  // flight, and a request holding a turn may need a connection to finish.
  // (Agent calls do this by themselves.)
  void releaseDB() const;

  // --- flash messages and redirects (303 to a local path)
  void redirect(const std::string& target);
  void ok(const std::string& target, const std::string& msg);
  void fail(const std::string& target, const std::string& msg);
  void setFlash(const std::string& kind, const std::string& text, const std::string& field = "");

  // --- failures, answered and logged in one place
  // Logs the failure at ERROR (what and the error) and flashes msg to target.
  void failed(const std::string& target, const std::string& msg, std::string_view what, const std::exception& e);
  // Logs at ERROR and answers 500 with the error page.
  void internal(std::string_view what, const std::exception& e);
  // The answer to a failed change: a missing record is the 404 page, the
  // store's known refusals (exists, limit, in use, ...) flash their own
  // text to target; an answer of the agent (any HTTP status) flashes
  // refused + its text when refused is given; anything else is logged at
  // ERROR with what and flashes msg.
  void answer(const std::exception& e, const std::string& target, const std::string& msg, std::string_view what,
              std::string_view refused = {});
  // A record read by id: nothing when it does not exist, and nothing (the
  // failure logged at WARN) when the read fails otherwise.
  template <class F>
  auto found(std::string_view what, F&& read) -> std::optional<decltype(read())> {
    try {
      return read();
    } catch (const std::exception& e) {
      if (!is(e, store::ErrNotFound)) warn(what, e);
      return std::nullopt;
    }
  }
  // A read the page can do without: its failure is logged at WARN and the
  // fallback used.
  template <class T, class F>
  T bestEffort(std::string_view what, F&& f, T fallback) {
    try {
      return f();
    } catch (const std::exception& e) {
      warn(what, e);
      return fallback;
    }
  }
  template <class F>
  void bestEffort(std::string_view what, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      warn(what, e);
    }
  }
  void warn(std::string_view what, const std::exception& e) const;

  // --- audit (the request's identity, address and API token)
  void audit(const std::string& action, const std::string& targetType, const std::string& targetID,
             nlohmann::json details = nullptr);
};

// The flash of the previous answer, taken once: its cookie is deleted
// before the value is looked at, so a damaged cookie goes too.
std::optional<flash> takeFlash(http::ResponseWriter& w, http::Request& r);

// The text of a known refusal of the store (a sentinel such as ErrExists),
// or "" when e is none of them.
std::string knownRefusal(const std::exception& e);

using PageFn = void (*)(Page&);

// The answers of the JSON API: Content-Type application/json, Cache-Control
// no-store, the status, then the value as one document and a line feed. An
// ordered value keeps its keys as built; a plain one has them sorted.
void apiJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& v);
// apiJSON of {"error": text}.
void apiError(http::ResponseWriter& w, int status, const std::string& text);

// What an API route needs of its bearer token.
enum class APIScope { read, write };

// What a route asks beyond the chain's defaults, given where it is registered:
//   m.page("POST /start-page", {.roles = {"admin", "reseller"}, .bodyLimit = 2 << 20}, fn);
struct RouteOptions {
  // Signed in with one of these roles; any other role gets the 403 page.
  // Empty: every signed-in role (routes reached without a session have none).
  std::vector<std::string> roles{};
  // The largest body the route reads, in bytes; 0: the chain's 1 MiB.
  int64_t bodyLimit = 0;
  // How long reading the request may take; zero: the chain's 30 seconds.
  std::chrono::seconds readDeadline{};
  // How long the whole request may take: its context ends then, and every
  // store and agent call made for it with it. Zero: kPageDeadline for a GET
  // (a page; the front proxy stops waiting for an answer about then), none
  // for a change, whose agent calls each have the client's own limit.
  // kNoDeadline for a page that streams (a download or a CSV export: its
  // reader sets the pace, so it has no end in time).
  std::chrono::seconds deadline{};
  // Whether what the page is about is there for this request (a server that
  // is installed, a capability of the package); when it returns false it has
  // answered itself and the handler is not called. Checked after the roles.
  bool (*present)(Page& p) = nullptr;
};

inline constexpr std::chrono::seconds kPageDeadline{60};
inline constexpr std::chrono::seconds kNoDeadline{-1};

// What a file upload route asks: a body of up to 1 GiB, read within 30 minutes.
inline constexpr int64_t kUploadBodyLimit = int64_t(1) << 30;
inline constexpr std::chrono::seconds kUploadReadDeadline{30 * 60};

// The route table as areas see it: patterns with their access rules.
class Routes {
 public:
  Routes(Server& s, http::ServeMux& m) : s_(s), m_(m) {}
  // Signed in (session, CSRF on POST, second-factor enrolment).
  void page(const std::string& pattern, PageFn fn);
  // Signed in with one of these roles; any other role gets the 403 page.
  void page(const std::string& pattern, std::initializer_list<std::string_view> roles, PageFn fn);
  // Signed in, with these options.
  void page(const std::string& pattern, RouteOptions o, PageFn fn);
  // Reached without a session.
  void open(const std::string& pattern, PageFn fn);
  // Reached without a session, with these options (roles must be empty).
  void open(const std::string& pattern, RouteOptions o, PageFn fn);
  // An API route: no session, cookie or CSRF token; the bearer token's
  // wrapper (Server::tokenAuthed) puts the token's user into who(), and a
  // write route needs a token of the scope "write".
  //   m.api("POST /api/v1/sites", APIScope::write, apiSiteCreate);
  void api(const std::string& pattern, APIScope scope, PageFn fn);
  // A plain handler (static files, assets).
  void raw(const std::string& pattern, http::Handler h);
  Server& server() { return s_; }

 private:
  http::Handler wrap(const RouteOptions& o, PageFn fn, bool signedIn) const;
  Server& s_;
  http::ServeMux& m_;
};

}  // namespace velqor::web
