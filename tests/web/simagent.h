// The stand-in agent over its socket as a part of a panel fixture
// (struct F : Panel, SimAgent): the client the panel is given, and what the
// stand-in received.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "client/client.h"
#include "support/sim.h"
#include "web/core/server.h"

namespace webtest {

struct SimAgent {
  testsim::SimProcess sim;
  std::shared_ptr<velqor::client::Client> agent = velqor::client::New(sim.socket);

  // Instructions to the stand-in (sim.last, sim.fail, sim.state ...).
  nlohmann::json ctl(const std::string& op, const nlohmann::json& p = nlohmann::json::object()) {
    return agent->Call(velqor::Context::background(), "sim." + op, p);
  }
  // The payload of the last request of op (throws when none came).
  nlohmann::json last(const std::string& op) { return ctl("last", {{"op", op}})["payload"]; }
  bool received(const std::string& op) {
    try {
      ctl("last", {{"op", op}});
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // The bytes the stand-in received with the last request of op; "" when none came.
  std::string raw(const std::string& op) {
    try {
      return ctl("last", {{"op", op}})["raw"];
    } catch (const std::exception&) {
      return "";
    }
  }

  // A zone on the stand-in as the panel creates one for a domain.
  void createZone(const std::string& zone) {
    agent->Call(velqor::Context::background(), "dns.zone.create",
                {{"domain", zone}, {"nameservers", nlohmann::json::array({"ns1.b.test", ""})}, {"web_ipv4", "192.0.2.10"}});
  }

  // The server's names and addresses for pages that build zones: a panel
  // domain inside the base domain b.test, one name server there and one
  // elsewhere.
  static velqor::web::Config zoneConfig() {
    velqor::web::Config cfg;
    cfg.PanelDomain = "panel.b.test";
    cfg.WebIPv4 = "192.0.2.10";
    cfg.NS1 = "ns1.b.test";
    cfg.NS1IP = "192.0.2.53";
    cfg.NS2 = "ns2.elsewhere.net";
    return cfg;
  }
};

}  // namespace webtest
