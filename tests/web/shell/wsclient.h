// A small WebSocket client on a raw loopback socket for the terminal tests:
// the handshake as the test writes it, masked text messages out, and a
// reader thread that collects output, answers pings and closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wstest {

// Speaks the client side of WebSocket over a TCP socket to 127.0.0.1. The constructor runs the
// HTTP handshake on the calling thread; after a 101 it leaves further reading to readLoop on a
// thread of its own, otherwise it gathers the refusal body and starts no thread. Frames received
// are stored under mu_, and the waiting methods sleep on cv_ until the reader reports a change.
// The caller and the reader both send, so wmu_ keeps their frames apart.
class Client {
 public:
  // Connects and sends the handshake; status() tells the answer.
  Client(int port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    sendAll(req + "\r\n");
    std::string head;
    char c;
    // Takes one byte at a time so that nothing past the blank line is consumed: frames sent right
    // behind a 101 stay in the socket for readLoop.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!wait(5000) || ::recv(fd_, &c, 1, 0) != 1) break;
      head += c;
    }
    head_ = head;
    // In "HTTP/1.1 101 ..." the code follows eight characters and a space, so it starts at offset
    // 9. A head too short to hold it gives 0.
    status_ = head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
    if (status_ == 101) {
      reader_ = std::thread([this] { readLoop(); });
    } else {
      // The rest of a refusal: its body, up to the close or a pause.
      char buf[4096];
      while (wait(300)) {
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        refusal_.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ~Client() {
    // Wakes a recv blocked in readLoop, without which join could hang. The descriptor is closed
    // only after the join, so the reader never uses a number given out anew.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int status() const { return status_; }
  const std::string& head() const { return head_; }
  const std::string& refusalBody() const { return refusal_; }

  void text(const std::string& s) { frame(0x1, s); }
  // The close handshake from this side (the browser leaving).
  void close() { frame(0x8, std::string("\x03\xe8", 2)); }
  // Drops the connection without a close frame.
  void drop() { ::shutdown(fd_, SHUT_RDWR); }

  // Waits until the output holds piece; false after limit.
  bool waitOutput(const std::string& piece, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    // Searches all output so far, so a piece that came before the call or was split over several
    // frames is found too.
    return cv_.wait_for(lk, limit, [&] { return output_.find(piece) != std::string::npos; });
  }
  // Waits until the server closed the socket; false after limit.
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    // Set whenever readLoop ends. After a refused handshake no reader runs, so this waits out the
    // limit and returns false.
    return cv_.wait_for(lk, limit, [&] { return closed_; });
  }
  std::string output() {
    std::lock_guard lk(mu_);
    return output_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }
  size_t binaries() {
    std::lock_guard lk(mu_);
    return binaries_;
  }

 private:
  bool wait(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void sendAll(const std::string& s) {
    // Held for the whole message: a pong from the reader cannot land inside a half-sent text
    // frame.
    std::lock_guard lk(wmu_);
    size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test process.
      auto n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void frame(int op, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | op);
    size_t n = payload.size();
    // The top bit marks the frame as masked, as a client's must be. A length of 5 gives 0x85; 300
    // gives 0xFE, then 0x01 0x2C, high byte first.
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    sendAll(f);
  }
  // recv may return fewer bytes than asked, so this loops until n are there; false means the
  // stream ended or failed first.
  bool readN(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto k = ::recv(fd_, buf + got, n - got, 0);
      if (k <= 0) return false;
      got += static_cast<size_t>(k);
    }
    return true;
  }
  void readLoop() {
    for (;;) {
      unsigned char h[2];
      if (!readN(reinterpret_cast<char*>(h), 2)) break;
      int op = h[0] & 0x0f;
      uint64_t len = h[1] & 0x7f;
      if (len == 126) {
        unsigned char e[2];
        if (!readN(reinterpret_cast<char*>(e), 2)) break;
        len = (e[0] << 8) | e[1];
      } else if (len == 127) {
        unsigned char e[8];
        if (!readN(reinterpret_cast<char*>(e), 8)) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | e[i];
      }
      std::string payload(len, '\0');
      if (len && !readN(payload.data(), len)) break;
      if (op == 0x9) {
        frame(0xA, payload);
        continue;
      }
      if (op == 0x8) {
        // Echoes just the two-byte status code without the reason text; an empty close payload
        // gets an empty reply.
        frame(0x8, payload.substr(0, 2));
        break;
      }
      std::lock_guard lk(mu_);
      if (op == 0x1) texts_.push_back(payload);
      if (op == 0x2) {
        output_ += payload;
        ++binaries_;
      }
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  int fd_ = -1;
  int status_ = 0;
  std::string head_, refusal_;
  std::thread reader_;
  std::mutex mu_, wmu_;
  std::condition_variable cv_;
  std::string output_;
  std::vector<std::string> texts_;
  size_t binaries_ = 0;
  bool closed_ = false;
};

}  // namespace wstest
