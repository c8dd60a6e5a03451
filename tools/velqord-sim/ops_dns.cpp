// The DNS zones the stand-in serves: one store behind every dns.* operation,
// kept in the state under "zones" as zone name → list of record sets
// {name, type, ttl, records}. Names are absolute with a trailing dot and in
// lower case; contents are in presentation form, as a name server shows them
// (TXT quoted in chunks of 255 bytes, host names absolute). Tests may seed a
// zone through sim.state in the same form.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include "base/strings.h"
#include "sim.h"

namespace velqord_sim {

namespace {

using velqor::str::quote;
using velqor::str::toLower;
using velqor::str::toUpper;

constexpr int kDefaultTTL = 3600;

std::string text(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

bool validLabel(std::string_view l, bool allowUnderscore) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || (allowUnderscore && c == '_'))) return false;
  return true;
}

// A host name of two labels or more, without the trailing dot.
bool validHost(std::string_view h, bool allowUnderscore = false) {
  if (h.empty() || h.size() > 253) return false;
  auto labels = velqor::str::split(h, ".");
  if (labels.size() < 2) return false;
  for (auto l : labels)
    if (!validLabel(l, allowUnderscore)) return false;
  return true;
}

// The zone a request names: lower case, one trailing dot allowed.
std::string zoneOf(const json& p) {
  std::string d = toLower(text(p, "domain"));
  if (d.empty()) throw Refusal{400, "missing domain"};
  if (d.back() == '.') d.pop_back();
  if (!validHost(d)) throw Refusal{400, "invalid domain " + quote(d)};
  return d;
}

json& zones(Sim& s) {
  auto& z = s.state["zones"];
  if (!z.is_object()) z = json::object();
  return z;
}

json& zoneFor(Sim& s, const std::string& zone) {
  auto& z = zones(s);
  auto it = z.find(zone);
  if (it == z.end()) throw Refusal{404, "zone " + zone + " not found"};
  return *it;
}

// The absolute owner name of a record name given relative to the zone ("@"
// or empty for the apex) or absolute with a trailing dot.
std::string ownerName(const std::string& given, const std::string& zone) {
  std::string n = toLower(given);
  std::string apex = zone + ".";
  std::string abs;
  if (n.empty() || n == "@")
    abs = apex;
  else if (n.back() == '.')
    abs = n;
  else
    abs = n + "." + apex;
  if (abs != apex && !velqor::str::hasSuffix(abs, "." + apex))
    throw Refusal{400, "name " + quote(given) + " is not in the zone " + zone};
  std::string bare = abs.substr(0, abs.size() - 1);
  // A wildcard may stand as the first label; service labels may start with "_".
  if (velqor::str::hasPrefix(bare, "*.")) bare = "x" + bare.substr(1);
  if (!validHost(bare, true)) throw Refusal{400, "invalid record name " + quote(given)};
  return abs;
}

// A host name in a record's content, made absolute.
std::string target(const std::string& given, const std::string& what) {
  std::string h = toLower(given);
  if (h == ".") return h;  // the null target of MX and SRV
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (!validHost(h, true)) throw Refusal{400, "invalid " + what + " " + quote(given)};
  return h + ".";
}

bool readNumber(std::string_view s, long max, long& out) {
  if (s.empty() || s.size() > 10) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return out <= max;
}

// Fields of a content separated by blanks.
std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  for (auto f : velqor::str::split(velqor::str::trimSpace(s), " "))
    if (!f.empty()) out.emplace_back(f);
  return out;
}

// The presentation form of a plain TXT value: chunks of at most 255 bytes in
// quotes, a quote and a backslash escaped, other bytes outside printable
// ASCII as \DDD.
std::string quoteTXT(std::string_view plain) {
  std::string out = "\"";
  std::size_t inChunk = 0;
  for (char ch : plain) {
    if (inChunk == 255) {
      out += "\" \"";
      inChunk = 0;
    }
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\%03u", static_cast<unsigned>(c));
      out += b;
    } else {
      out += ch;
    }
    ++inChunk;
  }
  return out + "\"";
}

std::string address(const std::string& given, int family) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(family, given.c_str(), buf) != 1 || !inet_ntop(family, buf, out, sizeof out))
    throw Refusal{400, std::string("invalid ") + (family == AF_INET ? "IPv4" : "IPv6") + " address " + quote(given)};
  return out;
}

// A record's content as the server shows it; refuses what it cannot read.
std::string presentation(const std::string& type, const std::string& content) {
  if (type == "TXT") return quoteTXT(content);
  if (content.find_first_of("\r\n") != std::string::npos) throw Refusal{400, "invalid " + type + " content"};
  auto f = fields(content);
  auto bad = [&] { return Refusal{400, "invalid " + type + " content " + quote(content)}; };
  long n;
  if (type == "A" || type == "AAAA") {
    if (f.size() != 1) throw bad();
    return address(f[0], type == "A" ? AF_INET : AF_INET6);
  }
  if (type == "CNAME" || type == "NS" || type == "PTR") {
    if (f.size() != 1) throw bad();
    return target(f[0], type + " target");
  }
  if (type == "MX") {
    if (f.size() != 2 || !readNumber(f[0], 65535, n)) throw bad();
    return std::to_string(n) + " " + target(f[1], "mail exchanger");
  }
  if (type == "SRV") {
    long w, port;
    if (f.size() != 4 || !readNumber(f[0], 65535, n) || !readNumber(f[1], 65535, w) ||
        !readNumber(f[2], 65535, port))
      throw bad();
    return std::to_string(n) + " " + std::to_string(w) + " " + std::to_string(port) + " " +
           target(f[3], "service target");
  }
  if (type == "CAA") {
    if (f.size() < 3 || !readNumber(f[0], 255, n)) throw bad();
    std::string tag = toLower(f[1]);
    if (tag != "issue" && tag != "issuewild" && tag != "iodef") throw bad();
    auto rest = std::string(velqor::str::trimSpace(content));
    rest = std::string(velqor::str::trimSpace(rest.substr(rest.find(f[1]) + f[1].size())));
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
    return std::to_string(n) + " " + tag + " " + quoteTXT(rest);
  }
  throw bad();
}

std::string upperType(const json& r) {
  std::string t = toUpper(text(r, "type"));
  if (t.empty()) throw Refusal{400, "missing record type"};
  static const std::set<std::string> known = {"A", "AAAA", "CNAME", "MX", "TXT", "SRV", "CAA", "NS", "PTR", "SOA"};
  if (!known.count(t)) throw Refusal{400, "unsupported record type " + quote(t)};
  if (t == "SOA") throw Refusal{400, "the SOA record is kept by the server"};
  return t;
}

const json& recordList(const json& p) {
  auto it = p.find("records");
  if (it == p.end() || !it->is_array()) throw Refusal{400, "records must be a list"};
  if (it->empty()) throw Refusal{400, "no records given"};
  for (const auto& r : *it)
    if (!r.is_object()) throw Refusal{400, "each record must be an object"};
  return *it;
}

void sortSets(json& sets) {
  std::stable_sort(sets.begin(), sets.end(), [](const json& a, const json& b) {
    auto an = a.value("name", ""), bn = b.value("name", "");
    return an != bn ? an < bn : a.value("type", "") < b.value("type", "");
  });
}

// The SOA's serial moves on with every change, as a name server's does.
void bumpSerial(json& sets) {
  for (auto& set : sets) {
    if (set.value("type", "") != "SOA" || !set["records"].is_array() || set["records"].empty()) continue;
    auto f = fields(set["records"][0].get<std::string>());
    if (f.size() != 7) continue;
    long serial = 0;
    if (!readNumber(f[2], 4294967295L, serial)) continue;
    f[2] = std::to_string(serial + 1);
    set["records"][0] = velqor::str::join(f, " ");
  }
}

// A CNAME stands alone at its name, with one record.
void checkCNAMEs(const json& sets) {
  std::map<std::string, int> types;
  for (const auto& s : sets) ++types[s.value("name", "")];
  for (const auto& s : sets) {
    if (s.value("type", "") != "CNAME") continue;
    auto name = s.value("name", "");
    if (s["records"].size() > 1) throw Refusal{400, "a CNAME at " + name + " can hold one record only"};
    if (types[name] > 1) throw Refusal{409, "a CNAME at " + name + " cannot stand beside other records"};
  }
}

json rrset(const std::string& name, const std::string& type, int ttl, json records) {
  return {{"name", name}, {"type", type}, {"ttl", ttl}, {"records", std::move(records)}};
}

// Takes the zone parameters the panel builds for a new zone.
json zoneCreate(Sim& s, const json& p) {
  std::string zone = zoneOf(p);
  if (zones(s).contains(zone)) throw Refusal{409, "zone " + zone + " already exists"};
  std::string apex = zone + ".";

  std::vector<std::string> ns;
  auto nsIt = p.find("nameservers");
  if (nsIt == p.end() || !nsIt->is_array()) throw Refusal{400, "nameservers must be a list"};
  for (const auto& n : *nsIt) {
    if (!n.is_string()) throw Refusal{400, "nameservers must be a list of names"};
    if (!n.get<std::string>().empty()) ns.push_back(target(n.get<std::string>(), "name server"));
  }
  if (ns.empty()) throw Refusal{400, "at least one name server is needed"};
  std::string v4 = text(p, "web_ipv4");
  if (v4.empty()) throw Refusal{400, "missing web_ipv4"};

  char serial[16];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(serial, sizeof serial, "%Y%m%d01", &tm);

  json sets = json::array();
  sets.push_back(rrset(apex, "SOA", kDefaultTTL,
                     {ns[0] + " hostmaster." + apex + " " + serial + " 10800 3600 604800 3600"}));
  sets.push_back(rrset(apex, "NS", kDefaultTTL, ns));
  sets.push_back(rrset(apex, "A", kDefaultTTL, {address(v4, AF_INET)}));
  if (auto v6 = text(p, "web_ipv6"); !v6.empty()) sets.push_back(rrset(apex, "AAAA", kDefaultTTL, {address(v6, AF_INET6)}));
  if (p.value("www", false)) sets.push_back(rrset("www." + apex, "CNAME", kDefaultTTL, {apex}));
  if (p.value("ftp", false)) sets.push_back(rrset("ftp." + apex, "CNAME", kDefaultTTL, {apex}));
  if (auto panel = text(p, "panel_ipv4"); !panel.empty())
    sets.push_back(rrset("panel." + apex, "A", kDefaultTTL, {address(panel, AF_INET)}));
  // Glue: the addresses of name servers that lie inside the zone.
  if (auto g = p.find("glue"); g != p.end() && g->is_object())
    for (const auto& [host, ip] : g->items()) {
      if (!ip.is_string() || ip.get<std::string>().empty()) continue;
      std::string h = toLower(host);
      if (!h.empty() && h.back() != '.') h += ".";
      if (!velqor::str::hasSuffix(h, "." + apex)) continue;
      sets.push_back(rrset(h, "A", kDefaultTTL, {address(ip.get<std::string>(), AF_INET)}));
    }
  sortSets(sets);
  zones(s)[zone] = sets;
  return {{"domain", zone}};
}

json zoneGet(Sim& s, const json& p) {
  std::string zone = zoneOf(p);
  return {{"domain", zone}, {"rrsets", zoneFor(s, zone)}};
}

json zoneDelete(Sim& s, const json& p) {
  std::string zone = zoneOf(p);
  zoneFor(s, zone);
  zones(s).erase(zone);
  return nullptr;
}

// Each name and type in the list replaces that whole set with the list's
// entries of that name and type. All or nothing.
json recordSet(Sim& s, const json& p) {
  std::string zone = zoneOf(p);
  json sets = zoneFor(s, zone);
  struct Group {
    json records = json::array();
    int ttl = kDefaultTTL;
  };
  std::map<std::pair<std::string, std::string>, Group> groups;
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& r : recordList(p)) {
    auto key = std::pair{ownerName(text(r, "name"), zone), upperType(r)};
    auto c = r.find("content");
    if (c == r.end() || !c->is_string()) throw Refusal{400, "missing content"};
    if (c->get<std::string>().empty() && key.second != "TXT") throw Refusal{400, "missing content"};
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) order.push_back(key);
    auto content = presentation(key.second, c->get<std::string>());
    if (std::find(it->second.records.begin(), it->second.records.end(), content) == it->second.records.end())
      it->second.records.push_back(content);
    if (auto t = r.find("ttl"); t != r.end() && !t->is_null()) {
      if (!t->is_number_integer() || t->get<long long>() < 1 || t->get<long long>() > 2147483647LL)
        throw Refusal{400, "invalid ttl"};
      it->second.ttl = t->get<int>();
    }
  }
  json out = json::array();
  for (auto& set : sets)
    if (!groups.count({set.value("name", ""), set.value("type", "")})) out.push_back(set);
  for (const auto& key : order) out.push_back(rrset(key.first, key.second, groups[key].ttl, groups[key].records));
  checkCNAMEs(out);
  sortSets(out);
  bumpSerial(out);
  zones(s)[zone] = out;
  return nullptr;
}

// Removes every record of each name and type; 404 when none of them was there.
json recordDelete(Sim& s, const json& p) {
  std::string zone = zoneOf(p);
  json sets = zoneFor(s, zone);
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto& r : recordList(p)) keys.insert({ownerName(text(r, "name"), zone), upperType(r)});
  json out = json::array();
  for (auto& set : sets)
    if (!keys.count({set.value("name", ""), set.value("type", "")})) out.push_back(set);
  if (out.size() == sets.size()) throw Refusal{404, "no such records in zone " + zone};
  bumpSerial(out);
  zones(s)[zone] = out;
  return nullptr;
}

}  // namespace

json dnsState() { return {{"zones", json::object()}}; }

const std::map<std::string, Handler>& dnsOperations() {
  static const std::map<std::string, Handler> table = operationTable<Handler>({
      {"dns.record.delete", recordDelete}, {"dns.record.set", recordSet},   {"dns.zone.create", zoneCreate},
      {"dns.zone.delete", zoneDelete},     {"dns.zone.get", zoneGet},
  });
  return table;
}

}  // namespace velqord_sim
