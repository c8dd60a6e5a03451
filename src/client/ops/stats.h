// Typed agent operations of one subsystem: traffic, visitor statistics and
// the host's load. The pattern and how replies are read: client/ops.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/ops/common.h"
#include "metrics/sample.h"
#include "stats/day.h"

namespace velqor::stats {

// The day reports of traffic.scan (the records live with the stats package).
void from_json(const nlohmann::json& j, Visitor& r);
void from_json(const nlohmann::json& j, Day& r);

}  // namespace velqor::stats

namespace velqor::metrics {

// The reply of metrics.sample (the record lives with the metrics package).
void from_json(const nlohmann::json& j, Disk& r);
void from_json(const nlohmann::json& j, HostSample& r);
void from_json(const nlohmann::json& j, User& r);
void from_json(const nlohmann::json& j, Sample& r);

}  // namespace velqor::metrics

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kStatsOperations[] = {
    "traffic.scan",
    "geoip.update",
    "metrics.sample",
};

// traffic.scan: reads each domain's access log from the position given
// (zeros: from the start) and answers what was served since then.
struct TrafficScanItem {
  std::string Domain{};  // "domain"
  uint64_t Inode = 0;    // "inode"
  int64_t Offset = 0;    // "offset"
};
void to_json(nlohmann::json& j, const TrafficScanItem& r);
struct TrafficScanRequest {
  std::vector<TrafficScanItem> Items{};  // "items"
  bool Stats = false;                    // "stats": the day statistics too
};
void to_json(nlohmann::json& j, const TrafficScanRequest& r);
struct TrafficScanResult {
  std::string Domain{};                                       // "domain"
  uint64_t Inode = 0;                                         // "inode": the new position
  int64_t Offset = 0;                                         // "offset"
  std::map<std::string, int64_t> Months{};                    // "months": "2026-12" -> bytes
  std::map<std::string, std::optional<stats::Day>> Stats{};   // "stats": "2026-12-16" -> the day
  std::string Error{};                                        // "error": empty when the log was read
};
void from_json(const nlohmann::json& j, TrafficScanResult& r);
struct TrafficScanReply {
  std::vector<TrafficScanResult> Results{};  // "results"
};
void from_json(const nlohmann::json& j, TrafficScanReply& r);
// nullopt: the agent answered, but the reply does not read.
std::optional<TrafficScanReply> TrafficScan(Daemon& d, const Context& ctx, const TrafficScanRequest& req);

// geoip.update: the agent refreshes its country database when a newer one
// exists. The reply's text as the agent sent it (compact JSON).
using GeoIPUpdateRequest = NoPayload;
std::string GeoIPUpdate(Daemon& d, const Context& ctx, const GeoIPUpdateRequest& req = {});

// metrics.sample: the host's load now and every account's.
using MetricsSampleRequest = NoPayload;
using MetricsSampleReply = metrics::Sample;
MetricsSampleReply MetricsSample(Daemon& d, const Context& ctx, const MetricsSampleRequest& req = {});

}  // namespace velqor::client
