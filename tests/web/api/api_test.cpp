// The JSON API's request handling over a real socket: the bearer check under
// the limiter, the hidden answer to every failed check, the scope of a token,
// the JSON answers and bodies, and the API's own catch-all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "web/panel.h"

using namespace paneltest;

namespace {

struct Reply {
  int status = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
  json data() const { return json::parse(body); }
};

// The panel on a loopback port of its own.
struct Listening {
  http::Server hs;
  std::thread loop;
  explicit Listening(web::Server& srv) : hs(config(srv)) {
    hs.listen();
    loop = std::thread([this] { hs.serve(); });
  }
  ~Listening() {
    try {
      hs.shutdown(Context::background().withTimeout(std::chrono::seconds(5)));
    } catch (const std::exception&) {  // connections still open are cut by the destructor
    }
    loop.join();
  }
  static http::ServerConfig config(web::Server& srv) {
    http::ServerConfig c;
    c.addr = "127.0.0.1:0";
    c.handler = srv.handler();
    return c;
  }
  // One request on its own connection; headers are whole lines.
  Reply fetch(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
              const std::string& body = "") {
    Reply out;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(hs.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return out;
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (!body.empty() || method == "POST")
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    size_t sent = 0;
    while (sent < req.size()) {
      auto n = ::write(fd, req.data() + sent, req.size() - sent);
      if (n <= 0) break;  // the server may answer and close before the whole body
      sent += static_cast<size_t>(n);
    }
    std::string raw;
    char buf[8192];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    auto end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return out;
    out.status = std::atoi(raw.c_str() + 9);
    out.head = raw.substr(0, end + 2);
    out.body = raw.substr(end + 4);
    return out;
  }
};

const std::string kHiddenBody =
    "<html>\n<head><title>404 Not Found</title></head>\n<body>\n<center><h1>404 Not Found</h1></center>\n"
    "<hr><center>nginx</center>\n</body>\n</html>\n";

struct API : Panel {
  // A token of userID; its text.
  std::string token(const std::string& userID, const std::string& scope = "write", const std::string& name = "ci",
                    std::optional<Time> expires = std::nullopt) {
    auto t = "vqr_" + auth::NewToken().text;
    st->AddAPIToken(ctx, userID, name, scope, sha(t), expires);
    return t;
  }
  size_t failuresLogged() {
    size_t n = 0;
    std::lock_guard lk(logs.mu);
    for (const auto& l : logs.lines)
      if (l.find("panel login failed") != std::string::npos && l.find("api token") != std::string::npos) n++;
    return n;
  }
};

bool hiddenAnswer(const Reply& r) {
  return r.status == 404 && r.body == kHiddenBody && r.header("X-Accel-Redirect") == "@velqor_hidden";
}

TEST_F(API, TokenCheckUnderTheLimiter) {
  auto& srv = start();
  Listening l(srv);
  auto ann = customer("ann");
  auto good = token(ann, "read", "deploy");
  auto bearer = [](const std::string& t, const std::string& ip) {
    return std::vector<std::string>{"Authorization: " + t, "X-Real-IP: " + ip};
  };

  // Text that cannot be a token: hidden, neither counted nor logged.
  const std::vector<std::string> notTokens = {
      "", "bearer " + good, "Bearer  " + good, "Basic YTpi", "Bearer abc", "Bearer " + good.substr(4)};
  for (int round = 0; round < 2; round++)
    for (const auto& h : notTokens) {
      auto r = l.fetch("GET", "/api/v1/me", h.empty() ? std::vector<std::string>{"X-Real-IP: 192.0.2.7"}
                                                          : bearer(h, "192.0.2.7"));
      EXPECT_TRUE(hiddenAnswer(r)) << h << r.status;
    }
  EXPECT_EQ(failuresLogged(), 0u);
  auto me = l.fetch("GET", "/api/v1/me", bearer("Bearer " + good, "192.0.2.7"));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.header("Content-Type"), "application/json");
  EXPECT_EQ(me.header("Cache-Control"), "no-store");
  EXPECT_EQ(me.body,
            R"({"email":"ann@x.test","role":"customer","scope":"read","token":"deploy","username":"ann"})"
            "\n");
  // The use is recorded with the address.
  EXPECT_EQ(st->APITokenByHash(ctx, sha(good)).LastIP, "192.0.2.7");

  // A token of the right form that does not exist: counted and logged; the
  // ninth request from that address is refused even with a valid token,
  // while another address and the browser sign-in keys are untouched.
  auto unknown = "vqr_" + auth::NewToken().text;
  for (int i = 0; i < 8; i++) EXPECT_TRUE(hiddenAnswer(l.fetch("GET", "/api/v1/me", bearer("Bearer " + unknown, "192.0.2.8"))));
  EXPECT_EQ(failuresLogged(), 8u);
  EXPECT_TRUE(hiddenAnswer(l.fetch("GET", "/api/v1/me", bearer("Bearer " + good, "192.0.2.8"))));
  EXPECT_EQ(l.fetch("GET", "/api/v1/me", bearer("Bearer " + good, "192.0.2.9")).status, 200);
  EXPECT_FALSE(srv.limiter().Blocked("ip:192.0.2.8"));
}

TEST_F(API, ExpiredTokensAndInactiveUsers) {
  auto& srv = start({}, {.clock = true});
  Listening l(srv);
  auto ann = customer("ann");
  auto soon = token(ann, "read", "soon", clock.load() + std::chrono::hours(1));
  auto auth = [](const std::string& t) { return std::vector<std::string>{"Authorization: Bearer " + t}; };
  EXPECT_EQ(l.fetch("GET", "/api/v1/me", auth(soon)).status, 200);
  clock = clock.load() + std::chrono::hours(1);
  EXPECT_TRUE(hiddenAnswer(l.fetch("GET", "/api/v1/me", auth(soon))));
  EXPECT_EQ(failuresLogged(), 1u);

  // A deactivated user: hidden, not counted; back when reactivated.
  auto live = token(ann);
  exec("UPDATE users SET is_active = false WHERE id = '" + ann + "'");
  EXPECT_TRUE(hiddenAnswer(l.fetch("GET", "/api/v1/me", auth(live))));
  EXPECT_EQ(failuresLogged(), 1u);
  exec("UPDATE users SET is_active = true WHERE id = '" + ann + "'");
  EXPECT_EQ(l.fetch("GET", "/api/v1/me", auth(live)).status, 200);
  // A change of role shows at the next request.
  exec("UPDATE users SET role = 'reseller' WHERE id = '" + ann + "'");
  EXPECT_EQ(l.fetch("GET", "/api/v1/me", auth(live)).data()["role"], "reseller");
}

TEST_F(API, ScopeBodiesAndTheCatchAll) {
  for (bool hiddenMode : {false, true}) {
    web::Config cfg;
    if (hiddenMode) cfg.LoginPath = "/secret-door";
    auto& srv = start(cfg);
    Listening l(srv);
    auto ann = customer(hiddenMode ? "ann2" : "ann");
    auto reader = token(ann, "read"), writer = token(ann, "write");
    auto auth = [](const std::string& t) { return std::vector<std::string>{"Authorization: Bearer " + t}; };

    auto r = l.fetch("POST", "/api/v1/sites", auth(reader), R"({"domain":"a.test"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "{\"error\":\"this token may only read\"}\n");
    EXPECT_EQ(st->APITokenByHash(ctx, sha(reader)).LastIP, "");  // a refused use is not recorded
    r = l.fetch("GET", "/api/v1/sites", auth(reader));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"sites\":[]}\n");

    // What no API route serves: the API's 404 to a live token, never the
    // sign-in page; the hidden answer without one.
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/v1/nothing"}, {"PUT", "/api/v1/sites"}, {"POST", "/api/v1/me"}, {"GET", "/api/v1/"}}) {
      r = l.fetch(method, path, auth(reader));
      EXPECT_EQ(r.status, 404) << method << path;
      EXPECT_EQ(r.body, "{\"error\":\"no such route\"}\n") << method << path;
      EXPECT_EQ(r.header("Location"), "");
      EXPECT_TRUE(hiddenAnswer(l.fetch(method, path, {}))) << method << path;
      EXPECT_TRUE(hiddenAnswer(l.fetch(method, path, auth("vqr_nothing")))) << method << path;
    }

    // Bodies: one JSON object of the route's keys, within 1 MiB; what follows
    // the first value is not read.
    struct Case {
      std::string body, start;
    };
    const std::string bad = "{\"error\":\"the body is not the expected JSON: ";
    const Case cases[] = {
        {"", bad},
        {"{\"domain\":", bad},
        {"[]", bad},
        {R"({"domain":"a.test","colour":"red"})", bad + "unknown key \\\"colour\\\""},
        {R"({"proxy_port":3000})", bad + "type must be string, but is number"},
        {R"({"www":"yes"})", bad + "type must be boolean, but is string"},
        {"{\"domain\":\"" + std::string(1 << 20, 'a') + "\"}", bad},
    };
    for (const auto& c : cases) {
      r = l.fetch("POST", "/api/v1/sites", auth(writer), c.body);
      EXPECT_EQ(r.status, 400) << c.body.substr(0, 40);
      EXPECT_EQ(r.body.rfind(c.start, 0), 0u) << r.body.substr(0, 200);
    }
    // A value followed by anything: the value counts (here the owner is
    // refused, which comes after the body was read).
    r = l.fetch("POST", "/api/v1/sites", auth(writer), R"({"owner":"nobody"} trailing {{{)");
    EXPECT_EQ(r.body, "{\"error\":\"no such owner\"}\n");
  }
}

}  // namespace
