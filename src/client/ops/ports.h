// Typed agent operations of the ports page: what listens, what the firewall
// lets in, what answers from outside and what the mail ports present, and
// the control of the host's services. The pattern: client/ops.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/ops/common.h"

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kPortsOperations[] = {
    "ports.status",
    "service.control",
};

// A service unit of the host.
struct PortUnit {
  std::string Name{};    // "name"
  bool Loaded = false;   // "loaded": the unit is installed
  std::string Active{};  // "active": its state text, such as active
};
void from_json(const nlohmann::json& j, PortUnit& r);

// The panel's firewall table: port entries are a number or "from-to".
struct PortFirewall {
  bool Present = false;           // "present": the table is loaded
  std::vector<std::string> TCP{};  // "tcp"
  std::vector<std::string> UDP{};  // "udp"
};
void from_json(const nlohmann::json& j, PortFirewall& r);

struct PortListener {
  std::string Proto{};    // "proto": tcp or udp
  std::string Addr{};     // "addr"
  int64_t Port = 0;       // "port"
  std::string Program{};  // "program"; may be absent
};
void from_json(const nlohmann::json& j, PortListener& r);

// One try from the server to one of its public addresses.
struct PortReach {
  std::string IP{};     // "ip"
  int64_t Port = 0;     // "port"
  bool OK = false;      // "ok"
  std::string Error{};  // "error"; may be absent
};
void from_json(const nlohmann::json& j, PortReach& r);

// The certificate one port presents for one name.
struct PortCert {
  std::string Name{};     // "name"
  int64_t Port = 0;       // "port"
  std::string Subject{};  // "subject"
  std::string Names{};    // "names"
  std::string Issuer{};   // "issuer"
  Time NotAfter{};        // "not_after"
  bool Valid = false;     // "valid"
  std::string Problem{};  // "problem"
};
void from_json(const nlohmann::json& j, PortCert& r);

// ports.status, first call: the listeners, these units, the firewall (and
// whatever reach and certificate results the agent gives unasked).
struct PortsStatusRequest {
  std::vector<std::string> Units{};  // "units"
};
void to_json(nlohmann::json& j, const PortsStatusRequest& r);

// ports.status, second call: tries of public addresses and mail certificates.
struct ReachProbe {
  std::string IP{};  // "ip"
  int64_t Port = 0;  // "port"
};
struct CertProbe {
  std::string Name{};  // "name"
  int64_t Port = 0;    // "port"
};
struct PortsProbeRequest {
  std::vector<ReachProbe> Reach{};  // "reach"
  std::vector<CertProbe> Certs{};   // "certs"
};
void to_json(nlohmann::json& j, const PortsProbeRequest& r);

struct PortsStatusReply {
  std::vector<PortListener> Listeners{};  // "listeners"
  std::vector<PortUnit> Units{};          // "units"
  PortFirewall Firewall{};                // "firewall"
  std::vector<PortReach> Reach{};         // "reach"
  std::vector<PortCert> Certs{};          // "certs"
};
void from_json(const nlohmann::json& j, PortsStatusReply& r);
PortsStatusReply PortsStatus(Daemon& d, const Context& ctx, const PortsStatusRequest& req);
PortsStatusReply PortsProbe(Daemon& d, const Context& ctx, const PortsProbeRequest& req);

// service.control: start, stop, restart or the status text of one unit.
struct ServiceControlRequest {
  std::string Unit{};    // "unit"
  std::string Action{};  // "action"
};
void to_json(nlohmann::json& j, const ServiceControlRequest& r);
struct ServiceControlReply {
  std::string Output{};  // "output": the status text (status only)
};
void from_json(const nlohmann::json& j, ServiceControlReply& r);
ServiceControlReply ServiceControl(Daemon& d, const Context& ctx, const ServiceControlRequest& req);

}  // namespace velqor::client
