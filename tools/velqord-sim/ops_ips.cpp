// The host's own addresses and what the front web server does with them: the
// addresses configured on the interfaces (system.ips), the catch-all that
// answers unknown host names on every address (nginx.catchall), and the
// address the panel's port answers on (panel.listen.set; panel.listen.get
// reads the same "panel_ready" and "panel_ip").
//
// State: "host_addresses" [{interface, address}] (tests change it through
// sim.state), "catchall" (the last list applied, null before the first).
#include <arpa/inet.h>

#include "sim.h"

namespace velqord_sim {

namespace {

bool isIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

json systemIPs(Sim& s, const json&) { return {{"addresses", s.state["host_addresses"]}}; }

// A list of addresses of one family; null or anything else is refused, as
// the agent will not guess whether "none" was meant.
json addressList(const json& p, const char* key, bool v6, bool required) {
  auto it = p.find(key);
  if (it == p.end() && !required) return nullptr;
  if (it == p.end() || !it->is_array()) throw Refusal{400, std::string(key) + " must be a list of addresses"};
  for (const auto& a : *it) {
    if (!a.is_string() || !(v6 ? isIPv6(a.get<std::string>()) : isIPv4(a.get<std::string>())))
      throw Refusal{400, std::string("invalid address in ") + key + ": " + a.dump()};
  }
  return *it;
}

json nginxCatchall(Sim& s, const json& p) {
  json applied{{"ipv4", addressList(p, "ipv4", false, true)}, {"ipv6", addressList(p, "ipv6", true, true)}};
  if (auto skip = addressList(p, "skip_https", false, false); !skip.is_null()) applied["skip_https"] = skip;
  s.state["catchall"] = applied;
  return nullptr;
}

json panelListenSet(Sim& s, const json& p) {
  if (!s.state["panel_ready"].get<bool>())
    throw Refusal{409, "the panel is bound by an older installation; update first"};
  auto ip = p.find("ip");
  auto port = p.find("port");
  if (ip == p.end() || !ip->is_string()) throw Refusal{400, "missing ip"};
  if (port == p.end() || !port->is_number_integer() || *port < 1 || *port > 65535)
    throw Refusal{400, "invalid port"};
  std::string addr = *ip;
  if (!addr.empty() && !isIPv4(addr) && !isIPv6(addr)) throw Refusal{400, "invalid address " + addr};
  s.state["panel_ip"] = addr;
  s.state["panel_port"] = *port;
  return nullptr;
}

}  // namespace

json ipsState() {
  json s{
      {"host_addresses",
       {{{"interface", "eth0"}, {"address", "192.0.2.10"}},
        {{"interface", "eth0"}, {"address", "192.0.2.25"}},
        {{"interface", "eth0"}, {"address", "2001:db8::10"}}}},
      {"catchall", nullptr},
      {"panel_port", 2006},
  };
  s.update(dnsServerState());
  return s;
}

const std::map<std::string, Handler>& ipsOperations() {
  static const std::map<std::string, Handler> t = operationTable<Handler>({
      {"nginx.catchall", nginxCatchall},
      {"panel.listen.set", panelListenSet},
      {"system.ips", systemIPs},
  });
  return t;
}

}  // namespace velqord_sim
