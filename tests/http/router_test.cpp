/*
 * Checks in memory, without sockets, how ServeMux picks a handler, redirects, turns requests away
 * and refuses patterns. The routing tests fill a mux with handlers that write back their own
 * label, pass each table row's request to serve and read the outcome from a fresh
 * ResponseRecorder. The last test sends no requests and only looks at whether handle throws.
 */
#include <gtest/gtest.h>

#include "http/http.h"
#include "http/httptest.h"

namespace velqor::http {
namespace {

// The body works as a probe: the label shows which pattern won and the suffixes show what its
// wildcards captured, so /sites/42 gives "site id=42". An empty capture adds nothing, and a
// wildcard named other than id, name or rest would go unseen.
Handler named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    w.write(name);
    for (auto k : {"id", "name", "rest"})
      if (!r.pathValue(k).empty()) w.write(std::string(" ") + k + "=" + r.pathValue(k));
  };
}

struct Case {
  std::string method, target;
  int status;
  std::string want;  // body, or the Location of a redirect
};

TEST(Router, MostSpecificPatternWinsWhateverTheOrder) {
  ServeMux mux;
  // Registered in an order that would mislead a first-match router.
  mux.handle("/", named("catch-all"));
  mux.handle("GET /login/a/{name...}", named("asset"));
  mux.handle("GET /sites/{id}", named("site"));
  mux.handle("GET /static/", named("static"));
  mux.handle("GET /sites/new", named("site-new"));
  mux.handle("POST /sites", named("sites-post"));
  mux.handle("GET /sites", named("sites"));
  mux.handle("GET /{$}", named("home"));
  mux.handle("GET /docs/", named("docs"));
  mux.handle("HEAD /only-head", named("head-only"));
  mux.handle("/any/{rest...}", named("any"));
  mux.handle("GET /any/fixed", named("any-fixed"));

  // Method and path must both fit before the narrower pattern wins: POST /sites/new lands on
  // catch-all because the two closer patterns accept GET. An escaped slash does not split a
  // segment, so a%2Fb still fits {id} and arrives as a/b.
  std::vector<Case> cases = {
      {"GET", "/", 200, "home"},
      {"HEAD", "/", 200, "home"},
      {"POST", "/", 200, "catch-all"},
      {"GET", "/nothing/here", 200, "catch-all"},
      {"GET", "/sites", 200, "sites"},
      {"HEAD", "/sites", 200, "sites"},
      {"POST", "/sites", 200, "sites-post"},
      {"PUT", "/sites", 200, "catch-all"},
      {"GET", "/sites/new", 200, "site-new"},
      {"HEAD", "/sites/new", 200, "site-new"},
      {"POST", "/sites/new", 200, "catch-all"},
      {"GET", "/sites/42", 200, "site id=42"},
      {"GET", "/sites/a%2Fb", 200, "site id=a/b"},
      {"GET", "/sites/42/", 200, "catch-all"},
      {"GET", "/sites/42/edit", 200, "catch-all"},
      {"GET", "/login/a/images/logo.png", 200, "asset name=images/logo.png"},
      {"GET", "/login/a/", 200, "asset"},
      {"GET", "/static/app.css", 200, "static"},
      {"GET", "/static/", 200, "static"},
      {"GET", "/static", 301, "/static/"},
      {"GET", "/docs?x=1", 301, "/docs/?x=1"},
      {"GET", "/sites/../static/x", 301, "/static/x"},
      {"GET", "/sites//42", 301, "/sites/42"},
      {"GET", "/\\evil.example//", 301, "/%5Cevil.example/"},
      {"GET", "/only-head", 200, "catch-all"},
      {"HEAD", "/only-head", 200, "head-only"},
      {"DELETE", "/any/x/y", 200, "any rest=x/y"},
      {"GET", "/any/fixed", 200, "any-fixed"},
      {"POST", "/any/fixed", 200, "any rest=fixed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = test::newRequest(c.method, c.target);
    test::ResponseRecorder w;
    mux.serve(w, *r);
    EXPECT_EQ(w.code, c.status);
    // For a redirect, want holds the Location, so the body is not compared.
    if (c.status == 301)
      EXPECT_EQ(w.result().get("Location"), c.want);
    else
      EXPECT_EQ(w.body, c.want);
  }
}

TEST(Router, WithoutCatchAllAnswers404Or405) {
  ServeMux mux;
  mux.handle("GET /page", named("page"));
  mux.handle("DELETE /page", named("del"));
  // HEAD is expected in Allow though no pattern names it, since a GET pattern serves HEAD too. The
  // comparison is on exact text, so the order of the methods matters.
  struct {
    std::string method, target;
    int status;
    std::string allow;
  } cases[] = {
      {"POST", "/page", 405, "DELETE, GET, HEAD"},
      {"GET", "/other", 404, ""},
      {"GET", "/page/", 404, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = test::newRequest(c.method, c.target);
    test::ResponseRecorder w;
    mux.serve(w, *r);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.result().get("Allow"), c.allow);
  }
}

TEST(Router, RefusesDuplicatesConflictsAndBadPatterns) {
  struct {
    std::vector<std::string> patterns;  // the last one is refused
    std::string words;
  } cases[] = {
      {{"GET /x", "GET /x"}, "both match the same requests"},
      {{"/b/{x...}", "/b/"}, "both match the same requests"},
      {{"GET /s/{id}", "GET /s/{name}"}, "both match the same requests"},
      {{"/a/{x}/b", "/a/c/{y}"}, "neither is more specific"},
      {{"GET /a/{x}", "/a/b"}, "neither is more specific"},
      {{"sites"}, "must begin with"},
      {{"GET sites"}, "must begin with"},
      {{"/a/{x...}/b"}, "must be at the end"},
      {{"/{$}/a"}, "must be at the end"},
      {{"/a/x{y}"}, "whole segment"},
      {{"/a/{x}/{x}"}, "duplicate wildcard"},
      {{"/a/{1x}"}, "bad wildcard name"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.patterns.back());
    ServeMux mux;
    // These stay outside the try so that an Error here fails the test instead of passing for the
    // expected refusal. A row with one pattern skips the loop, as 0 + 1 < 1 is false.
    for (size_t i = 0; i + 1 < c.patterns.size(); i++) mux.handle(c.patterns[i], named("x"));
    try {
      mux.handle(c.patterns.back(), named("y"));
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
    }
  }
  // These live side by side.
  ServeMux ok;
  // Overlap is accepted when one pattern is strictly narrower, as GET /a/b is within GET /a/{x}.
  for (auto p : {"GET /a/{x}", "GET /a/b", "/", "GET /{$}", "GET /p", "HEAD /p", "POST /p", "/a/b/"})
    EXPECT_NO_THROW(ok.handle(p, named(p))) << p;
}

}  // namespace
}  // namespace velqor::http
