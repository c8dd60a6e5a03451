// The panel's side of the agent transport: JSON operations and byte streams
// over HTTP/1.1 on the agent's Unix socket. Nothing here exposes the HTTP
// library; callers see JSON values, readers and a connection handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/errors.h"

namespace velqor::client {

// "cannot reach velqord": no reply (socket missing, agent down, connect
// time-out, call time-out, cancellation, broken connection). The cause is
// kept in the chain, so is(e, ErrDeadlineExceeded) still answers.
extern const Sentinel ErrUnreachable;
// "velqord returned an invalid response": a reply that is not the expected
// JSON object, or was cut at its size cap.
extern const Sentinel ErrInvalidResponse;
// "velqord did not hand over the connection": a 101 reply to the terminal
// upgrade that does not switch protocols.
extern const Sentinel ErrNotHandedOver;

// The agent's refusal: the HTTP status of the reply and its `error` text.
// Reads "velqord: <Message> (HTTP <Status>)".
class Error : public velqor::Error {
 public:
  Error(int status, std::string message);
  int Status;
  std::string Message;
};

// The HTTP status of the agent's answer in e's chain of errors, 0 when the
// agent gave none (it could not be reached, its reply did not read, or the
// failure is not the agent's). Refusals are told apart by this, never by text.
int refusalStatus(const std::exception& e);

// Limits of the transport.
inline constexpr std::size_t kMaxCallReply = 8 << 20;    // Call replies
inline constexpr std::size_t kMaxReply = 1 << 20;        // every other reply read whole
inline constexpr std::chrono::seconds kCallTimeout{660};  // one Call, connect to end of body
inline constexpr std::chrono::seconds kConnectTimeout{5};

// Query parameters: name to list of values. Encoded with the names sorted and
// values escaped as in HTML form encoding ("a b&c" -> "a+b%26c").
using Query = std::map<std::string, std::vector<std::string>>;
std::string encodeQuery(const Query& q);

// A byte stream read by pulling. Streams handed out by the Daemon belong to
// the caller; destroying one closes it.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; returns 0 only at the end of the stream.
  // Throws on failure (a broken connection, the caller's context done).
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  // Releases the stream early; later reads return 0. Idempotent.
  virtual void close() {}
};

// A Reader over text held in memory: request bodies and fakes in tests.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  std::size_t read(char* buf, std::size_t n) override;
  void close() override { pos_ = data_.size(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Reads a stream to its end into memory (small replies; tests).
std::string readAll(Reader& r);

// The upgraded terminal connection: a two-way byte stream. read() and
// write() may run at the same time on two threads (one reader, one writer).
class Conn : public Reader {
 public:
  // Writes all of data; throws when the connection is broken.
  virtual void write(std::string_view data) = 0;
  // Ends the writing direction; the peer reads end of stream.
  virtual void closeWrite() = 0;

  // For event loops: hands over the socket descriptor together with the
  // bytes already read from it and not yet returned by read(). Afterwards the
  // Conn owns nothing; the caller closes the descriptor. A Conn that is not
  // backed by a socket answers fd -1 (use read/write then).
  struct Released {
    int fd = -1;
    std::string pending;
  };
  virtual Released release() { return {}; }
};

// A download: the body and its declared length (-1 when the reply gave none).
struct DownloadReply {
  std::unique_ptr<Reader> body;
  int64_t length = -1;
};

// The agent as the panel sees it; the only way the panel reaches the agent.
// Every operation takes the caller's context first and ends when it is done.
// Failures are thrown: client::Error for a refusal, velqor::Error with
// ErrUnreachable or ErrInvalidResponse otherwise.
class Daemon {
 public:
  virtual ~Daemon() = default;

  // GET /v1/backup/file: one file of a backup snapshot.
  virtual std::unique_ptr<Reader> BackupFile(const Context& ctx, const std::string& snapshot,
                                             const std::string& owner, const std::string& file) = 0;
  // POST /v1/op/<op> with the payload ("{}" when it is null); returns the
  // reply's `result` (null when the reply has none).
  virtual nlohmann::json Call(const Context& ctx, const std::string& op,
                              const nlohmann::json& payload = nullptr) = 0;
  // The same with the payload written out already as a JSON object: for an
  // operation whose keys go out in an order of their own (a json value keeps
  // its keys sorted). This fallback reads the text back into a value for
  // Call, which suits stand-ins in tests; the client sends the text as is.
  virtual nlohmann::json CallRaw(const Context& ctx, const std::string& op, const std::string& body);
  // GET /v1/file/download?<query>.
  virtual DownloadReply Download(const Context& ctx, const Query& query) = 0;
  // GET /v1/db/dump: a database dump.
  virtual std::unique_ptr<Reader> DumpDatabase(const Context& ctx, const std::string& engine,
                                               const std::string& name) = 0;
  // POST /v1/shell with the upgrade to the terminal protocol.
  virtual std::unique_ptr<Conn> Shell(const Context& ctx, const std::string& login) = 0;
  // POST /v1/file/upload?<query> streaming body; length -1 sends it chunked.
  // Returns the bytes the agent wrote.
  virtual int64_t Upload(const Context& ctx, const Query& query, Reader& body, int64_t length = -1) = 0;
};

// Replies are decoded without regard to the case of their keys: a member is
// found by its exact name first, then by a name equal to it ignoring ASCII
// case. nullptr when obj is not an object or lacks the member.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key);

// The member converted to T; def when it is absent, null or of another type.
// Lenient on purpose (tests and the stand-in's controls); pages and jobs use
// the typed operations of client/ops/, which refuse a value of another type.
template <class T>
T get(const nlohmann::json& obj, std::string_view key, T def = T{}) {
  auto m = member(obj, key);
  if (!m || m->is_null()) return def;
  try {
    return m->get<T>();
  } catch (const nlohmann::json::exception&) {
    return def;
  }
}

// The transport over the agent's Unix socket. One Client serves every
// request handler and job at once; idle connections are kept for reuse.
class Client : public Daemon {
 public:
  struct Options {
    std::chrono::milliseconds callTimeout = kCallTimeout;
    std::chrono::milliseconds connectTimeout = kConnectTimeout;
  };
  explicit Client(std::string socketPath);
  Client(std::string socketPath, Options opts);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::unique_ptr<Reader> BackupFile(const Context& ctx, const std::string& snapshot, const std::string& owner,
                                     const std::string& file) override;
  nlohmann::json Call(const Context& ctx, const std::string& op, const nlohmann::json& payload = nullptr) override;
  nlohmann::json CallRaw(const Context& ctx, const std::string& op, const std::string& body) override;
  DownloadReply Download(const Context& ctx, const Query& query) override;
  std::unique_ptr<Reader> DumpDatabase(const Context& ctx, const std::string& engine,
                                       const std::string& name) override;
  std::unique_ptr<Conn> Shell(const Context& ctx, const std::string& login) override;
  int64_t Upload(const Context& ctx, const Query& query, Reader& body, int64_t length = -1) override;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

// The client for the agent's socket (the -socket flag).
std::shared_ptr<Client> New(const std::string& socketPath);

}  // namespace velqor::client
