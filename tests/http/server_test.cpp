// What only sockets show: deadlines, limits, keep-alive, bad input, stop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "testserver.h"

namespace velqor::http::testing {
namespace {

// The routes of these tests; the limits are set the way a wrapper sets them.
Handler app() {
  auto mux = std::make_shared<ServeMux>();
  mux->handle("/echo", [](ResponseWriter& w, Request& r) {
    auto body = r.readAll();
    w.write(r.method + " " + r.url.path + " " + std::to_string(body.size()));
  });
  mux->handle("POST /form", [](ResponseWriter& w, Request& r) {
    r.setBodyLimit(1 << 20);
    r.setReadDeadline(std::chrono::seconds(30));
    try {
      r.parseForm();
    } catch (const std::exception& e) {
      error(w, "bad request", 400);
      return;
    }
    w.write("a=" + std::to_string(r.formValue("a").size()));
  });
  mux->handle("POST /upload", [](ResponseWriter& w, Request& r) {
    r.setBodyLimit(int64_t(1) << 30);
    r.setReadDeadline(std::chrono::minutes(30));
    w.write(std::to_string(r.readAll().size()));
  });
  mux->handle("POST /deadline", [](ResponseWriter& w, Request& r) {
    r.setReadDeadline(std::chrono::milliseconds(200));
    try {
      r.readAll();
      w.write("read");
    } catch (const std::exception& e) {
      error(w, e.what(), 400);
    }
  });
  mux->handle("GET /slow", [](ResponseWriter& w, Request& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.url.query().get("ms"))));
    w.write("slept");
  });
  mux->handle("GET /stream", [](ResponseWriter& w, Request&) {
    for (auto part : {"one ", "two ", "three"}) {
      w.write(part);
      w.flush();
    }
  });
  // A download that fails: after `sent` bytes (streamed), or before any
  // byte left, with or without a declared length.
  mux->handle("GET /cut", [](ResponseWriter& w, Request& r) {
    auto q = r.url.query();
    if (!q.get("length").empty()) w.header().set("Content-Length", q.get("length"));
    w.write(std::string(std::stoul(q.get("sent")), 'x'));
    if (q.get("flush") == "1") w.flush();
    w.abort();
    w.write("more");  // nothing after the cut reaches the wire
  });
  mux->handle("GET /page", [](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.write("<p>hello</p>");
  });
  return [mux](ResponseWriter& w, Request& r) { mux->serve(w, r); };
}

std::string get(std::string path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

TEST(Server, HeaderTimeoutCutsASlowHead) {
  TestServer s(app(), {.readHeaderTimeout = 200ms});
  for (std::string sent : {"", "GET /echo HTTP/1.1\r\nHost: t\r\n"}) {
    SCOPED_TRACE(sent);
    RawClient c(s.port());
    c.send(sent);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closed(1500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  }
}

TEST(Server, ReadDeadlineFailsAStalledBody) {
  TestServer s(app());
  RawClient c(s.port());
  c.send("POST /deadline HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");
  auto r = c.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "i/o timeout\n");
  EXPECT_EQ(r.header["connection"], "close");
  EXPECT_TRUE(c.closed());
}

TEST(Server, BodyLimitRefusesABigFormAndPassesABigUpload) {
  TestServer s(app());
  std::string big(2 << 20, 'x');
  {
    RawClient c(s.port());
    c.send("POST /form HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(big.size() + 2) + "\r\n\r\na=");
    c.send(big);
    auto r = c.read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "bad request\n");
    EXPECT_TRUE(c.closed());
  }
  {
    RawClient c(s.port());
    c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(big.size()) + "\r\n\r\n" + big);
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(big.size()));
  }
  {
    // The same through chunked encoding.
    RawClient c(s.port());
    c.send("POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 2; i++) c.send("100000\r\n" + std::string(1 << 20, 'y') + "\r\n");
    c.send("0\r\n\r\n");
    EXPECT_EQ(c.read().body, std::to_string(2 << 20));
  }
}

TEST(Server, KeepAliveServesManyRequestsThenIdlesOut) {
  TestServer s(app(), {.idleTimeout = 300ms});
  RawClient c(s.port());
  // Two pipelined requests, then one more: all on the one connection.
  c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + get("/page"));
  EXPECT_EQ(c.read().body, "POST /echo 3");
  auto page = c.read();
  EXPECT_EQ(page.body, "<p>hello</p>");
  EXPECT_EQ(page.header["content-length"], "12");
  c.send(get("/stream"));
  auto st = c.read();
  EXPECT_EQ(st.header["transfer-encoding"], "chunked");
  EXPECT_EQ(st.body, "one two three");
  c.send("HEAD /page HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header["content-length"], "12");
  c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.line(), "HTTP/1.1 100 Continue");
  c.line();
  c.send("wxyz");
  EXPECT_EQ(c.read().body, "POST /echo 4");
  // An unread body is drained so the connection stays usable.
  c.send("GET /page HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" + get("/page"));
  EXPECT_EQ(c.read().status, 200);
  EXPECT_EQ(c.read().body, "<p>hello</p>");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed(1500ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
}

// A cut answer never looks whole: no last chunk, fewer bytes than declared,
// or no answer at all; the connection closes either way.
TEST(Server, AnAbortedAnswerEndsWithTheConnection) {
  TestServer s(app());
  struct Case {
    std::string name, query;
    bool head;             // a status line reaches the client
    size_t atMost;         // body bytes the client may see
  };
  const Case cases[] = {
      {"streamed, chunked", "sent=400000&flush=1", true, 400000 + 4096},
      {"declared length", "sent=1000&length=5000&flush=1", true, 1000},
      {"nothing sent yet", "sent=1000", false, 0},
  };
  for (const auto& c : cases) {
    RawClient cl(s.port());
    cl.send(get("/cut?" + c.query));
    std::string all;
    for (int b; (b = cl.byte()) >= 0;) all += static_cast<char>(b);
    ASSERT_NE(cl.byte(), -2) << c.name << ": the connection stays open";
    EXPECT_EQ(all.starts_with("HTTP/1.1 200"), c.head) << c.name;
    auto body = all.find("\r\n\r\n");
    size_t bodyLen = body == std::string::npos ? 0 : all.size() - body - 4;
    EXPECT_LE(bodyLen, c.atMost) << c.name;
    EXPECT_FALSE(all.ends_with("0\r\n\r\n")) << c.name << ": ends like a whole chunked body";
    EXPECT_EQ(all.find("more"), std::string::npos) << c.name;
  }
}

TEST(Server, BadInputGetsAnAnswerAndAClosedConnection) {
  struct {
    std::string name, raw;
    int status;
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/2.5\r\nHost: t\r\n\r\n", 400},
      {"target not a path", "GET echo HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad percent-encoding", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"truncated escape", "GET /a% HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"missing Host", "GET /echo HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"header without colon", "GET /echo HTTP/1.1\r\nHost t\r\n\r\n", 400},
      {"control byte in header", "GET /echo HTTP/1.1\r\nHost: t\r\nX: a\x01z\r\n\r\n", 400},
      {"bad Content-Length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two Content-Lengths", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"oversized header", "GET /echo HTTP/1.1\r\nHost: t\r\nX: " + std::string(8192, 'a') + "\r\n\r\n", 431},
      {"bad chunk size", "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 200},
      // A body whose end cannot be found is not read as the next request.
      {"transfer coding not chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /page HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"chunked not the last coding",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\nGET /page HTTP/1.1\r\nHost: t\r\n\r\n",
       400},
      {"bad query escape in a form", "POST /form?x=%zz HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 400},
      {"bad form escape", "POST /form HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\na=%g1", 400},
  };
  TestServer s(app(), {.maxHeaderBytes = 4096});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(s.port());
    cl.send(c.raw);
    Response r;
    try {
      r = cl.read();
    } catch (const std::exception& e) {
      // The bad chunk is only seen while the handler reads: the connection is cut.
      EXPECT_EQ(c.name, "bad chunk size") << e.what();
      continue;
    }
    EXPECT_EQ(r.status, c.status);
    if (c.name.find("form") == std::string::npos) {
      EXPECT_TRUE(cl.closed());
    }
  }
  // The server still serves.
  EXPECT_EQ(roundTrip(s.port(), get("/page")).body, "<p>hello</p>");
}

// The answers the server makes without the handler carry what the hook
// adds, and their body is the hook's.
TEST(Server, OwnAnswersGoThroughTheHook) {
  ServerConfig cfg{.maxHeaderBytes = 4096};
  cfg.ownAnswer = [](int status, Header& h, std::string& body) {
    h.set("X-Frame-Options", "DENY");
    h.set("Content-Type", "text/html");
    body = "<h1>" + std::to_string(status) + "</h1>";
  };
  TestServer s(app(), cfg);
  struct {
    std::string name, raw;
    int status;
  } cases[] = {
      {"malformed head", "GARBAGE\r\n\r\n", 400},
      {"missing Host", "GET /echo HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad target", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"unknown expectation", "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: magic\r\nContent-Length: 1\r\n\r\n", 417},
      {"head too large", "GET /echo HTTP/1.1\r\nHost: t\r\nX: " + std::string(8192, 'a') + "\r\n\r\n", 431},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(s.port());
    cl.send(c.raw);
    auto r = cl.read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header["x-frame-options"], "DENY");
    EXPECT_EQ(r.header["content-type"], "text/html");
    EXPECT_EQ(r.body, "<h1>" + std::to_string(c.status) + "</h1>");
    EXPECT_TRUE(cl.closed());
  }
  // Over the cap (a server of its own, so that the connections above,
  // whose threads may still be ending, do not count).
  cfg.maxConnections = 1;
  TestServer one(app(), cfg);
  RawClient busy(one.port());
  // Long enough to still be running on a loaded machine when the second
  // connection is accepted.
  busy.send("GET /slow?ms=2000 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  auto r = roundTrip(one.port(), get("/page"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header["x-frame-options"], "DENY");
}

// Header memory: the default limit is small, and a single field longer than
// the parser can hold is answered 431 like any head too large, not cut off.
TEST(Server, LargeHeadsAre431) {
  {
    TestServer s(app());
    auto r = roundTrip(s.port(), "GET /page HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(40 << 10, 'c') + "\r\n\r\n");
    EXPECT_EQ(r.status, 431);
    // A head that fits is served.
    r = roundTrip(s.port(), "GET /page HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(16 << 10, 'c') + "\r\n\r\n");
    EXPECT_EQ(r.status, 200);
  }
  TestServer s(app(), {.maxHeaderBytes = 1 << 20});
  for (std::string field : {"X-Long: " + std::string(70 << 10, 'v'), "X-" + std::string(70 << 10, 'n') + ": v"}) {
    RawClient c(s.port());
    c.send("GET /page HTTP/1.1\r\nHost: t\r\n" + field + "\r\n\r\n");
    EXPECT_EQ(c.read().status, 431);
    EXPECT_TRUE(c.closed());
  }
}

// At the cap, the keep-alive connection idle the longest makes room; the
// others keep working.
TEST(Server, ConnectionCapClosesTheLongestIdleKeepAlive) {
  TestServer s(app(), {.maxConnections = 2});
  RawClient oldest(s.port()), newer(s.port());
  oldest.send(get("/page"));
  EXPECT_EQ(oldest.read().status, 200);
  std::this_thread::sleep_for(20ms);
  newer.send(get("/page"));
  EXPECT_EQ(newer.read().status, 200);
  std::this_thread::sleep_for(20ms);

  RawClient third(s.port());
  third.send(get("/page"));
  EXPECT_EQ(third.read().status, 200);
  EXPECT_TRUE(oldest.closed());
  newer.send(get("/page"));
  EXPECT_EQ(newer.read().body, "<p>hello</p>");

  // Both places now busy with a request: no one to evict, 503.
  newer.send("GET /slow?ms=300 HTTP/1.1\r\nHost: t\r\n\r\n");
  third.send("GET /slow?ms=300 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(roundTrip(s.port(), get("/page")).status, 503);
  EXPECT_EQ(newer.read().body, "slept");
  EXPECT_EQ(third.read().body, "slept");
}

TEST(Server, ConnectionCapAnswers503) {
  TestServer s(app(), {.maxConnections = 1});
  RawClient first(s.port());
  first.send("GET /slow?ms=300 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  auto r = roundTrip(s.port(), get("/page"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(first.read().body, "slept");
}

TEST(Server, GracefulStopFinishesRequestsInFlight) {
  TestServer s(app());
  RawClient idle(s.port());
  idle.send(get("/page"));
  idle.read();
  RawClient busy(s.port());
  // Long enough to still be running on a loaded machine when the second
  // connection is accepted.
  busy.send("GET /slow?ms=2000 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(s.srv.shutdown(Context::background().withTimeout(2s)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  auto r = busy.read();
  EXPECT_EQ(r.body, "slept");
  EXPECT_EQ(r.header["connection"], "close");
  EXPECT_TRUE(idle.closed());
  EXPECT_THROW(RawClient{s.port()}, std::exception);
}

TEST(Server, GracefulStopGivesUpAtTheDeadline) {
  TestServer s(app());
  RawClient busy(s.port());
  busy.send("GET /slow?ms=1000 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  try {
    s.srv.shutdown(Context::background().withTimeout(100ms));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "context deadline exceeded");
  }
}

TEST(Server, GracefulStopDoesNotWaitForTakenOverConnections) {
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer s([released](ResponseWriter& w, Request&) {
    auto conn = w.hijack();
    released.wait_for(5s);
  });
  RawClient c(s.port());
  c.send(get("/"));
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(s.srv.shutdown(Context::background().withTimeout(2s)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  release.set_value();
}

TEST(Server, ListenReportsABusyAddress) {
  TestServer s(app());
  Server other({.addr = "127.0.0.1:" + std::to_string(s.port()), .handler = app()});
  try {
    other.listen();
    ADD_FAILURE() << "listened twice";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "listen tcp 127.0.0.1:" + std::to_string(s.port()) + ": bind: address already in use");
  }
}

// One address cannot take every place: behind the front server (a loopback
// peer) each request counts, while it runs, under the address the client
// rule names (X-Real-IP here); past the limit it gets 503, while requests of
// other addresses, and of the loopback peer itself without the header, are
// served.
TEST(Server, PerAddressLimitCountsTheFrontServersClients) {
  TestServer s(app(), {.maxConnections = 16,
                       .maxPerAddress = 2,
                       .clientAddress = [](const Request& r) { return std::string(r.header.get("X-Real-IP")); }});
  auto from = [](const std::string& target, const std::string& ip) {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\nX-Real-IP: " + ip + "\r\n\r\n";
  };
  RawClient a1(s.port()), a2(s.port());
  a1.send(from("/slow?ms=800", "203.0.113.9"));
  a2.send(from("/slow?ms=800", "203.0.113.9"));
  std::this_thread::sleep_for(200ms);
  auto over = roundTrip(s.port(), from("/page", "203.0.113.9"));
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.body, "503 Service Unavailable: too many requests from this address");
  EXPECT_EQ(roundTrip(s.port(), from("/page", "203.0.113.10")).status, 200);
  EXPECT_EQ(roundTrip(s.port(), get("/page")).status, 200);
  EXPECT_EQ(a1.read().body, "slept");
  EXPECT_EQ(a2.read().body, "slept");
  // Their requests ended: the address has room again.
  EXPECT_EQ(roundTrip(s.port(), from("/page", "203.0.113.9")).status, 200);
}

// Handlers that run at once: never more than the gate's places; the others
// wait their turn and are all served.
TEST(Server, GateRunsAtMostItsNumberOfHandlersAtOnce) {
  std::atomic<int> running{0}, most{0};
  TestServer s(
      [&](ResponseWriter& w, Request&) {
        int now = ++running;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(40ms);
        --running;
        w.write("done");
      },
      {.maxRunning = 2});
  std::vector<std::unique_ptr<RawClient>> cs;
  for (int i = 0; i < 6; i++) {
    cs.push_back(std::make_unique<RawClient>(s.port()));
    cs.back()->send(get("/"));
  }
  for (auto& c : cs) EXPECT_EQ(c->read().body, "done");
  EXPECT_EQ(most.load(), 2);
}

// A handler that waits on something else than the process (the client
// sending its body or reading a stream, a peer named by aboutToWait, a
// connection taken over) gives its one place to the next request, which is
// served while the first still waits.
TEST(Server, GateIsGivenBackWhileAHandlerWaits) {
  struct Case {
    const char* name;
    std::string head;  // what the first client sends
    std::function<void(ResponseWriter&, Request&)> wait;
  };
  std::promise<void> go;
  std::shared_future<void> released;
  auto hold = [&] { released.wait_for(5s); };
  std::vector<Case> cases = {
      {"reads a body not yet sent", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab",
       [](ResponseWriter& w, Request& r) {
         r.setReadDeadline(5s);
         w.write(r.readAll());
       }},
      {"sends 100 Continue", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n",
       [](ResponseWriter& w, Request& r) {
         r.setReadDeadline(5s);
         w.write(r.readAll());
       }},
      {"streams", get("/x"),
       [&](ResponseWriter& w, Request&) {
         w.write("part");
         w.flush();
         hold();
       }},
      {"waits on a peer", get("/x"),
       [&](ResponseWriter& w, Request& r) {
         aboutToWait(r.context());
         hold();
         w.write("peer");
       }},
      {"waits without a context", get("/x"),
       [&](ResponseWriter& w, Request&) {
         aboutToWait();
         hold();
         w.write("hash");
       }},
      {"takes the connection over", get("/x"),
       [&](ResponseWriter& w, Request&) {
         auto c = w.hijack();
         hold();
       }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    go = {};
    released = go.get_future().share();
    TestServer s(
        [&](ResponseWriter& w, Request& r) {
          if (r.url.path == "/quick")
            w.write("quick");
          else
            tc.wait(w, r);
        },
        {.maxRunning = 1});
    RawClient first(s.port());
    first.send(tc.head);
    std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(roundTrip(s.port(), get("/quick")).body, "quick");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    go.set_value();
  }
}

}  // namespace
}  // namespace velqor::http::testing
