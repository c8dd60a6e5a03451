// The sampling job: once a minute the host's and the accounts' load from the
// agent, stored as minute rows and rolled up into hour rows.
#include "client/ops/stats.h"
#include "web/core/server.h"
#include "web/monitor/monitor.h"

namespace velqor::web {

void SampleMetrics(const Server& s, const Context& ctx) {
  auto sample = client::MetricsSample(s.requireAgent(), ctx);
  if (sample.Host.Cores == 0) return;
  // An agent that could not read the processes sends neither accounts nor a
  // processor figure: nothing worth a row.
  if (!sample.Users && sample.Host.CPU == 0) return;
  auto ids = s.store().LinuxUIDs(ctx);
  if (sample.At == Clock::time_point{}) sample.At = s.now();
  s.store().SaveMetrics(ctx, sample, ids);
  s.store().RollupMetrics(ctx, s.now());
}

void RunMetrics(const Server& s, const Context& ctx) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    try {
      SampleMetrics(s, ctx);
    } catch (const std::exception& e) {
      s.logger().warn("metrics", {{"err", e}});
    }
    // Ticks keep their minute even when a sample is slow; one that fell due
    // while sampling is dropped.
    auto now = std::chrono::steady_clock::now();
    do next += std::chrono::minutes(1);
    while (next <= now);
    if (!ctx.sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(next - now))) return;
  }
}

}  // namespace velqor::web
