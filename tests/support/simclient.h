// A test that talks to the stand-in agent through the panel's agent client
// over the stand-in's socket.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "client/client.h"
#include "support/sim.h"

namespace testsim {

class AgentTest : public testing::Test {
 protected:
  SimProcess sim;
  velqor::client::Client agent{sim.socket};
  velqor::Context ctx = velqor::Context::background();

  nlohmann::json call(const std::string& op, const nlohmann::json& payload = nlohmann::json::object()) {
    return agent.Call(ctx, op, payload);
  }
  // Instructions to the stand-in (sim.last, sim.fail, sim.state ...).
  nlohmann::json control(const std::string& name, const nlohmann::json& payload = nlohmann::json::object()) {
    return call("sim." + name, payload);
  }
  // What the stand-in recorded of the last request of op.
  nlohmann::json last(const std::string& op) { return control("last", {{"op", op}}); }
  // The refusal of op: the agent's status (-1 for a failure that is no
  // refusal) and the client's error text; {0, "accepted"} when it went through.
  std::pair<int, std::string> refused(const std::string& op, const nlohmann::json& payload) {
    try {
      call(op, payload);
    } catch (const std::exception& e) {
      auto* r = velqor::as<velqor::client::Error>(e);
      return {r ? r->Status : -1, e.what()};
    }
    return {0, "accepted"};
  }
};

}  // namespace testsim
