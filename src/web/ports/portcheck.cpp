// Which service the panel may control how, and how a firewall entry reads.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <regex>

#include "base/strings.h"
#include "web/ports/ports.h"

namespace velqor::web {

namespace portcheck {

namespace {

// PHP-FPM units are not listed, as their names carry a version; isPHPFPM covers them.
constexpr std::array<std::string_view, 16> kControllable = {
    "velqord", "velqor-web", "nginx",   "ssh",     "pdns",   "unbound",      "postgresql", "fail2ban",
    "postfix", "dovecot",    "opendkim", "rspamd", "redis-server", "proftpd", "mariadb",    "docker"};

// Stopping one of these would cut the way back into the server.
constexpr std::array<std::string_view, 5> kNeeded = {"velqord", "velqor-web", "nginx", "ssh", "postgresql"};

// php8.3-fpm and php7.10-fpm match, php8-fpm does not. The pattern is static so that it is
// compiled once.
bool isPHPFPM(const std::string& unit) {
  static const std::regex re("^php[0-9]\\.[0-9]{1,2}-fpm$");
  return std::regex_match(unit, re);
}

template <size_t N>
bool in(const std::array<std::string_view, N>& set, const std::string& unit) {
  return std::find(set.begin(), set.end(), unit) != set.end();
}

// A whole non-negative number with white space around it.
std::optional<int64_t> number(std::string_view s) {
  auto t = str::trimSpace(s);
  // At most nine digits keep n far inside int64_t, and no port needs more than five.
  if (t.empty() || t.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// The unit is checked first, so an unknown one is refused whatever the action; an action outside
// the four is refused as well.
bool ServiceAllowed(const std::string& unit, const std::string& action) {
  if (!in(kControllable, unit) && !isPHPFPM(unit)) return false;
  if (action == "status" || action == "restart") return true;
  if (action == "start" || action == "stop") return !in(kNeeded, unit);
  return false;
}

bool Opens(const std::vector<std::string>& entries, int64_t port) {
  for (const auto& e : entries) {
    // "8000-8100" splits into 8000 and 8100, both included; "22" has no dash and serves as both
    // ends. A reversed range admits nothing.
    auto dash = e.find('-');
    auto from = number(std::string_view(e).substr(0, dash));
    auto to = dash == std::string::npos ? from : number(std::string_view(e).substr(dash + 1));
    if (!from || !to) continue;
    if (*from <= port && port <= *to) return true;
  }
  return false;
}

}  // namespace portcheck

std::string listenLabel(const client::PortListener& l) {
  std::string out = l.Addr.find(':') != std::string::npos ? "[" + l.Addr + "]" : l.Addr;
  if (!l.Program.empty()) out += " (" + l.Program + ")";
  return out;
}

bool isLocal(const std::string& addr) {
  in_addr a4{};
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // An IPv4 loopback address written as IPv6 (::ffff:127.0.0.1).
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  // Text that is neither an IPv4 nor an IPv6 address counts as not local.
  return false;
}

}  // namespace velqor::web
