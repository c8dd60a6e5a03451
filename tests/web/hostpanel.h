// A panel whose agent is the stand-in over its socket, with an administrator
// signed in: requests through the whole chain, what the stand-in received
// (sim.last) and refusals on demand (sim.fail).
#pragma once

#include <pqxx/pqxx>

#include "signin.h"
#include "simagent.h"
#include "webtest.h"

namespace hosttest {

using namespace webtest;
using json = nlohmann::json;

struct HostPanel : Panel, SimAgent {
  std::string admin = user("root", "admin");
  std::string tok = session(admin);
  std::unique_ptr<web::Server> s;

  static web::Config config() {
    web::Config cfg;
    cfg.Version = "v0.1.12";
    cfg.WebIPv4 = "192.0.2.10";
    return cfg;
  }
  void start(web::Config cfg = config()) { s = web::New(st, agent, nullptr, logs.logger, cfg); }

  // A request of the administrator (POSTs carry his CSRF token).
  Result as(const std::string& token, const std::string& method, const std::string& target,
            const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.push_back({"Cookie", "velqor_session=" + token});
    std::string b = body;
    if (method == "POST") b = "_csrf=" + csrf(token) + (body.empty() ? "" : "&" + body);
    return call(*s, method, target, b, headers);
  }
  Result get(const std::string& target) { return as(tok, "GET", target); }
  Result post(const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    return as(tok, "POST", target, body, std::move(headers));
  }

  json control(const std::string& name, const json& p = json::object()) { return ctl(name, p); }
  void fail(const std::string& op, const std::string& message = "upstream refused", int status = 502) {
    control("fail", {{"op", op}, {"status", status}, {"message", message}, {"times", 0}});
  }
  void unfail(const std::string& op) { control("fail", {{"op", op}, {"clear", true}}); }
  void forget(const std::string& op) { control("reply", {{"op", op}, {"clear", true}}); }

  pqxx::result sql(const std::string& q) { return testdb::query(dsn, q); }
  // The newest audit entry of action as "target_type target_id details".
  std::string lastAudit(const std::string& action) {
    auto r = sql("SELECT target_type || ' ' || target_id || ' ' || details::text FROM audit_log WHERE action = '" +
                 action + "' ORDER BY id DESC LIMIT 1");
    return r.empty() ? "" : r[0][0].as<std::string>();
  }
  int64_t auditCount() { return sql("SELECT count(*) FROM audit_log")[0][0].as<int64_t>(); }
};

}  // namespace hosttest
