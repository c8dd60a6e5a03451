// A server on a loopback port and a raw socket client for the tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "http/http.h"

namespace velqor::http::testing {

using namespace std::chrono_literals;

// Runs a Server on its own thread for the lifetime of the object. The thread captures this, so the
// object must stay in place until the destructor has joined it.
struct TestServer {
  Server srv;
  std::thread th;
  // Discards what is logged. Being static, the logger outlives the servers that hold a pointer to
  // it.
  static const log::Logger& quiet() {
    static log::Logger l([](std::string_view) {});
    return l;
  }
  // The config is completed inside the initializer because srv needs it whole at construction. The
  // address and handler given in cfg are overwritten, while a caller's log is kept. Port 0 lets
  // the system pick a free port, which port() then reports.
  explicit TestServer(Handler h, ServerConfig cfg = {}) : srv([&] {
    cfg.addr = "127.0.0.1:0";
    cfg.handler = std::move(h);
    if (!cfg.log) cfg.log = &quiet();
    return cfg;
  }()) {
    // Listening comes before the thread starts, so a client can connect as soon as the constructor
    // returns, and a bind error reaches the test.
    srv.listen();
    th = std::thread([this] { srv.serve(); });
  }
  ~TestServer() {
    // Closing first makes serve return; otherwise join would block.
    srv.close();
    th.join();
  }
  int port() { return srv.port(); }
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> header;  // lower-case names, last value wins
  // Kept apart because the header map would retain just the last cookie.
  std::vector<std::string> setCookies;
  std::string body;
};

// A client on a raw socket: what it sends is exactly what the test says.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(std::string_view s) {
    // A send may take only part of the data, so the rest is retried. MSG_NOSIGNAL turns a write to
    // a closed peer into a false result instead of a SIGPIPE that ends the test process.
    while (!s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads one byte; -1 at the end, -2 on timeout.
  int byte(std::chrono::milliseconds timeout = 2000ms) {
    // The cast keeps byte 0xFF at 255, distinct from the negative results.
    if (pos_ < in_.size()) return static_cast<unsigned char>(in_[pos_++]);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -2;
    char buf[65536];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    in_.assign(buf, static_cast<size_t>(n));
    pos_ = 0;
    return static_cast<unsigned char>(in_[pos_++]);
  }
  std::string line() {
    std::string l;
    for (;;) {
      // The timeout applies to each byte, not to the whole line, and running out of time throws
      // just as a closed connection does.
      int c = byte();
      if (c < 0) throw std::runtime_error("connection ended in a line");
      if (c == '\n') break;
      l += static_cast<char>(c);
    }
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return l;
  }
  std::string bytes(size_t n) {
    std::string s;
    while (s.size() < n) {
      int c = byte();
      if (c < 0) throw std::runtime_error("connection ended in a body");
      s += static_cast<char>(c);
    }
    return s;
  }
  // One response; head: no body expected (HEAD request).
  Response read(bool head = false) {
    Response r;
    auto status = line();
    if (status.size() < 12) throw std::runtime_error("bad status line: " + status);
    // The code follows the nine characters of "HTTP/1.1 ", hence the minimum length of 12.
    r.status = std::stoi(status.substr(9, 3));
    for (;;) {
      auto l = line();
      if (l.empty()) break;
      auto c = l.find(':');
      auto k = str::toLower(l.substr(0, c));
      auto v = std::string(str::trimSpace(l.substr(c + 1)));
      if (k == "set-cookie") r.setCookies.push_back(v);
      r.header[k] = v;
    }
    // These answers have no body whatever their headers declare; waiting for a HEAD answer's
    // Content-Length bytes would end in a throw.
    if (head || r.status == 204 || r.status == 304 || r.status < 200) return r;
    if (r.header.count("content-length")) {
      r.body = bytes(std::stoul(r.header["content-length"]));
    } else if (r.header["transfer-encoding"] == "chunked") {
      for (;;) {
        // Sizes are hexadecimal, so "100000" means 1048576 bytes.
        size_t n = std::stoul(line(), nullptr, 16);
        if (n == 0) {
          line();
          break;
        }
        r.body += bytes(n);
        // Consumes the line break after the chunk data, which would otherwise be taken for the
        // next size.
        line();
      }
    } else {
      for (int c; (c = byte()) >= 0;) r.body += static_cast<char>(c);
    }
    return r;
  }
  // True when the server closes the connection within the time.
  bool closed(std::chrono::milliseconds within = 2000ms) {
    // A fixed end time keeps arriving data from extending the wait. Unread bytes are discarded on
    // the way to the close.
    auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      int c = byte(left);
      if (c == -1) return true;
      if (c == -2) return false;
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string in_;
  size_t pos_ = 0;
};

// Uses a new connection per call; head must be true when raw is a HEAD request.
inline Response roundTrip(int port, const std::string& raw, bool head = false) {
  RawClient c(port);
  c.send(raw);
  return c.read(head);
}

}  // namespace velqor::http::testing
