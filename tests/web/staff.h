// Administrators and resellers at work on the user, package and pool pages,
// over the whole chain with the stand-in as the agent.
#pragma once

#include "agentpanel.h"
#include "secrets/secrets.h"
#include "signin.h"

namespace stafftest {

using namespace maildnstest;

struct Staff : AgentPanel {
  // Database passwords are sealed: the panel has a box.
  std::shared_ptr<secrets::Box> box = std::make_shared<secrets::Box>(secrets::NewBox(std::string(32, 'k')));
  std::unique_ptr<web::Server> s = web::New(st, agent, box, logs.logger, config());
  std::string admin = Panel::user("root", "admin");

  // A reseller with a package holding the given pool (every count 10 unless
  // changed), a home folder and a session.
  std::string reseller(const std::string& name, int64_t each = 10) {
    store::Package p;
    p.Name = name + "-pool";
    p.DiskMB = 1000;
    for (auto f : {&store::Package::MaxDomains, &store::Package::MaxSubdomains, &store::Package::MaxSites,
                   &store::Package::MaxApps, &store::Package::MaxEmail, &store::Package::MaxEmailLists,
                   &store::Package::MaxEmailForwarders, &store::Package::MaxFTP, &store::Package::MaxCustomers,
                   &store::Package::MaxPG, &store::Package::MaxMySQL})
      p.*f = each;
    p.DBEngines = {"postgresql", "mysql"};
    p.AllowFilebrowser = true;
    return withPackage(name, "reseller", p);
  }

  std::map<std::string, std::string> tokens;
  std::string tokenOf(const std::string& userID) {
    auto& t = tokens[userID];
    if (t.empty()) t = session(userID);
    return t;
  }
  Result get(const std::string& as, const std::string& target) {
    return call(*s, "GET", target, "", {{"Cookie", "velqor_session=" + tokenOf(as)}});
  }
  Result post(const std::string& as, const std::string& target, const std::string& body = "") {
    auto t = tokenOf(as);
    return call(*s, "POST", target, "_csrf=" + csrf(t) + (body.empty() ? "" : "&" + body),
                {{"Cookie", "velqor_session=" + t}});
  }
  // The form's error message as the page shows it: at the top of the form,
  // or under the field it is about.
  static std::string formError(const std::string& body) {
    auto at = body.find("class=\"flash flash-error\" role=\"alert\">");
    if (at != std::string::npos) {
      at = body.find('>', at) + 1;
      return body.substr(at, body.find("</div>", at) - at);
    }
    at = body.find("<span class=\"field-error\"");
    if (at == std::string::npos) return "";
    at = body.find('>', at) + 1;
    return body.substr(at, body.find("</span>", at) - at);
  }
  // The id of the field the page marks as refused ("" for none).
  static std::string invalidField(const std::string& body) {
    const std::string mark = " aria-invalid=\"true\" aria-describedby=\"";
    auto at = body.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    return body.substr(at, body.find("-error\"", at) - at);
  }
  std::string audit1(const std::string& action) {
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    auto r = tx.exec_params(
        "SELECT target_type || ' ' || target_id || ' ' || details::text FROM audit_log WHERE action = $1 "
        "ORDER BY id DESC LIMIT 1",
        action);
    return r.empty() ? "" : r[0][0].as<std::string>();
  }
};

}  // namespace stafftest
