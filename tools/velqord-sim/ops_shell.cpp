// The terminal: shell.account, and the Shell stream over a real shell under a
// pseudo-terminal (/bin/sh as the stand-in's own user, in the account's
// scratch home). State "shell_links": login -> the system account root linked
// it to; "shell_accounts": accounts that exist on the server besides those
// user.create made; "shell_echo": the stream sends back every byte instead
// (the transport's tests).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sim.h"

namespace velqord_sim {

json shellState() { return {{"shell_links", json::object()}, {"shell_accounts", json::array()}, {"shell_echo", false}}; }

namespace {

json shellAccount(Sim& s, const json& p) {
  auto login = need(p, "login");
  std::string account = login;
  bool linked = false;
  if (auto& links = s.state["shell_links"]; links.is_object() && links.contains(login)) {
    account = links[login].get<std::string>();
    linked = true;
  }
  bool exists = s.state["users"].contains(account);
  for (const auto& a : s.state["shell_accounts"])
    if (a == account) exists = true;
  return {{"account", account}, {"linked", linked}, {"exists", exists}};
}

constexpr std::size_t kMaxFrame = 0x8000;

bool sendAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd w{fd, POLLOUT, 0};
      ::poll(&w, 1, 1000);
      continue;
    }
    if (n <= 0) return false;
    d.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sendFrame(int fd, uint8_t kind, std::string_view payload) {
  std::string f;
  f += static_cast<char>(kind);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size() & 0xff);
  f.append(payload);
  return sendAll(fd, f);
}

// Ends the shell's session and reaps it.
void endShell(pid_t pid) {
  ::kill(-pid, SIGHUP);
  ::kill(pid, SIGHUP);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(10000);
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string exitReason(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status) == 0 ? "the shell exited"
                                    : "the shell exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "the shell was ended by signal " + std::to_string(WTERMSIG(status));
  return "the shell ended";
}

}  // namespace

void runShell(Sim& s, int sock, std::string pending, const std::string& login,
              const std::function<void(const json&)>& note) {
  std::filesystem::path home;
  {
    std::lock_guard lk(s.mu);
    home = s.root / "home" / login;
  }
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  // Everything the child needs is built before the fork: between fork and
  // exec only async-signal-safe calls are allowed in a threaded process.
  std::string homeEnv = "HOME=" + home.string();
  std::string userEnv = "USER=" + login;
  std::vector<const char*> env = {homeEnv.c_str(), userEnv.c_str(), "TERM=xterm-256color", "PS1=$ ",
                                  "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", nullptr};
  std::string dir = home.string();
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    sendFrame(sock, 2, std::string("cannot start a shell: ") + std::strerror(errno));
    return;
  }
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execle("/bin/sh", "sh", "-i", static_cast<char*>(nullptr), env.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  // Input waits in toPty while the terminal takes none: the loop never
  // blocks on one side while the other has something to say.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  std::string toPty;

  std::string in = std::move(pending);
  std::string reason;  // set: a close frame with it goes out
  bool done = false;
  char buf[16384];
  while (!done) {
    // Frames already received.
    while (!done && in.size() >= 3) {
      std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(in[1])) << 8) |
                        static_cast<unsigned char>(in[2]);
      if (len > kMaxFrame) {
        reason = "shell: frame too large";
        done = true;
        break;
      }
      if (in.size() < 3 + len) break;
      auto kind = static_cast<unsigned char>(in[0]);
      std::string payload = in.substr(3, len);
      in.erase(0, 3 + len);
      json rec{{"kind", kind}, {"len", len}};
      if (kind == 0) {
        toPty += payload;
      } else if (kind == 1 && len == 4) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>((static_cast<unsigned char>(payload[0]) << 8) |
                                                static_cast<unsigned char>(payload[1]));
        ws.ws_row = static_cast<unsigned short>((static_cast<unsigned char>(payload[2]) << 8) |
                                                static_cast<unsigned char>(payload[3]));
        ::ioctl(master, TIOCSWINSZ, &ws);
        rec["cols"] = ws.ws_col;
        rec["rows"] = ws.ws_row;
      } else if (kind == 2) {
        done = true;  // the page has gone: this stand-in keeps no session for a next visit
      } else if (kind == 3) {
        reason = "the session was ended";
        done = true;
      }
      note(rec);
    }
    if (done) break;
    short want = static_cast<short>(POLLIN | (toPty.empty() ? 0 : POLLOUT));
    // Reading from the panel pauses while much input is still waiting.
    pollfd p[2] = {{sock, static_cast<short>(toPty.size() > (1 << 20) ? 0 : POLLIN), 0}, {master, want, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((p[1].revents & POLLOUT) && !toPty.empty()) {
      ssize_t n = ::write(master, toPty.data(), toPty.size());
      if (n > 0) toPty.erase(0, static_cast<std::size_t>(n));
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        if (!sendFrame(sock, 0, std::string_view(buf, static_cast<std::size_t>(n)))) break;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        reason = exitReason(status);
        break;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;  // the panel went away without a close frame
      }
    }
  }
  if (pid > 0) endShell(pid);
  ::close(master);
  if (!reason.empty()) sendFrame(sock, 2, reason);
  ::shutdown(sock, SHUT_RDWR);
}

const std::map<std::string, Handler>& shellOperations() {
  static const auto table = operationTable<Handler>({{"shell.account", shellAccount}});
  return table;
}

}  // namespace velqord_sim
