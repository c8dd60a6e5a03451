// Builders shared by the tests of the ownership families: packages with
// limits, and races in which several writers wait on one held lock.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "fixture.h"

namespace storetest {

struct Own : DB {
  // A package with every countable limit at n and every engine offered;
  // edit adjusts it before it is stored.
  std::string pkg(const std::string& name, const std::string& kind, const std::optional<std::string>& owner,
                  int64_t n, const std::function<void(store::Package&)>& edit = {}) {
    store::Package p;
    p.Name = name;
    p.Kind = kind;
    p.OwnerID = owner;
    for (auto f : {&store::Package::DiskMB, &store::Package::BandwidthMB, &store::Package::MaxDomains,
                   &store::Package::MaxSubdomains, &store::Package::MaxSites, &store::Package::MaxApps,
                   &store::Package::MaxEmail, &store::Package::MaxEmailLists, &store::Package::MaxEmailForwarders,
                   &store::Package::MaxFTP, &store::Package::MaxPG, &store::Package::MaxMySQL,
                   &store::Package::MaxMongo, &store::Package::MaxContainers, &store::Package::MaxCustomers})
      p.*f = n;
    p.DBEngines = {"postgresql", "mysql", "mongodb"};
    if (edit) edit(p);
    return s->CreatePackage(ctx, p);
  }
  // A static site of owner on domain; returns the domain's id.
  std::string site(const std::string& owner, const std::string& domain) {
    store::NewSite ns;
    ns.UserID = owner;
    ns.Domain = domain;
    ns.Kind = "static";
    return s->AddSite(ctx, ns);
  }
  // A node app, and a container without ports; each returns its id.
  std::string app(const std::string& owner, const std::string& name) {
    store::App a;
    a.UserID = owner;
    a.Name = name;
    a.Runtime = "node";
    return s->AddApp(ctx, a);
  }
  std::string container(const std::string& owner, const std::string& name) {
    store::Container c;
    c.UserID = owner;
    c.Name = name;
    c.Image = "img";
    c.Restart = "no";
    return s->AddContainer(ctx, c);
  }
  void setPackage(const std::string& userID, const std::string& packageID) {
    exec("UPDATE users SET package_id = '" + packageID + "' WHERE id = '" + userID + "'");
  }

  // Runs every fn in its own thread while another connection holds lockSQL in
  // an open transaction; the holder lets go once `waiters` sessions wait for a
  // lock, so the writers meet at the lock instead of one after the other.
  std::vector<Outcome> race(const std::string& lockSQL, int waiters, const std::vector<std::function<void()>>& fns) {
    pqxx::connection holder(dsn);
    pqxx::work htx(holder);
    htx.exec(lockSQL);
    std::vector<Outcome> out(fns.size());
    std::vector<std::thread> ts;
    for (size_t i = 0; i < fns.size(); i++) ts.emplace_back([&, i] { out[i] = outcome(fns[i]); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until &&
           std::stoi(scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                            "AND wait_event_type = 'Lock'")) < waiters)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    htx.commit();
    for (auto& t : ts) t.join();
    return out;
  }
  // Like race, but the writers start one by one: each next one once the
  // earlier ones wait for a lock (or after a short while, when it never has
  // to wait), so fns[0] is the first to reach the held lock.
  std::vector<Outcome> raceInOrder(const std::string& lockSQL, const std::vector<std::function<void()>>& fns) {
    pqxx::connection holder(dsn);
    pqxx::work htx(holder);
    htx.exec(lockSQL);
    std::vector<Outcome> out(fns.size());
    std::vector<std::thread> ts;
    for (size_t i = 0; i < fns.size(); i++) {
      ts.emplace_back([&, i] { out[i] = outcome(fns[i]); });
      waitLocked(static_cast<int>(i) + 1, std::chrono::seconds(2));
    }
    htx.commit();
    for (auto& t : ts) t.join();
    return out;
  }
  void waitLocked(int n, std::chrono::steady_clock::duration d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until &&
           std::stoi(scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                            "AND wait_event_type = 'Lock'")) < n)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string lockUser(const std::string& id) { return "SELECT 1 FROM users WHERE id = '" + id + "' FOR UPDATE"; }
};

// How many of the outcomes succeeded, and the texts of the failures.
inline std::pair<int, std::set<std::string>> tally(const std::vector<Outcome>& os) {
  int ok = 0;
  std::set<std::string> errs;
  for (const auto& o : os) {
    if (o.threw) errs.insert(o.text);
    else ok++;
  }
  return {ok, errs};
}

}  // namespace storetest
