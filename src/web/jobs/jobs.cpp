// The background tasks of serve. Each runs in its own thread and ends at its
// next wait once the process context is cancelled.
#include "web/jobs/jobs.h"

#include "web/core/areas.h"
#include "web/dns/dns_zones.h"
#include "web/mail/maildns.h"
#include "web/core/server.h"

namespace velqor::web {

namespace {

// Runs fn after first, then again every period measured from a fixed tick
// (a tick that falls due during a run is dropped); returns when ctx ends.
void ticker(const Context& ctx, Duration first, Duration period, const std::function<void(const Context&)>& fn) {
  if (!ctx.sleep(first)) return;
  auto next = std::chrono::steady_clock::now();
  while (!ctx.done()) {
    fn(ctx);
    next += period;
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += period;
    if (!ctx.sleep(next - now)) return;
  }
}

}  // namespace

void startJobs(Server& s, const Context& ctx) {
  // The tasks stop with the process context, or when the server goes; each
  // job keeps its own schedule and ends at its next wait (or call) once ctx
  // is cancelled.
  for (const auto& a : areas())
    for (auto job : a.jobs) s.startJob(ctx, [&s, job](const Context& c) { job(s, c); });
}

void RunSessionPurge(const Server& s, const Context& ctx) {
  // A failed purge is simply retried at the next tick.
  ticker(ctx, std::chrono::hours(1), std::chrono::hours(1), [&s](const Context& c) {
    try {
      s.store().PurgeExpiredSessions(c);
    } catch (const std::exception& e) {
      s.logger().warn("purge expired sessions", {{"err", e}});
    }
  });
}

void RunStartupPass(const Server& s, const Context& ctx) {
  // Subzones merged into their parents first, so that the mail records and
  // the base domain's records land in the zones that stay.
  if (!ctx.sleep(std::chrono::seconds(20))) return;
  startupPass(s, ctx);
}

void startupPass(const Server& s, const Context& ctx) {
  RepairSubzones(s, ctx);
  RefreshMailDNS(s, ctx);
  if (auto msg = SetupBaseDomain(s, ctx, false); !msg.empty()) s.logger().info("panel domain setup", {{"result", msg}});
}

}  // namespace velqor::web
