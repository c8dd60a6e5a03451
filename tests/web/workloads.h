// The fixture of the app and container page tests: a panel over a fresh
// database with the stand-in agent over its socket.
#pragma once

#include <gmock/gmock.h>

#include "account.h"
#include "simagent.h"
#include "secrets/secrets.h"

namespace workloadtest {

using namespace accounttest;
using json = nlohmann::json;

// Text as the pages show it (HTML-escaped).
inline std::string html(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') out += "&#39;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// Accounts with home folders and packages, the stand-in agent and a secrets
// box; helpers for what the agent received and for failing store writes.
struct Workloads : Account, SimAgent {
  std::shared_ptr<secrets::Box> box = std::make_shared<secrets::Box>(secrets::NewBox(std::string(32, 'k')));
  std::unique_ptr<web::Server> s = web::New(st, agent, box, logs.logger, web::Config{});

  std::string add(const std::string& name, const std::string& role, const std::string& parent = "",
                  int maxApps = 5) {
    return account(name, role, parent, "max_apps, max_containers, max_sites, max_domains",
                   std::to_string(maxApps) + ", 5, 5, 5");
  }
  std::string admin = add("root", "admin");
  std::string rita = add("rita", "reseller");
  std::string ann = add("ann", "customer", rita);
  std::string rolf = add("rolf", "reseller");
  std::string bob = add("bob", "customer", rolf);
  std::string annT = session(ann), ritaT = session(rita), bobT = session(bob);

  // A trigger that makes statements of kind ("UPDATE", "DELETE") on table fail.
  void breakTable(const std::string& table, const std::string& kind) {
    testdb::exec(dsn, "CREATE OR REPLACE FUNCTION broken() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
                      "'disk full'; END $$; CREATE TRIGGER broken BEFORE " +
                          kind + " ON " + table + " FOR EACH ROW EXECUTE FUNCTION broken()");
  }
};

}  // namespace workloadtest
