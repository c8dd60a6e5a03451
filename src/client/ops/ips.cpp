// IPs operations: their requests and replies as JSON.
#include "client/ops/ips.h"

#include "client/ops/decode.h"

namespace velqor::client {

void from_json(const nlohmann::json& j, PanelListenGetReply& r) { Fields{j}("ready", r.Ready)("ip", r.IP); }

PanelListenGetReply PanelListenGet(Daemon& d, const Context& ctx, const PanelListenGetRequest& req) {
  return call<PanelListenGetReply>(d, ctx, "panel.listen.get", req);
}

// Both keys go out even at their defaults: an empty IP is sent as "", the value that means every
// address, and is not left out.
void to_json(nlohmann::json& j, const PanelListenSetRequest& r) { j = {{"ip", r.IP}, {"port", r.Port}}; }

PanelListenSetReply PanelListenSet(Daemon& d, const Context& ctx, const PanelListenSetRequest& req) {
  return call<PanelListenSetReply>(d, ctx, "panel.listen.set", req);
}

void from_json(const nlohmann::json& j, HostAddress& r) {
  Fields{j}("interface", r.Interface)("address", r.Address);
}

// Each element of the list is read by the HostAddress conversion above, so a new address field is
// added there.
void from_json(const nlohmann::json& j, SystemIPsReply& r) { Fields{j}("addresses", r.Addresses); }

SystemIPsReply SystemIPs(Daemon& d, const Context& ctx, const SystemIPsRequest& req) {
  return call<SystemIPsReply>(d, ctx, "system.ips", req);
}

void to_json(nlohmann::json& j, const NginxCatchallRequest& r) {
  j = {{"ipv4", r.IPv4}, {"ipv6", r.IPv6}};
  // This has to follow the assignment above, which replaces the whole of j. An empty skip_https
  // drops its key, while empty ipv4 and ipv6 lists still go out as [].
  omitEmpty(j, "skip_https", r.SkipHTTPS);
}

NginxCatchallReply NginxCatchall(Daemon& d, const Context& ctx, const NginxCatchallRequest& req) {
  return call<NginxCatchallReply>(d, ctx, "nginx.catchall", req);
}

}  // namespace velqor::client
