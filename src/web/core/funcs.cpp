// Small functions of the panel: formatting used by the pages, the login
// path rule, and the reading of the front proxy's headers.
#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <cmath>
#include <ctime>

#include "base/strings.h"
#include "web/core/server.h"
#include "web/core/text.h"

namespace velqor::web {

namespace {

// Accepts numeric addresses only, no host names. loopback is set only when the result is true, so
// callers test the result first.
bool parseIP(std::string_view s, bool& loopback) {
  std::string t(s);
  unsigned char buf[16];
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) {
    loopback = buf[0] == 127;
    return true;
  }
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Besides ::1 this covers IPv4 loopback addresses mapped into IPv6, the form in which an IPv6
    // socket can report an IPv4 peer.
    loopback = std::memcmp(buf, one, 16) == 0 || (std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127);
    return true;
  }
  return false;
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool splitHostPort(std::string_view addr, std::string& host) {
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return false;
    host = std::string(addr.substr(1, end - 1));
    return true;
  }
  auto colon = addr.rfind(':');
  // More than one colon without brackets means a bare IPv6 address, not a host and port. Callers
  // then take the whole text as the host.
  if (colon == std::string_view::npos || addr.find(':') != colon) return false;
  host = std::string(addr.substr(0, colon));
  return true;
}

bool peerIsLoopback(const http::Request& r) {
  std::string host;
  if (!splitHostPort(r.remoteAddr, host)) host = r.remoteAddr;
  bool lo = false;
  // A peer text that is no address counts as not loopback.
  return parseIP(host, lo) && lo;
}

}  // namespace

// Forwarding headers count only when the peer is on this machine, as the front proxy is; anyone
// else could write them at will. X-Real-IP comes first, then X-Forwarded-For, and when neither
// holds a valid address the peer's own is returned.
std::string clientIP(const http::Request& r) {
  std::string host;
  if (!splitHostPort(r.remoteAddr, host)) host = r.remoteAddr;
  bool lo = false;
  if (parseIP(host, lo) && lo) {
    // The header's text must outlive the view of it.
    std::string realHeader = r.header.get("X-Real-IP");
    auto real = str::trimSpace(realHeader);
    bool l2;
    if (parseIP(real, l2)) return std::string(real);
    auto fwd = r.header.get("X-Forwarded-For");
    if (!fwd.empty()) {
      auto parts = str::split(fwd, ",");
      // Proxies append to this list, so the last entry is the one the nearest proxy added; earlier
      // ones may come from the client itself.
      auto last = str::trimSpace(parts.back());
      if (parseIP(last, l2)) return std::string(last);
    }
  }
  return host;
}

// "never" and "always" settle the matter without looking at the request; any other setting, "auto"
// included, goes by the proxy's header.
bool Server::isHTTPS(const http::Request& r) const {
  if (cfg.CookieSecure == "never") return false;
  if (cfg.CookieSecure == "always") return true;
  // The panel listens on plain HTTP behind the front proxy: only a loopback
  // peer's forwarded protocol counts.
  return peerIsLoopback(r) && r.header.get("X-Forwarded-Proto") == "https";
}

// Both headers have to agree when present. A request that carries neither passes, as clients other
// than browsers often send none.
bool sameOrigin(const http::Request& r) {
  if (r.header.has("Sec-Fetch-Site")) {
    auto s = r.header.get("Sec-Fetch-Site");
    // Browsers send "none" for requests the user started directly, for example from the address
    // bar.
    if (s != "same-origin" && s != "none") return false;
  }
  auto origin = r.header.get("Origin");
  if (origin.empty()) return true;
  for (unsigned char c : origin)
    if (c <= ' ' || c == 0x7F) return false;  // not a URL
  std::string host;
  auto sep = origin.find("://");
  if (sep != std::string::npos) {
    auto scheme = std::string_view(origin).substr(0, sep);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    auto rest = std::string_view(origin).substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    // Drops a user part before '@'. The port stays, so the comparison below covers host and port
    // together, but not the scheme.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    host = std::string(authority);
  }
  // "null" and other texts without an authority have an empty host.
  return !host.empty() && str::equalFold(host, r.host);
}

bool isAPIRequest(const http::Request& r) {
  // Tests only the shape of the request; whether the token is valid is not decided here.
  return str::hasPrefix(r.url.path, "/api/v1/") && str::hasPrefix(r.header.get("Authorization"), "Bearer vqr_");
}

bool validLoginPath(const std::string& p) {
  // Six characters long and so below the minimum of the next test, which is why it is accepted
  // separately.
  if (p == "/login") return true;
  // Allows 6 to 40 characters after the slash. The loop admits no second slash, so the path is a
  // single segment.
  if (p.size() < 7 || p.size() > 41 || p[0] != '/') return false;
  for (size_t i = 1; i < p.size(); i++) {
    char c = p[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

std::string localTarget(const std::string& target) {
  // Browsers read "//host" as another site and treat a backslash like a slash, so both fall back
  // to the start page.
  if (target.empty() || target[0] != '/' || str::hasPrefix(target, "//") || target.find('\\') != std::string::npos)
    return "/";
  auto q = target.find('?');
  // The query is set aside so that cleaning cannot alter dots or slashes inside it; without a '?'
  // the whole target is the path.
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q);
  // Cleaning collapses repeated slashes as well as dot segments, so a target
  // such as "/.//evil.com" cannot turn into the host-relative "//evil.com".
  std::string clean = str::cleanPath(path);
  // Puts back a closing slash that cleaning removed, so "/a/../b/" becomes "/b/".
  if (clean != "/" && path.size() > 1 && path.back() == '/') clean.push_back('/');
  if (str::hasPrefix(clean, "//") || clean.empty() || clean[0] != '/') return "/";
  std::string out;
  static const char* H = "0123456789ABCDEF";
  for (unsigned char c : clean + query) {
    // Escaping control bytes keeps a line break in the target from ending a header line. A space
    // becomes "%20". '%' itself passes unchanged, so existing escapes are not escaped twice.
    if (c >= 0x80 || c < 0x20 || c == 0x7F || c == ' ') {
      out.push_back('%');
      out.push_back(H[c >> 4]);
      out.push_back(H[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string humanBytes(int64_t b) {
  const int64_t unit = 1024;
  if (b < unit) return std::to_string(b) + " B";
  int64_t div = unit;
  int exp = 0;
  // 5242880 bytes give n = 5120, one round raises div to 1048576 and exp to 1, and the text is
  // "5.0 MB". The largest int64_t ends at exp 5, so the six letters suffice. Negative numbers have
  // already left as plain bytes.
  for (int64_t n = b / unit; n >= unit; n /= unit) {
    div *= unit;
    exp++;
  }
  return str::format("%.1f %cB", static_cast<double>(b) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::optional<int64_t> atoiRange(const std::string& s, int64_t min, int64_t max) {
  int64_t n;
  auto t = str::trimSpace(s);
  // Both bounds are allowed values.
  if (!str::parseInt64(t, n) || n < min || n > max) return std::nullopt;
  return n;
}

std::string daemonMessage(std::string_view t) {
  constexpr size_t kMax = 300;
  if (t.starts_with("velqord:"))
    if (auto sep = t.find(": "); sep != std::string_view::npos) t.remove_prefix(sep + 2);
  if (t.size() > kMax) {
    // Back up to the first byte of a character the limit would split; the
    // text goes into pages, flash cookies and JSON, which want whole ones.
    size_t cut = kMax;
    while (cut > kMax - 3 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) cut--;
    // For a three-byte character starting at byte 299 the loop steps back from 300 to 299, finds
    // the lead byte there and leaves 299 bytes.
    if (static_cast<unsigned char>(t[cut]) < 0xC0) cut = kMax;  // no lead byte: not UTF-8, bytes it is
    t = t.substr(0, cut);
  }
  return std::string(t);
}

std::string daemonMessage(const std::exception& e) { return daemonMessage(std::string_view(e.what())); }

std::string fmtTime(Time t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return str::format("%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::string fmtTimePtr(const std::optional<Time>& t) {
  if (!t) return "";
  auto secs = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return str::format("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool isLong(const std::string& s) { return firstChars(s, 40).size() < s.size(); }

// Adds the closing mark even to a text that was not shortened, so isLong has to be asked first.
std::string shortText(const std::string& s) { return std::string(firstChars(s, 20)) + "\xE2\x80\xA6"; }

std::string tb(int64_t mb) {
  if (mb == 0) return "0";
  double v = static_cast<double>(mb) / 1048576.0;
  char buf[64];
  // Without a precision to_chars writes the fewest digits that read back as the same number:
  // 1048576 gives "1" and 1572864 gives "1.5".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

int64_t daysLeft(const std::optional<Time>& t, Time now) {
  if (!t) return 0;
  double hours = std::chrono::duration<double, std::ratio<3600>>(*t - now).count();
  // The cast cuts towards zero: 47 hours left give 1, and 10 hours past give 0. A missing time
  // gives 0 as well, so callers must tell these cases apart themselves.
  return static_cast<int64_t>(hours / 24);
}

}  // namespace velqor::web
