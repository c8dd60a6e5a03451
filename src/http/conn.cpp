// The socket with poll() deadlines and small shared parsers.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/strings.h"
#include "http/internal.h"

namespace velqor::http {

// Whoever keeps the socket beyond this object must set fd to -1 first, or it is closed here.
Hijacked::~Hijacked() {
  if (fd >= 0) ::close(fd);
}

namespace detail {

Conn::Conn(int fd) : fd_(fd) {
  // Non-blocking, so that recv and sendmsg return EAGAIN instead of waiting; the waiting is then
  // done in poll(), where the deadlines apply.
  int fl = fcntl(fd_, F_GETFL);
  if (fl >= 0) fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Milliseconds until t for poll(); -1 for none.
int msUntil(std::optional<Clock::time_point> t) {
  if (!t) return -1;
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(*t - Clock::now()).count();
  if (d < 0) return 0;
  if (d > 1 << 30) return 1 << 30;
  // The cast above cuts off fractions, so one is added: with 0.4 ms left poll(0) would return at
  // once and waitReadable would spin until the deadline.
  return static_cast<int>(d) + 1;
}
}  // namespace

Conn::Status Conn::waitReadable(std::optional<Clock::time_point> deadline) {
  for (;;) {
    // Tested before poll(), so a deadline already past gives Timeout even when bytes are waiting.
    // readSome calls recv first and so still delivers what has arrived by then.
    if (deadline && Clock::now() >= *deadline) return Status::Timeout;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, msUntil(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      err_ = errno;
      return Status::Error;
    }
    if (r == 0) continue;  // re-check the deadline
    // A hang-up or socket error also ends the poll with Ok; the recv that follows reports which it
    // was.
    return Status::Ok;
  }
}

Conn::Status Conn::readSome(char* buf, size_t n, size_t& got) {
  got = 0;
  for (;;) {
    // n must be above 0: a recv of no bytes returns 0, which would be taken for the end of the
    // stream.
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) {
      got = static_cast<size_t>(r);
      return Status::Ok;
    }
    if (r == 0) return Status::Eof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err_ = errno;
      return Status::Error;
    }
    auto s = waitReadable(readDeadline);
    if (s != Status::Ok) return s;
  }
}

bool Conn::writeAll(std::string_view data) {
  // sendmsg only reads the bytes; the cast is there because iovec has no const form.
  std::vector<iovec> iov{{const_cast<char*>(data.data()), data.size()}};
  return writeAll(std::move(iov));
}

// Takes the list by value because it is used up as bytes go out: after a partial send the entries
// are moved forward in place and the next round starts at the first unsent byte.
bool Conn::writeAll(std::vector<iovec> iov) {
  size_t i = 0;
  while (i < iov.size()) {
    if (iov[i].iov_len == 0) {
      i++;
      continue;
    }
    msghdr m{};
    m.msg_iov = &iov[i];
    // At most 64 pieces a call, as the system limits the length of the list; the rest go in later
    // rounds.
    m.msg_iovlen = std::min<size_t>(iov.size() - i, 64);
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE would by default
    // end the process.
    ssize_t r = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        err_ = errno;
        return false;
      }
      pollfd p{fd_, POLLOUT, 0};
      // The time starts anew at each wait, so writeTimeout limits a stall and not the whole
      // transfer.
      int pr = ::poll(&p, 1, msUntil(Clock::now() + writeTimeout));
      if (pr == 0) {
        err_ = ETIMEDOUT;
        return false;
      }
      if (pr < 0 && errno != EINTR) {
        err_ = errno;
        return false;
      }
      continue;
    }
    size_t left = static_cast<size_t>(r);
    while (left > 0 && i < iov.size()) {
      // With pieces of 10 and 20 bytes and 15 sent, the first is finished and the second moves on
      // by 5, leaving 15.
      if (left >= iov[i].iov_len) {
        left -= iov[i].iov_len;
        iov[i].iov_len = 0;
        i++;
      } else {
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

namespace {
bool tspecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'lang'percent-encoded (only UTF-8 and US-ASCII are accepted).
bool decode2231(std::string_view v, std::string& out) {
  auto a = v.find('\'');
  if (a == std::string_view::npos) return false;
  auto b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return false;
  auto cs = str::toLower(v.substr(0, a));
  if (cs != "utf-8" && cs != "us-ascii") return false;
  v = v.substr(b + 1);
  out.clear();
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == '%') {
      if (i + 2 >= v.size()) return false;
      int x = unhex(v[i + 1]), y = unhex(v[i + 2]);
      if (x < 0 || y < 0) return false;
      out += static_cast<char>(x * 16 + y);
      i += 2;
    } else {
      out += v[i];
    }
  }
  return true;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> mediaParams(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::pair<std::string, std::string>> extended;
  auto semi = value.find(';');
  if (semi == std::string_view::npos) return out;
  std::string_view s = value.substr(semi + 1);
  while (!s.empty()) {
    s = str::trimSpace(s);
    if (s.empty()) break;
    size_t i = 0;
    while (i < s.size() && s[i] != '=' && s[i] != ';' && !tspecial(s[i]) && s[i] != ' ') i++;
    std::string name = str::toLower(s.substr(0, i));
    s = str::trimSpace(s.substr(i));
    if (s.empty() || s[0] != '=') {
      // Not a parameter: skip to the next ';'.
      auto n = s.find(';');
      s = n == std::string_view::npos ? std::string_view() : s.substr(n + 1);
      continue;
    }
    s = str::trimSpace(s.substr(1));
    std::string val;
    if (!s.empty() && s[0] == '"') {
      size_t j = 1;
      for (; j < s.size() && s[j] != '"'; j++) {
        // A backslash makes the next byte literal, so \" does not end the value.
        if (s[j] == '\\' && j + 1 < s.size()) j++;
        val += s[j];
      }
      s = j < s.size() ? s.substr(j + 1) : std::string_view();
    } else {
      size_t j = 0;
      while (j < s.size() && s[j] != ';' && s[j] != ' ' && s[j] != '\t') j++;
      val = std::string(s.substr(0, j));
      s = s.substr(j);
    }
    // Whatever stands between the value and the next ';' is dropped.
    auto n = s.find(';');
    s = n == std::string_view::npos ? std::string_view() : s.substr(n + 1);
    if (name.empty()) continue;
    if (name.back() == '*') {
      std::string dec;
      // An extended value that does not decode is left out, so a plain one of the same name stays
      // in force.
      if (decode2231(val, dec)) extended.emplace_back(name.substr(0, name.size() - 1), dec);
      continue;
    }
    out.emplace_back(std::move(name), std::move(val));
  }
  for (auto& [k, v] : extended) {
    bool replaced = false;
    for (auto& p : out)
      if (p.first == k) {
        p.second = v;
        replaced = true;
      }
    if (!replaced) out.emplace_back(k, v);
  }
  return out;
}

std::string httpDate() {
  // Kept per thread, so no lock is needed and each thread formats the date at most once a second.
  thread_local std::time_t last = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    last = now;
  }
  return cached;
}

}  // namespace detail
}  // namespace velqor::http
