// Typed agent operations of one subsystem: the host's addresses and what
// listens on them. The pattern and how replies are read: client/ops.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/ops/common.h"

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kIPsOperations[] = {
    "panel.listen.get",
    "panel.listen.set",
    "system.ips",
    "nginx.catchall",
};

// panel.listen.get: whether the agent can bind the panel to one address, and
// the address it is bound to (empty: every address).
using PanelListenGetRequest = NoPayload;
struct PanelListenGetReply {
  bool Ready = false;  // "ready"
  std::string IP{};      // "ip"
};
void from_json(const nlohmann::json& j, PanelListenGetReply& r);
PanelListenGetReply PanelListenGet(Daemon& d, const Context& ctx, const PanelListenGetRequest& req = {});

// panel.listen.set: binds the panel's port to one address ("": every address).
struct PanelListenSetRequest {
  std::string IP{};  // "ip": as the administrator entered it
  int Port = 0;      // "port"
};
void to_json(nlohmann::json& j, const PanelListenSetRequest& r);
using PanelListenSetReply = NoResult;
PanelListenSetReply PanelListenSet(Daemon& d, const Context& ctx, const PanelListenSetRequest& req);

// system.ips: every address configured on the host's interfaces.
using SystemIPsRequest = NoPayload;
struct HostAddress {
  std::string Interface{};  // "interface"
  std::string Address{};    // "address"
};
void from_json(const nlohmann::json& j, HostAddress& r);
struct SystemIPsReply {
  std::vector<HostAddress> Addresses{};  // "addresses"
};
void from_json(const nlohmann::json& j, SystemIPsReply& r);
SystemIPsReply SystemIPs(Daemon& d, const Context& ctx, const SystemIPsRequest& req = {});

// nginx.catchall: every address of the server answers unknown host names
// with nothing. Both families are always sent as lists ([] when empty).
struct NginxCatchallRequest {
  std::vector<std::string> IPv4{};       // "ipv4"
  std::vector<std::string> IPv6{};       // "ipv6"
  std::vector<std::string> SkipHTTPS{};  // "skip_https": the web IPv4 address; left out when empty
};
void to_json(nlohmann::json& j, const NginxCatchallRequest& r);
using NginxCatchallReply = NoResult;
NginxCatchallReply NginxCatchall(Daemon& d, const Context& ctx, const NginxCatchallRequest& req);

}  // namespace velqor::client
