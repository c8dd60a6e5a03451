// The agent client's reply decoding: a stand-in on a Unix socket answers
// every request with the input's bytes (after the first) as the raw HTTP
// reply; the first byte picks the operation. Whatever the reply, the client
// answers with a value or one of its own errors, and a download yields
// exactly the length its reply declared.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "client/client.h"
#include "input.h"

using namespace velqor;

namespace {

class Agent {
 public:
  Agent() : path_("/tmp/velqor-fuzz-agent-" + std::to_string(::getpid()) + ".sock") {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0)
      fuzz::fail("cannot listen", path_);
    std::thread([this] { loop(); }).detach();
  }
  ~Agent() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  void answer(std::string_view reply) {
    std::lock_guard lock(mu_);
    reply_ = reply;
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  // Reads the request head and its Content-Length body, then answers.
  void serve(int c) {
    std::string in;
    char buf[4096];
    size_t head;
    while ((head = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    std::string lower = in.substr(0, head);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) length = std::stoul(lower.substr(p + 17));
    while (in.size() < head + 4 + length) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string reply;
    {
      std::lock_guard lock(mu_);
      reply = reply_;
    }
    for (size_t off = 0; off < reply.size();) {
      ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::mutex mu_;
  std::string reply_;
};

Agent& agent() {
  static Agent a;
  return a;
}

void use(const nlohmann::json& result) {
  (void)client::get<std::string>(result, "name");
  (void)client::get<int64_t>(result, "size", -1);
  (void)client::get<bool>(result, "ok");
  (void)client::get<std::vector<std::string>>(result, "items");
  (void)client::get<std::map<std::string, int64_t>>(result, "counts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  agent().answer(fuzz::text(data + 1, size - 1));
  client::Client c(agent().path(), {.callTimeout = std::chrono::seconds(5), .connectTimeout = std::chrono::seconds(5)});
  auto ctx = Context::background();
  try {
    switch (data[0] % 4) {
      case 0:
        use(c.Call(ctx, "site.create", {{"domain", "example.com"}}));
        break;
      case 1: {
        client::StringReader body("abc");
        (void)c.Upload(ctx, {{"path", {"/home/a/x"}}}, body, 3);
        break;
      }
      case 2: {
        auto d = c.Download(ctx, {{"path", {"/home/a/x"}}});
        auto got = client::readAll(*d.body);
        if (d.length >= 0)
          fuzz::check(got.size() == static_cast<size_t>(d.length), "a download of another length than declared");
        break;
      }
      case 3: {
        auto conn = c.Shell(ctx, "jane");
        (void)client::readAll(*conn);
        break;
      }
    }
  } catch (const velqor::Error&) {
    // A refusal, an invalid reply or a broken connection: all reported as such.
  }
  return 0;
}
