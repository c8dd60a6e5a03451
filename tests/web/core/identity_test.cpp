// The session wrapper, role gates, the enrolment gate, the proxy headers,
// flash messages, redirects, the audit writer and the working domain.
#include "web/panel.h"
#include "web/core/page.h"

using namespace paneltest;

// Walks the checks in front of a signed-in route. Without a valid session a GET is sent to the
// sign-in page, while a POST or HEAD gets 401. With one, a POST must also come from the same
// origin and carry the session's form token.
TEST_F(Panel, SessionWrapperRefusals) {
  auto s = server();
  auto uid = user("alice");
  auto tok = session(uid);
  // A lifetime of minus one second makes the session expired from the start, so no waiting is
  // needed.
  auto expired = session(uid, {}, std::chrono::seconds(-1));
  // The form token is derived from the session token: the row that sends csrf("other") is refused
  // although that token is well formed.
  auto good = csrf(tok);
  auto cookie = std::pair<std::string, std::string>{"Cookie", "velqor_session=" + tok};
  struct Case {
    std::string name, method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string text;  // body or Location
  };
  // For multipart forms a token in the body does not count; it has to come in the query, as the
  // last two rows show. For the other forms the body field or the X-CSRF-Token header will do. The
  // refused cross-origin rows carry a good token, so their 403 comes from the origin check alone.
  const Case cases[] = {
      {"no cookie GET", "GET", "/", "", {}, 303, "/login"},
      {"no cookie POST", "POST", "/context/domain", "a=1", {}, 401, "session expired; sign in again\n"},
      {"expired GET", "GET", "/", "", {{"Cookie", "velqor_session=" + expired}}, 303, "/login"},
      {"HEAD without session", "HEAD", "/", "", {}, 401, ""},
      {"cross-site", "POST", "/context/domain", "_csrf=" + good, {cookie, {"Sec-Fetch-Site", "cross-site"}}, 403,
       "cross-origin request refused\n"},
      {"foreign origin", "POST", "/context/domain", "_csrf=" + good, {cookie, {"Origin", "https://evil.test"}}, 403,
       "cross-origin request refused\n"},
      {"null origin", "POST", "/context/domain", "_csrf=" + good, {cookie, {"Origin", "null"}}, 403,
       "cross-origin request refused\n"},
      {"no token", "POST", "/context/domain", "domain=", {cookie}, 403,
       "invalid or missing CSRF token; reload the page and try again\n"},
      {"wrong token", "POST", "/context/domain", "_csrf=" + csrf("other"), {cookie}, 403,
       "invalid or missing CSRF token; reload the page and try again\n"},
      {"token in header", "POST", "/context/domain", "domain=", {cookie, {"X-CSRF-Token", good}}, 303, "/"},
      {"origin differs in case", "POST", "/context/domain", "_csrf=" + good,
       {cookie, {"Origin", "https://EXAMPLE.com"}, {"Sec-Fetch-Site", "same-origin"}}, 303, "/"},
      {"multipart token in body only", "POST", "/context/domain",
       "--b\r\nContent-Disposition: form-data; name=\"_csrf\"\r\n\r\n" + good + "\r\n--b--\r\n",
       {cookie, {"Content-Type", "multipart/form-data; boundary=b"}}, 403,
       "invalid or missing CSRF token; reload the page and try again\n"},
      {"multipart token in query", "POST", "/context/domain?_csrf=" + good, "--b--\r\n",
       {cookie, {"Content-Type", "multipart/form-data; boundary=b"}}, 303, "/"},
  };
  for (const auto& c : cases) {
    auto r = call(*s, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.code, c.code) << c.name;
    // For a redirect the text column holds the Location, otherwise the body. A HEAD answer is
    // judged by its status alone.
    if (r.code == 303) {
      EXPECT_EQ(r.header.get("Location"), c.text) << c.name;
    } else if (c.method != "HEAD") {
      EXPECT_EQ(r.body, c.text) << c.name;
    }
  }
  // An expired session's cookie is deleted.
  auto r = with(expired, *s).get("/");
  EXPECT_NE(cookieOf(r.header, "velqor_session").find("Max-Age=0"), std::string::npos);
}

// If the failure were treated as a missing session, the answer would delete the cookie and sign
// the user out for a passing fault. The empty cookieOf result shows that the cookie was left
// alone, and the last request that the same session works once the table is back.
TEST_F(Panel, DatabaseFailureWhileLoadingTheSessionKeepsTheCookie) {
  auto s = server();
  auto tok = session(user("alice"));
  // The sessions table is out of reach: a failure, not a signed-out user.
  exec("ALTER TABLE sessions RENAME TO sessions_away");
  auto r = with(tok, *s).get("/");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, "internal error\n");
  EXPECT_EQ(cookieOf(r.header, "velqor_session"), "");
  exec("ALTER TABLE sessions_away RENAME TO sessions");
  EXPECT_EQ(with(tok, *s).get("/").code, 200);
}

// Two gates on the way to a handler: the roles given with a route, and the rule that accounts must
// have a second factor. The handlers write fixed words, so anything else in the answer comes from
// a gate.
TEST_F(Panel, RoleGateAndEnrolmentGate) {
  auto s = server();
  auto admin = user("root1", "admin");
  auto reseller = user("res1", "reseller");
  auto cust = user("cust1");
  // A router of the test's own, so the route can be registered with a known role list and a
  // trivial page behind it.
  http::ServeMux mux;
  web::Routes routes(*s, mux);
  routes.page("GET /ips", {"admin"}, [](web::Page& p) { p.w.write("admin page"); });
  http::Handler gated = [&](http::ResponseWriter& w, http::Request& r) { mux.serve(w, r); };
  auto get = [&](const std::string& tok, http::Handler& h, const std::string& path = "/ips") {
    auto r = http::test::newRequest("GET", path);
    r->header.set("Cookie", "velqor_session=" + tok);
    ResponseRecorder w;
    h(w, *r);
    return std::pair<int, std::string>{w.code, w.body};
  };
  EXPECT_EQ(get(session(admin), gated), (std::pair<int, std::string>{200, "admin page"}));
  auto res = get(session(reseller), gated);
  EXPECT_EQ(res.first, 403);
  EXPECT_NE(res.second.find("You do not have access to this page."), std::string::npos);
  // An administrator acting as a reseller has the reseller's pages only.
  EXPECT_EQ(get(session(reseller, {admin}), gated).first, 403);

  st->SetSetting(ctx, "require_2fa", "true");
  auto tok = session(cust);
  // This handler answers alike for any path, so the differences below come from the path rules of
  // the enrolment gate.
  auto any = s->authed([](http::ResponseWriter& w, http::Request&) { w.write("page"); });
  auto r = get(tok, any, "/sites");
  EXPECT_EQ(r.first, 303);
  EXPECT_EQ(get(tok, any, "/account").second, "page");
  // Acting as a user without a second factor: the gate does not apply.
  EXPECT_EQ(get(session(cust, {admin}), any, "/sites").second, "page");
  // Sends a valid session and form token, so a refusal can only come from the enrolment gate and
  // not from the CSRF check.
  auto post = [&](const std::string& path) {
    auto rq = http::test::newRequest("POST", path, "_csrf=" + csrf(tok));
    rq->header.set("Cookie", "velqor_session=" + tok);
    rq->header.set("Content-Type", "application/x-www-form-urlencoded");
    ResponseRecorder w;
    any(w, *rq);
    return w;
  };
  // Setting up the second factor and signing out must stay open, or a user caught by the gate
  // could neither meet the rule nor leave. Changing the password is not among these: it leads back
  // to /account with a message.
  EXPECT_EQ(post("/account/2fa/setup").body, "page");
  EXPECT_EQ(post("/logout").body, "page");
  auto refused = post("/account/password");
  EXPECT_EQ(refused.code, 303);
  EXPECT_EQ(refused.result().get("Location"), "/account");
  std::string flash = cookieOf(refused.result(), "velqor_flash");
  // 13 is the length of "velqor_flash=", so this cuts out the value between the name and the first
  // semicolon.
  std::string value = flash.substr(13, flash.find(';') - 13), text;
  ASSERT_TRUE(str::base64URLDecode(value, text));
  EXPECT_EQ(text, "error|Set up two-factor sign-in to continue: this server requires it for every account.");
  // "TRUE" is not "true".
  st->SetSetting(ctx, "require_2fa", "TRUE");
  EXPECT_EQ(get(tok, any, "/sites").second, "page");
}

TEST(ProxyHeaders, ClientIPAndOrigin) {
  struct {
    std::string remote, realIP, forwarded, want;
  } ips[] = {
      {"127.0.0.1:9", "", "", "127.0.0.1"},
      {"127.0.0.1:9", " 203.0.113.5 ", "", "203.0.113.5"},
      {"127.0.0.1:9", "nonsense", "198.51.100.1, 198.51.100.2", "198.51.100.2"},
      {"[::1]:9", "2001:db8::1", "", "2001:db8::1"},
      {"[::ffff:127.0.0.1]:9", "203.0.113.9", "", "203.0.113.9"},
      {"192.0.2.7:9", "203.0.113.5", "198.51.100.1", "192.0.2.7"},
      {"127.0.0.1:9", "", "198.51.100.1, bad", "127.0.0.1"},
      {"odd", "203.0.113.5", "", "odd"},
  };
  for (const auto& c : ips) {
    auto r = http::test::newRequest("GET", "/");
    r->remoteAddr = c.remote;
    // An empty column leaves the header out altogether instead of sending it empty.
    if (!c.realIP.empty()) r->header.set("X-Real-IP", c.realIP);
    if (!c.forwarded.empty()) r->header.set("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(web::clientIP(*r), c.want) << c.remote << " " << c.realIP << " " << c.forwarded;
  }
  struct {
    std::string fetchSite, origin;
    bool ok;
  } origins[] = {
      {"", "", true},          {"none", "", true},          {"same-origin", "https://example.com", true},
      {"cross-site", "", false}, {"same-site", "", false},  {"Same-Origin", "", false},
      {"", "https://example.com:443", false}, {"", "http://Example.COM", true}, {"", "null", false},
      {"", "https://user@example.com/x", true}, {"", "%zz", false},
  };
  for (const auto& c : origins) {
    auto r = http::test::newRequest("POST", "/");
    if (!c.fetchSite.empty()) r->header.set("Sec-Fetch-Site", c.fetchSite);
    if (!c.origin.empty()) r->header.set("Origin", c.origin);
    EXPECT_EQ(web::sameOrigin(*r), c.ok) << c.fetchSite << " " << c.origin;
  }
}

TEST_F(Panel, FlashMessagesAndRedirects) {
  auto s = server();
  auto tok = session(user("alice"));
  auto page = [&](const std::string& flashValue) {
    return call(*s, "GET", "/", "", {{"Cookie", "velqor_session=" + tok + "; velqor_flash=" + flashValue}});
  };
  // A flash is a kind, a bar and a text of at most 500 characters. It is split at the first bar,
  // so the text may hold more of them. The mark Qz7 keeps the search from matching words the page
  // has anyway.
  struct {
    std::string raw;
    bool shown;
  } cases[] = {
      {"error|Nothing to do.", true},
      {"ok|" + std::string(500, 'x'), true},
      {"ok|" + std::string(501, 'x'), false},
      {"ok|Qz7 a|b", true},
      {"warn|Qz7 warned", false},
      {"Qz7 no bar", false},
      // An error about a field: shown under it where the page has it, at
      // the top where it has not; a flash of another shape is dropped.
      {"error#pw-current|Qz7 not on this page", true},
      {"ok#pw-current|Qz7 not an error", false},
      {"error#PW|Qz7 bad field", false},
      {"error#|Qz7 no field", false},
  };
  for (const auto& c : cases) {
    auto r = page(str::base64URLEncode(c.raw));
    // Without a bar, find gives npos, and npos + 1 wraps to 0, so the whole string is searched
    // for.
    auto text = c.raw.substr(c.raw.find('|') + 1);
    EXPECT_EQ(r.body.find(text) != std::string::npos, c.shown) << c.raw.substr(0, 20);
    EXPECT_EQ(cookieOf(r.header, "velqor_flash"), "velqor_flash=; Path=/; Max-Age=0") << c.raw.substr(0, 20);
  }
  // A damaged cookie is deleted too.
  EXPECT_EQ(cookieOf(page("***").header, "velqor_flash"), "velqor_flash=; Path=/; Max-Age=0");
  // The page at / has no pw-current field, so the message falls back to the top and is marked as
  // an alert.
  auto top = page(str::base64URLEncode("error#pw-current|Qz7 here"));
  EXPECT_NE(top.body.find("<div class=\"flash flash-error\" role=\"alert\">Qz7 here</div>"), std::string::npos);

  // Only a path on this server is accepted as a target; anything else becomes /. Dot segments and
  // double slashes are resolved first: dropping just the dot from /.//evil.test would leave
  // //evil.test, which a browser reads as another host. The query and a trailing slash are kept,
  // and bytes outside ASCII are percent-encoded.
  struct {
    std::string target, location;
  } targets[] = {
      {"/sites?page=2", "/sites?page=2"}, {"https://evil.test/", "/"}, {"//evil.test", "/"},
      {"/a\\b", "/"},                     {"sites", "/"},              {"", "/"},
      {"/.//evil.test", "/evil.test"},    {"/x/../..//evil.test/", "/evil.test/"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},     {"/a/./b/", "/a/b/"},
  };
  for (const auto& c : targets) {
    auto r = http::test::newRequest("GET", "/");
    ResponseRecorder w;
    // fail stores the message in the flash cookie and answers with a 303, so the page that follows
    // can show it. The cookie lives 60 seconds, which bounds how long an unseen message lingers.
    web::Page(*s, w, *r).fail(c.target, "Nothing to do.");
    EXPECT_EQ(w.code, 303) << c.target;
    EXPECT_EQ(w.result().get("Location"), c.location) << c.target;
    std::string value = cookieOf(w.result(), "velqor_flash");
    EXPECT_NE(value.find("; Path=/; Max-Age=60; HttpOnly; SameSite=Lax"), std::string::npos) << value;
  }
}

// With an administrator acting as a customer, the actor is the administrator and the effective
// user the customer; the stack lists those acting, here one.
TEST_F(Panel, AuditEntryNamesActorEffectiveUserAndStack) {
  auto s = server();
  auto admin = user("root1", "admin");
  auto cust = user("cust1");
  auto tok = session(cust, {admin});
  nlohmann::json got;
  auto h = s->authed([&](http::ResponseWriter& w, http::Request& r) {
    s->audit(r, "site.delete", "domain", "example.test");
    w.write("done");
  });
  auto r = http::test::newRequest("GET", "/x");
  r->remoteAddr = "127.0.0.1:5";
  r->header.set("X-Real-IP", "203.0.113.7");
  r->header.set("Cookie", "velqor_session=" + tok);
  ResponseRecorder w;
  h(w, *r);
  pqxx::connection c(dsn);
  // Outside a transaction each statement takes effect at once. Inside one, the later rename would
  // hold its table lock while the handler writes over another connection, and the handler would
  // wait for it.
  pqxx::nontransaction tx(c);
  // exec1 throws unless there is exactly one row, so this also checks that the request wrote a
  // single entry. host() gives the address without a netmask.
  auto row = tx.exec1(
      "SELECT actor_id::text, effective_user_id::text, impersonation_stack::text, action, target_type, target_id, "
      "host(ip), details::text FROM audit_log");
  EXPECT_EQ(row[0].as<std::string>(), admin);
  EXPECT_EQ(row[1].as<std::string>(), cust);
  EXPECT_EQ(row[2].as<std::string>(), "{" + admin + "}");
  EXPECT_EQ(row[3].as<std::string>(), "site.delete");
  EXPECT_EQ(row[4].as<std::string>(), "domain");
  EXPECT_EQ(row[5].as<std::string>(), "example.test");
  EXPECT_EQ(row[6].as<std::string>(), "203.0.113.7");
  EXPECT_EQ(row[7].as<std::string>(), "{}");

  // A failed write is logged and the request goes on.
  tx.exec0("ALTER TABLE audit_log RENAME TO audit_away");
  ResponseRecorder w2;
  h(w2, *r);
  EXPECT_EQ(w2.body, "done");
  EXPECT_TRUE(logs.has("level=ERROR msg=\"audit write failed\" action=site.delete err="));
}

// Covers the list of domains a user can pick from, the cookie that stores the pick, and the path
// the visitor returns to.
TEST_F(Panel, WorkingDomainAndBackPath) {
  auto s = server();
  auto uid = user("alice");
  auto other = user("bob");
  exec("INSERT INTO domains (user_id, name) VALUES ('" + uid + "', 'b.example'), ('" + uid +
                        "', 'a.example'), ('" + other + "', 'c.example');"
                        "INSERT INTO sites (domain_id, kind) SELECT id, 'static' FROM domains");
  // b.example was inserted first, so the expected order shows that the list is sorted. Bob's
  // domain is left out.
  EXPECT_EQ(web::ownDomains(*s, ctx, st->UserByID(ctx, uid)), (std::vector<std::string>{"a.example", "b.example"}));
  // An administrator may see every site, but picks among his own sites only;
  // a domain without a site is no pick.
  auto admin = user("root1", "admin");
  exec("INSERT INTO domains (user_id, name) VALUES ('" + admin + "', 'z.example'), ('" + admin +
                        "', 'mail-only.example');"
                        "INSERT INTO sites (domain_id, kind) SELECT id, 'static' FROM domains WHERE name = 'z.example'");
  EXPECT_EQ(web::ownDomains(*s, ctx, st->UserByID(ctx, admin)), std::vector<std::string>{"z.example"});
  auto tok = session(uid);
  // The name is trimmed and lowercased before it is looked up. A domain of another user is no
  // error: the cookie is stored empty and the redirect still happens. The return path loses its
  // query, and one whose escapes stand for a backslash or a line feed becomes /.
  struct {
    std::string domain, back, cookie, location;
  } cases[] = {
      {"  B.Example ", "/sites?page=2", "b.example", "/sites"},
      {"c.example", "/dns", "", "/dns"},
      {"", "https://evil.test/x", "", "/"},
      {"a.example", "//evil.test", "a.example", "/"},
      {"a.example", "/a%5Cb", "a.example", "/"},
      {"a.example", "/a%0Ab", "a.example", "/"},
      {"a.example", "sites", "a.example", "/"},
      {"a.example", "/.//evil.test", "a.example", "/evil.test"},
  };
  for (const auto& c : cases) {
    auto r = with(tok, *s).post("/context/domain", {{"domain", c.domain}, {"back", c.back}});
    EXPECT_EQ(r.code, 303) << c.domain;
    EXPECT_EQ(r.header.get("Location"), c.location) << c.back;
    // The cookie is written in each case, also with an empty value, so a refused pick clears an
    // earlier one. 31536000 seconds are 365 days.
    EXPECT_EQ(r.cookie("velqor_domain"),
              "velqor_domain=" + c.cookie + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax")
        << c.domain;
  }
  // The picker shows the own domains with the chosen one selected.
  auto page = call(*s, "GET", "/", "", {{"Cookie", "velqor_session=" + tok + "; velqor_domain=b.example"}});
  EXPECT_NE(page.body.find("a.example"), std::string::npos);
  EXPECT_NE(page.body.find("selected"), std::string::npos);
}

// When the setting cannot be read, it is unknown whether a second factor is required. Taking that
// as "not required" would let the user past the gate, so the request ends with a 500 and the
// failed read is logged. The session is made before the table is renamed, so that only the read of
// the setting fails.
TEST_F(Panel, UnreadableSecondFactorRuleFailsClosed) {
  auto s = server();
  auto alice = as(user("alice"), *s);
  exec("ALTER TABLE settings RENAME TO settings_away");
  auto r = alice.get("/");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, "internal error\n");
  EXPECT_TRUE(logs.has("level=ERROR msg=\"read setting\" key=require_2fa err="));
}
