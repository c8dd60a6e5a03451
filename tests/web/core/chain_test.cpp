// The handler chain: security headers, hidden mode, sign-in assets, panic
// recovery, body limits.
#include "web/panel.h"

using namespace paneltest;

namespace {
// Compared byte for byte, line breaks included, so a change to the page served for hidden answers
// has to be made here too.
const std::string kHiddenBody =
    "<html>\n<head><title>404 Not Found</title></head>\n<body>\n<center><h1>404 Not Found</h1></center>\n"
    "<hr><center>nginx</center>\n</body>\n</html>\n";

// Run on refusals, redirects and error answers as well as on pages; what names the failing case in
// the output.
void expectSecurityHeaders(const http::Header& h, const std::string& what) {
  EXPECT_EQ(h.get("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'self'; base-uri 'none'")
      << what;
  EXPECT_EQ(h.get("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(h.get("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(h.get("Referrer-Policy"), "same-origin") << what;
}
}  // namespace

// A login path other than /login turns hidden mode on. Each row sends one request to the same
// server; code 0 marks the requests that must look like a missing page, and the other rows give
// the real status and its cache rule.
TEST_F(Panel, HiddenModeLetsOnlySignInAssetsAndSessionsThrough) {
  const std::string L = "/w7r4t0v5z6";
  web::Config cfg;
  cfg.LoginPath = L;
  auto s = server(cfg);
  auto alive = session(user("alice"));
  // The negative lifetime makes a session that has already run out, so its cookie must be treated
  // like the made-up value "nonsense".
  auto expired = session(user("bob"), {}, std::chrono::seconds(-5));
  // The store receives only the hash of a token, while the requests carry the plain text, so both
  // strings are kept for the table below.
  const std::string liveToken = "vqr_" + std::string(43, 'l'), expiredToken = "vqr_" + std::string(43, 'e');
  st->AddAPIToken(ctx, user("dora"), "ci", "read", sha(liveToken), std::nullopt);
  st->AddAPIToken(ctx, user("emil"), "old", "read", sha(expiredToken), std::chrono::system_clock::now() - std::chrono::hours(1));
  auto inactiveID = user("carol");
  auto inactive = session(inactiveID);
  // Deactivated only after the session was made, so the cookie still belongs to a stored session
  // when the last row of the table uses it.
  st->SetUserActive(ctx, inactiveID, false);

  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;  // 0: the hidden answer
    std::string cache;
  };
  const Case cases[] = {
      {"GET", L + "/app.css", {}, 200, "public, max-age=3600"},
      {"HEAD", L + "/app.css", {}, 200, "public, max-age=3600"},
      {"GET", L + "/a/pow.js", {}, 200, "public, max-age=3600"},
      {"GET", L + "/a/images/velqor-logo-dark-bg-200x91.png", {}, 200, "public, max-age=3600"},
      {"POST", L + "/app.css", {}, 0, ""},
      {"GET", L + "/a/app.js", {}, 0, ""},
      {"GET", L + "/a/../app.css", {}, 0, ""},
      {"GET", "/static/app.css", {}, 0, ""},
      {"GET", "/", {}, 0, ""},
      {"POST", "/logout", {}, 0, ""},
      {"PUT", L, {}, 0, ""},
      {"DELETE", L + "/forgot", {}, 0, ""},
      {"GET", "/", {{"Cookie", "velqor_session=" + expired}}, 0, ""},
      {"GET", "/", {{"Cookie", "velqor_session=nonsense"}}, 0, ""},
      // Under /api/ only a live token passes: any other bearer value, or a
      // session, gets the hidden answer (not a redirect to the sign-in path).
      {"GET", "/api/v1/sites", {{"Authorization", "Bearer " + liveToken}}, 200, "no-store"},
      {"GET", "/api/v1/sites", {{"Authorization", "Bearer vqr_anything"}}, 0, ""},
      {"POST", "/api/v1/sites", {{"Authorization", "Bearer vqr_anything"}}, 0, ""},
      {"GET", "/api/v1/sites", {{"Authorization", "Bearer " + expiredToken}}, 0, ""},
      {"GET", "/api/v1/sites", {{"Authorization", "Bearer abc"}}, 0, ""},
      {"GET", "/api/v1/sites", {{"Authorization", "bearer vqr_x"}}, 0, ""},
      {"GET", "/api/v2/x", {{"Authorization", "Bearer " + liveToken}}, 0, ""},
      {"GET", "/api/v1/sites", {{"Cookie", "velqor_session=" + alive}}, 0, ""},
      {"GET", "/", {{"Cookie", "velqor_session=" + alive}}, 200, "no-store"},
      // A live session of a deactivated user passes the gate; the session
      // wrapper then ends it and sends the visitor to sign in.
      {"GET", "/", {{"Cookie", "velqor_session=" + inactive}}, 303, "no-store"},
  };
  for (const auto& c : cases) {
    auto r = call(*s, c.method, c.target, "", c.headers);
    std::string what = c.method + " " + c.target;
    // Checked before the two kinds of answer part, so hidden answers must carry the security
    // headers too.
    expectSecurityHeaders(r.header, what);
    if (c.code == 0) {
      EXPECT_EQ(r.code, 404) << what;
      // nginx acts on this header with an internal redirect to the named location, and its answer
      // replaces the one sent here. The status, type and body below are what a visitor gets
      // without nginx in between.
      EXPECT_EQ(r.header.get("X-Accel-Redirect"), "@velqor_hidden") << what;
      EXPECT_EQ(r.header.get("Content-Type"), "text/html") << what;
      EXPECT_EQ(r.body, kHiddenBody) << what;
    } else {
      EXPECT_EQ(r.code, c.code) << what;
      // A real answer must not carry the redirect header, or nginx would replace the page with the
      // hidden one.
      EXPECT_EQ(r.header.get("X-Accel-Redirect"), "") << what;
      EXPECT_EQ(r.header.get("Cache-Control"), c.cache) << what;
    }
  }
  EXPECT_EQ(call(*s, "GET", L + "/a/images/velqor-logo-dark-bg-200x91.png").header.get("Content-Type"), "image/png");
  EXPECT_EQ(call(*s, "GET", L + "/app.css").header.get("Content-Type"), "text/css; charset=utf-8");
  // The deactivated user's session row is gone.
  EXPECT_THROW(st->SessionByHash(ctx, sha(inactive)), Error);
}

// The answers the HTTP server makes on its own carry the same headers; in
// hidden mode their page is the front server's.
TEST_F(Panel, OwnAnswersOfTheServer) {
  // The first path leaves hidden mode off, the second turns it on; the same three statuses run
  // through both.
  for (std::string path : {"/login", "/w7r4t0v5z6"}) {
    web::Config cfg;
    cfg.LoginPath = path;
    auto s = server(cfg);
    for (int status : {400, 431, 503}) {
      http::Header h;
      h.set("Content-Type", "text/plain; charset=utf-8");
      std::string body = std::to_string(status) + " " + http::statusText(status);
      // Header and body are changed in place. They start as the plain text the HTTP server would
      // send, so the checks below show what was replaced and what was kept.
      s->ownAnswer(status, h, body);
      std::string what = path + " " + std::to_string(status);
      expectSecurityHeaders(h, what);
      EXPECT_EQ(h.get("Cache-Control"), "no-store") << what;
      if (path == "/login") {
        EXPECT_EQ(body, std::to_string(status) + " " + http::statusText(status)) << what;
      } else {
        EXPECT_EQ(h.get("Content-Type"), "text/html") << what;
        // The status line appears twice in the hidden page, in the title and in the heading, so it
        // follows the status instead of always saying 404.
        std::string line = std::to_string(status) + " " + http::statusText(status);
        EXPECT_EQ(body, "<html>\n<head><title>" + line + "</title></head>\n<body>\n<center><h1>" + line +
                            "</h1></center>\n<hr><center>nginx</center>\n</body>\n</html>\n")
            << what;
      }
    }
  }
}

TEST_F(Panel, WithoutHiddenModeStaticFilesAreOpenAndPagesAskToSignIn) {
  auto s = server();
  auto r = call(*s, "GET", "/static/app.css");
  EXPECT_EQ(r.code, 200);
  expectSecurityHeaders(r.header, "static");
  // Without a session the sign-in check answers before the unknown path does: a GET is redirected
  // to the login page, a POST gets 401 with a plain text. Only a signed-in user sees the 404 page.
  r = call(*s, "GET", "/no/such/page");
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/login");
  r = call(*s, "POST", "/no/such/page", "a=b");
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(r.body, "session expired; sign in again\n");
  // An unknown name under the asset route is hidden in both modes.
  r = call(*s, "GET", "/login/a/app.js");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.body, kHiddenBody);
  // Signed in, an unknown page is the 404 page with its breadcrumbs.
  r = as(user("dave"), *s).get("/sites/nope");
  EXPECT_EQ(r.code, 404);
  EXPECT_NE(r.body.find("This page or item does not exist."), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/sites\""), std::string::npos);
}

TEST_F(Panel, StrictTransportSecurityOnlyForHTTPS) {
  struct Case {
    std::string cookieSecure, remote, proto;
    bool hsts;
  } cases[] = {
      {"auto", "127.0.0.1:5000", "https", true}, {"auto", "[::1]:5000", "https", true},
      {"auto", "192.0.2.9:5000", "https", false}, {"auto", "127.0.0.1:5000", "http", false},
      {"always", "192.0.2.9:5000", "", true},     {"never", "127.0.0.1:5000", "https", false},
  };
  for (const auto& c : cases) {
    web::Config cfg;
    cfg.CookieSecure = c.cookieSecure;
    auto s = server(cfg);
    // Built by hand because the case needs its own remote address.
    auto r = http::test::newRequest("GET", "/static/app.css");
    r->remoteAddr = c.remote;
    if (!c.proto.empty()) r->header.set("X-Forwarded-Proto", c.proto);
    ResponseRecorder w;
    s->ServeHTTP(w, *r);
    EXPECT_EQ(w.result().get("Strict-Transport-Security"), c.hsts ? "max-age=31536000" : "")
        << c.cookieSecure << " " << c.remote << " " << c.proto;
  }
}

TEST_F(Panel, PanicAnswers500AndLogsTheStack) {
  auto s = server();
  // The recoverer sits inside secure, so the 500 it writes after the exception still gets the
  // security headers.
  auto h = s->secure(s->recoverer([](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); }));
  auto r = http::test::newRequest("GET", "/explode");
  ResponseRecorder w;
  h(w, *r);
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "internal error\n");
  expectSecurityHeaders(w.result(), "panic");
  EXPECT_TRUE(logs.has("level=ERROR msg=panic path=/explode panic=boom stack="));
  // The next request is unaffected.
  EXPECT_EQ(call(*s, "GET", "/static/app.css").code, 200);

  // After the answer has started it is cut, not ended with a text that
  // would make a broken download look whole.
  auto h2 = s->recoverer([](http::ResponseWriter& w, http::Request&) {
    // Once the status is written it cannot become a 500 any more, so the recoverer can only abort
    // the answer.
    w.writeHeader(202);
    w.write("partial ");
    throw std::runtime_error("late");
  });
  ResponseRecorder w2;
  h2(w2, *r);
  EXPECT_EQ(w2.code, 202);
  EXPECT_TRUE(w2.aborted());
  EXPECT_EQ(w2.body, "partial ");
}

TEST_F(Panel, BodyLimitRefusesLargeForms) {
  auto s = server();
  // 2 << 20 is 2097152 letters, and "domain=" brings the body to 2097159 bytes.
  std::string big = "domain=" + std::string(2 << 20, 'a');
  auto r = as(user("erin"), *s).send("POST", "/context/domain", big);
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.body, "bad request\n");
}

// The length counts the characters after the slash: "/abcdef" has 6 and passes, "/abcde" has 5 and
// fails, 40 pass and 41 fail. "/login" has only 5 and passes as an exception.
TEST(LoginPath, Rule) {
  struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"/login", true},      {"/abcde", false},          {"/abcdef", true},
      {"/" + std::string(40, 'a'), true}, {"/" + std::string(41, 'a'), false}, {"/abc/def", false},
      {"/abcdéf", false},    {"login12", false},         {"/ab-c_d9", true},
      {"/abc def", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web::validLoginPath(c.path), c.ok) << c.path;
}

TEST_F(Panel, NewFillsDefaultsAndRefusesBadLoginPaths) {
  web::Config cfg;
  // Only the upper port is set. The lower one is missing, so the pair is replaced as a whole:
  // 25000 is dropped and the range becomes 21000 to 30000.
  cfg.AppPortTo = 25000;
  auto s = server(cfg);
  EXPECT_EQ(s->config().AppPortFrom, 21000);
  EXPECT_EQ(s->config().AppPortTo, 30000);
  EXPECT_EQ(s->config().LoginPath, "/login");
  EXPECT_EQ(s->config().CookieSecure, "auto");
  EXPECT_EQ(s->config().SessionTTL, std::chrono::hours(12));
  // "/short" has 5 letters after the slash, one too few, and is not the excepted "/login". The
  // refusal comes as an exception while the server is being built.
  cfg.LoginPath = "/short";
  try {
    server(cfg);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "login path \"/short\" must be /login or look like /name with 6-40 letters, digits, '-' or '_'");
  }
}
