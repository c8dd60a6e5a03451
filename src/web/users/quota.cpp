// Disk quotas on the host and the measurement of what every account uses.
#include "web/users/quota.h"

#include "base/strings.h"
#include "client/ops/databases.h"
#include "client/ops/users.h"
#include "web/databases/databases.h"
#include "web/ftp/ftp.h"
#include "web/mail/maildns.h"
#include "web/core/server.h"

namespace velqor::web {

namespace {

// Limits are kept in binary megabytes and usage in bytes, so a limit is multiplied by this before
// the two are compared.
constexpr int64_t kMB = 1048576;

// Roles other than customer give 0, and applyDiskQuota still sends that 0 to the agent instead of
// skipping the account.
int64_t diskQuotaMB(const store::User& u) { return u.Role == "customer" ? u.DiskMB : 0; }

}  // namespace

// Files and databases count together against one limit. With DiskMB 500, 400 MB of files and 50 MB
// of databases, Used is 450 MB and Percent is 90.
quotaState makeQuota(const store::User& u, const store::Usage& usage) {
  quotaState q;
  q.Disk = usage.DiskBytes;
  q.DB = usage.DatabaseBytes;
  q.Used = usage.DiskBytes + usage.DatabaseBytes;
  q.At = usage.At;
  // The DiskMB check also keeps the division below from dividing by zero. Without a limit, Limit
  // and Percent stay as quotaState initialises them.
  if (u.Role == "customer" && u.DiskMB > 0) {
    q.Limit = u.DiskMB * kMB;
    // Multiplying first keeps the integer division from dropping to 0, and the result rounds down.
    // An account at 600 of 500 MB shows 100, while Used still holds the real figure.
    q.Percent = static_cast<int>(std::min<int64_t>(100, q.Used * 100 / q.Limit));
  }
  return q;
}

quotaState quotaOf(const Server& s, const Context& ctx, const store::User& u) {
  return makeQuota(u, s.store().UsageOf(ctx, u.ID));
}

bool hardQuotaOn(const Server& s, const Context& ctx) {
  if (!s.hasAgent()) return false;
  try {
    return client::QuotaStatus(s.requireAgent(), ctx).Enabled;
  } catch (const std::exception& e) {
    s.logger().warn("quota status", {{"err", e}});  // counted as no quotas until it answers
    return false;
  }
}

// Agent errors end here, so one refused account does not stop the loop in syncDiskQuotas.
void applyDiskQuota(const Server& s, const Context& ctx, const store::User& u) {
  if (!u.HomeDir || !s.hasAgent()) return;
  try {
    client::QuotaSet(s.requireAgent(), ctx, {.Username = u.Username, .LimitMB = diskQuotaMB(u)});
  } catch (const std::exception& e) {
    // A conflict (409) is a host without quotas: nothing to set, nothing to tell.
    if (client::refusalStatus(e) != 409)
      s.logger().warn("set disk quota", {{"user", u.Username}, {"err", e.what()}});
  }
}

// Sends the limit of every listed account again without comparing it to the host, so a set that
// failed is retried on the next round of RunQuota.
void syncDiskQuotas(const Server& s, const Context& ctx) {
  if (!hardQuotaOn(s, ctx)) return;
  std::vector<store::User> users;
  try {
    users = s.store().ListUsers(ctx, store::Everyone());
  } catch (const std::exception& e) {
    s.logger().warn("list users for disk quotas", {{"err", e.what()}});
    return;
  }
  for (const auto& u : users) {
    if (ctx.done()) return;
    applyDiskQuota(s, ctx, u);
  }
}

// An agent failure skips one account, while a failed store write or a cancelled context ends the
// pass with earlier rows kept. Both fields can be set: ten accounts with one refused call give
// count 9 and an error.
measured MeasureOnce(const Server& s, const Context& ctx) {
  measured m;
  std::vector<store::Measurable> users;
  try {
    users = s.store().MeasurableUsers(ctx);
  } catch (const std::exception& e) {
    m.error = e.what();
    return m;
  }

  std::map<std::string, int64_t> dbBytes;  // user id -> bytes
  // Keys have the form engine:name, so databases of the same name in two engines stay apart.
  std::map<std::string, std::string> owners;
  try {
    owners = s.store().DatabaseOwners(ctx);
  } catch (const std::exception& e) {
    s.logger().warn("database owners", {{"err", e.what()}});
  }
  if (!owners.empty() && s.hasAgent()) {
    for (const auto& engine : installedEngines(s, ctx)) {
      client::DBSizesReply r;
      try {
        r = client::DBSizes(s.requireAgent(), ctx, {.Engine = engine});
      } catch (const std::exception& e) {
        s.logger().warn("database sizes", {{"engine", engine}, {"err", e}});
        continue;  // this engine adds nothing this time
      }
      // Sizes add up per owner: databases of 30 and 20 MB give 50. A database without a known
      // owner is charged to nobody.
      for (const auto& [name, bytes] : r.Sizes)
        if (auto it = owners.find(engine + ":" + name); it != owners.end() && bytes > 0) dbBytes[it->second] += bytes;
    }
  }

  for (const auto& u : users) {
    if (ctx.done()) {
      m.error = "context canceled";
      return m;
    }
    if (!s.hasAgent()) break;
    client::DiskUsageReply r;
    try {
      // The three minutes apply to each account's call, not to the whole pass.
      r = client::DiskUsage(s.requireAgent(), ctx.withTimeout(std::chrono::minutes(3)),
                            {.Username = u.Username, .Parent = u.Parent});
    } catch (const std::exception& e) {
      // Each failure is logged; the first one is also the pass's.
      s.logger().warn("disk usage", {{"user", u.Username}, {"err", e}});
      if (is(e, client::ErrInvalidResponse)) continue;  // an unreadable answer is skipped
      if (m.error.empty()) m.error = u.Username + ": " + daemonMessage(e);
      continue;
    }
    // A negative size cannot be a home folder's: that account keeps its last
    // figures and the others are still measured.
    if (r.Bytes < 0) {
      s.logger().warn("negative disk usage", {{"user", u.Username}, {"bytes", std::to_string(r.Bytes)}});
      continue;
    }
    auto it = dbBytes.find(u.ID);
    try {
      s.store().UpsertUsage(ctx, u.ID, r.Bytes, it == dbBytes.end() ? 0 : it->second);
    } catch (const std::exception& e) {
      m.error = e.what();
      return m;
    }
    // Reached only after the write succeeded, so this counts stored rows, not attempts.
    m.count++;
  }
  return m;
}

// Blocks until a sleep on ctx returns false, so the caller must give it a thread of its own.
void RunQuota(const Server& s, const Context& ctx) {
  syncDiskQuotas(s, ctx);
  syncMailQuietly(s, ctx);
  syncFTPQuietly(s, ctx);
  if (!ctx.sleep(std::chrono::minutes(2))) return;
  for (;;) {
    syncDiskQuotas(s, ctx);
    syncMailQuietly(s, ctx);
    auto m = MeasureOnce(s, ctx);
    if (!m.error.empty())
      s.logger().warn("usage measurement", {{"measured", std::to_string(m.count)}, {"err", m.error}});
    else
      s.logger().info("usage measurement", {{"users", std::to_string(m.count)}});
    // The wait starts when the pass has ended, so passes in this loop never overlap.
    if (!ctx.sleep(std::chrono::minutes(30))) return;
  }
}

}  // namespace velqor::web
