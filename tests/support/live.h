// What the fault tests share: a plain HTTP/1.1 client on loopback, the
// browser check solved, and a private PostgreSQL cluster the test can stop
// and start.
#pragma once

#include <arpa/inet.h>
#include <sys/prctl.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/strings.h"
#include "support/powsolve.h"

namespace live {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}


// Starts `velqor-web ARGS...` ($VELQOR_BUILD_DIR/velqor-web, else the build's
// own) with its standard error in logPath; the process dies with the test.
inline pid_t spawnPanel(const std::vector<std::string>& args, const std::string& logPath) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    std::string bin = VELQOR_WEB_BIN;
    if (const char* b = std::getenv("VELQOR_BUILD_DIR")) bin = std::string(b) + "/velqor-web";
    std::vector<char*> argv{bin.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

struct Reply {
  int status = 0;  // 0: no answer (refused, cut or timed out)
  std::string head, body;
  Clock::duration took{};
  std::string header(const std::string& name) const {
    std::smatch m;
    std::regex re("\r\n" + name + ": ([^\r]*)", std::regex::icase);
    return std::regex_search(head, m, re) ? m[1].str() : "";
  }
  // The value of a cookie the answer sets.
  std::string cookie(const std::string& name) const {
    std::smatch m;
    std::regex re("\r\nSet-Cookie: " + name + "=([^;\r]*)", std::regex::icase);
    return std::regex_search(head, m, re) ? m[1].str() : "";
  }
};

// One request on a new connection ("Connection: close"), read to the end or
// until the limit. headers: more header lines, each ending in CRLF.
inline Reply fetch(int port, const std::string& method, const std::string& target, const std::string& cookies = "",
                   const std::string& form = "", Clock::duration limit = 30s, const std::string& headers = "") {
  Reply out;
  auto t0 = Clock::now();
  int fd = dial(port);
  if (fd < 0) return out;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!cookies.empty()) req += "Cookie: " + cookies + "\r\n";
  req += headers;
  if (!form.empty())
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) + "\r\n";
  req += "\r\n" + form;
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return out;
  }
  std::string raw;
  char buf[8192];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t0 + limit - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out.took = Clock::now() - t0;
  auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return out;
  out.status = std::atoi(raw.c_str() + 9);
  out.head = raw.substr(0, end + 2);
  out.body = raw.substr(end + 4);
  return out;
}

inline std::string solve(const std::string& challenge) { return testpow::solve(challenge); }

// A form page's browser check and form token, ready to post: the fields
// _csrf, pow and pow_n, and the cookie to send.
struct Form {
  std::string fields, cookies;
};
inline Form formOf(const Reply& page) {
  std::smatch m;
  std::string pow;
  if (std::regex_search(page.body, m, std::regex("name=\"pow\" value=\"([^\"]*)\""))) pow = m[1].str();
  std::string csrf;
  if (std::regex_search(page.body, m, std::regex("name=\"_csrf\" value=\"([^\"]*)\""))) csrf = m[1].str();
  std::string enc;
  for (char c : pow) enc += c == ':' ? std::string("%3A") : std::string(1, c);
  return {"_csrf=" + csrf + "&pow=" + enc + "&pow_n=" + solve(pow), "velqor_csrf=" + page.cookie("velqor_csrf")};
}

inline std::string sourceDir() {
  const char* s = std::getenv("VELQOR_SOURCE_DIR");
  return s ? s : VELQOR_SOURCE;
}

inline std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) throw std::runtime_error("popen: " + cmd);
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  if (::pclose(f) != 0) throw std::runtime_error("failed: " + cmd + "\n" + out);
  return out;
}

// A PostgreSQL cluster of the test's own (scripts/pg), so that it can be
// stopped and started under a running panel without touching the shared one.
class Cluster {
 public:
  Cluster() {
    char tmpl[] = "/tmp/velqor-faults-pg.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    start();
  }
  ~Cluster() {
    try {
      stop();
    } catch (...) {
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void start() {
    auto env = sh(sourceDir() + "/scripts/pg scratch " + dir_ + (port_.empty() ? "" : " " + port_) + " 2>&1");
    std::smatch m;
    if (std::regex_search(env, m, std::regex("PGPORT=(\\d+)"))) port_ = m[1].str();
  }
  void stop() { sh(sourceDir() + "/scripts/pg stop " + dir_ + " 2>&1"); }
  std::string dsn(const std::string& db = "postgres") const {
    return "host=" + dir_ + " port=" + port_ + " user=postgres dbname=" + db;
  }
  // Runs sql; returns its output unaligned, without headers.
  std::string psql(const std::string& sql, const std::string& db = "postgres") const {
    return sh("psql -q -X -At -h " + dir_ + " -p " + port_ + " -U postgres -d " + db + " -c \"" + sql + "\" 2>&1");
  }

 private:
  std::string dir_, port_;
};

}  // namespace live
