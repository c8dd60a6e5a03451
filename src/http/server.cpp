// The server: one thread per connection, Beast's parser over a socket whose
// reads honour poll() deadlines, buffered or streamed answers, graceful stop.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/strings.h"
#include "http/http.h"
#include "http/internal.h"

namespace velqor::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Beast's synchronous stream concept over detail::Conn.
struct Stream {
  detail::Conn& c;

  template <class MB>
  size_t read_some(const MB& bufs, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      size_t got = 0;
      switch (c.readSome(static_cast<char*>(b.data()), b.size(), got)) {
        case detail::Conn::Status::Ok: return got;
        case detail::Conn::Status::Eof: ec = net::error::eof; return 0;
        case detail::Conn::Status::Timeout: ec = net::error::timed_out; return 0;
        case detail::Conn::Status::Error: ec.assign(c.lastErrno(), boost::system::system_category()); return 0;
      }
    }
    return 0;
  }
  template <class MB>
  size_t read_some(const MB& bufs) {
    error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class CB>
  size_t write_some(const CB& bufs, error_code& ec) {
    ec = {};
    size_t n = 0;
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::const_buffer b = *it;
      if (!c.writeAll(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
        ec.assign(c.lastErrno(), boost::system::system_category());
        return n;
      }
      n += b.size();
    }
    return n;
  }
  template <class CB>
  size_t write_some(const CB& bufs) {
    error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

bool hasToken(std::string_view value, std::string_view token) {
  for (auto t : str::split(value, ","))
    if (str::equalFold(str::trimSpace(t), token)) return true;
  return false;
}

// An answer the server makes itself: plain text, then the connection closes.
std::string ownAnswer(const ServerConfig& cfg, int status, std::string_view detail) {
  std::string text = std::to_string(status) + " " + statusText(status);
  std::string body = detail.empty() ? text : text + ": " + std::string(detail);
  Header h;
  h.set("Content-Type", "text/plain; charset=utf-8");
  if (cfg.ownAnswer) {
    try {
      cfg.ownAnswer(status, h, body);
    } catch (const std::exception&) {
    }
  }
  std::string out = "HTTP/1.1 " + text + "\r\n";
  for (auto& [k, v] : h) {
    if (str::equalFold(k, "Connection") || str::equalFold(k, "Content-Length") ||
        str::equalFold(k, "Transfer-Encoding"))
      continue;
    out += k + ": " + v + "\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

// The host part of a peer name ("127.0.0.1:5000", "[::1]:5000").
std::string peerHost(const std::string& peer) {
  auto colon = peer.rfind(':');
  auto host = colon == std::string::npos ? peer : peer.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool loopbackPeer(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

std::string peerName(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (sa.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (sa.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "";
}

}  // namespace

struct Server::State {
  ServerConfig cfg;
  const log::Logger* log;
  int lfd = -1;
  int wakeFd = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  // Written under mu; an answer's head reads it without the lock (a request
  // that misses the change by a moment still ends its connection at the next
  // request, which is read under the lock).
  std::atomic<bool> shuttingDown = false;
  bool closed = false;
  // Idle: waiting for a request (KeepAlive: after at least one answer);
  // Evicted: closed by the server to make room, its thread ending.
  enum class CS { Idle, KeepAlive, Active, Evicted };
  // A connection's state changes twice a request, by its own thread,
  // without the server's lock: every thread would meet on it. The lock
  // guards the table (conns), and whoever reads the states of others
  // (eviction, stop) holds it.
  struct Slot {
    Slot(int fd) : fd(fd), since(Clock::now().time_since_epoch().count()) {}
    const int fd;
    std::atomic<CS> st{CS::Idle};
    std::atomic<Clock::rep> since;  // of the current state
    // from -> to, unless the state is another one (Evicted stays).
    bool move(CS from, CS to) {
      if (!st.compare_exchange_strong(from, to)) return false;
      since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      return true;
    }
  };
  // The places of ServerConfig::maxRunning (none without a limit).
  std::unique_ptr<std::counting_semaphore<>> gate;
  std::map<uint64_t, std::shared_ptr<Slot>> conns;  // connections not taken over
  uint64_t nextId = 0;
  int live = 0;     // connection threads, taken-over ones included
  int evicted = 0;  // of them, closed to make room and not yet ended

  // Per client address: its connections (other peers) or its requests
  // running now (loopback peers), for cfg.maxPerAddress. A loopback peer's
  // requests all count under the few addresses behind it, one count up and
  // one down per request: shards whose readers share the lock, and a
  // counter of its own per address.
  struct AddrShard {
    std::shared_mutex mu;
    std::unordered_map<std::string, std::unique_ptr<std::atomic<int>>> n;
  };
  std::array<AddrShard, 16> perAddress;
  AddrShard& addrShard(const std::string& addr) { return perAddress[std::hash<std::string>{}(addr) % perAddress.size()]; }

  // Counts one more for addr; false when it is at the limit.
  bool takeAddress(const std::string& addr) {
    if (cfg.maxPerAddress <= 0) return true;
    auto up = [&](std::atomic<int>& n) {
      int v = n.load();
      do {
        if (v >= cfg.maxPerAddress) return false;
      } while (!n.compare_exchange_weak(v, v + 1));
      return true;
    };
    auto& sh = addrShard(addr);
    {
      std::shared_lock lk(sh.mu);
      if (auto it = sh.n.find(addr); it != sh.n.end()) return up(*it->second);
    }
    std::lock_guard lk(sh.mu);
    auto& n = sh.n[addr];
    if (!n) n = std::make_unique<std::atomic<int>>(0);
    return up(*n);
  }
  void dropAddress(const std::string& addr) {
    if (cfg.maxPerAddress <= 0 || addr.empty()) return;
    auto& sh = addrShard(addr);
    {
      std::shared_lock lk(sh.mu);
      auto it = sh.n.find(addr);
      if (it == sh.n.end() || it->second->fetch_sub(1) > 1) return;
    }
    // The last one: the address goes, unless it was counted again meanwhile.
    std::lock_guard lk(sh.mu);
    if (auto it = sh.n.find(addr); it != sh.n.end() && it->second->load() <= 0) sh.n.erase(it);
  }
  // Returns whether the connection had been evicted (it stays counted in
  // evicted until its thread ends).
  bool forget(uint64_t id) {
    std::lock_guard lk(mu);
    bool wasEvicted = false;
    if (auto it = conns.find(id); it != conns.end()) {
      wasEvicted = it->second->st.load() == CS::Evicted;
      conns.erase(it);
    }
    cv.notify_all();
    return wasEvicted;
  }
  // Under mu, at the cap: closes the keep-alive connection idle the longest
  // and counts it out of the live ones; false when none is idle.
  bool evictIdle() {
    // A connection whose next request begins meanwhile is not taken: the
    // search goes on.
    for (;;) {
      Slot* oldest = nullptr;
      for (auto& [id, e] : conns)
        if (e->st.load() == CS::KeepAlive && (!oldest || e->since.load() < oldest->since.load())) oldest = e.get();
      if (!oldest) return false;
      if (!oldest->move(CS::KeepAlive, CS::Evicted)) continue;
      ::shutdown(oldest->fd, SHUT_RDWR);
      evicted++;
      return true;
    }
  }
  void wake() {
    if (wakeFd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }
  }
  ~State() {
    if (lfd >= 0) ::close(lfd);
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

namespace {

// One connection, served by its own thread.
class Connection {
 public:
  Connection(std::shared_ptr<Server::State> st, std::shared_ptr<Server::State::Slot> slot, int fd, std::string remote,
             uint64_t id, bool loopback)
      : st_(std::move(st)),
        slot_(std::move(slot)),
        conn_(fd),
        stream_{conn_},
        remote_(std::move(remote)),
        id_(id),
        loopback_(loopback) {
    conn_.writeTimeout = st_->cfg.writeTimeout;
  }

  void run();

  // --- used by the body source and the writer ---
  std::shared_ptr<Server::State> st_;
  std::shared_ptr<Server::State::Slot> slot_;  // this connection's state
  detail::Conn conn_;
  Stream stream_;
  boost::beast::flat_buffer buf_;
  std::unique_ptr<Parser> parser_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool closeAfter_ = false;
  bool bodyBroken_ = false;
  bool hijacked_ = false;
  bool evicted_ = false;  // closed by the server to make room
  // The current request's place of the gate, given back at the latest when
  // its handler returns; the request's context carries it, so code on other
  // threads can give it back too.
  struct Place : Waiting {
    explicit Place(std::shared_ptr<Server::State> s) : st(std::move(s)) { st->gate->acquire(); }
    ~Place() override { leave(); }
    void leave() override {
      if (held.exchange(false)) st->gate->release();
    }
    const std::shared_ptr<Server::State> st;  // a copy of the context may outlive the server
    std::atomic<bool> held{true};
  };
  std::shared_ptr<Place> place_;

  size_t readBody(char* out, size_t n);
  void leaveGate() {
    if (place_) place_->leave();
  }

 private:
  std::string remote_;
  uint64_t id_;
  bool loopback_;  // a loopback peer: its requests count under their client's address
  bool serveOne(bool first, Clock::time_point start);
};

class ConnBody : public BodySource {
 public:
  explicit ConnBody(Connection& c) : c_(c) {}
  size_t read(char* buf, size_t n) override { return c_.readBody(buf, n); }
  void setReadDeadline(std::optional<Clock::time_point> t) override { c_.conn_.readDeadline = t; }
  void closeAfterAnswer() override { c_.closeAfter_ = true; }

 private:
  Connection& c_;
};

size_t Connection::readBody(char* out, size_t n) {
  if (bodyBroken_) throw Error(ErrBodyRead);
  if (!parser_ || parser_->is_done() || n == 0) return 0;
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    leaveGate();
    if (!conn_.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      bodyBroken_ = true;
      closeAfter_ = true;
      throw Error(ErrBodyRead);
    }
  }
  for (;;) {
    auto& b = parser_->get().body();
    b.data = out;
    b.size = n;
    b.more = true;
    // What the head brought along is read at once; waiting on the client
    // for the rest is not done in a place of the gate.
    if (buf_.size() == 0) leaveGate();
    error_code ec;
    bhttp::read_some(stream_, buf_, *parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - parser_->get().body().size;
    if (ec) {
      bodyBroken_ = true;
      closeAfter_ = true;
      if (ec == net::error::timed_out) throw Error(ErrReadTimeout);
      if (ec == net::error::eof || ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream)
        throw Error(ErrUnexpectedEOF);
      throw Error(ErrBodyRead, ec.message());
    }
    if (got > 0 || parser_->is_done()) return got;
  }
}

constexpr size_t kBufferLimit = 256 * 1024;

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Connection& c, Request& r) : c_(c), r_(r) {
    head_ = r.method == "HEAD";
    http10_ = r.proto == "HTTP/1.0";
  }

  Header& header() override { return h_; }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_ = h_;
    auto cl = sent_.get("Content-Length");
    int64_t v;
    if (!cl.empty() && str::parseInt64(cl, v) && v >= 0) declared_ = v;
  }

  bool write(std::string_view data) override {
    if (failed_) return false;
    if (status_ == 0) writeHeader(200);
    if (data.empty()) return true;
    if (!bodyAllowed()) return status_ != 304 && status_ != 204;
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      data = data.substr(0, static_cast<size_t>(declared_ - written_));
      tooLong_ = true;
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_) return !tooLong_;
    if (!streaming_) {
      if (buf_.size() + data.size() <= kBufferLimit) {
        buf_.append(data);
        return !tooLong_;
      }
      // A long body (a whole long page in one write) goes out from where it
      // is, not copied into the buffer first.
      startStreaming();
      sendChunk(data);
    } else {
      sendChunk(data);
    }
    return !failed_ && !tooLong_;
  }

  void flush() override {
    if (status_ == 0) writeHeader(200);
    if (!streaming_) startStreaming();
  }

  int status() const override { return status_; }

  void abort() override {
    aborted_ = true;
    failed_ = true;  // nothing more reaches the wire
    buf_.clear();
  }
  bool aborted() const override { return aborted_; }

  std::unique_ptr<Hijacked> hijack() override {
    if (wireStarted_) throw Error("http: cannot take over a connection whose answer has started");
    if (c_.hijacked_) throw Error("http: connection already taken over");
    c_.hijacked_ = true;
    c_.leaveGate();
    auto h = std::make_unique<Hijacked>();
    auto data = c_.buf_.data();
    h->buffered.assign(static_cast<const char*>(data.data()), data.size());
    c_.st_->forget(connId_);
    h->fd = c_.conn_.release();
    return h;
  }

  uint64_t connId_ = 0;

  // Ends the answer; false when the connection must close.
  bool finish() {
    if (failed_) return false;
    if (status_ == 0) writeHeader(200);
    if (!streaming_) {
      sendHead(false);
      if (!failed_ && !buf_.empty()) failed_ = !c_.conn_.writeAll(buf_);
    } else if (chunked_) {
      if (!failed_) failed_ = !c_.conn_.writeAll("0\r\n\r\n");
    }
    if (declared_ >= 0 && written_ < declared_ && bodyAllowed() && !head_) closeNow_ = true;
    if (tooLong_) closeNow_ = true;
    return !failed_ && !closeNow_ && !closeAfter();
  }

 private:
  bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  bool closeAfter() const { return c_.closeAfter_ || connClose_; }

  void startStreaming() {
    streaming_ = true;
    c_.leaveGate();
    sendHead(true);
    if (!buf_.empty()) {
      std::string b = std::move(buf_);
      buf_.clear();
      sendChunk(b);
    }
  }

  void sendChunk(std::string_view data) {
    if (failed_ || data.empty()) return;
    if (chunked_) {
      char hex[32];
      int n = snprintf(hex, sizeof hex, "%zx\r\n", data.size());
      std::vector<iovec> iov{{hex, static_cast<size_t>(n)},
                             {const_cast<char*>(data.data()), data.size()},
                             {const_cast<char*>("\r\n"), 2}};
      failed_ = !c_.conn_.writeAll(std::move(iov));
    } else {
      failed_ = !c_.conn_.writeAll(data);
    }
  }

  // Drains a small unread body so that the connection can be kept.
  void settleBody() {
    auto& p = c_.parser_;
    if (!p || p->is_done() || c_.closeAfter_) return;
    if (c_.expectContinue_ && !c_.continueSent_) {
      c_.closeAfter_ = true;
      return;
    }
    auto old = c_.conn_.readDeadline;
    if (!old) c_.conn_.readDeadline = Clock::now() + c_.st_->cfg.readHeaderTimeout;
    size_t total = 0;
    char scratch[16384];
    try {
      while (!p->is_done() && total <= kBufferLimit) total += c_.readBody(scratch, sizeof scratch);
    } catch (const std::exception&) {
    }
    c_.conn_.readDeadline = old;
    if (!p->is_done()) c_.closeAfter_ = true;
  }

  void sendHead(bool streaming) {
    wireStarted_ = true;
    settleBody();
    std::string out;
    out.reserve(512);
    out += r_.proto == "HTTP/1.0" ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    out += statusText(status_);
    out += "\r\n";
    bool hasCT = false, hasDate = false;
    for (auto& [k, v] : sent_) {
      if (str::equalFold(k, "Connection")) {
        if (hasToken(v, "close")) connClose_ = true;
        continue;
      }
      if (str::equalFold(k, "Transfer-Encoding") || str::equalFold(k, "Content-Length")) continue;
      if (str::equalFold(k, "Content-Type")) hasCT = true;
      if (str::equalFold(k, "Date")) hasDate = true;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (!hasDate) out += "Date: " + detail::httpDate() + "\r\n";
    if (bodyAllowed()) {
      if (!hasCT && !buf_.empty()) out += "Content-Type: " + detectContentType(buf_) + "\r\n";
      if (declared_ >= 0) {
        out += "Content-Length: " + std::to_string(declared_) + "\r\n";
      } else if (!streaming) {
        if (!head_ || written_ > 0) out += "Content-Length: " + std::to_string(written_) + "\r\n";
      } else if (!http10_) {
        chunked_ = true;
        out += "Transfer-Encoding: chunked\r\n";
      } else {
        c_.closeAfter_ = true;
      }
    }
    // Keep-alive.
    std::string reqConn = r_.header.get("Connection");
    if (http10_) {
      if (!hasToken(reqConn, "keep-alive")) c_.closeAfter_ = true;
    } else if (hasToken(reqConn, "close")) {
      c_.closeAfter_ = true;
    }
    if (c_.st_->shuttingDown.load(std::memory_order_relaxed)) c_.closeAfter_ = true;
    if (closeAfter())
      out += "Connection: close\r\n";
    else if (http10_)
      out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (head_ || !bodyAllowed() || streaming || buf_.empty()) {
      failed_ = !c_.conn_.writeAll(out);
    } else {
      std::vector<iovec> iov{{out.data(), out.size()}, {buf_.data(), buf_.size()}};
      failed_ = !c_.conn_.writeAll(std::move(iov));
      buf_.clear();
    }
  }

  Connection& c_;
  Request& r_;
  Header h_;
  Header sent_;
  std::string buf_;
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool head_ = false;
  bool http10_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool wireStarted_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  bool tooLong_ = false;
  bool closeNow_ = false;
  bool connClose_ = false;
};

// Splits the request target into the URL; false when it cannot be used.
bool parseTarget(std::string_view target, std::string_view method, URL& u, std::string& authority) {
  if (target == "*") {
    if (method != "OPTIONS") return false;
    u.path = u.rawPath = "*";
    return true;
  }
  if (!str::hasPrefix(target, "/")) {
    auto sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    auto scheme = str::toLower(target.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    auto rest = target.substr(sep + 3);
    auto slash = rest.find_first_of("/?");
    authority = std::string(rest.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (target[0] == '?') return false;
  }
  auto q = target.find('?');
  std::string_view raw = target.substr(0, q);
  if (q != std::string_view::npos) u.rawQuery = std::string(target.substr(q + 1));
  if (!pathUnescape(raw, u.path)) return false;
  u.rawPath = std::string(raw);
  return true;
}

bool Connection::serveOne(bool first, Clock::time_point start) {
  auto& cfg = st_->cfg;
  // Idle: wait for the first byte of a request.
  if (buf_.size() == 0) {
    auto deadline = first ? start + cfg.readHeaderTimeout : Clock::now() + cfg.idleTimeout;
    if (conn_.waitReadable(deadline) != detail::Conn::Status::Ok) return false;
  }
  {
    // Active before the stop is read: a stop that began first is seen here,
    // one that begins later sees the request running (both sequentially
    // consistent), and an eviction takes only a waiting connection.
    using CS = Server::State::CS;
    for (CS cur = slot_->st.load();;) {
      if (cur == CS::Evicted) return false;
      if (slot_->st.compare_exchange_weak(cur, CS::Active)) break;
    }
    if (st_->shuttingDown.load()) return false;
  }
  conn_.readDeadline = (first ? start : Clock::now()) + cfg.readHeaderTimeout;
  parser_ = std::make_unique<Parser>();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(cfg.maxHeaderBytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  error_code ec;
  try {
    bhttp::read_header(stream_, buf_, *parser_, ec);
  } catch (const std::length_error&) {
    // Beast keeps a field's name and value in 16-bit lengths and throws for
    // a longer one.
    ec = bhttp::error::header_limit;
  }
  if (ec) {
    // A timeout, a closed or broken connection: nothing to answer.
    // A malformed head: 400 (431 when too large), then close.
    bool parseError = ec.category() == make_error_code(bhttp::error::bad_method).category() &&
                      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (ec == bhttp::error::header_limit)
      conn_.writeAll(ownAnswer(cfg, 431, ""));
    else if (parseError)
      conn_.writeAll(ownAnswer(cfg, 400, ""));
    return false;
  }
  conn_.readDeadline.reset();

  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (auto& f : msg) req.header.add(std::string(f.name_string()), std::string(f.value()));
  std::string authority;
  if (!parseTarget(msg.target(), req.method, req.url, authority)) {
    conn_.writeAll(ownAnswer(cfg, 400, "malformed request target"));
    return false;
  }
  auto hosts = req.header.values("Host");
  if (hosts.size() > 1) {
    conn_.writeAll(ownAnswer(cfg, 400, "too many Host headers"));
    return false;
  }
  if (hosts.empty() && msg.version() == 11) {
    conn_.writeAll(ownAnswer(cfg, 400, "missing required Host header"));
    return false;
  }
  // A body framed by a transfer coding other than chunked cannot be found:
  // reading what follows as the next request would let a front server and
  // this one disagree on where requests start.
  if (req.header.has("Transfer-Encoding") && !parser_->chunked()) {
    conn_.writeAll(ownAnswer(cfg, 400, "unsupported transfer encoding"));
    return false;
  }
  req.host = !authority.empty() ? authority : (hosts.empty() ? "" : hosts[0]);
  req.remoteAddr = remote_;
  if (parser_->chunked())
    req.contentLength = -1;
  else if (auto cl = parser_->content_length())
    req.contentLength = static_cast<int64_t>(*cl);
  else
    req.contentLength = 0;
  auto expect = req.header.get("Expect");
  expectContinue_ = false;
  continueSent_ = false;
  if (!expect.empty()) {
    if (!str::equalFold(expect, "100-continue") || msg.version() == 10) {
      conn_.writeAll(ownAnswer(cfg, 417, ""));
      return false;
    }
    expectContinue_ = true;
  }
  closeAfter_ = false;
  bodyBroken_ = false;
  // A loopback peer (the front server) carries many clients: each request
  // counts under the address it stands for while it runs.
  std::string counted;
  if (loopback_ && cfg.maxPerAddress > 0) {
    auto addr = cfg.clientAddress ? cfg.clientAddress(req) : std::string();
    if (addr.empty()) addr = peerHost(remote_);
    if (!st_->takeAddress(addr)) {
      conn_.writeAll(ownAnswer(cfg, 503, "too many requests from this address"));
      return false;
    }
    counted = addr;
  }
  struct uncount {
    Server::State& st;
    const std::string& addr;
    ~uncount() { st.dropAddress(addr); }
  } un{*st_, counted};
  req.setBodySource(std::make_shared<ConnBody>(*this));
  auto ctx = Context::background().withCancel();
  if (st_->gate) {
    place_ = std::make_shared<Place>(st_);
    req.setContext(ctx.withValue(std::static_pointer_cast<Waiting>(place_)));
  } else {
    req.setContext(ctx);
  }

  ConnWriter w(*this, req);
  w.connId_ = id_;
  bool aborted = false;
  Waiting::Scope onThisThread(place_.get());
  try {
    cfg.handler(w, req);
  } catch (const std::exception& e) {
    aborted = true;
    st_->log->error("http: panic serving " + remote_, {{"err", e.what()}});
  } catch (...) {
    aborted = true;
    st_->log->error("http: panic serving " + remote_, {{"err", "unknown exception"}});
  }
  ctx.cancel();
  leaveGate();  // before the answer goes out: a slow reader holds no place
  if (hijacked_ || aborted) return false;
  bool keep = w.finish();
  parser_.reset();
  if (!keep || bodyBroken_) return false;
  // A large head leaves a large buffer: an idle connection keeps only what
  // it holds of the next request.
  if (buf_.capacity() > 16384) buf_.shrink_to_fit();
  slot_->move(Server::State::CS::Active, Server::State::CS::KeepAlive);
  return true;
}

void Connection::run() {
  auto start = Clock::now();
  bool first = true;
  try {
    while (serveOne(first, start)) first = false;
  } catch (const std::exception& e) {
    st_->log->error("http: connection failed", {{"remote", remote_}, {"err", e.what()}});
  }
  if (!hijacked_) evicted_ = st_->forget(id_);
}

}  // namespace

Server::Server(ServerConfig cfg) : s_(std::make_shared<State>()) {
  s_->cfg = std::move(cfg);
  s_->log = s_->cfg.log ? s_->cfg.log : &log::defaultLogger();
  s_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s_->cfg.maxRunning > 0) s_->gate = std::make_unique<std::counting_semaphore<>>(s_->cfg.maxRunning);
}

Server::~Server() { close(); }

void Server::listen() {
  auto& addr = s_->cfg.addr;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) throw Error("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) throw Error("listen tcp " + addr + ": " + gai_strerror(rc));
  std::string lastErr = "no address";
  int fd = -1;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastErr = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastErr = std::string("bind: ") + std::strerror(errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      lastErr = std::string("listen: ") + std::strerror(errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    break;
  }
  freeaddrinfo(res);
  if (fd < 0) {
    for (auto& c : lastErr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    throw Error("listen tcp " + addr + ": " + lastErr);
  }
  std::lock_guard lk(s_->mu);
  s_->lfd = fd;
}

std::string Server::address() const {
  std::lock_guard lk(s_->mu);
  if (s_->lfd < 0) return "";
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(s_->lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  return peerName(sa);
}

int Server::port() const {
  auto a = address();
  auto c = a.rfind(':');
  return c == std::string::npos ? 0 : std::stoi(a.substr(c + 1));
}

void Server::serve() {
  auto st = s_;
  int lfd;
  {
    std::lock_guard lk(st->mu);
    if (st->shuttingDown) return;
    if (st->lfd < 0) throw Error("http: serve without a listener");
    st->serving = true;
    lfd = st->lfd;
  }
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {st->wakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        st->log->error("http: accept failed", {{"err", std::strerror(errno)}});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      st->log->error("http: accept failed", {{"err", std::strerror(errno)}});
      break;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint64_t id;
    {
      std::lock_guard lk(st->mu);
      if (st->shuttingDown) {
        ::close(fd);
        break;
      }
    }
    std::string remote = peerName(sa);
    const bool loopback = loopbackPeer(sa);
    // Another peer's connections count under its address from here on.
    const std::string counted = loopback ? std::string() : peerHost(remote);
    const char* refusal = nullptr;
    std::shared_ptr<State::Slot> slot;
    if (!counted.empty() && !st->takeAddress(counted)) {
      id = 0;
      refusal = "too many connections from this address";
    } else {
      {
        std::lock_guard lk(st->mu);
        if (st->live - st->evicted >= st->cfg.maxConnections && !st->evictIdle()) {
          // At the cap, a keep-alive connection that waits for its client
          // makes room, so that one client holding many of them cannot lock
          // out others.
          id = 0;
          refusal = "too many connections";
        } else {
          id = ++st->nextId;
          slot = std::make_shared<State::Slot>(fd);
          st->conns[id] = slot;
          st->live++;
        }
      }
      if (id == 0) st->dropAddress(counted);
    }
    if (id == 0) {
      // Over the cap: a short answer, written without waiting.
      std::string ans = ownAnswer(st->cfg, 503, refusal);
      [[maybe_unused]] auto n = ::send(fd, ans.data(), ans.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      continue;
    }
    try {
      std::thread([st, slot, fd, remote, id, loopback, counted] {
        bool evicted;
        {
          Connection c(st, slot, fd, remote, id, loopback);
          c.run();
          evicted = c.evicted_;
        }
        st->dropAddress(counted);
        std::lock_guard lk(st->mu);
        if (evicted) st->evicted--;
        st->live--;
        st->cv.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      st->dropAddress(counted);
      std::lock_guard lk(st->mu);
      st->conns.erase(id);
      st->live--;
      ::close(fd);
      st->log->error("http: cannot start a connection thread", {{"err", e.what()}});
    }
  }
  std::lock_guard lk(st->mu);
  st->serving = false;
  if (st->lfd >= 0) {
    ::close(st->lfd);
    st->lfd = -1;
  }
  st->cv.notify_all();
}

void Server::shutdown(const Context& ctx) {
  auto st = s_;
  std::unique_lock lk(st->mu);
  st->shuttingDown = true;
  st->wake();
  if (!st->serving && st->lfd >= 0) {
    ::close(st->lfd);
    st->lfd = -1;
  }
  for (;;) {
    for (auto& [id, e] : st->conns)
      if (auto cs = e->st.load(); cs == State::CS::Idle || cs == State::CS::KeepAlive) ::shutdown(e->fd, SHUT_RDWR);
    bool busy = !st->conns.empty() || st->serving;
    if (!busy) return;
    if (ctx.done()) {
      lk.unlock();
      ctx.check();
      throw Error(ErrDeadlineExceeded);
    }
    st->cv.wait_for(lk, std::chrono::milliseconds(10));
  }
}

void Server::close() {
  auto st = s_;
  std::lock_guard lk(st->mu);
  st->shuttingDown = true;
  st->closed = true;
  st->wake();
  if (!st->serving && st->lfd >= 0) {
    ::close(st->lfd);
    st->lfd = -1;
  }
  for (auto& [id, e] : st->conns) ::shutdown(e->fd, SHUT_RDWR);
}

}  // namespace velqor::http
