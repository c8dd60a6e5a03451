// The background tasks of serve. Each runs in its own thread and ends at its
// next wait once the process context is cancelled.
#include "web/dns/dns_zones.h"
#include "web/mail/maildns.h"
#include "web/users/quota.h"
#include "web/sites/reapply.h"
#include "web/sites/renewals.h"
#include "web/core/server.h"
#include "web/jobs/traffic.h"

namespace velqor::web {

namespace {

// Runs fn after first, then again every period measured from a fixed tick
// (a tick that falls due during a run is dropped).
std::jthread ticker(Context ctx, Duration first, Duration period, std::function<void(const Context&)> fn) {
  return std::jthread([ctx, first, period, fn = std::move(fn)](std::stop_token) {
    if (!ctx.sleep(first)) return;
    auto next = std::chrono::steady_clock::now();
    while (!ctx.done()) {
      fn(ctx);
      next += period;
      auto now = std::chrono::steady_clock::now();
      while (next <= now) next += period;
      if (!ctx.sleep(next - now)) return;
    }
  });
}

}  // namespace

void Server::startJobs(const Context& parent) {
  // The tasks stop with the process context, or when the server goes.
  auto ctx = parent.withCancel();
  jobsCtx = ctx;
  // Session purge: expired sign-in challenges and sessions, hourly; a failed
  // purge is simply retried at the next tick.
  jobs.push_back(ticker(ctx, std::chrono::hours(1), std::chrono::hours(1), [this](const Context& c) {
    try {
      st->PurgeExpiredSessions(c);
    } catch (const std::exception& e) {
      log->warn("purge expired sessions", {{"err", e}});
    }
  }));
  // Host disk quotas and the mail push now and every 30 minutes, with the
  // measurement of every account's disk and database use.
  jobs.push_back(std::jthread([this, ctx](std::stop_token) { RunQuota(*this, ctx); }));
  // The start-up pass, once, 20 s after the start: subzones merged into their
  // parents first, so that the mail records and the base domain's records
  // land in the zones that stay.
  jobs.push_back(std::jthread([this, ctx](std::stop_token) {
    if (!ctx.sleep(std::chrono::seconds(20))) return;
    startupPass(ctx);
  }));
  // Traffic, template re-applies and certificate renewals: each job keeps its
  // own schedule and ends at its next wait (or call) once ctx is cancelled.
  for (auto job : {RunTraffic, RunSiteMigration, RunAppUnitMigration, RunRenewals})
    jobs.push_back(std::jthread([this, ctx, job](std::stop_token) { job(*this, ctx); }));
}

void Server::startupPass(const Context& ctx) const {
  RepairSubzones(*this, ctx);
  RefreshMailDNS(*this, ctx);
  if (auto msg = SetupBaseDomain(*this, ctx, false); !msg.empty()) log->info("panel domain setup", {{"result", msg}});
}

}  // namespace velqor::web
