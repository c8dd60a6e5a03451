// WebSocket: the upgrade on a taken-over connection, then an event loop of
// its own per socket (Beast's WebSocket is driven asynchronously: its
// synchronous reads write pongs and close frames themselves, so a reader and a
// writer thread would collide, and its timeouts work only asynchronously).
#include "http/websocket.h"

#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace velqor::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;

// Runs one connection on a single-threaded io_context: public calls post work to the loop thread
// and wait on a promise for the result. Incoming messages go the other way, from the read handler
// into inbox, where read() picks them up under mu. The inbox, the two end flags and reason are
// shared between threads and need mu; the stream belongs to the loop once it has started.
struct WebSocket::Impl {
  net::io_context ioc{1};
  // Keeps run() from returning while no operation is pending; the destructor resets it so that the
  // loop can end.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  ws::stream<tcp::socket> s{ioc};
  std::thread loop;
  beast::flat_buffer rbuf;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<WSMessage> inbox;
  bool readEnded = false;
  bool closing = false;
  std::string reason;

  struct Out {
    bool binary;
    std::string data;
    std::promise<bool> done;
  };
  std::deque<std::shared_ptr<Out>> outbox;  // touched only on the loop thread
  bool writing = false;

  void startRead() {
    s.async_read(rbuf, [this](beast::error_code ec, size_t) {
      std::lock_guard lk(mu);
      if (ec) {
        readEnded = true;
        reason = std::string(s.reason().reason.c_str());
        cv.notify_all();
        return;
      }
      inbox.push_back(WSMessage{!s.got_text(), beast::buffers_to_string(rbuf.data())});
      // Without this the next message would be appended to the bytes of this one.
      rbuf.consume(rbuf.size());
      cv.notify_all();
      startRead();
    });
  }

  void pump() {
    // Beast allows one write in flight at a time, so a message queued meanwhile waits for the
    // completion handler to call pump() again.
    if (writing || outbox.empty()) return;
    writing = true;
    auto o = outbox.front();
    s.binary(o->binary);
    // The handler holds o because net::buffer only refers to the data, which must outlive the
    // write.
    s.async_write(net::buffer(o->data), [this, o](beast::error_code ec, size_t) {
      outbox.pop_front();
      writing = false;
      o->done.set_value(!ec);
      if (ec) {
        // Each waiting send() needs an answer or it would block forever. The failed message was
        // popped above, so its promise is not set twice.
        for (auto& rest : outbox) rest->done.set_value(false);
        outbox.clear();
        return;
      }
      pump();
    });
  }

  // Lets queued messages go out, then closes.
  void closeWhenIdle(uint16_t code, std::string r, std::promise<void>* done) {
    if (writing || !outbox.empty()) {
      // Posting itself again, instead of looping here, lets the write handlers run in between and
      // empty the outbox.
      net::post(ioc, [this, code, r, done] { closeWhenIdle(code, r, done); });
      return;
    }
    // A close frame carries at most 125 bytes, two of them the code, so 120 fits.
    if (r.size() > 120) r.resize(120);
    s.async_close(ws::close_reason(static_cast<ws::close_code>(code), beast::string_view(r)), [done](beast::error_code) { done->set_value(); });
  }

  // Blocks until the message is written or has failed, so it must not be called on the loop
  // thread. The lock is released before the wait because the read handler needs mu on that thread.
  bool send(bool binary, std::string_view data) {
    {
      std::lock_guard lk(mu);
      if (closing || readEnded) return false;
    }
    auto o = std::make_shared<Out>();
    o->binary = binary;
    o->data.assign(data);
    auto f = o->done.get_future();
    net::post(ioc, [this, o] {
      outbox.push_back(o);
      pump();
    });
    return f.get();
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> p) : p_(std::move(p)) {}

WebSocket::~WebSocket() {
  close(1000, "");
  {
    std::unique_lock lk(p_->mu);
    // Gives the reader up to five seconds to see the connection end before the socket is shut
    // down.
    p_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return p_->readEnded; });
  }
  // Closing the socket makes a read still pending complete with an error; posted, since the loop
  // thread owns the stream.
  net::post(p_->ioc, [p = p_.get()] {
    beast::error_code ec;
    p->s.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    p->s.next_layer().close(ec);
  });
  p_->work.reset();
  if (p_->loop.joinable()) p_->loop.join();
}

bool WebSocket::read(WSMessage& m) {
  std::unique_lock lk(p_->mu);
  // Messages already queued are still delivered after the connection ended; false comes only once
  // the inbox is empty.
  p_->cv.wait(lk, [&] { return !p_->inbox.empty() || p_->readEnded; });
  if (p_->inbox.empty()) return false;
  m = std::move(p_->inbox.front());
  p_->inbox.pop_front();
  return true;
}

bool WebSocket::writeText(std::string_view data) { return p_->send(false, data); }
bool WebSocket::writeBinary(std::string_view data) { return p_->send(true, data); }

void WebSocket::close(uint16_t code, std::string_view reason) {
  {
    std::lock_guard lk(p_->mu);
    if (p_->closing || p_->readEnded) return;
    p_->closing = true;
  }
  std::promise<void> done;
  auto f = done.get_future();
  // done can be captured by reference because this frame waits below until it is set.
  net::post(p_->ioc, [p = p_.get(), code, r = std::string(reason), &done] { p->closeWhenIdle(code, r, &done); });
  f.wait();  // the close handshake is bounded by the handshake timeout
}

std::string WebSocket::closeReason() const {
  std::lock_guard lk(p_->mu);
  return p_->reason;
}

bool sameOrigin(const Request& r) {
  std::string origin = r.header.get("Origin");
  if (origin.empty()) return false;
  auto sep = origin.find("://");
  if (sep == std::string::npos) return false;
  std::string_view host = std::string_view(origin).substr(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  return !host.empty() && str::equalFold(host, r.host);
}

std::unique_ptr<WebSocket> upgrade(ResponseWriter& w, Request& r, const UpgradeOptions& opts) {
  bool isUpgrade = false;
  // Connection is a list, so "keep-alive, Upgrade" must match on its second, trimmed element.
  for (auto t : str::split(r.header.get("Connection"), ","))
    if (str::equalFold(str::trimSpace(t), "upgrade")) isUpgrade = true;
  if (r.method != "GET" || !isUpgrade || !str::equalFold(r.header.get("Upgrade"), "websocket") ||
      r.header.get("Sec-WebSocket-Key").empty()) {
    error(w, "websocket: not a websocket handshake", 400);
    return nullptr;
  }
  if (r.header.get("Sec-WebSocket-Version") != "13") {
    w.header().set("Sec-WebSocket-Version", "13");
    error(w, "websocket: unsupported version", 400);
    return nullptr;
  }
  bool ok = opts.checkOrigin ? opts.checkOrigin(r) : sameOrigin(r);
  if (!ok) {
    w.writeHeader(403);
    return nullptr;
  }
  // From here the response writer is no longer used, so refusals that need an HTTP answer come
  // before this.
  auto conn = w.hijack();
  // Beast reads the handshake from text: the request head as it came, then
  // whatever the client sent after it.
  std::string head = r.method + " " + r.url.requestURI() + " HTTP/1.1\r\n";
  for (auto& [k, v] : r.header) head += k + ": " + v + "\r\n";
  head += "\r\n" + conn->buffered;

  auto p = std::make_unique<WebSocket::Impl>();
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(conn->fd, reinterpret_cast<sockaddr*>(&sa), &len);
  beast::error_code ec;
  p->s.next_layer().assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), conn->fd, ec);
  if (ec) return nullptr;  // the connection closes with conn
  conn->fd = -1;           // the socket owns it now
  p->s.read_message_max(opts.readLimit);
  ws::stream_base::timeout to{};
  to.handshake_timeout = std::chrono::seconds(5);
  to.idle_timeout = opts.pingTimeout;
  to.keep_alive_pings = true;
  p->s.set_option(to);
  p->s.accept(net::buffer(head), ec);
  if (ec) return nullptr;
  auto* impl = p.get();
  // The first read is queued before the thread exists, so the stream is never used from two
  // threads at once.
  impl->startRead();
  impl->loop = std::thread([impl] { impl->ioc.run(); });
  return std::make_unique<WebSocket>(std::move(p));
}

}  // namespace velqor::http
