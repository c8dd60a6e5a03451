// Monthly web traffic: the traffic state of an account against its package's
// allowance, the pass that reads every site's access log through the agent,
// and the enforcement that suspends and resumes sites at the allowance.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/context.h"
#include "store/sites.h"
#include "store/users.h"
#include "web/core/saga.h"

namespace velqor::web {

class Server;

// This month's traffic of one account.
struct trafficState {
  int64_t Used = 0;     // bytes this month
  int64_t Limit = 0;    // bytes; 0: no limit
  int Percent = 0;      // Used against Limit, 0..100; 0 without a limit
  bool Enforce = false; // the sites go off at the limit; false without a limit
  bool Warn() const { return Limit > 0 && Percent >= 80; }
  bool Full() const { return Limit > 0 && Used >= Limit; }
};

// Only customers whose package allows some traffic have a limit.
trafficState makeTraffic(const store::User& u, int64_t used);
// The user's traffic of the current month (the server's clock); a store
// failure counts as no traffic.
trafficState trafficOf(const Server& s, const Context& ctx, const store::User& u);

// Sends a stored site to the agent again (apps as proxies), with the
// suspension flag the store holds now. Throws the agent's error.
void reapplySite(const Server& s, const Context& ctx, const store::Site& site, const store::User& owner);
// What a job that read the sites earlier finds of this one right before it
// writes it to the host (stillOnRecord): only a site that stands is written.
OnRecord siteOnRecord(const Server& s, const Context& ctx, const std::string& domainID);

// The traffic job: first after 3 minutes, then 10 minutes after the end of
// each pass; returns when ctx ends.
void RunTraffic(const Server& s, const Context& ctx);
// What one pass did: the domains whose readings were stored and the first
// error of the pass ("" when none).
struct trafficPass {
  int Sites = 0;
  std::string Err;
};
// One pass: reads every site's log in batches of 40, stores what was read,
// prunes old positions and statistics, then enforces. Passes never overlap:
// a second caller waits its turn (or gives up with its context).
trafficPass TrafficOnce(const Server& s, const Context& ctx);
// Suspends the sites of customers at their enforced allowance and resumes
// the others; throws the last error of the run after going through every site.
void EnforceTraffic(const Server& s, const Context& ctx);
// Writes traffic.limit_reached once per user and month.
void noteTrafficLimit(const Server& s, const Context& ctx, int64_t used, int64_t limit, bool enforce,
                      const store::User& owner);

// Every account by id, in one read: the jobs that go through every site or
// app look their owners up here instead of reading them one by one.
std::map<std::string, store::User> accountsByID(const Server& s, const Context& ctx);

// Sites handed out by the traffic scan per agent call.
inline constexpr size_t kTrafficBatch = 40;

}  // namespace velqor::web
