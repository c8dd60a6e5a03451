// Record family: the host's and every account's load, one row a minute for
// 48 hours and one an hour for 400 days. Its statements are methods of Store
// (store.h).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "metrics/sample.h"
#include "store/base.h"
#include "store/users.h"

namespace velqor::store {

// Buckets: "min" and "hour".
struct HostPoint {
  std::chrono::system_clock::time_point At{};
  double CPU = 0;
  double CPUMax = 0;
  double Load1 = 0;
  double NetRx = 0;
  double NetTx = 0;
  int64_t MemUsed = 0;
  int64_t MemTotal = 0;
  int64_t SwapUsed = 0;
  int64_t DiskUsed = 0;
  int64_t DiskTotal = 0;
};

struct UserPoint {
  std::chrono::system_clock::time_point At{};
  double CPU = 0;
  double CPUMax = 0;
  int64_t Mem = 0;
  int64_t MemMax = 0;
};

struct UserLoad {
  std::string UserID;
  std::string Username;
  std::string Role;
  double CPU = 0;
  double CPUMax = 0;
  int64_t Mem = 0;
  int64_t MemMax = 0;
};

class MetricsStore : public virtual StoreBase {
 public:
  // Stores the sample as minute rows (its time cut to the minute) in one
  // transaction; users whose Linux id is not in ids are skipped; a second
  // sample of the same minute is ignored.
  void SaveMetrics(const Context& ctx, const metrics::Sample& sample, const std::map<int64_t, std::string>& ids);
  // Linux user id to user id, for every user with a system account.
  std::map<int64_t, std::string> LinuxUIDs(const Context& ctx);
  // Aggregates every complete UTC hour before now into hour rows and drops
  // minute rows older than 48 hours and hour rows older than 400 days.
  void RollupMetrics(const Context& ctx, std::chrono::system_clock::time_point now);
  // Rows of the bucket with from <= at <= to, oldest first.
  std::vector<HostPoint> HostMetrics(const Context& ctx, const std::string& bucket,
                                     std::chrono::system_clock::time_point from,
                                     std::chrono::system_clock::time_point to);
  std::vector<UserPoint> UserMetrics(const Context& ctx, const std::string& userID, const std::string& bucket,
                                     std::chrono::system_clock::time_point from,
                                     std::chrono::system_clock::time_point to);
  // The accounts the viewer may see, by average CPU and then highest memory,
  // at most 100.
  std::vector<UserLoad> UserLoads(const Context& ctx, const User& viewer, const std::string& bucket,
                                  std::chrono::system_clock::time_point from,
                                  std::chrono::system_clock::time_point to);
};

}  // namespace velqor::store
