/*
 * Checks what a caller hands in about a customer database and turns the results into text or JSON.
 * Names and passwords go through anchored patterns, and refusals leave through one throwing
 * helper, so they all wrap ErrInvalidRequest. A network goes through a pipeline: the text is
 * parsed into a Prefix, its host bits are cleared, and then the cleared address and its length are
 * tested. The engine lookups and the JSON writers stand apart from this and refuse nothing. The
 * shared tables are constant.
 */
#include "dbengine/dbengine.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "base/strings.h"

namespace velqor::dbengine {

const Sentinel ErrInvalidRequest{"invalid database request"};

const std::map<std::string, int, std::less<>> enginePorts = {
    {"postgresql", 5432},
    {"mysql", 3306},
    {"mongodb", 27017},
};

const std::vector<std::string> remoteCapableEngines = {"postgresql", "mysql"};

// The map's transparent comparator lets find take the string_view without building a string. The
// match is exact, so "MySQL" gives 0.
int EnginePort(std::string_view engine) {
  auto it = enginePorts.find(engine);
  return it == enginePorts.end() ? 0 : it->second;
}

bool RemoteCapable(std::string_view engine) {
  return std::find(remoteCapableEngines.begin(), remoteCapableEngines.end(), engine) != remoteCapableEngines.end();
}

namespace {

constexpr std::array<std::string_view, 17> kReserved = {
    "postgres", "template0", "template1", "root",   "mysql",   "mariadb", "information_schema", "performance_schema",
    "sys",      "velqor",    "pdns",      "admin",  "public",  "default", "test",               "local",
    "config"};

[[noreturn]] void bad(const std::string& detail) { throw Error(ErrInvalidRequest, detail); }

// A dotted quad of decimal octets, none with a leading zero.
bool parseIPv4(std::string_view s, std::array<uint8_t, 16>& out) {
  auto parts = str::split(s, ".");
  if (parts.size() != 4) return false;
  // Clears all 16 bytes, so the 12 behind an IPv4 address are zero.
  out = {};
  for (size_t i = 0; i < 4; i++) {
    auto p = parts[i];
    // At most three digits keeps v at 999 or less, so the sum below cannot overflow before the 255
    // test.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

bool parseIPv6(std::string_view s, std::array<uint8_t, 16>& out) {
  if (s.empty() || s.size() > 45) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(s);
  return inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

// A prefix length: decimal digits without a leading zero (but "0").
bool parseBits(std::string_view s, int max, int& out) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// The family is chosen by a colon in the address part, which also sets the longest length allowed.
// On false, p may be partly filled and must not be used.
bool parsePrefix(std::string_view text, Prefix& p) {
  auto slash = text.find('/');
  // Without a slash, find gives npos and substr takes the whole text.
  std::string_view addr = text.substr(0, slash);
  bool v6 = addr.find(':') != std::string_view::npos;
  if (slash == std::string_view::npos) {
    // A zone names the interface of a link-local address; it means nothing
    // to a rule and goes. Only IPv6 has zones, and only without a length.
    if (auto pct = addr.find('%'); pct != std::string_view::npos) {
      if (!v6 || pct + 1 == addr.size()) return false;
      addr = addr.substr(0, pct);
    }
  }
  if (v6) {
    if (!parseIPv6(addr, p.addr)) return false;
  } else if (!parseIPv4(addr, p.addr)) {
    return false;
  }
  p.v4 = !v6;
  const int max = p.v4 ? 32 : 128;
  if (slash == std::string_view::npos) {
    p.bits = max;
    return true;
  }
  return parseBits(text.substr(slash + 1), max, p.bits);
}

void mask(Prefix& p) {
  const int len = p.v4 ? 4 : 16;
  for (int i = 0; i < len; i++) {
    // The number of leading bits byte i keeps. For an IPv4 /20 the four bytes keep 8, 8, 4 and 0;
    // shifting 0xff00 by 4 and cutting to a byte gives the mask 0xf0.
    int keep = std::clamp(p.bits - i * 8, 0, 8);
    p.addr[static_cast<size_t>(i)] &= static_cast<uint8_t>(0xff00u >> keep);
  }
}

bool is4In6(const Prefix& p) {
  if (p.v4) return false;
  for (int i = 0; i < 10; i++)
    if (p.addr[static_cast<size_t>(i)] != 0) return false;
  return p.addr[10] == 0xff && p.addr[11] == 0xff;
}

// Loopback, unspecified, multicast or link-local unicast.
bool unusable(const Prefix& p) {
  const auto& a = p.addr;
  if (p.v4) {
    bool zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    // The mask 0xf0 catches first octets 224 to 239, the multicast range.
    return a[0] == 127 || zero || (a[0] & 0xf0) == 224 || (a[0] == 169 && a[1] == 254);
  }
  bool zero = std::all_of(a.begin(), a.begin() + 15, [](uint8_t b) { return b == 0; });
  if (zero && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  // The second test compares the top ten bits, fe80::/10, so fe80 to febf all match.
  return a[0] == 0xff || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

}  // namespace

void CheckName(std::string_view name) {
  // One letter plus 1 to 30 more characters makes the 2 to 31. The pattern is compiled once, on
  // the first call.
  static const RE2 pattern("^[a-z][a-z0-9_]{1,30}$");
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), pattern))
    bad("name must be 2-31 characters: lower-case letters, digits and '_', starting with a letter");
  for (auto r : kReserved)
    if (name == r) bad(str::quote(name) + " is reserved");
}

// Unlike CheckName's refusal of a reserved name, the message does not repeat the value, so the
// password stays out of errors.
void CheckPassword(std::string_view password) {
  static const RE2 pattern("^[A-Za-z0-9]{16,64}$");
  if (!RE2::FullMatch(re2::StringPiece(password.data(), password.size()), pattern))
    bad("password must be 16-64 letters and digits");
}

std::string Prefix::String() const {
  std::string out;
  if (v4) {
    out = str::format("%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
  } else {
    // The canonical form: lower-case hex without leading zeros, the longest
    // run of two or more zero groups (the first of equals) written as "::".
    std::array<unsigned, 8> w{};
    for (size_t i = 0; i < 8; i++) w[i] = (unsigned(addr[2 * i]) << 8) | addr[2 * i + 1];
    int best = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (w[static_cast<size_t>(i)] != 0) {
        i++;
        continue;
      }
      int j = i;
      while (j < 8 && w[static_cast<size_t>(j)] == 0) j++;
      // Strictly greater keeps the first of two equally long runs.
      if (j - i > bestLen) best = i, bestLen = j - i;
      i = j;
    }
    if (bestLen < 2) best = -1;
    for (int i = 0; i < 8; i++) {
      if (i == best) {
        out += "::";
        // The loop's own i++ supplies the last step. For 2001:db8:5:: the run starts at group 3
        // with length 5, so i becomes 7, then 8, and the loop ends.
        i += bestLen - 1;
        continue;
      }
      // After "::" no further colon is due.
      if (!out.empty() && out.back() != ':') out += ':';
      out += str::format("%x", w[static_cast<size_t>(i)]);
    }
  }
  return out + "/" + std::to_string(bits);
}

Prefix CheckRemoteCIDR(std::string_view text) {
  auto t = str::trimSpace(text);
  const auto q = str::quote(t);
  Prefix p;
  if (!parsePrefix(t, p)) bad(q + " is not an IP address or network");
  mask(p);
  if (is4In6(p)) bad(q + ": write IPv4 addresses as such");
  if (unusable(p)) bad(q + " cannot be used");
  // A bare address has length 32 or 128 and always passes here.
  if ((p.v4 && p.bits < 16) || (!p.v4 && p.bits < 48))
    bad(q + " is too wide: at most a /16 (IPv4) or /48 (IPv6)");
  return p;
}

// Every id but "mongodb" gets the SQL pair, an unknown one included.
std::pair<std::string, std::string> DumpFormat(std::string_view engine) {
  if (engine == "mongodb") return {"application/gzip", ".archive.gz"};
  return {"application/sql", ".sql"};
}

// A list of pairs that each start with a string becomes a JSON object, not an array.
void to_json(nlohmann::json& j, const RemoteUser& u) { j = {{"name", u.Name}, {"read_only", u.ReadOnly}}; }

void to_json(nlohmann::json& j, const RemoteRule& r) {
  j = nlohmann::json::object();
  j["name"] = r.Name;
  j["cidrs"] = r.CIDRs.empty() ? nlohmann::json::array() : nlohmann::json(r.CIDRs);
  if (!r.Users.empty()) j["users"] = r.Users;
}

void to_json(nlohmann::json& j, const RemoteEngine& e) {
  j = nlohmann::json::object();
  j["enabled"] = e.Enabled;
  // An empty vector would convert to [], so null has to be chosen explicitly.
  j["rules"] = e.Rules.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.Rules);
}

}  // namespace velqor::dbengine
