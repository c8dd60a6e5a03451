// Disk quotas and usage: what an account uses against its package, the host
// quotas the agent enforces, and the job that measures every account.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/usage.h"
#include "store/users.h"

namespace velqor::web {

class Server;

// The disk state of one account. Only a customer whose package sets a disk
// size has a limit; everybody else has Limit and Percent 0.
struct quotaState {
  int64_t Used = 0;  // Disk + DB, bytes
  int64_t Disk = 0;
  int64_t DB = 0;
  int64_t Limit = 0;  // bytes; 0: none
  int Percent = 0;    // 0..100
  std::chrono::system_clock::time_point At{};  // the zero time when never measured

  bool Warn() const { return Limit > 0 && Percent >= 90; }
  bool Full() const { return Limit > 0 && Used >= Limit; }
  // Whether adding bytes would pass the limit (a negative size adds nothing).
  bool Over(int64_t add) const {
    if (Limit == 0) return false;
    if (add < 0) add = 0;
    return Used >= Limit || Used + add > Limit;
  }
};

quotaState makeQuota(const store::User& u, const store::Usage& usage);
quotaState quotaOf(const Server& s, const Context& ctx, const store::User& u);

// Whether the host enforces disk quotas; false when the agent cannot say.
bool hardQuotaOn(const Server& s, const Context& ctx);
// Sets the host quota of one account (customers their package's disk size,
// everybody else none). Accounts without a home folder are skipped; failures
// are logged, never returned.
void applyDiskQuota(const Server& s, const Context& ctx, const store::User& u);
// The host quota of every account, when the host has quotas.
void syncDiskQuotas(const Server& s, const Context& ctx);

struct measured {
  int count = 0;      // accounts whose figures were stored
  std::string error;  // the first agent failure ("user: text"), or the store failure or
                      // cancellation that ended the pass; "" when none
};
// One pass over every measurable account: home folder and database bytes.
measured MeasureOnce(const Server& s, const Context& ctx);
// The background job: quotas and the mail and FTP pushes at once, then every
// 30 minutes quotas, mail and a measurement, from 2 minutes after the start.
void RunQuota(const Server& s, const Context& ctx);

}  // namespace velqor::web
