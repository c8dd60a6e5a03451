// The HTTP/1.1 exchange with the agent over its Unix socket. Requests are
// written by hand; replies are parsed with Beast's synchronous parser over a
// socket whose every wait is a poll() that also watches the caller's context
// (and, for Call, the client's own time limit), so nothing blocks past them.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "client/client.h"

namespace velqor::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// How often a wait looks at the caller's context: Context offers no
// wake-up hook, so cancellation is noticed within this slice.
constexpr auto kSlice = std::chrono::milliseconds(50);
constexpr std::size_t kChunk = 64 * 1024;
// Idle connections kept for the next calls. Every signed-in page may call
// the agent, one request thread each: with only a few kept, calls beyond
// them connected anew and were closed after their reply, and the agent made
// and ended a thread for each (the dashboard at 64 connections served 3,600
// pages a second with a p99 of 86 ms instead of about 6,000 and 27 ms, the
// agent busy with thread stacks). Up to 256 stay, as many as the calls in
// flight at 256 connections.
constexpr std::size_t kMaxIdle = 256;

std::string sysText(int err) {
  char b[256];
  std::string s = strerror_r(err, b, sizeof b);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::exception_ptr errorPtr(const std::string& text) { return std::make_exception_ptr(velqor::Error(text)); }

// A connected, non-blocking socket. Reads and writes wait with poll() in
// slices and give up when the context is done or the limit has passed.
class Sock {
 public:
  Sock(Context ctx, std::optional<Clock::time_point> limit) : ctx_(std::move(ctx)), limit_(limit) {}
  ~Sock() { reset(); }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  int fd() const { return fd_; }
  // Throws once the caller's context is done: a stream stops there even
  // while bytes are still waiting in the socket.
  void check() const { ctx_.check(); }
  void adopt(int fd) { fd_ = fd; }
  int releaseFd() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdown(int how) {
    if (fd_ >= 0) ::shutdown(fd_, how);
  }

  // Why the last read or write ended early (context done, limit passed).
  std::exception_ptr readWhy, writeWhy;

  // Waits for events; false with why set when the wait was given up.
  bool wait(short events, std::exception_ptr& why, short* revents = nullptr) {
    for (;;) {
      if (ctx_.done()) {
        try {
          ctx_.check();
          throw velqor::Error(ErrCanceled);
        } catch (...) {
          why = std::current_exception();
        }
        return false;
      }
      auto now = Clock::now();
      if (limit_ && now >= *limit_) {
        why = std::make_exception_ptr(velqor::Error(ErrDeadlineExceeded, "no complete reply within the time limit"));
        return false;
      }
      auto slice = std::chrono::duration_cast<Clock::duration>(kSlice);
      if (limit_) slice = std::min(slice, *limit_ - now);
      if (auto r = ctx_.remaining()) slice = std::min(slice, *r);
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
      pollfd p{fd_, events, 0};
      int n = ::poll(&p, 1, std::max(ms, 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        why = errorPtr("poll: " + sysText(errno));
        return false;
      }
      if (n > 0) {
        if (revents) *revents = p.revents;
        return true;
      }
    }
  }

  // Beast's synchronous read stream.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return recvSome(static_cast<char*>(b.data()), b.size(), ec);
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  std::size_t recvSome(char* p, std::size_t n, error_code& ec) {
    for (;;) {
      ssize_t k = ::recv(fd_, p, n, 0);
      if (k > 0) return static_cast<std::size_t>(k);
      if (k == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!wait(POLLIN, readWhy)) {
        ec = asio::error::operation_aborted;
        return 0;
      }
    }
  }

  // Writes all of data. With watchReply, stops early (returning false) as
  // soon as the peer has something to say: a reply before the request ended.
  // Throws the write error or the reason the wait was given up.
  bool writeAll(std::string_view data, bool watchReply = false) {
    while (!data.empty()) {
      short rev = 0;
      if (!wait(watchReply ? POLLOUT | POLLIN : POLLOUT, writeWhy, &rev)) std::rethrow_exception(writeWhy);
      if (watchReply && (rev & POLLIN)) return false;
      ssize_t k = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        throw velqor::Error("write: " + sysText(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(k));
    }
    return true;
  }

 private:
  int fd_ = -1;
  Context ctx_;
  std::optional<Clock::time_point> limit_;
};

// The reply envelope, decoded without regard to the case of its keys.
struct Envelope {
  bool ok = false;
  std::string error;
  nlohmann::json result;
};

std::optional<Envelope> decodeEnvelope(std::string_view data) {
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Envelope e;
  if (auto ok = member(j, "ok"); ok && !ok->is_null()) {
    if (!ok->is_boolean()) return std::nullopt;
    e.ok = ok->get<bool>();
  }
  if (auto err = member(j, "error"); err && !err->is_null()) {
    if (!err->is_string()) return std::nullopt;
    e.error = err->get<std::string>();
  }
  if (auto r = member(j, "result")) e.result = *r;
  return e;
}

// The operation name goes into the path as it is; bytes that cannot stand in
// a path are escaped, and names that make no valid URL are refused.
std::string opPath(const std::string& op) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < op.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(op[i]);
    if (c < 0x20 || c == 0x7f)
      throw velqor::Error("parse " + str::quote("http://velqord/v1/op/" + op) + ": invalid control character in URL");
    if (c == '%') {
      if (i + 2 >= op.size() || !std::isxdigit(static_cast<unsigned char>(op[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(op[i + 2])))
        throw velqor::Error("parse " + str::quote("http://velqord/v1/op/" + op) + ": invalid URL escape " +
                            str::quote(op.substr(i, 3)));
      out += op.substr(i, 3);
      i += 2;
      continue;
    }
    if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hexd[c >> 4];
      out += hexd[c & 15];
    }
  }
  return out;
}

}  // namespace

struct Client::Pool {
  std::string path;
  Options opts;
  std::mutex mu;
  std::vector<int> idle;

  ~Pool() {
    for (int fd : idle) ::close(fd);
  }

  // An idle connection the agent has not closed meanwhile, or -1.
  int take() {
    std::lock_guard lk(mu);
    while (!idle.empty()) {
      int fd = idle.back();
      idle.pop_back();
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return fd;
      ::close(fd);  // closed by the agent, or unexpected bytes
    }
    return -1;
  }

  void give(int fd) {
    std::lock_guard lk(mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(fd);
      return;
    }
    ::close(fd);
  }

  // A new connection: connect() is bounded by the connect time-out through
  // SO_SNDTIMEO (a full listen queue makes it wait), and by the context.
  int dial(const Context& ctx) {
    ctx.check();
    std::string what = "dial unix " + path;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) throw velqor::Error(what + ": invalid argument");
    std::memcpy(a.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw velqor::Error(what + ": socket: " + sysText(errno));
    auto t = std::chrono::duration_cast<std::chrono::microseconds>(opts.connectTimeout);
    if (auto r = ctx.remaining()) t = std::min(t, std::chrono::duration_cast<std::chrono::microseconds>(*r));
    t = std::max(t, std::chrono::microseconds(1000));
    timeval tv{static_cast<time_t>(t.count() / 1000000), static_cast<suseconds_t>(t.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      int e = errno;
      ::close(fd);
      if (e == EAGAIN || e == EINPROGRESS) {
        if (ctx.done()) {
          try {
            ctx.check();
          } catch (...) {
            throw velqor::Error::wrapCurrent(what);
          }
        }
        throw velqor::Error(what + ": i/o timeout");
      }
      throw velqor::Error(what + ": connect: " + sysText(e));
    }
    timeval zero{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }
};

namespace {

// One request and its reply on one connection.
class Exchange {
 public:
  Exchange(std::shared_ptr<Client::Pool> pool, const Context& ctx, std::optional<Clock::time_point> limit,
           std::string method, std::string target)
      : pool_(std::move(pool)), ctx_(ctx), sock_(ctx, limit), method_(std::move(method)), target_(std::move(target)) {}

  Sock& sock() { return sock_; }
  beast::flat_buffer& buffer() { return buf_; }
  int status() const { return parser_->get().result_int(); }
  const http::response_parser<http::buffer_body>& parser() const { return *parser_; }

  // No reply: "cannot reach velqord: Post "http://velqord/...": cause".
  [[noreturn]] void unreachable(std::exception_ptr cause) {
    sock_.reset();
    std::string m = method_;
    for (std::size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
    auto inner = velqor::Error::wrap(m + " " + str::quote("http://velqord" + target_), cause);
    throw velqor::Error::wrap(ErrUnreachable, std::make_exception_ptr(inner));
  }

  void connect() {
    // The agent may take its time: the request gives its place among the
    // panel's running handlers to another while it waits.
    aboutToWait(ctx_);
    int fd = pool_->take();
    if (fd < 0) {
      try {
        fd = pool_->dial(ctx_);
      } catch (...) {
        unreachable(std::current_exception());
      }
    }
    sock_.adopt(fd);
  }

  // The request head; bodyLength -1: chunked, -2: no body at all.
  std::string head(std::string_view extra, int64_t bodyLength) const {
    std::string h = method_ + " " + target_ + " HTTP/1.1\r\nHost: velqord\r\nUser-Agent: velqor-web\r\n";
    if (bodyLength >= 0) h += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
    if (bodyLength == -1) h += "Transfer-Encoding: chunked\r\n";
    h += extra;
    h += "\r\n";
    return h;
  }

  void send(std::string_view data) {
    try {
      sock_.writeAll(data);
    } catch (...) {
      unreachable(std::current_exception());
    }
  }

  // Reads the reply head (interim 1xx replies other than 101 are skipped).
  // A failure here means there was no reply.
  void readHead(std::exception_ptr writeFailure = nullptr) {
    for (;;) {
      parser_.emplace();
      parser_->body_limit(boost::none);
      error_code ec;
      http::read_header(sock_, buf_, *parser_, ec);
      if (ec) unreachable(writeFailure ? writeFailure : readError(ec));
      int st = status();
      if (st >= 100 && st < 200 && st != 101) continue;
      return;
    }
  }

  // Up to n body bytes into out; 0 only at the end of the body. Failures
  // are the read error as it is.
  std::size_t readBody(char* out, std::size_t n) {
    if (!parser_ || parser_->is_done() || n == 0) return 0;
    sock_.check();
    auto& body = parser_->get().body();
    for (;;) {
      body.data = out;
      body.size = n;
      error_code ec;
      http::read_some(sock_, buf_, *parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        sock_.reset();
        std::rethrow_exception(readError(ec));
      }
      std::size_t got = n - body.size;
      if (got > 0 || parser_->is_done()) return got;
    }
  }

  // At most max body bytes; the rest is not read (the connection is then
  // not reused).
  std::string readUpTo(std::size_t max) {
    std::string data;
    while (!parser_->is_done() && data.size() < max) {
      std::size_t old = data.size();
      std::size_t want = std::min(kChunk, max - old);
      data.resize(old + want);
      std::size_t got = readBody(data.data() + old, want);
      data.resize(old + got);
    }
    return data;
  }

  // Ends the exchange: a connection whose reply was read completely goes
  // back to the pool, any other is closed.
  void finish(bool reusable = true) {
    if (sock_.fd() < 0) return;
    if (reusable && parser_ && parser_->is_done() && parser_->keep_alive() && buf_.size() == 0) {
      pool_->give(sock_.releaseFd());
      return;
    }
    sock_.reset();
  }

  // The error reply of a request that did not get its success status.
  [[noreturn]] void refusal() {
    std::string data = readUpTo(kMaxReply);
    finish();
    auto env = decodeEnvelope(data);
    if (!env) throw velqor::Error(ErrInvalidResponse);
    // An error reply that claims success is still a failure.
    throw Error(status(), env->ok && env->error.empty() ? std::string("unexpected reply status") : env->error);
  }

 private:
  std::exception_ptr readError(const error_code& ec) {
    if (ec == asio::error::operation_aborted && sock_.readWhy) return sock_.readWhy;
    if (ec == asio::error::eof || ec == http::error::partial_message || ec == http::error::end_of_stream)
      return errorPtr("unexpected EOF");
    if (ec.category() == boost::system::system_category()) return errorPtr("read: " + sysText(ec.value()));
    return errorPtr("malformed HTTP reply: " + ec.message());
  }

  std::shared_ptr<Client::Pool> pool_;
  Context ctx_;
  Sock sock_;
  std::string method_, target_;
  beast::flat_buffer buf_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
};

// A reply body handed out as a stream; the connection goes back to the pool
// once the body has been read to its end.
class BodyReader : public Reader {
 public:
  explicit BodyReader(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
  ~BodyReader() override { close(); }

  std::size_t read(char* buf, std::size_t n) override {
    if (!x_) return 0;
    std::size_t got = x_->readBody(buf, n);
    if (got == 0 && n > 0) close();
    return got;
  }
  void close() override {
    if (!x_) return;
    x_->finish();
    x_.reset();
  }

 private:
  std::unique_ptr<Exchange> x_;
};

// The upgraded terminal connection.
class SockConn : public Conn {
 public:
  SockConn(const Context& ctx, int fd, std::string pending) : sock_(ctx, std::nullopt), pending_(std::move(pending)) {
    sock_.adopt(fd);
  }

  std::size_t read(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    if (pos_ < pending_.size()) {
      std::size_t k = std::min(n, pending_.size() - pos_);
      std::memcpy(buf, pending_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (sock_.fd() < 0) return 0;
    sock_.check();
    error_code ec;
    std::size_t k = sock_.recvSome(buf, n, ec);
    if (ec == asio::error::eof) return 0;
    if (ec == asio::error::operation_aborted && sock_.readWhy) std::rethrow_exception(sock_.readWhy);
    if (ec) throw velqor::Error("read: " + sysText(ec.value()));
    return k;
  }

  void write(std::string_view data) override {
    if (sock_.fd() < 0) throw velqor::Error("write: connection closed");
    sock_.check();
    sock_.writeAll(data);
  }
  void closeWrite() override { sock_.shutdown(SHUT_WR); }
  // Wakes a reader or writer on another thread; the descriptor itself is
  // closed when the Conn is destroyed, so it cannot be reused under them.
  void close() override { sock_.shutdown(SHUT_RDWR); }

  Released release() override {
    Released r;
    r.pending = pending_.substr(pos_);
    pending_.clear();
    pos_ = 0;
    r.fd = sock_.releaseFd();
    return r;
  }

 private:
  Sock sock_;
  std::string pending_;
  std::size_t pos_ = 0;
};

bool hasToken(std::string_view value, std::string_view token) {
  for (auto part : str::split(value, ","))
    if (str::equalFold(str::trimSpace(part), token)) return true;
  return false;
}

}  // namespace

Client::Client(std::string socketPath) : Client(std::move(socketPath), Options{}) {}

Client::Client(std::string socketPath, Options opts) : pool_(std::make_shared<Pool>()) {
  pool_->path = std::move(socketPath);
  pool_->opts = opts;
}

Client::~Client() = default;

nlohmann::json Client::Call(const Context& ctx, const std::string& op, const nlohmann::json& payload) {
  // Invalid UTF-8 in texts is replaced rather than refused.
  return CallRaw(ctx, op,
                 payload.is_null() ? "{}" : payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

nlohmann::json Client::CallRaw(const Context& ctx, const std::string& op, const std::string& body) {
  std::string target = "/v1/op/" + opPath(op);
  Exchange x(pool_, ctx, Clock::now() + pool_->opts.callTimeout, "POST", target);
  x.connect();
  auto head = x.head("Content-Type: application/json\r\n", static_cast<int64_t>(body.size()));
  // A large body (a whole configuration) goes out from where it is, not copied behind the head.
  if (body.size() > 64 * 1024) {
    x.send(head);
    x.send(body);
  } else {
    x.send(head + body);
  }
  x.readHead();
  std::string data = x.readUpTo(kMaxCallReply);
  x.finish();
  auto env = decodeEnvelope(data);
  if (!env) throw velqor::Error(ErrInvalidResponse);
  if (!env->ok) throw Error(x.status(), env->error);
  return std::move(env->result);
}

int64_t Client::Upload(const Context& ctx, const Query& query, Reader& body, int64_t length) {
  Exchange x(pool_, ctx, std::nullopt, "POST", "/v1/file/upload?" + encodeQuery(query));
  x.connect();
  // The agent may answer before the body is through (a refusal); its reply
  // then wins over the broken write.
  bool complete = false;
  std::exception_ptr writeFailure;
  try {
    auto& s = x.sock();
    if (s.writeAll(x.head("Content-Type: application/octet-stream\r\n", length < 0 ? -1 : length), true)) {
      std::vector<char> chunk(kChunk);
      int64_t sent = 0;
      bool early = false;
      for (;;) {
        std::size_t n;
        try {
          n = body.read(chunk.data(), chunk.size());
        } catch (...) {
          x.unreachable(std::current_exception());
        }
        if (n == 0) break;
        sent += static_cast<int64_t>(n);
        if (length >= 0 && sent > length) break;
        std::string_view part(chunk.data(), n);
        if (length < 0) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", n);
          early = !s.writeAll(size, true) || !s.writeAll(part, true) || !s.writeAll("\r\n", true);
        } else {
          early = !s.writeAll(part, true);
        }
        if (early) break;
      }
      if (!early) {
        if (length >= 0 && sent != length)
          x.unreachable(errorPtr(str::format("body length %lld differs from the declared length %lld",
                                             static_cast<long long>(sent), static_cast<long long>(length))));
        complete = length >= 0 || s.writeAll("0\r\n\r\n", true);
      }
    }
  } catch (const velqor::Error& e) {
    if (is(e, ErrUnreachable)) throw;
    writeFailure = std::current_exception();
  }
  if (writeFailure && x.sock().writeWhy) x.unreachable(x.sock().writeWhy);  // the context ended
  x.readHead(writeFailure);
  std::string data = x.readUpTo(kMaxReply);
  x.finish(complete);
  auto env = decodeEnvelope(data);
  if (!env) throw velqor::Error(ErrInvalidResponse);
  if (!env->ok) throw Error(x.status(), env->error);
  if (env->result.is_null()) return 0;
  if (!env->result.is_object()) throw velqor::Error(ErrInvalidResponse);
  auto size = member(env->result, "size");
  if (!size || size->is_null()) return 0;
  if (!size->is_number_integer()) throw velqor::Error(ErrInvalidResponse);
  return size->get<int64_t>();
}

namespace {

std::unique_ptr<Exchange> getStream(const std::shared_ptr<Client::Pool>& pool, const Context& ctx,
                                    std::string target) {
  auto x = std::make_unique<Exchange>(pool, ctx, std::nullopt, "GET", std::move(target));
  x->connect();
  x->send(x->head("", -2));
  x->readHead();
  if (x->status() != 200) x->refusal();
  return x;
}

}  // namespace

DownloadReply Client::Download(const Context& ctx, const Query& query) {
  auto x = getStream(pool_, ctx, "/v1/file/download?" + encodeQuery(query));
  DownloadReply d;
  if (auto n = x->parser().content_length()) d.length = static_cast<int64_t>(*n);
  d.body = std::make_unique<BodyReader>(std::move(x));
  return d;
}

std::unique_ptr<Reader> Client::DumpDatabase(const Context& ctx, const std::string& engine, const std::string& name) {
  return std::make_unique<BodyReader>(
      getStream(pool_, ctx, "/v1/db/dump?" + encodeQuery({{"engine", {engine}}, {"name", {name}}})));
}

std::unique_ptr<Reader> Client::BackupFile(const Context& ctx, const std::string& snapshot, const std::string& owner,
                                           const std::string& file) {
  return std::make_unique<BodyReader>(getStream(
      pool_, ctx, "/v1/backup/file?" + encodeQuery({{"file", {file}}, {"owner", {owner}}, {"snapshot", {snapshot}}})));
}

std::unique_ptr<Conn> Client::Shell(const Context& ctx, const std::string& login) {
  Exchange x(pool_, ctx, std::nullopt, "POST", "/v1/shell?" + encodeQuery({{"login", {login}}}));
  x.connect();
  x.send(x.head("Connection: Upgrade\r\nUpgrade: velqor-shell\r\n", 0));
  x.readHead();
  if (x.status() != 101) x.refusal();
  const auto& h = x.parser().get();
  if (h[http::field::upgrade].empty() || !hasToken(h[http::field::connection], "upgrade")) {
    x.sock().reset();
    throw velqor::Error(ErrNotHandedOver);
  }
  auto& buf = x.buffer();
  std::string pending(static_cast<const char*>(buf.data().data()), buf.size());
  return std::make_unique<SockConn>(ctx, x.sock().releaseFd(), std::move(pending));
}

}  // namespace velqor::client
