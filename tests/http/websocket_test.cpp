// A WebSocket echo over a real socket, with Beast as the client.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

#include "http/websocket.h"
#include "testserver.h"

namespace velqor::http::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;

// Echoes every message; says hello first from another thread (full duplex);
// records the close reason the browser gave.
struct EchoApp : std::enable_shared_from_this<EchoApp> {
  // Fulfilled once, when the handler's read loop ends. A second set_value would throw, so each
  // test lets at most one upgraded connection reach its app.
  std::promise<std::string> closed;
  Handler handler() {
    // The connection's thread may outlive the test: it shares the app.
    return [self = shared_from_this()](ResponseWriter& w, Request& r) {
      // A refused upgrade gives a false ws. The handler then returns without writing anything
      // itself and leaves the promise unset.
      auto ws = upgrade(w, r);
      if (!ws) return;
      // The thread holds ws by reference, so it must end before the handler returns. A client that
      // reads "hello" before it sends cannot see an echo first.
      std::thread greeter([&] { ws->writeText("hello"); });
      WSMessage m;
      while (ws->read(m)) {
        // Binary data goes back unchanged, text with "echo: " in front. A failed write ends the
        // loop just as a failed read does.
        if (m.binary ? !ws->writeBinary(m.data) : !ws->writeText("echo: " + m.data)) break;
      }
      // Needed on every way out of the loop: destroying a joinable std::thread terminates the
      // process.
      greeter.join();
      self->closed.set_value(ws->closeReason());
    };
  }
};

// The constructor connects and shakes hands synchronously and throws on failure, so a built Client
// is an open WebSocket. ioc stands before ws because the stream is built on it and must be
// destroyed first.
struct Client {
  net::io_context ioc;
  bws::stream<net::ip::tcp::socket> ws{ioc};
  Client(int port, const std::string& origin) {
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    ws.next_layer().connect(ep);
    // Must be set before the handshake, since it changes the upgrade request that handshake sends.
    ws.set_option(bws::stream_base::decorator([origin](bws::request_type& req) { req.set("Origin", origin); }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws?t=x");
  }
  std::string read(bool* binary = nullptr) {
    beast::flat_buffer b;
    ws.read(b);
    // got_binary describes the message last read, so it is asked after the read.
    if (binary) *binary = ws.got_binary();
    return beast::buffers_to_string(b.data());
  }
};

TEST(WebSocket, EchoesBothWaysAndReportsTheClose) {
  auto app = std::make_shared<EchoApp>();
  TestServer s(app->handler());
  Client c(s.port(), "http://127.0.0.1:" + std::to_string(s.port()));
  EXPECT_EQ(c.read(), "hello");
  c.ws.text(true);
  c.ws.write(net::buffer(std::string("{\"d\":\"ls\\n\"}")));
  EXPECT_EQ(c.read(), "echo: {\"d\":\"ls\\n\"}");
  // The length is given because the bytes start with a NUL: without it the string would be empty.
  std::string bin("\x00\xff\x01", 3);
  c.ws.binary(true);
  c.ws.write(net::buffer(bin));
  bool isBinary = false;
  EXPECT_EQ(c.read(&isBinary), bin);
  EXPECT_TRUE(isBinary);
  c.ws.close(bws::close_reason(bws::close_code::normal, "page closed"));
  auto f = app->closed.get_future();
  // The bounded wait turns a handler that never finishes into a failure instead of a hang. Taking
  // the future only after the close is fine, as the promise keeps a value set earlier.
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), "page closed");
}

TEST(WebSocket, RefusedHandshakes) {
  auto app = std::make_shared<EchoApp>();
  TestServer s(app->handler());
  auto port = std::to_string(s.port());
  // extra must bring its own line end; the last "\r\n" is the blank line that ends the headers.
  auto hs = [&](std::string extra) {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + "\r\n";
  };
  struct {
    std::string name, raw;
    int status;
  } cases[] = {
      {"foreign origin", hs("Origin: http://evil.example\r\n"), 403},
      {"no origin", hs(""), 403},
      {"plain request", "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = roundTrip(s.port(), c.raw);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "");
    }
  }
  // Same host in another case passes.
  RawClient ok(s.port());
  // Only the scheme differs in case, as the host is all digits.
  ok.send(hs("Origin: HTTP://127.0.0.1:" + port + "\r\n"));
  EXPECT_EQ(ok.read(true).status, 101);
}

TEST(WebSocket, GracefulStopLeavesOpenSocketsAlone) {
  auto app = std::make_shared<EchoApp>();
  TestServer s(app->handler());
  Client c(s.port(), "http://127.0.0.1:" + std::to_string(s.port()));
  EXPECT_EQ(c.read(), "hello");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(s.srv.shutdown(Context::background().withTimeout(2s)));
  // Far below the 2 s the context allows, so shutdown cannot have waited for the open WebSocket or
  // run into its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // The socket still works after the stop.
  c.ws.text(true);
  c.ws.write(net::buffer(std::string("still here")));
  EXPECT_EQ(c.read(), "echo: still here");
  c.ws.close(bws::close_code::normal);
}

}  // namespace
}  // namespace velqor::http::testing
