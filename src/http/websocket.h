// Server-side WebSocket on a connection taken over from the server.
//
//   auto ws = http::upgrade(w, r, {.checkOrigin = ...});
//   if (!ws) return;                     // refused: the answer is written
//   http::WSMessage m;
//   while (ws->read(m)) ws->writeText(m.data);
//
// read() may run in one thread while writes come from another: the socket is
// driven by a small event loop of its own (one thread and io_context per
// socket) that answers pings and closes, so the two directions never block
// each other. The connection's read deadline of the request is gone once
// upgraded; a peer that stays silent past pingTimeout is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.h"

namespace velqor::http {

struct WSMessage {
  bool binary = false;
  std::string data{};
};

struct UpgradeOptions {
  // The handshake test; default: the Origin header's host equals the
  // request's Host without regard to case (a missing Origin fails).
  // Refused: 403 with an empty body.
  std::function<bool(const Request&)> checkOrigin{};
  size_t readLimit = 1 << 20;  // largest message accepted
  std::chrono::seconds pingTimeout{60};
};

// The default origin test.
bool sameOrigin(const Request& r);

class WebSocket {
 public:
  ~WebSocket();  // closes (1000) and waits briefly for the peer
  // Blocks for the next message; false once the socket is closed or broken.
  bool read(WSMessage& m);
  // Any thread; blocks until sent; false when the socket is closed.
  bool writeText(std::string_view data);
  bool writeBinary(std::string_view data);
  // Sends a close frame (once) and ends the socket.
  void close(uint16_t code = 1000, std::string_view reason = "");
  // The peer's close reason, after read() returned false.
  std::string closeReason() const;

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> p);

 private:
  std::unique_ptr<Impl> p_;
};

// The upgrade: checks the handshake, takes the connection over and answers
// 101. nullptr when refused (the refusal is written to w).
std::unique_ptr<WebSocket> upgrade(ResponseWriter& w, Request& r, const UpgradeOptions& opts = {});

}  // namespace velqor::http
