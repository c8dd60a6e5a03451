// serve as a process: starts against PostgreSQL and the stand-in agent,
// answers, and stops cleanly on SIGTERM with a request in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "auth/auth.h"
#include "store/store.h"
#include "support/live.h"
#include "support/sim.h"
#include "support/testdb.h"

using namespace velqor;

namespace {

using live::dial;
using live::freePort;

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Panel {
  testsim::SimProcess sim;
  std::string dsn = testdb::createMigrated();
  std::string key = sim.dir + "/master.key", log = sim.dir + "/serve.log";
  int port = freePort();
  pid_t pid = -1;

  Panel() {
    std::ofstream(key) << "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
    ::chmod(key.c_str(), 0600);
  }
  ~Panel() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void start(const std::string& listen) {
    pid = live::spawnPanel({"serve", "-db-dsn", dsn, "-socket", sim.socket, "-master-key", key, "-listen", listen,
                            "-dns-resolvers", sim.dns},
                           log);
  }
  // The exit status, or -1 when the process did not end within the time.
  int wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  bool waitListening() {
    for (int i = 0; i < 500; i++) {
      int fd = dial(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

}  // namespace

TEST(Serve, AnswersAndStopsWithARequestInFlight) {
  Panel p;
  p.start("127.0.0.1:" + std::to_string(p.port));
  ASSERT_TRUE(p.waitListening()) << slurp(p.log);

  // A signed-in user whose form body is still on its way when SIGTERM comes.
  auto ctx = Context::background();
  auto st = store::New(store::Connect(ctx, p.dsn, 2));
  store::User u;
  u.Username = "alice";
  u.Email = "alice@x.test";
  u.PasswordHash = "h";
  u.Role = "customer";
  auto uid = st->CreateUser(ctx, u);
  auto tok = auth::NewToken();
  st->CreateSession(ctx, tok.hash, uid, {}, std::chrono::system_clock::now() + std::chrono::hours(1), "", "");
  std::string body = "_csrf=" + auth::CSRFToken(tok.hash) + "&domain=&back=%2Fdone";
  int fd = dial(p.port);
  ASSERT_GE(fd, 0);
  std::string head = "POST /context/domain HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: velqor_session=" + tok.text +
                     "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  std::string first = head + body.substr(0, 10);
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // What the HTTP server answers on its own carries the panel's headers.
  int bad = dial(p.port);
  ASSERT_GE(bad, 0);
  ASSERT_EQ(::write(bad, "GARBAGE\r\n\r\n", 11), 11);
  auto refused = readAll(bad);
  ::close(bad);
  EXPECT_EQ(refused.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("\r\nContent-Security-Policy: default-src 'self'"), std::string::npos) << refused;

  auto t0 = std::chrono::steady_clock::now();
  ::kill(p.pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // New connections are refused while the request in flight finishes.
  EXPECT_EQ(dial(p.port), -1);
  std::string rest = body.substr(10);
  ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  auto answer = readAll(fd);
  ::close(fd);
  EXPECT_NE(answer.find("HTTP/1.1 303"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Location: /done"), std::string::npos) << answer;
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0) << slurp(p.log);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  auto log = slurp(p.log);
  EXPECT_NE(log.find("level=INFO msg=\"velqor-web started\" listen=127.0.0.1:" + std::to_string(p.port) +
                     " version=v0.1.12"),
            std::string::npos)
      << log;
}

TEST(Serve, BusyAddressEndsWithTheBindError) {
  Panel p;
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(holder, 1);
  p.start("127.0.0.1:" + std::to_string(p.port));
  EXPECT_EQ(p.wait(std::chrono::seconds(20)), 1);
  ::close(holder);
  auto log = slurp(p.log);
  EXPECT_NE(log.find("velqor-web started"), std::string::npos) << log;
  EXPECT_NE(log.find("velqor-web: listen tcp 127.0.0.1:" + std::to_string(p.port)), std::string::npos) << log;
}

TEST(Serve, BadLoginPathStopsTheStart) {
  Panel p;
  p.pid = live::spawnPanel({"-db-dsn", p.dsn, "-socket", p.sim.socket, "-master-key", p.key, "-login-path", "/x"},
                           p.log);
  EXPECT_EQ(p.wait(std::chrono::seconds(20)), 1);
  EXPECT_EQ(slurp(p.log),
            "velqor-web: login path \"/x\" must be /login or look like /name with 6-40 letters, digits, '-' or '_'\n");
}
