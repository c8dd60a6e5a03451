// A panel with the stand-in agent for the background jobs' passes: sites
// with their owners, packages with a traffic allowance, the audit trail, and
// a clock the test sets.
#pragma once

#include <atomic>

#include "agentpanel.h"

namespace jobstest {

using namespace maildnstest;
using Time = std::chrono::system_clock::time_point;

struct JobsPanel : AgentPanel {
  std::unique_ptr<web::Server> s = panel();
  // The server's clock; tests move it.
  std::atomic<Time> clock{std::chrono::system_clock::now()};

  JobsPanel() {
    s->now = [this] { return clock.load(); };
  }

  // A customer with a traffic allowance of mb (0: none) that is enforced or not.
  std::string trafficCustomer(const std::string& name, int mb, bool enforce) {
    auto id = customer(name);
    exec("UPDATE packages SET bandwidth_mb = " + std::to_string(mb) + ", bandwidth_enforce = " +
         (enforce ? "true" : "false") + " WHERE id = (SELECT package_id FROM users WHERE id = '" + id + "')");
    return id;
  }
  std::string staticSite(const std::string& owner, const std::string& domain) {
    store::NewSite n;
    n.UserID = owner;
    n.Domain = domain;
    n.Kind = "static";
    n.Docroot = "domains/" + domain + "/public_html";
    return st->AddSite(ctx, n);
  }
  json last(const std::string& op) {
    try {
      return sim_("last", {{"op", op}})["payload"];
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  json simState() { return sim_("state"); }
  // The first value of a query's first row.
  std::string sql1(const std::string& q) {
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    return tx.exec(q).at(0).at(0).c_str();
  }
  std::string setting(const std::string& key) { return st->Setting(ctx, key).value_or("<none>"); }
  // The audit entries with action, oldest first, as "target details".
  std::vector<std::string> audits(const std::string& action) {
    std::vector<std::string> out;
    for (const auto& a : AgentPanel::audits())
      if (a.starts_with(action + " ")) out.insert(out.begin(), a.substr(action.size() + 1));
    return out;
  }
  // "2026-12" of t, as the panel counts months.
  static std::string month(Time t) {
    auto d = Zone::local().dateOf(t);
    char b[16];
    std::snprintf(b, sizeof b, "%04d-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()));
    return b;
  }
};

}  // namespace jobstest
