// The public DNS as the stand-in sees it: a small UDP name server on a
// loopback address that answers from the stand-in's own zones (NS, A, AAAA,
// PTR and any other type kept there), so that the panel's public DNS checks
// never leave the machine in tests and on developer machines.
//
// State (changed through sim.state like everything else):
//   "dns_extra"   [{name, type, records}]  record sets the rest of the world
//                 holds (a registrar's delegation, a provider's reverse
//                 names); consulted before the zones
//   "dns_faults"  {name: "nxdomain" | "servfail" | "silent" | "none"}  answers on
//                 demand for one name ("*": every name); "silent" sends none
//   "dns_queries" the number of questions received
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "sim.h"

namespace velqord_sim {

namespace {

constexpr uint16_t kNoError = 0, kFormErr = 1, kServFail = 2, kNXDomain = 3, kNotImp = 4;

const std::vector<std::pair<std::string, uint16_t>>& types() {
  static const std::vector<std::pair<std::string, uint16_t>> t = {
      {"A", 1}, {"NS", 2}, {"CNAME", 5}, {"SOA", 6}, {"PTR", 12}, {"MX", 15}, {"TXT", 16}, {"AAAA", 28}, {"CAA", 257}};
  return t;
}
std::optional<std::string> typeName(uint16_t code) {
  for (const auto& [n, c] : types())
    if (c == code) return n;
  return std::nullopt;
}

// The question's name, lower case with a trailing dot; nullopt when it does not read.
std::optional<std::string> readName(const std::string& msg, size_t& pos) {
  std::string name;
  for (;;) {
    if (pos >= msg.size()) return std::nullopt;
    auto len = static_cast<unsigned char>(msg[pos++]);
    if (len == 0) break;
    if (len > 63 || pos + len > msg.size()) return std::nullopt;  // no compression in a question
    name += velqor::str::toLower(msg.substr(pos, len)) + ".";
    pos += len;
  }
  return name.empty() ? "." : name;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}
bool putName(std::string& out, std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (auto label : velqor::str::split(name, ".")) {
    if (label.empty() || label.size() > 63) return false;
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
  }
  out.push_back(0);
  return true;
}

// The wire form of one record of the type; nullopt for what cannot be written.
std::optional<std::string> rdata(const std::string& type, const std::string& record) {
  std::string out;
  if (type == "A") {
    in_addr a{};
    if (inet_pton(AF_INET, record.c_str(), &a) != 1) return std::nullopt;
    out.assign(reinterpret_cast<const char*>(&a), 4);
  } else if (type == "AAAA") {
    in6_addr a{};
    if (inet_pton(AF_INET6, record.c_str(), &a) != 1) return std::nullopt;
    out.assign(reinterpret_cast<const char*>(&a), 16);
  } else if (type == "NS" || type == "PTR" || type == "CNAME") {
    if (!putName(out, record)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return out;
}

std::string absolute(std::string n) {
  n = velqor::str::toLower(n);
  if (n.empty() || n.back() != '.') n += '.';
  return n;
}

struct Answer {
  uint16_t rcode = kNoError;
  std::vector<std::string> records;
  bool silent = false;
};

Answer lookup(Sim& s, const std::string& qname, const std::string& type) {
  std::lock_guard lock(s.mu);
  auto& count = s.state["dns_queries"];
  count = (count.is_number_integer() ? count.get<int64_t>() : 0) + 1;
  std::string bare = qname.size() > 1 ? qname.substr(0, qname.size() - 1) : qname;
  const json& faults = s.state["dns_faults"];
  if (faults.is_object()) {
    for (const auto& key : {bare, std::string("*")}) {
      auto it = faults.find(key);
      if (it == faults.end() || !it->is_string()) continue;
      if (*it == "silent") return {kNoError, {}, true};
      if (*it == "servfail") return {kServFail, {}, false};
      if (*it == "nxdomain") return {kNXDomain, {}, false};
    }
  }
  // Record sets held elsewhere in the world come first.
  bool nameKnown = false;
  const json& extra = s.state["dns_extra"];
  if (extra.is_array()) {
    Answer a;
    for (const auto& set : extra) {
      if (!set.is_object() || absolute(set.value("name", "")) != qname) continue;
      nameKnown = true;
      if (set.value("type", "") != type) continue;
      for (const auto& r : set.value("records", json::array()))
        if (r.is_string()) a.records.push_back(r);
    }
    if (!a.records.empty()) return a;
  }
  // The nearest zone of the stand-in that holds the name.
  const json& zones = s.state["zones"];
  std::string zone;
  if (zones.is_object())
    for (auto it = zones.begin(); it != zones.end(); ++it) {
      std::string apex = absolute(it.key());
      bool inside = qname == apex || (qname.size() > apex.size() && qname.ends_with("." + apex));
      if (inside && apex.size() > zone.size()) zone = it.key();
    }
  if (zone.empty()) return {nameKnown ? kNoError : kNXDomain, {}, false};
  Answer a;
  for (const auto& set : zones[zone]) {
    if (!set.is_object() || absolute(set.value("name", "")) != qname) continue;
    nameKnown = true;
    if (set.value("type", "") != type) continue;
    for (const auto& r : set.value("records", json::array()))
      if (r.is_string()) a.records.push_back(r);
  }
  if (!nameKnown) a.rcode = kNXDomain;
  return a;
}

std::string respond(Sim& s, const std::string& q, bool& silent) {
  silent = false;
  if (q.size() < 12) {
    silent = true;
    return {};
  }
  std::string out = q.substr(0, 2);  // the id
  uint8_t flags1 = static_cast<uint8_t>(q[2]);
  auto head = [&](uint16_t rcode, uint16_t answers, const std::string& question) {
    std::string h = q.substr(0, 2);
    h.push_back(static_cast<char>(0x80 | (flags1 & 0x01)));  // QR, RD as asked
    h.push_back(static_cast<char>(0x80 | rcode));             // RA
    put16(h, question.empty() ? 0 : 1);
    put16(h, answers);
    put16(h, 0);
    put16(h, 0);
    return h + question;
  };
  size_t pos = 12;
  auto name = readName(q, pos);
  if (!name || pos + 4 > q.size() || (flags1 & 0x78) != 0) return head(kFormErr, 0, "");
  std::string question = q.substr(12, pos + 4 - 12);
  uint16_t qtype = static_cast<uint16_t>((static_cast<unsigned char>(q[pos]) << 8) | static_cast<unsigned char>(q[pos + 1]));
  auto type = typeName(qtype);
  if (!type) return head(kNotImp, 0, question);
  auto ans = lookup(s, *name, *type);
  if (ans.silent) {
    silent = true;
    return {};
  }
  std::string body;
  uint16_t n = 0;
  for (const auto& r : ans.records) {
    auto data = rdata(*type, r);
    if (!data) continue;
    put16(body, 0xC00C);  // the question's name
    put16(body, qtype);
    put16(body, 1);  // IN
    put32(body, 300);
    put16(body, static_cast<uint16_t>(data->size()));
    body += *data;
    n++;
  }
  return head(ans.rcode, n, question) + body;
}

}  // namespace

json dnsServerState() { return {{"dns_extra", json::array()}, {"dns_faults", json::object()}, {"dns_queries", 0}}; }

std::string startDNS(Sim& s, const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("dns address needs a port: " + addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1 ||
      (ntohl(sa.sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error("the stand-in's name server listens on loopback only: " + addr);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("dns listen on " + addr + ": " + std::strerror(errno));
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  std::thread([&s, fd] {
    std::string buf(4096, '\0');
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      auto got = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (got <= 0) continue;
      bool silent = false;
      auto reply = respond(s, buf.substr(0, static_cast<size_t>(got)), silent);
      if (!silent) ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }).detach();
  return std::string(host) + ":" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace velqord_sim
