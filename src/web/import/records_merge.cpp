// The merge of imported DNS records (see records_merge.h).
#include "web/import/records_merge.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/strings.h"
#include "client/ops/dns.h"
#include "dns/dns.h"
#include "web/core/server.h"
#include "web/dns/dns_ops.h"

namespace velqor::web {

namespace {

using Key = std::pair<std::string, std::string>;  // name, type

// The sets of one dns.record.set: 150 records, grown while the next record
// belongs to the same name and type as the last, so no set is split.
constexpr std::size_t kBatch = 150;

// A zone name relative to domain: lower case, one trailing dot dropped, the
// domain itself "@", a name below it without the domain.
std::string relative(const std::string& name, const std::string& domain) {
  std::string n = str::toLower(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  return dns::relName(n, domain);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool isSPF(const std::string& txt) { return str::hasPrefix(txt, "v=spf1"); }

int clampTTL(int64_t ttl) { return static_cast<int>(std::clamp<int64_t>(ttl, 60, 86400)); }

// The records of the source grouped by name and type, in the order each
// pair first occurs, without what always stays the panel's.
struct Group {
  Key key;
  int64_t ttl = 0;
  std::vector<std::string> contents;  // distinct, in source order
};

std::vector<Group> groupsOf(const std::vector<directadmin::Record>& records) {
  std::vector<Group> groups;
  std::map<Key, std::size_t> at;
  for (const auto& r : records) {
    if (r.Type == "SOA" || (r.Type == "NS" && r.Name == "@") || str::hasPrefix(r.Name, "_acme-challenge") ||
        r.Name == "default._domainkey")
      continue;
    Key key{r.Name, r.Type};
    auto [it, fresh] = at.try_emplace(key, groups.size());
    if (fresh) groups.push_back({key, r.TTL, {}});
    auto& g = groups[it->second];
    if (std::find(g.contents.begin(), g.contents.end(), r.Content) == g.contents.end()) g.contents.push_back(r.Content);
  }
  return groups;
}

}  // namespace

int importRecords(const Server& s, const Context& ctx, const std::string& domain,
                  const std::vector<directadmin::Record>& records, const std::vector<std::string>& addresses) {
  auto& agent = s.requireAgent();
  auto sets = ops::zoneGet(agent, ctx, domain).value_or(std::vector<dns::RRSet>{});

  // The zone by name and type (contents in the zone's order, TXT as plain
  // text) and the types present at each name.
  std::map<Key, std::vector<std::string>> zone;
  std::map<std::string, std::set<std::string>> typesAt;
  for (const auto& set : sets) {
    auto name = relative(set.Name, domain);
    auto& contents = zone[{name, set.Type}];
    for (const auto& rec : set.Records) contents.push_back(set.Type == "TXT" ? dns::unquoteTXT(rec) : rec);
    typesAt[name].insert(set.Type);
  }
  auto inZone = [&](const std::string& name, const std::string& type) -> const std::vector<std::string>& {
    static const std::vector<std::string> none;
    auto it = zone.find({name, type});
    return it == zone.end() ? none : it->second;
  };
  auto hasName = [&](const std::string& name) { return typesAt.count(name) > 0; };
  std::set<std::string> source(addresses.begin(), addresses.end());

  std::vector<dns::RecordKey> deletions;
  std::vector<dns::Record> writes;
  int written = 0;
  for (auto& g : groupsOf(records)) {
    const auto& [name, type] = g.key;
    auto wanted = g.contents;
    if (type == "A" || type == "AAAA") {
      bool onlySource = std::all_of(wanted.begin(), wanted.end(), [&](const auto& c) { return source.count(c) > 0; });
      if (onlySource && hasName(name)) continue;
      if (hasName(name) && typesAt[name].count("CNAME")) {
        dns::RecordKey k{name, "CNAME"};
        if (std::find(deletions.begin(), deletions.end(), k) == deletions.end()) deletions.push_back(k);
      }
    } else if (type == "MX") {
      // The panel's exchangers first, then the source's; one per host.
      std::vector<std::string> merged;
      std::set<std::string> hosts;
      auto take = [&](const std::vector<std::string>& list) {
        for (const auto& c : list) {
          auto f = fields(c);
          if (f.size() != 2) continue;
          std::string host = str::toLower(f[1]);
          if (!host.empty() && host.back() == '.') host.pop_back();
          if (hosts.insert(host).second) merged.push_back(c);
        }
      };
      take(inZone(name, "MX"));
      take(wanted);
      wanted = std::move(merged);
    } else if (type == "TXT" && name == "@") {
      // The panel's other apex texts stay after the source's; its SPF record
      // only when the source brings none.
      bool spf = std::any_of(wanted.begin(), wanted.end(), isSPF);
      for (const auto& c : inZone("@", "TXT"))
        if (!(spf && isSPF(c)) && std::find(wanted.begin(), wanted.end(), c) == wanted.end()) wanted.push_back(c);
    } else if (type == "CNAME") {
      if (hasName(name)) continue;
    } else if (type != "NS" && type != "CAA" && type != "SRV" && type != "TXT") {
      continue;  // a type the merge does not bring over
    }
    if (wanted == inZone(name, type)) continue;
    for (const auto& c : wanted) writes.push_back({name, type, c, clampTTL(g.ttl)});
    ++written;
  }

  if (!deletions.empty()) client::DNSRecordDelete(agent, ctx, {.Domain = domain, .Records = deletions});
  for (std::size_t i = 0; i < writes.size();) {
    std::size_t end = std::min(i + kBatch, writes.size());
    while (end < writes.size() && writes[end].name == writes[end - 1].name && writes[end].type == writes[end - 1].type)
      ++end;
    client::DNSRecordSet(agent, ctx,
                         {.Domain = domain, .Records = std::vector<dns::Record>(writes.begin() + i, writes.begin() + end)});
    i = end;
  }
  return written;
}

}  // namespace velqor::web
