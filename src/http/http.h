// velqor::http: the HTTP/1.1 platform every handler of the panel is written
// against. Boost.Beast and Asio stay behind this header.
//
// Handlers and middleware
//   using Handler = std::function<void(ResponseWriter&, Request&)>;
//   using Middleware = std::function<Handler(Handler)>;
//   A handler sets headers with w.header().set(...), then optionally
//   w.writeHeader(status), then w.write(bytes). The first write sends 200
//   when no status was set. Answers are buffered in memory and sent whole
//   with a Content-Length when the handler returns; w.flush() (or more than
//   256 KiB written) starts streaming (chunked unless the handler set
//   Content-Length), which is what downloads do. A HEAD request runs the GET
//   handler; its body is dropped. Headers are taken when the status is
//   written; later writes only append to the body. No Content-Type set: it is
//   sniffed from the first bytes.
//
// Requests
//   r.method, r.url.path (decoded), r.url.rawQuery, r.url.query(),
//   r.header, r.host, r.remoteAddr ("ip:port"), r.contentLength (-1 unknown),
//   r.pathValue("name") (router wildcards), r.cookie("name") / r.cookies(),
//   r.context() (cancelled when the handler returns).
//   Body: r.read(buf, n) / r.readAll() read through the body limit and the
//   read deadline; a failure throws velqor::Error (ErrBodyTooLarge,
//   ErrReadTimeout, ErrUnexpectedEOF, ...). Exceeding the limit also makes
//   the server close the connection after the answer.
//   Wrappers set the limits before the body is read:
//     r.setBodyLimit(1 << 20); r.setReadDeadline(30s);  (none by default)
//   Forms: r.parseForm() (throws on a malformed or too large body or query),
//   r.form / r.postForm (Values), r.formValue("k") / r.postFormValue("k")
//   (parse, ignore errors, first value or ""). A multipart body is never
//   parsed as a whole: r.multipartReader() yields the parts one by one, each
//   a Reader with formName(), fileName() and header.
//   A typed slot per request for values wrappers hand down:
//     r.setValue(std::make_shared<Identity>(...)); const Identity* id = r.value<Identity>();
//
// Routing: ServeMux, patterns "[METHOD ]/path", segments literal, {name},
//   {name...} (the rest, last only), {$} (last only: the path ends with the
//   slash). A pattern ending in "/" takes its subtree; "/" takes whatever
//   nothing else takes. The most specific pattern wins, whatever the order of
//   registration; a GET pattern answers HEAD; duplicate or conflicting
//   patterns make handle() throw. Unclean paths are redirected (301) to their
//   clean form, "/dir" to "/dir/" when only the subtree exists; no match: 404,
//   or 405 with Allow when another method matches.
//
// Answers: error(w, "bad request", 400) (plain text, line feed added),
//   redirect(w, r, "/x", 303), setCookie(w, Cookie{...}) (Set-Cookie is
//   added, never replaced), notFound(w, r), serveContent(...) (ranges),
//   fileServer(embed::static_()) with stripPrefix("/static", ...).
//
// Server: Server s({.addr = "127.0.0.1:2087", .handler = h}); s.listen();
//   s.serve() in a thread; s.shutdown(ctx) stops accepting, closes idle
//   connections and waits for requests in flight until ctx is done (then it
//   throws ErrDeadlineExceeded; s.close() cuts what is left); connections
//   taken over by a WebSocket are not waited for. One thread per connection,
//   at most maxConnections (beyond: the longest-idle keep-alive connection
//   is closed to make room, else 503 and close). Header timeout, idle
//   timeout, per-request read deadline. An exception that escapes the
//   handler is logged and the connection closed without an answer: the
//   chain's own recovery wrapper is the one that answers 500.
//
// Also: websocket.h (upgrade and a full-duplex WebSocket), templates.h
// (ctemplate pages from a JSON view), csv.h (CSV writer), httptest.h
// (in-process requests and a response recorder for handler tests).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/embed.h"
#include "base/errors.h"

namespace velqor::log {
class Logger;
}

namespace velqor::http {

// Errors of reading a request body or form.
extern const Sentinel ErrBodyTooLarge;     // "http: request body too large"
extern const Sentinel ErrReadTimeout;      // "i/o timeout"
extern const Sentinel ErrUnexpectedEOF;    // "unexpected EOF"
extern const Sentinel ErrNotMultipart;     // "request Content-Type isn't multipart/form-data"
extern const Sentinel ErrMissingBoundary;  // "no multipart boundary param in Content-Type"
extern const Sentinel ErrMultipart;        // "multipart: malformed body"
extern const Sentinel ErrBodyRead;         // "http: body read failed" (connection reset, bad chunking)

using Clock = std::chrono::steady_clock;

// Header fields: names compared without regard to case, order kept.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;
  std::string get(std::string_view name) const;  // first value or ""
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string_view name, std::string_view value);  // replaces every value
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// Query or form values: key -> list of values, keys in sorted order.
class Values {
 public:
  std::string get(std::string_view key) const;  // first value or ""
  const std::vector<std::string>* list(std::string_view key) const;  // nullptr when absent
  bool has(std::string_view key) const { return list(key) != nullptr; }
  void set(std::string_view key, std::string_view value);
  void add(std::string_view key, std::string_view value);
  void del(std::string_view key);
  std::string encode() const;  // "a=1&b=x+y", keys sorted
  bool empty() const { return v_.empty(); }
  const std::vector<std::pair<std::string, std::vector<std::string>>>& items() const { return v_; }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> v_;  // sorted by key
};

// Parses "a=1&b=2" (+ as blank, %XX); bad pairs are skipped and the first
// problem is returned as text ("" when none). A key or value holding ';' is
// refused, as are invalid escapes.
std::string parseQuery(std::string_view query, Values& out);
// Percent-encoding.
std::string queryEscape(std::string_view s);                      // blank -> '+'
std::string pathEscape(std::string_view s);                       // one path segment
bool queryUnescape(std::string_view s, std::string& out);         // false on a bad escape
bool pathUnescape(std::string_view s, std::string& out);

struct URL {
  std::string path{};      // decoded
  std::string rawPath{};   // as sent, before the query
  std::string rawQuery{};  // without '?'
  Values query() const;  // malformed pairs dropped
  std::string requestURI() const;  // rawPath + ("?" + rawQuery)
};

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string name{};
  std::string value{};
  std::string path{};
  std::string domain{};
  std::optional<std::chrono::system_clock::time_point> expires{};
  // 0: no Max-Age attribute; < 0: "Max-Age=0" (delete now); > 0: seconds.
  int maxAge = 0;
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::Default;
  // The Set-Cookie value; "" for an invalid name. Invalid value bytes are
  // dropped; a value with a blank or comma is quoted.
  std::string string() const;
};

// A source of bytes: read returns 0 at the end, throws on failure.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual size_t read(char* buf, size_t n) = 0;
  std::string readAll();  // to the end
};

class Request;

// One part of a multipart body; read() gives its body.
class Part : public Reader {
 public:
  Header header;
  std::string formName() const;  // name= of Content-Disposition form-data
  std::string fileName() const;  // last element of filename= ("" when none)
  size_t read(char* buf, size_t n) override;

 private:
  friend class MultipartReader;
  class MultipartReader* mr_ = nullptr;
  bool done_ = false;
};

// Streams the parts of a multipart body; only one part is open at a time.
class MultipartReader {
 public:
  MultipartReader(Reader& body, std::string boundary);
  ~MultipartReader();
  MultipartReader(MultipartReader&&) noexcept;
  // The next part (the unread rest of the previous one is skipped), or
  // nullptr after the final boundary. Throws ErrMultipart on a broken body.
  Part* nextPart();
  // Called once when the body turns out broken (the server then closes the connection).
  std::function<void()> onBroken;

  struct Impl;

 private:
  friend class Part;
  Part* next();
  std::unique_ptr<Impl> p_;
};

// A connection taken over from the server (websocket.h builds on it).
class Hijacked {
 public:
  int fd = -1;           // owned: closed by the destructor
  std::string buffered;  // bytes read past the request head
  ~Hijacked();
};

// The body source behind a request (the connection, or a text in tests).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual size_t read(char* buf, size_t n) = 0;  // 0 at the end, throws on failure
  virtual void setReadDeadline(std::optional<Clock::time_point>) {}
  virtual void closeAfterAnswer() {}
};

class Request {
 public:
  std::string method;  // "GET"
  URL url;
  std::string proto = "HTTP/1.1";
  Header header;
  std::string host;        // Host header (or the target's authority)
  std::string remoteAddr;  // "ip:port" of the peer
  int64_t contentLength = 0;  // -1 when unknown (chunked)
  Values form;      // after parseForm: body values first, then query values
  Values postForm;  // after parseForm: body values only

  Request();
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const Context& context() const { return ctx_; }
  void setContext(Context c) { ctx_ = std::move(c); }

  std::string pathValue(std::string_view name) const;
  void setPathValue(std::string_view name, std::string value);

  std::optional<Cookie> cookie(std::string_view name) const;  // the first one of that name
  std::vector<Cookie> cookies() const;

  // Limits of the body; set before reading it. A negative limit is none.
  void setBodyLimit(int64_t bytes) { limit_ = bytes; }
  int64_t bodyLimit() const { return limit_; }
  void setReadDeadline(Clock::duration fromNow) { setReadDeadlineAt(Clock::now() + fromNow); }
  void setReadDeadlineAt(std::optional<Clock::time_point> t);  // nullopt clears it

  size_t read(char* buf, size_t n);  // the body; throws on failure
  std::string readAll();
  Reader& body() { return bodyReader_; }

  void parseForm();                                // throws velqor::Error
  std::string formValue(std::string_view key);     // parses (errors ignored)
  std::string postFormValue(std::string_view key);
  MultipartReader& multipartReader();              // throws ErrNotMultipart, ErrMissingBoundary

  template <class T>
  void setValue(std::shared_ptr<T> v) {
    for (auto& a : values_)
      if (a.type() == typeid(std::shared_ptr<T>)) {
        a = std::move(v);
        return;
      }
    values_.emplace_back(std::move(v));
  }
  template <class T>
  T* value() const {
    for (auto& a : values_)
      if (auto p = std::any_cast<std::shared_ptr<T>>(&a)) return p->get();
    return nullptr;
  }

  // For the server and tests: the body behind the request.
  void setBodySource(std::shared_ptr<BodySource> s) { src_ = std::move(s); }
  bool bodyTooLarge() const { return tooLarge_; }

 private:
  struct BodyReader : Reader {
    Request* r;
    size_t read(char* buf, size_t n) override { return r->read(buf, n); }
  };
  Context ctx_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::vector<std::any> values_;
  std::shared_ptr<BodySource> src_;
  BodyReader bodyReader_;
  int64_t limit_ = -1;
  int64_t readSoFar_ = 0;
  bool tooLarge_ = false;
  bool formParsed_ = false;
  std::unique_ptr<MultipartReader> mr_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sends the status (once; later calls are ignored). 1xx other than 101 is not supported.
  virtual void writeHeader(int status) = 0;
  // Appends to the body; false when the client is gone or the body is longer
  // than a Content-Length the handler set.
  virtual bool write(std::string_view data) = 0;
  // Sends what is buffered now and streams from here on.
  virtual void flush() = 0;
  // The status sent or to be sent (0 before writeHeader/write).
  virtual int status() const = 0;
  // Takes the connection over (for a WebSocket); throws when not possible.
  virtual std::unique_ptr<Hijacked> hijack();
  // Cuts the answer short: nothing more is sent and the connection closes
  // without the end of the body (no last chunk, fewer bytes than a declared
  // length), so the client sees a broken transfer, never a shorter whole
  // one. For a stream copied to the client that fails after it started.
  // An answer not started yet is dropped with the connection.
  virtual void abort() = 0;
  // Whether abort() was called.
  virtual bool aborted() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The pattern router.
// A pattern that conflicts with one registered before it.
class PatternConflict : public Error {
 public:
  using Error::Error;
};

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  // Throws velqor::Error for an invalid pattern or one that conflicts with
  // a registered one (the message names both).
  void handle(std::string_view pattern, Handler h);
  void serve(ResponseWriter& w, Request& r) const;
  // The handler and pattern a request would get ("" when none).
  std::pair<Handler, std::string> handler(Request& r) const;
  operator Handler() const;  // a handler bound to this mux (which must outlive it)

  struct Impl;

 private:
  std::unique_ptr<Impl> p_;
};

// Answers.
std::string statusText(int status);
void error(ResponseWriter& w, std::string_view msg, int status);
void notFound(ResponseWriter& w, Request& r);  // 404 "404 page not found"
// Location relative to the request path resolved and cleaned, query kept.
void redirect(ResponseWriter& w, Request& r, std::string_view url, int status);
void setCookie(ResponseWriter& w, const Cookie& c);
Handler stripPrefix(std::string prefix, Handler h);
// The type of the text after the last '.' of the name ("" when unknown).
std::string typeByExtension(std::string_view ext);  // ext with the dot: ".css"
std::string detectContentType(std::string_view data);
// Writes data as the answer to r: Content-Type from the name's extension
// (else sniffed) unless set, byte ranges, HEAD.
void serveContent(ResponseWriter& w, Request& r, std::string_view name, std::string_view data);
// Serves a tree of embedded files (GET and HEAD); directories get a listing.
Handler fileServer(std::span<const embed::File> files);

struct ServerConfig {
  std::string addr = "127.0.0.1:8080";  // host:port; ":port" listens on every address
  Handler handler{};
  Clock::duration readHeaderTimeout = std::chrono::seconds(10);
  Clock::duration idleTimeout = std::chrono::seconds(120);
  // A write that makes no progress for this long fails (a client that does not read).
  Clock::duration writeTimeout = std::chrono::seconds(120);
  // The request line and header fields together; more is answered 431.
  // Every connection may hold this much while a head arrives, so it stays
  // small (a front proxy passes no more than 32 KB either).
  size_t maxHeaderBytes = 32 << 10;
  // Past this many connections, the longest-idle keep-alive connection is
  // closed to make room; when none is idle, the new one gets 503.
  int maxConnections = 1024;
  // One client address holds no more than this many (0: no such limit), so
  // that one address cannot take every place: a connection from another
  // address counts from its accept; one from a loopback peer (the front
  // server, which carries many clients) counts each request while it runs,
  // under the address clientAddress gives for it. Past the limit: 503.
  int maxPerAddress = 0;
  // Handlers running at once (0: no limit). A request whose head has been
  // read waits for a place; it gives the place back when its handler
  // returns, and earlier when the handler waits on the client (reads a body
  // not yet received, sends 100 Continue, streams its answer, takes the
  // connection over) or calls aboutToWait with the request's context (the
  // agent's client does before every call). Past the database pool's
  // size, more handlers at once only queue on the pool, where every
  // statement of each meets them again.
  int maxRunning = 0;
  // The client a request of a loopback peer stands for (the front server's
  // X-Real-IP rule); unset or "": the loopback address itself.
  std::function<std::string(const Request&)> clientAddress{};
  const log::Logger* log = nullptr;  // default: standard error
  // Called for every answer the server makes itself, without the handler
  // (400 for a malformed head, 417, 431, 503): the status, its headers and
  // its plain-text body, which the hook may change (the panel adds the
  // headers every answer of its carries).
  std::function<void(int status, Header& header, std::string& body)> ownAnswer{};
};

class Server {
 public:
  explicit Server(ServerConfig cfg);
  ~Server();  // close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void listen();  // throws "listen tcp ADDR: reason"
  std::string address() const;  // after listen: "127.0.0.1:PORT"
  int port() const;
  void serve();   // accept loop; returns after shutdown() or close()
  void listenAndServe() {
    listen();
    serve();
  }
  // Graceful stop: stop accepting, close idle connections, wait for the
  // requests in flight (not for hijacked connections) until ctx is done;
  // then throws ctx's error and leaves them running (close() cuts them).
  void shutdown(const Context& ctx);
  void close();  // shuts every connection now

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace velqor::http
