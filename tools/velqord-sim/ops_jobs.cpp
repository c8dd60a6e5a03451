// The stand-in's side of the panel's periodic jobs: reading the access logs
// for traffic and visitor statistics, the country database and the FTP
// server's reload.
//
// State it keeps (see jobsState):
//   traffic        domain -> what the next scan of it finds: a number (bytes
//                  served this month, as one month entry) or a whole scripted
//                  result {months, stats, error, inode, offset}; either is
//                  used once, then the domain has nothing new
//   traffic_scans  the domain lists of the last 50 traffic.scan calls, oldest
//                  first (tests read how the panel cut its batches)
//   geoip_fresh    a newer country database is waiting: the next
//                  geoip.update answers {"updated":true} and clears it
//   geoip_updates  how many geoip.update calls were answered
//   ftp_reloads    how many ftp.reload calls were accepted
#include <ctime>

#include "sim.h"

namespace velqord_sim {

namespace {

std::string text(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string thisMonth() {
  char month[8];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(month, sizeof month, "%Y-%m", &tm);
  return month;
}

// The inode a domain's log gets on its first reading.
unsigned long long inodeOf(const std::string& domain) { return 100000 + std::hash<std::string>{}(domain) % 900000; }

// Returns what was served since the position sent and moves the position on.
json trafficScan(Sim& s, const json& p) {
  auto items = p.find("items");
  if (items == p.end() || !items->is_array()) throw Refusal{400, "items must be a list"};
  if (items->size() > 100) throw Refusal{400, "at most 100 items per scan"};
  json domains = json::array();
  json results = json::array();
  for (const auto& it : *items) {
    if (!it.is_object()) throw Refusal{400, "items must be objects"};
    std::string domain = text(it, "domain");
    domains.push_back(domain);
    auto inode = it.value("inode", json(0));
    auto offset = it.value("offset", json(0));
    if (!inode.is_number_unsigned() && !(inode.is_number_integer() && inode.get<long long>() == 0))
      throw Refusal{400, "invalid inode for " + domain};
    if (!offset.is_number_integer() || offset.get<long long>() < 0) throw Refusal{400, "invalid offset for " + domain};
    json r{{"domain", domain},
           {"inode", inode.get<unsigned long long>() ? inode.get<unsigned long long>() : inodeOf(domain)},
           {"offset", offset.get<long long>()},
           {"months", json::object()},
           {"stats", json::object()},
           {"error", ""}};
    if (domain.empty()) {
      r["error"] = "missing domain";
    } else if (auto t = s.state["traffic"].find(domain); t != s.state["traffic"].end()) {
      if (t->is_number_integer()) {
        long long bytes = t->get<long long>();
        // One log line of about 180 bytes per request of about 50 kB served.
        r["offset"] = r["offset"].get<long long>() + 180 * (1 + bytes / 50000);
        r["months"] = {{thisMonth(), bytes}};
      } else if (t->is_object()) {
        for (auto& [k, v] : t->items()) r[k] = v;
        if (!t->contains("offset") && text(*t, "error").empty()) r["offset"] = r["offset"].get<long long>() + 180;
      }
      s.state["traffic"].erase(domain);
    }
    results.push_back(r);
  }
  auto& scans = s.state["traffic_scans"];
  scans.push_back(domains);
  if (scans.size() > 50) scans.erase(scans.begin());
  return {{"results", results}};
}

json geoipUpdate(Sim& s, const json&) {
  s.state["geoip_updates"] = s.state.value("geoip_updates", 0LL) + 1;
  bool fresh = s.state.value("geoip_fresh", false);
  s.state["geoip_fresh"] = false;
  return {{"updated", fresh}};
}

json ftpReload(Sim& s, const json&) {
  if (!s.state["ftp_installed"].get<bool>()) throw Refusal{503, "no FTP server is installed"};
  s.state["ftp_reloads"] = s.state.value("ftp_reloads", 0LL) + 1;
  return nullptr;
}

}  // namespace

json jobsState() {
  return {
      {"traffic", json::object()},
      {"traffic_scans", json::array()},
      {"geoip_fresh", true},
      {"geoip_updates", 0},
      {"ftp_reloads", 0},
  };
}

const std::map<std::string, Handler>& jobsOperations() {
  static const std::map<std::string, Handler> table = operationTable<Handler>({
      {"ftp.reload", ftpReload},
      {"geoip.update", geoipUpdate},
      {"traffic.scan", trafficScan},
  });
  return table;
}

}  // namespace velqord_sim
