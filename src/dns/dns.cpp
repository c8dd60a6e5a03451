/*
 * Turns the agent's zone data into record sets, and names and addresses into records to write,
 * working on the arguments alone with no shared state. parseZone yields the sets that delegated
 * and subzoneRecords search. relName and absoluteName convert between the zone-relative names of
 * records to write and the absolute, dotless names used for comparing. lockedNames makes the list
 * that lockedRecord checks a name against and serverRecordList turns into records.
 */
#include "dns/dns.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace velqor::dns {

using json = nlohmann::json;

namespace {

// Appends s with every byte sequence that is not UTF-8 replaced by U+FFFD.
void appendValidUTF8(std::string& out, std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = str::decodeUTF8(s, i);
    if (n == 0) {
      out.append(kReplacement);
      // Moving on by one byte lets decoding resume at the next possible start, so two stray bytes
      // FF FE give two replacement characters.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::vector<RRSet>> parseZone(const json& result) {
  if (!result.is_object()) return std::nullopt;
  std::vector<RRSet> out;
  const json* sets = jsonMember(result, "RRSets");
  // A missing or null list is a readable zone without sets and gives an empty vector; nullopt is
  // kept for malformed input, where one bad set discards the sets already read.
  if (!sets || sets->is_null()) return out;
  if (!sets->is_array()) return std::nullopt;
  for (const auto& s : *sets) {
    if (!s.is_object()) return std::nullopt;
    RRSet r;
    // In this and the following members, absent or null keeps the default: an empty text, TTL 0 or
    // no records.
    if (auto* v = jsonMember(s, "Name"); v && !v->is_null()) {
      if (!v->is_string()) return std::nullopt;
      r.Name = v->get<std::string>();
    }
    if (auto* v = jsonMember(s, "Type"); v && !v->is_null()) {
      if (!v->is_string()) return std::nullopt;
      r.Type = v->get<std::string>();
    }
    if (auto* v = jsonMember(s, "TTL"); v && !v->is_null()) {
      if (!v->is_number_integer()) return std::nullopt;
      // Read wide and checked before narrowing: 4294967296 would otherwise turn into a TTL of 0.
      auto t = v->get<long long>();
      if (t < INT32_MIN || t > INT32_MAX) return std::nullopt;
      r.TTL = static_cast<int>(t);
    }
    if (auto* v = jsonMember(s, "Records"); v && !v->is_null()) {
      if (!v->is_array()) return std::nullopt;
      for (const auto& rec : *v) {
        if (!rec.is_string()) return std::nullopt;
        r.Records.push_back(rec.get<std::string>());
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

void to_json(json& j, const Record& r) {
  j = json{{"name", r.name}, {"type", r.type}, {"content", r.content}};
  // Tests presence, not value, so a TTL of 0 is still written.
  if (r.ttl) j["ttl"] = *r.ttl;
}

void to_json(json& j, const RecordKey& k) { j = json{{"name", k.name}, {"type", k.type}}; }

std::string unquoteTXT(std::string_view text) {
  auto s = str::trimSpace(text);
  if (s.empty() || s.front() != '"') return std::string(s);
  // Raw bytes are gathered first and checked as UTF-8 at the end, because one character may be
  // spread over escapes or chunks: "\195\169" gives the bytes C3 A9, a single "é".
  std::string bytes;
  bool inside = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inside && c == '\\' && i + 1 < s.size()) {
      // \DDD is the byte of that decimal value; any other escaped character
      // stands for itself. Three digits above 255 are not an escape of a
      // byte, so they are kept as written.
      if (i + 3 < s.size() && isDigit(s[i + 1]) && isDigit(s[i + 2]) && isDigit(s[i + 3])) {
        // "\065" gives 65, the byte "A"; i then skips the three digits and the loop steps past the
        // last one.
        int v = (s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
        if (v <= 255) {
          bytes.push_back(static_cast<char>(v));
          i += 3;
          continue;
        }
      }
      // Taking the next character here keeps an escaped quote from closing the chunk. For "\300"
      // it takes the 3, and the zeros follow as ordinary characters.
      bytes.push_back(s[++i]);
      continue;
    }
    if (c == '\\' && inside) continue;  // a backslash at the very end: nothing follows it
    if (c == '"') {
      inside = !inside;
      continue;
    }
    // Blanks between chunks are dropped, so "ab" "cd" becomes abcd.
    if (inside) bytes.push_back(c);
  }
  std::string out;
  appendValidUTF8(out, bytes);
  return out;
}

std::string relName(std::string_view name, std::string_view zone) {
  if (name == zone) return "@";
  std::string suffix = "." + std::string(zone);
  if (name.size() > suffix.size() && str::hasSuffix(name, suffix))
    return std::string(name.substr(0, name.size() - suffix.size()));
  return std::string(name);
}

std::vector<std::string> zoneCandidates(std::string_view domain) {
  std::vector<std::string> out;
  auto labels = str::split(domain, ".");
  // Written as i + 2 because size() - 2 would wrap around for a single label.
  for (std::size_t i = 0; i + 2 <= labels.size(); ++i) {
    std::vector<std::string> rest(labels.begin() + static_cast<long>(i), labels.end());
    out.push_back(str::join(rest, "."));
  }
  return out;
}

std::vector<std::string> parentCandidates(std::string_view domain) {
  auto out = zoneCandidates(domain);
  if (!out.empty()) out.erase(out.begin());
  return out;
}

std::string absoluteName(std::string_view name, std::string_view zone) {
  std::string n = str::toLower(str::trimSpace(name));
  std::string z(zone);
  // The empty case must be settled before back() is called below. A zone name without its dot
  // counts as relative: "example.com" in example.com becomes "example.com.example.com".
  if (n.empty() || n == "@" || n == z + ".") return z;
  if (n.back() == '.') return n.substr(0, n.size() - 1);
  return n + "." + z;
}

std::vector<ServerRecord> lockedNames(std::string_view zone, std::string_view baseDomain, const ServerNames& cfg) {
  std::vector<ServerRecord> out;
  // The empty test is needed because an unset base domain would equal an empty zone.
  if (zone.empty() || zone != baseDomain) return out;
  out.push_back({cfg.panelDomain, "A", cfg.webIPv4});
  if (!cfg.webIPv6.empty()) out.push_back({cfg.panelDomain, "AAAA", cfg.webIPv6});
  std::string suffix = "." + std::string(zone);
  for (const auto* ns : {&cfg.ns1, &cfg.ns2}) {
    // Comparing addresses of the fields, not their texts, pairs a name server with its own IP even
    // if both names are equal.
    const auto& ip = ns == &cfg.ns1 ? cfg.ns1IP : cfg.ns2IP;
    if (!ip.empty() && str::hasSuffix(*ns, suffix)) out.push_back({*ns, "A", ip});
  }
  return out;
}

bool lockedRecord(std::string_view zone, std::string_view name, std::string_view type, bool admin,
                  const std::vector<ServerRecord>& locked) {
  std::string n = absoluteName(name, zone);
  std::string t = str::toUpper(type);
  // SOA and apex NS are decided before the admin exemption, so they stay locked for administrators
  // too.
  if (t == "SOA") return true;
  if (t == "NS" && n == zone) return true;
  if (admin) return false;
  // n is in lower case and has no trailing dot, so the locked names must have that form to match.
  for (const auto& r : locked)
    if (r.name == n) return true;
  return false;
}

std::vector<Record> serverRecordList(std::string_view zone, const std::vector<ServerRecord>& locked) {
  std::vector<Record> out;
  for (const auto& r : locked) out.push_back({relName(r.name, zone), r.typ, r.content, std::nullopt});
  return out;
}

std::vector<Record> siteRecordList(std::string_view zone, std::string_view domain, std::string_view v4,
                                   std::string_view v6, bool www) {
  std::string name = relName(domain, zone);
  std::vector<Record> out{{name, "A", std::string(v4), std::nullopt}};
  if (!v6.empty()) out.push_back({name, "AAAA", std::string(v6), std::nullopt});
  if (www) out.push_back({"www." + name, "CNAME", std::string(domain) + ".", std::nullopt});
  return out;
}

namespace {
// The result is a view into the caller's text and must not outlive it.
std::string_view withoutDot(std::string_view n) {
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  return n;
}
}  // namespace

bool delegated(const std::vector<RRSet>& parentZone, std::string_view domain) {
  for (const auto& s : parentZone)
    if (s.Type == "NS" && withoutDot(s.Name) == domain) return true;
  return false;
}

std::vector<Record> subzoneRecords(const std::vector<RRSet>& zone, std::string_view parent) {
  std::vector<Record> out;
  for (const auto& s : zone) {
    // These sets describe the subzone itself; an NS set copied into the parent would delegate the
    // name away again.
    if (s.Type == "SOA" || s.Type == "NS") continue;
    std::string name = relName(withoutDot(s.Name), parent);
    for (const auto& rec : s.Records)
      out.push_back({name, s.Type, s.Type == "TXT" ? unquoteTXT(rec) : rec, s.TTL});
  }
  return out;
}

}  // namespace velqor::dns
