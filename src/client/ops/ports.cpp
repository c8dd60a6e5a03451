// Ports operations: their requests and replies as JSON.
#include "client/ops/ports.h"

#include "client/ops/decode.h"

namespace velqor::client {

void from_json(const nlohmann::json& j, PortUnit& r) {
  Fields{j}("name", r.Name)("loaded", r.Loaded)("active", r.Active);
}

void from_json(const nlohmann::json& j, PortFirewall& r) {
  Fields{j}("present", r.Present)("tcp", r.TCP)("udp", r.UDP);
}

void from_json(const nlohmann::json& j, PortListener& r) {
  Fields{j}("proto", r.Proto)("addr", r.Addr)("port", r.Port)("program", r.Program);
}

void from_json(const nlohmann::json& j, PortReach& r) {
  Fields{j}("ip", r.IP)("port", r.Port)("ok", r.OK)("error", r.Error);
}

// Here names is a single string, unlike the list of names in the certificate details of ssl.info,
// so the two reply types cannot share a conversion.
void from_json(const nlohmann::json& j, PortCert& r) {
  Fields{j}("name", r.Name)("port", r.Port)("subject", r.Subject)("names", r.Names)("issuer", r.Issuer)(
      "not_after", r.NotAfter)("valid", r.Valid)("problem", r.Problem);
}

void to_json(nlohmann::json& j, const PortsStatusRequest& r) { j = {{"units", r.Units}}; }

// The probe structs have no conversion of their own, so their objects are built by hand here; a
// new probe field must be added in the matching loop.
void to_json(nlohmann::json& j, const PortsProbeRequest& r) {
  // Starting from an explicit array keeps an empty list as []. A default-constructed value would
  // be null and would stay null when the loop adds nothing.
  auto reach = nlohmann::json::array();
  for (const auto& p : r.Reach) reach.push_back({{"ip", p.IP}, {"port", p.Port}});
  auto certs = nlohmann::json::array();
  for (const auto& c : r.Certs) certs.push_back({{"name", c.Name}, {"port", c.Port}});
  j = {{"reach", reach}, {"certs", certs}};
}

// The nested parts are read by the overloads above. Both PortsStatus and PortsProbe decode into
// this type, so a change here affects both calls.
void from_json(const nlohmann::json& j, PortsStatusReply& r) {
  Fields{j}("listeners", r.Listeners)("units", r.Units)("firewall", r.Firewall)("reach", r.Reach)("certs", r.Certs);
}

PortsStatusReply PortsStatus(Daemon& d, const Context& ctx, const PortsStatusRequest& req) {
  return call<PortsStatusReply>(d, ctx, "ports.status", req);
}

// This is the same operation as PortsStatus, and only the payload tells them apart: units there,
// reach and certs here. That is why kPortsOperations lists ports.status once.
PortsStatusReply PortsProbe(Daemon& d, const Context& ctx, const PortsProbeRequest& req) {
  return call<PortsStatusReply>(d, ctx, "ports.status", req);
}

void to_json(nlohmann::json& j, const ServiceControlRequest& r) { j = {{"unit", r.Unit}, {"action", r.Action}}; }

void from_json(const nlohmann::json& j, ServiceControlReply& r) { Fields{j}("output", r.Output); }

ServiceControlReply ServiceControl(Daemon& d, const Context& ctx, const ServiceControlRequest& req) {
  return call<ServiceControlReply>(d, ctx, "service.control", req);
}

}  // namespace velqor::client
