/*
 * Checks backup configurations and stored names, and turns the records sent between panel and
 * agent into JSON. Validate looks at the fields of the chosen target kind, then at the retention
 * counts, and stops at the first failure by throwing through bad; refused values shown in a
 * message go through quote. nlohmann::json finds the to_json overloads by argument-dependent
 * lookup, so a Config or Job converts its nested records too.
 */
#include "backup/backup.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>

#include "base/strings.h"

namespace velqor::backup {

const Sentinel ErrInvalidRequest{"invalid backup request"};

namespace {

[[noreturn]] void bad(const std::string& detail) { throw Error(ErrInvalidRequest, detail); }

// The match covers the whole text, which is why the patterns below carry no anchors.
bool full(std::string_view s, const RE2& re) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

void omitEmpty(nlohmann::json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// An https address of a storage host: https, a host, no user, no query, and
// no path beyond "/".
bool plainHTTPS(std::string_view u) {
  constexpr std::string_view scheme = "https://";
  if (!str::hasPrefix(u, scheme)) return false;
  for (unsigned char c : u)
    if (c <= 0x20 || c == 0x7f) return false;
  auto rest = u.substr(scheme.size());
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  auto host = authority;
  // An IPv6 address has colons of its own, so the port is looked for after the closing bracket:
  // [::1]:9000 gives the host ::1.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    auto after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    auto port = host.substr(colon + 1);
    for (char c : port)
      if (c < '0' || c > '9') return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  if (end == std::string_view::npos) return true;
  auto tail = rest.substr(end);
  // A question mark after # belongs to the fragment, so the cut comes first: /#a?b leaves / and is
  // accepted.
  auto frag = tail.find('#');
  auto pathQuery = tail.substr(0, frag);
  if (pathQuery.find('?') != std::string_view::npos) return false;
  return pathQuery.empty() || pathQuery == "/";
}

constexpr std::array<std::string_view, 15> kProtected = {
    "/home", "/etc", "/usr", "/bin", "/sbin", "/lib", "/lib64", "/boot",
    "/proc", "/sys", "/dev", "/run", "/tmp", "/var/lib/postgresql", "/root"};

}  // namespace

Config defaultConfig() {
  Config c;
  c.Target.Kind = "local";
  c.Target.Path = kDefaultPath;
  c.Policy = {.KeepDaily = 7, .KeepWeekly = 4, .KeepMonthly = 3};
  return c;
}

// The secret key is written whenever it is set; a caller that must not pass it on has to empty it
// first.
void to_json(nlohmann::json& j, const Target& t) {
  j = {{"kind", t.Kind}};
  omitEmpty(j, "path", t.Path);
  omitEmpty(j, "endpoint", t.Endpoint);
  omitEmpty(j, "bucket", t.Bucket);
  omitEmpty(j, "prefix", t.Prefix);
  omitEmpty(j, "region", t.Region);
  omitEmpty(j, "access_key", t.AccessKey);
  omitEmpty(j, "secret_key", t.SecretKey);
}

void to_json(nlohmann::json& j, const Policy& p) {
  j = {{"keep_daily", p.KeepDaily}, {"keep_weekly", p.KeepWeekly}, {"keep_monthly", p.KeepMonthly}};
}

void to_json(nlohmann::json& j, const Config& c) { j = {{"target", c.Target}, {"policy", c.Policy}}; }

void to_json(nlohmann::json& j, const DB& d) { j = {{"engine", d.Engine}, {"name", d.Name}}; }

namespace {
template <class T>
nlohmann::json listOrNull(const std::vector<T>& v) {
  return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v);
}
}  // namespace

void to_json(nlohmann::json& j, const UserJob& u) {
  j = {{"username", u.Username},
       {"parent", u.Parent},
       {"databases", listOrNull(u.Databases)},
       {"meta", u.Meta},
       {"exclude", listOrNull(u.Exclude)}};
}

void to_json(nlohmann::json& j, const Job& r) { j = {{"users", listOrNull(r.Users)}, {"system", r.System}}; }

std::string quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up are not negative and taken for control characters; UTF-8
  // text passes unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void Validate(const Config& c) {
  // Compiled once, at the first call. The first and last characters plus 1 to 61 between them
  // allow bucket names of 3 to 63 characters.
  static const RE2 bucket("[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]");
  static const RE2 prefix("[A-Za-z0-9][A-Za-z0-9._/-]{0,127}");
  static const RE2 key("[\\x21-\\x7e]{1,256}");
  static const RE2 region("[a-z0-9-]{0,40}");
  const auto& t = c.Target;
  if (t.Kind == "s3") {
    if (!plainHTTPS(t.Endpoint)) bad("the S3 endpoint must look like https://s3.eu-central-1.example.com");
    if (!full(t.Bucket, bucket)) bad("bucket name " + quote(t.Bucket));
    // The pattern allows dots and slashes, so a/../b would match; the separate search refuses it.
    if (!t.Prefix.empty() && (!full(t.Prefix, prefix) || t.Prefix.find("..") != std::string::npos))
      bad("prefix " + quote(t.Prefix));
    // The message leaves the values out, as it would otherwise carry the keys with it. An empty
    // secret fails too, so a stored one must be filled in before the check.
    if (!full(t.AccessKey, key) || !full(t.SecretKey, key)) bad("the S3 access key and secret key are required");
    if (!full(t.Region, region)) bad("region " + quote(t.Region));
  } else if (t.Kind == "local") {
    const auto& p = t.Path;
    // The protected-directory test below compares text, so a path that cleanPath would rewrite is
    // refused first.
    if (p.empty() || p.front() != '/' || str::cleanPath(p) != p || p.find_first_of(" \n\r\t:") != std::string::npos)
      bad("the local path must be absolute and plain, like /var/backups/velqor");
    if (p == "/") bad("backups cannot be kept in /");
    // The added slash keeps the test to whole directory names: /home/x is refused, /homestead is
    // not.
    for (auto dir : kProtected)
      if (p == dir || str::hasPrefix(p, std::string(dir) + "/")) bad("backups cannot be kept in " + std::string(dir));
  } else {
    bad("the target is local or s3");
  }
  const auto& k = c.Policy;
  if (k.KeepDaily < 1 || k.KeepDaily > 365 || k.KeepWeekly < 0 || k.KeepWeekly > 520 || k.KeepMonthly < 0 ||
      k.KeepMonthly > 240)
    bad("keep 1-365 daily, 0-520 weekly and 0-240 monthly snapshots");
}

bool validSnapshotID(std::string_view id) {
  static const RE2 re("[0-9a-f]{8,64}");
  return full(id, re);
}

bool validFileName(std::string_view name) {
  // The database part has no slash or dot, so a name cannot climb out of databases/.
  // databases/mysql-shop.sql passes; databases/mongodb-shop.sql does not, since that engine needs
  // .archive.gz.
  static const RE2 re(
      "account\\.json|databases/(postgresql|mysql)-[a-z][a-z0-9_]{0,62}\\.sql|"
      "databases/mongodb-[a-z][a-z0-9_]{0,62}\\.archive\\.gz");
  return full(name, re);
}

}  // namespace velqor::backup
