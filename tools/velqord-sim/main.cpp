// velqord-sim: a stand-in for the agent daemon on a Unix socket, for tests
// and developer machines. It speaks the agent's envelope and streams, keeps
// plausible state in memory and files under a scratch folder, records the
// last request of every operation, and can be told to refuse an operation or
// to answer slowly.
//
// Control operations (never refused, slowed or recorded themselves), as JSON
// operations POST /v1/op/sim.<name> or POST /v1/sim/<name>, answered in the
// usual envelope:
//   sim.fail  {op, status, message, times, holding}
//                                           refuse op (times 0: until cleared);
//                                           with holding, only the calls whose
//                                           body holds that text
//   sim.slow  {op, ms}                      wait ms before answering op
//   sim.reply {op, status, result, pad, body, content_type}
//                                           answer op with this instead: the
//                                           envelope around result (pad adds a
//                                           member of that many bytes), or the
//                                           raw body when one is given
//   sim.cut   {op, bytes}                   send only the first bytes of the
//                                           answer to op (head included), then
//                                           close the connection
//   any of the four with {op, clear: true} removes the instruction
//   sim.last  {op}                          the last request of op (also GET /v1/sim/last/<op>);
//                                           its "count" is the number of requests of op so far
//   sim.state {...}                         merges into the state and returns it (also GET /v1/sim/state)
//   sim.reset {}                            forgets instructions, requests and state
// Stream names for these: file.upload, file.download, db.dump, backup.file, shell.
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include "base/flags.h"
#include "base/strings.h"
#include "beneath.h"
#include "sim.h"

namespace velqord_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using boost::system::error_code;
using Query = std::map<std::string, std::vector<std::string>>;

constexpr std::size_t kMaxPayload = 16 << 20;
constexpr std::size_t kChunk = 64 * 1024;

struct Failure {
  int status;
  std::string message;
  int times;  // 0: until cleared
  std::string holding;  // only calls whose body holds this text; "": every call
};
struct Canned {
  int status;
  json result;
  long long pad;
  std::optional<std::string> body;
  std::string contentType;
};

// Instructions and records; guarded by Sim::mu.
struct Control {
  std::map<std::string, Failure> fails;
  std::map<std::string, int> slow;
  std::map<std::string, Canned> replies;
  std::map<std::string, long long> cuts;
  std::map<std::string, json> last;
  std::map<std::string, long long> counts;  // requests per op
};

Sim sim;
Control control;
bool verbose = false;

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
               std::isxdigit((unsigned char)s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Query parseQuery(std::string_view q) {
  Query out;
  for (auto part : velqor::str::split(q, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = percentDecode(part.substr(0, eq), true);
    auto v = eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1), true);
    out[k].push_back(v);
  }
  return out;
}

std::string first(const Query& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

json queryJSON(const Query& q) {
  json j = json::object();
  for (const auto& [k, v] : q) j[k] = v.size() == 1 ? json(v.front()) : json(v);
  return j;
}

// The path below base named by rel; ".." cannot climb out, and neither can a
// symbolic link met on the way.
fs::path confined(const fs::path& base, const std::string& rel) {
  if (rel.find('\0') != std::string::npos) throw Refusal{400, "invalid path"};
  std::string clean = velqor::str::cleanPath("/" + rel);
  fs::create_directories(base);
  auto canonBase = fs::canonical(base);
  auto canon = fs::weakly_canonical(canonBase / clean.substr(1));
  auto rb = canonBase.begin();
  auto rc = canon.begin();
  for (; rb != canonBase.end(); ++rb, ++rc)
    if (rc == canon.end() || *rb != *rc) throw Refusal{403, "path escapes the scratch folder"};
  return canon;
}

class Connection {
 public:
  explicit Connection(local::socket s) : sock_(std::move(s)) {}

  void run() {
    try {
      while (one()) {
      }
    } catch (const Cut&) {
      error_code ec;
      sock_.shutdown(local::socket::shutdown_both, ec);
    } catch (const std::exception& e) {
      if (verbose) std::cerr << "velqord-sim: connection: " << e.what() << "\n";
    }
  }

 private:
  using Parser = http::request_parser<http::buffer_body>;

  // Thrown when a cut answer has used up its bytes: the connection ends.
  struct Cut {};

  void writeAll(std::string_view data) {
    if (cutLeft_ >= 0) {
      auto n = std::min<std::size_t>(data.size(), static_cast<std::size_t>(cutLeft_));
      asio::write(sock_, asio::buffer(data.data(), n));
      cutLeft_ -= static_cast<long long>(n);
      if (n < data.size() || cutLeft_ == 0) throw Cut{};
      return;
    }
    asio::write(sock_, asio::buffer(data.data(), data.size()));
  }

  void respond(int status, std::string_view contentType, std::string_view body, bool keep) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    h += "Content-Type: " + std::string(contentType) + "\r\n";
    h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keep) h += "Connection: close\r\n";
    h += "\r\n";
    h += body;
    writeAll(h);
  }
  void envelope(int status, const json& result, bool keep) {
    respond(status, "application/json", json{{"ok", true}, {"result", result}}.dump() + "\n", keep);
  }
  void refuse(int status, const std::string& message, bool keep) {
    respond(status, "application/json", json{{"ok", false}, {"error", message}}.dump() + "\n", keep);
  }

  // Up to n body bytes into out; 0 at the end of the body.
  std::size_t readSome(Parser& p, char* out, std::size_t n) {
    if (p.is_done()) return 0;
    for (;;) {
      p.get().body().data = out;
      p.get().body().size = n;
      error_code ec;
      http::read_some(sock_, buf_, p, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw boost::system::system_error(ec);
      std::size_t got = n - p.get().body().size;
      if (got || p.is_done()) return got;
    }
  }

  std::string readBody(Parser& p, std::size_t limit) {
    std::string data;
    char chunk[kChunk];
    while (std::size_t n = readSome(p, chunk, sizeof chunk)) {
      if (data.size() + n > limit) throw Refusal{413, "payload too large"};
      data.append(chunk, n);
    }
    return data;
  }

  bool one() {
    Parser p;
    p.body_limit(boost::none);
    p.header_limit(64 * 1024);
    error_code ec;
    http::read_header(sock_, buf_, p, ec);
    if (ec) return false;
    const auto& req = p.get();
    std::string target(req.target());
    auto qm = target.find('?');
    std::string path = target.substr(0, qm);
    Query query = qm == std::string::npos ? Query{} : parseQuery(std::string_view(target).substr(qm + 1));
    bool keep = req.keep_alive();
    bool post = req.method() == http::verb::post;
    bool get = req.method() == http::verb::get;
    if (verbose) std::cerr << "velqord-sim: " << req.method_string() << " " << target << "\n";

    if (path.starts_with("/v1/sim/")) return controlRequest(p, path.substr(8), keep);

    std::string op;
    if (post && path.starts_with("/v1/op/")) {
      op = percentDecode(path.substr(7), false);
      if (op.starts_with("sim.")) return controlRequest(p, op.substr(4), keep);
    } else if (post && path == "/v1/file/upload") {
      op = "file.upload";
    } else if (get && path == "/v1/file/download") {
      op = "file.download";
    } else if (get && path == "/v1/db/dump") {
      op = "db.dump";
    } else if (get && path == "/v1/backup/file") {
      op = "backup.file";
    } else if (post && path == "/v1/shell") {
      op = "shell";
    } else {
      readBody(p, kMaxPayload);
      refuse(404, "no such endpoint: " + std::string(req.method_string()) + " " + path, keep);
      return keep;
    }

    // The request as recorded; a Call's body is read first.
    json record{{"op", op},
                {"query", queryJSON(query)},
                {"host", std::string(req[http::field::host])},
                {"content_type", std::string(req[http::field::content_type])},
                {"at", nowRFC3339()}};
    std::string raw;
    bool isCall = op != "file.upload" && op != "file.download" && op != "db.dump" && op != "backup.file" &&
                  op != "shell";
    if (isCall) {
      try {
        raw = readBody(p, kMaxPayload);
      } catch (const Refusal& r) {
        refuse(r.status, r.message, false);
        return false;
      }
      record["raw"] = raw;
      record["payload"] = json::parse(raw, nullptr, false);
      if (record["payload"].is_discarded()) record["payload"] = nullptr;
    }
    if (op == "file.upload")
      record["transfer"] = req.chunked() ? "chunked" : req.has_content_length() ? "length" : "none";

    std::optional<Failure> fail;
    std::optional<Canned> canned;
    int slowMs = 0;
    {
      std::lock_guard lk(sim.mu);
      record["count"] = ++control.counts[op];
      control.last[op] = record;
      if (auto it = control.fails.find(op);
          it != control.fails.end() && raw.find(it->second.holding) != std::string::npos) {
        fail = it->second;
        if (it->second.times > 0 && --it->second.times == 0) control.fails.erase(it);
      }
      if (auto it = control.replies.find(op); it != control.replies.end()) canned = it->second;
      if (auto it = control.slow.find(op); it != control.slow.end()) slowMs = it->second;
      if (auto it = control.cuts.find(op); it != control.cuts.end()) cutLeft_ = it->second;
    }
    if (slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));

    // A stream request's body is left unread when it is refused: the
    // connection is closed after the answer.
    bool keepAfter = keep && (isCall || op != "file.upload");
    if (fail) {
      refuse(fail->status, fail->message, keepAfter);
      return keepAfter;
    }
    if (canned) {
      if (op == "shell" && canned->status == 101) {
        writeAll("HTTP/1.1 101 Switching Protocols\r\n\r\n");  // no protocol named: nothing to switch to
        return false;
      }
      if (canned->body) {
        respond(canned->status, canned->contentType, *canned->body, keepAfter);
      } else {
        json env{{"ok", true}, {"result", canned->result}};
        if (canned->pad > 0) env["pad"] = std::string(static_cast<std::size_t>(canned->pad), 'x');
        respond(canned->status, "application/json", env.dump() + "\n", keepAfter);
      }
      return keepAfter;
    }

    try {
      if (isCall) return callOp(op, record["payload"], raw, keep);
      if (op == "file.upload") return upload(p, query, keep);
      if (op == "file.download") return download(query, keep);
      if (op == "db.dump") return dump(query, keep);
      if (op == "backup.file") return backupFile(query, keep);
      return shell(p, query);
    } catch (const Refusal& r) {
      refuse(r.status, r.message, keepAfter);
      return keepAfter;
    } catch (const fs::filesystem_error& e) {
      refuse(500, e.code().message(), keepAfter);
      return keepAfter;
    }
  }

  bool callOp(const std::string& op, const json& payload, const std::string& raw, bool keep) {
    auto& ops = operations();
    auto it = ops.find(op);
    if (it == ops.end()) {
      refuse(404, "unknown operation " + velqor::str::quote(op), keep);
      return keep;
    }
    if (payload.is_null() && !raw.empty()) {
      refuse(400, "invalid payload: not JSON", keep);
      return keep;
    }
    if (!payload.is_object()) {
      refuse(400, "invalid payload: a JSON object is expected", keep);
      return keep;
    }
    json result;
    try {
      std::lock_guard lk(sim.mu);
      result = it->second(sim, payload);
    } catch (const Refusal& r) {
      refuse(r.status, r.message, keep);
      return keep;
    } catch (const json::exception& e) {
      refuse(400, std::string("invalid payload: ") + e.what(), keep);
      return keep;
    }
    envelope(200, result, keep);
    return keep;
  }

  // Files of the file manager live under <root>/home/<user>/; both streams
  // reach them only beneath that folder (beneath.h), like the operations.
  // A stream's path is read relative to the home, as it always was:
  // "../../x" names <home>/x.
  static std::string streamPath(const Query& q) {
    auto rel = velqor::str::cleanPath("/" + first(q, "path")).substr(1);
    if (rel.empty()) throw Refusal{400, "missing path"};
    return rel;
  }

  bool upload(Parser& p, const Query& q, bool keep) {
    auto home = openHome(sim, first(q, "user"));
    auto rel = streamPath(q);
    auto leaf = openParent(home.get(), rel, true);
    struct stat st{};
    if (::fstatat(leaf.dir.get(), leaf.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) throw Refusal{409, "a folder of that name exists"};
      if (first(q, "overwrite") != "1") throw Refusal{409, "file exists"};
    }
    static std::atomic<unsigned> seq{0};
    auto tmp = ".upload-" + std::to_string(::getpid()) + "-" + std::to_string(++seq);
    long long size = 0;
    {
      Fd out(::openat(leaf.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (out.get() < 0) throw Refusal{500, "cannot create the file"};
      std::vector<char> chunk(kChunk);
      try {
        while (std::size_t n = readSome(p, chunk.data(), chunk.size())) {
          for (std::size_t off = 0; off < n;) {
            ssize_t w = ::write(out.get(), chunk.data() + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw Refusal{507, "cannot write the file"};
            off += static_cast<std::size_t>(w);
          }
          size += static_cast<long long>(n);
        }
      } catch (...) {
        ::unlinkat(leaf.dir.get(), tmp.c_str(), 0);
        throw;
      }
    }
    // A rename replaces a link in the last element, never what it points to.
    if (::renameat(leaf.dir.get(), tmp.c_str(), leaf.dir.get(), leaf.name.c_str()) < 0) {
      int err = errno;
      ::unlinkat(leaf.dir.get(), tmp.c_str(), 0);
      throw refusalOf(err, rel);
    }
    {
      std::lock_guard lk(sim.mu);
      control.last["file.upload"]["bytes"] = size;
    }
    envelope(200, json{{"size", size}}, keep);
    return keep;
  }

  // Sends an open file with its length.
  bool sendFd(Fd f, bool keep) {
    struct stat st{};
    if (::fstat(f.get(), &st) < 0) throw Refusal{403, "cannot open the file"};
    if (S_ISDIR(st.st_mode)) throw Refusal{400, "is a directory"};
    if (!S_ISREG(st.st_mode)) throw Refusal{400, "not a regular file"};
    std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(st.st_size) + "\r\n" + (keep ? "" : "Connection: close\r\n") + "\r\n";
    writeAll(h);
    std::vector<char> chunk(kChunk);
    ssize_t n;
    while ((n = ::read(f.get(), chunk.data(), chunk.size())) > 0)
      writeAll(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    return keep;
  }

  // Sends a file with its length.
  bool sendFile(const fs::path& file, bool keep) {
    Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) throw Refusal{403, "cannot open the file"};
    return sendFd(std::move(f), keep);
  }

  bool download(const Query& q, bool keep) {
    auto home = openHome(sim, first(q, "user"));
    auto rel = streamPath(q);
    return sendFd(openBeneath(home.get(), rel, O_RDONLY), keep);
  }

  // A dump is the file <root>/db/<engine>/<name>.dump when there is one, or a
  // small generated one; sent chunked, without a length, a piece at a time
  // as it is read (a dump may be larger than the memory at hand).
  bool dump(const Query& q, bool keep) {
    auto engine = first(q, "engine");
    auto name = first(q, "name");
    {
      std::lock_guard lk(sim.mu);
      bool installed = false;
      for (const auto& e : sim.state["engines"])
        if (e == engine) installed = true;
      if (!installed) throw Refusal{404, "database engine " + engine + " is not installed"};
    }
    checkName("database name", name);
    auto file = sim.root / "db" / engine / (name + ".dump");
    std::ifstream in;
    std::string generated;
    std::error_code ec;
    if (fs::exists(file, ec)) {
      in.open(file, std::ios::binary);
      if (!in) throw Refusal{500, "cannot open the dump"};
    } else {
      generated = "-- " + engine + " dump of database " + name + " (" + nowRFC3339() + ")\n";
      generated += engine == "mongodb" ? "{\"collections\":[]}\n" : "BEGIN;\nCOMMIT;\n";
    }
    std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n";
    if (!keep) h += "Connection: close\r\n";
    writeAll(h + "\r\n");
    auto chunk = [&](std::string_view part) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      writeAll(size);
      writeAll(part);
      writeAll("\r\n");
    };
    if (in.is_open()) {
      std::vector<char> buf(kChunk);
      while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (auto n = in.gcount(); n > 0) chunk(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      }
    } else {
      chunk(generated);
    }
    writeAll("0\r\n\r\n");
    return keep;
  }

  // Backup files live under <root>/backups/<snapshot>/<owner>/.
  bool backupFile(const Query& q, bool keep) {
    auto snapshot = first(q, "snapshot");
    auto owner = first(q, "owner");
    checkName("snapshot", snapshot);
    checkName("owner", owner);
    auto rel = first(q, "file");
    if (velqor::str::cleanPath("/" + rel) == "/") throw Refusal{400, "missing file"};
    auto file = confined(sim.root / "backups" / snapshot / owner, rel);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw Refusal{404, "no such file in the snapshot"};
    return sendFile(file, keep);
  }

  // The terminal: frames over a real shell (ops_shell.cpp), or every byte
  // back as it was sent when the state asks for the echo.
  bool shell(Parser& p, const Query& q) {
    const auto& req = p.get();
    bool upgrade = velqor::str::equalFold(std::string(req[http::field::upgrade]), "velqor-shell");
    bool connUpgrade = false;
    std::string connection(req[http::field::connection]);  // split gives views into it
    for (auto t : velqor::str::split(connection, ","))
      if (velqor::str::equalFold(velqor::str::trimSpace(t), "upgrade")) connUpgrade = true;
    if (!upgrade || !connUpgrade) throw Refusal{400, "the terminal needs an upgrade to velqor-shell"};
    auto login = first(q, "login");
    checkName("login", login);
    readBody(p, kMaxPayload);
    std::string greeting;
    bool echo = false;
    {
      std::lock_guard lk(sim.mu);
      greeting = sim.state.value("shell_greeting", "");
      echo = sim.state.value("shell_echo", false);
    }
    writeAll("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: velqor-shell\r\n\r\n" + greeting);
    std::string pending(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    if (!echo) {
      runShell(sim, sock_.native_handle(), std::move(pending), login, [](const json& frame) {
        std::lock_guard lk(sim.mu);
        auto& frames = control.last["shell"]["frames"];
        frames.push_back(frame);
        if (frames.size() > 500) frames.erase(frames.begin());
      });
      return false;
    }
    if (!pending.empty()) writeAll(pending);
    char chunk[4096];
    for (;;) {
      error_code ec;
      std::size_t n = sock_.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      writeAll(std::string_view(chunk, n));
    }
    error_code ec;
    sock_.shutdown(local::socket::shutdown_send, ec);
    return false;
  }

  json controlOp(const std::string& name, const json& p) {
    std::lock_guard lk(sim.mu);
    auto op = p.value("op", "");
    bool clear = p.value("clear", false);
    if (name == "fail" || name == "slow" || name == "reply" || name == "cut") {
      if (op.empty()) throw Refusal{400, "missing op"};
      if (name == "fail") {
        if (clear) return control.fails.erase(op), json(nullptr);
        control.fails[op] = Failure{p.value("status", 500), p.value("message", "simulated failure"),
                                    p.value("times", 0), p.value("holding", "")};
      } else if (name == "cut") {
        if (clear) return control.cuts.erase(op), json(nullptr);
        control.cuts[op] = std::max(0LL, p.value("bytes", 0LL));
      } else if (name == "slow") {
        if (clear) return control.slow.erase(op), json(nullptr);
        control.slow[op] = p.value("ms", 0);
      } else {
        if (clear) return control.replies.erase(op), json(nullptr);
        Canned c{p.value("status", 200), p.value("result", json(nullptr)), p.value("pad", 0LL), std::nullopt,
                 p.value("content_type", "application/json")};
        if (p.contains("body")) c.body = p["body"].get<std::string>();
        control.replies[op] = c;
      }
      return nullptr;
    }
    if (name == "last") {
      auto it = control.last.find(op);
      if (it == control.last.end()) throw Refusal{404, "no request of " + velqor::str::quote(op) + " yet"};
      return it->second;
    }
    if (name == "state") {
      if (!p.empty()) sim.state.merge_patch(p);
      return sim.state;
    }
    if (name == "reset") {
      control = Control{};
      sim.state = defaultState();
      mongoReset(sim);
      return nullptr;
    }
    throw Refusal{404, "unknown control operation " + velqor::str::quote(name)};
  }

  bool controlRequest(Parser& p, std::string name, bool keep) {
    json payload = json::object();
    try {
      auto raw = readBody(p, kMaxPayload);
      if (p.get().method() == http::verb::get && name.starts_with("last/")) {
        payload = {{"op", percentDecode(name.substr(5), false)}};
        name = "last";
      } else if (!raw.empty()) {
        payload = json::parse(raw);
      }
      envelope(200, controlOp(name, payload), keep);
    } catch (const Refusal& r) {
      refuse(r.status, r.message, keep);
    } catch (const json::exception& e) {
      refuse(400, std::string("invalid payload: ") + e.what(), keep);
    }
    return keep;
  }

  local::socket sock_;
  beast::flat_buffer buf_;
  long long cutLeft_ = -1;  // bytes the current answer may still send; -1: no cut
};

int run(int argc, char** argv) {
  velqor::FlagSet flags("velqord-sim");
  std::string socketPath, root, version;
  flags.stringVar(&socketPath, "socket", "/run/velqor/agent.sock", "Unix socket to listen on");
  flags.stringVar(&root, "root", "", "scratch folder for files, dumps and backups (default: a new temporary folder)");
  flags.stringVar(&version, "version", "0.1.0-sim", "agent version reported by system.ping");
  flags.boolVar(&verbose, "verbose", false, "log every request");
  std::string importSource = VELQOR_IMPORT_SOURCE;
  flags.stringVar(&importSource, "import-source", importSource,
                  "the folder that plays the DirectAdmin source of the import operations");
  std::string dnsAddr, dnsAddrFile;
  flags.stringVar(&dnsAddr, "dns", "",
                  "also answer DNS questions from the zones over UDP on this loopback address (127.0.0.1:0 picks a port)");
  flags.stringVar(&dnsAddrFile, "dns-addr-file", "", "write the address the DNS listener got into this file");
  std::string mongoAddr, mongoAddrFile;
  flags.stringVar(&mongoAddr, "mongo", "",
                  "also serve the MongoDB databases over TCP on this loopback address (127.0.0.1:0 picks a port)");
  flags.stringVar(&mongoAddrFile, "mongo-addr-file", "", "write the address the MongoDB listener got into this file");
  std::string err;
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.parse(args, &err)) {
    case velqor::FlagSet::Result::Help:
      std::cerr << flags.usage();
      return 0;
    case velqor::FlagSet::Result::Error:
      std::cerr << err << "\n" << flags.usage();
      return 2;
    case velqor::FlagSet::Result::Ok:
      break;
  }
  // A table that lists a name twice is the stand-in's own fault: refuse to
  // start rather than answer one of the two silently.
  try {
    operations();
  } catch (const std::exception& e) {
    std::cerr << "velqord-sim: " << e.what() << "\n";
    return 1;
  }
  if (root.empty()) {
    char tmpl[] = "/tmp/velqord-sim.XXXXXX";
    if (!::mkdtemp(tmpl)) {
      std::perror("velqord-sim: mkdtemp");
      return 1;
    }
    root = tmpl;
  }
  fs::create_directories(root);
  sim.root = fs::canonical(root);
  sim.version = version;
  sim.importSource = importSource;
  sim.state = defaultState();

  // SIGINT and SIGTERM remove the socket file before leaving.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io;
  std::error_code ec;
  if (fs::is_socket(socketPath, ec)) fs::remove(socketPath, ec);
  if (auto dir = fs::path(socketPath).parent_path(); !dir.empty()) fs::create_directories(dir, ec);
  local::acceptor acceptor(io);
  try {
    acceptor.open();
    acceptor.bind(local::endpoint(socketPath));
    acceptor.listen(128);
  } catch (const std::exception& e) {
    std::cerr << "velqord-sim: listen on " << socketPath << ": " << e.what() << "\n";
    return 1;
  }
  ::chmod(socketPath.c_str(), 0660);
  if (!dnsAddr.empty()) {
    // Ready before the socket accepts: whoever waits for the socket finds the address.
    try {
      auto got = startDNS(sim, dnsAddr);
      std::cerr << "velqord-sim: answering DNS on " << got << "\n";
      if (!dnsAddrFile.empty()) {
        std::ofstream(dnsAddrFile + ".tmp") << got << "\n";
        fs::rename(dnsAddrFile + ".tmp", dnsAddrFile);
      }
    } catch (const std::exception& e) {
      std::cerr << "velqord-sim: " << e.what() << "\n";
      return 1;
    }
  }
  if (!mongoAddr.empty()) {
    try {
      auto got = startMongo(sim, mongoAddr);
      std::cerr << "velqord-sim: answering MongoDB on " << got << "\n";
      if (!mongoAddrFile.empty()) {
        std::ofstream(mongoAddrFile + ".tmp") << got << "\n";
        fs::rename(mongoAddrFile + ".tmp", mongoAddrFile);
      }
    } catch (const std::exception& e) {
      std::cerr << "velqord-sim: " << e.what() << "\n";
      return 1;
    }
  }
  std::thread([set, socketPath] {
    int sig = 0;
    sigwait(&set, &sig);
    ::unlink(socketPath.c_str());
    std::_Exit(0);
  }).detach();
  std::cerr << "velqord-sim: listening on " << socketPath << ", files under " << sim.root.string() << "\n";

  for (;;) {
    local::socket s(io);
    boost::system::error_code aec;
    acceptor.accept(s, aec);
    if (aec) continue;
    std::thread([s = std::move(s)]() mutable { Connection(std::move(s)).run(); }).detach();
  }
}

}  // namespace
}  // namespace velqord_sim

int main(int argc, char** argv) { return velqord_sim::run(argc, argv); }
