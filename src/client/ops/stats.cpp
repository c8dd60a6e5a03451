// Stats operations: their requests and replies as JSON.
#include "client/ops/stats.h"

#include "client/ops/decode.h"

namespace velqor::stats {

// The JSON library finds a conversion through the namespace of the type it converts. These
// overloads therefore sit in velqor::stats and velqor::metrics beside their types and name
// client::Fields in full; moved into velqor::client they would no longer be found.
void from_json(const nlohmann::json& j, Visitor& r) {
  client::Fields{j}("country", r.Country)("language", r.Language)("device", r.Device)("browser", r.Browser)("os",
                                                                                                          r.OS);
}

void from_json(const nlohmann::json& j, Day& r) {
  client::Fields{j}("pageviews", r.PageViews)("bot_hits", r.BotHits)("visitors", r.Visitors)("pages", r.Pages)(
      "referrers", r.Referrers)("not_found", r.NotFound);
}

}  // namespace velqor::stats

namespace velqor::metrics {

void from_json(const nlohmann::json& j, Disk& r) {
  client::Fields{j}("path", r.Path)("total", r.Total)("used", r.Used);
}

// The disks are read through the Disk overload above, and the sample as a whole is in turn the
// host part of Sample below.
void from_json(const nlohmann::json& j, HostSample& r) {
  client::Fields{j}("cpu", r.CPU)("cores", r.Cores)("load1", r.Load1)("load5", r.Load5)("load15", r.Load15)(
      "mem_total", r.MemTotal)("mem_used", r.MemUsed)("swap_used", r.SwapUsed)("disks", r.Disks)("net_rx", r.NetRx)(
      "net_tx", r.NetTx);
}

void from_json(const nlohmann::json& j, User& r) {
  client::Fields{j}("uid", r.UID)("cpu", r.CPU)("mem", r.Mem);
}

void from_json(const nlohmann::json& j, Sample& r) {
  client::Fields{j}("at", r.At)("host", r.Host)("users", r.Users);
}

}  // namespace velqor::metrics

namespace velqor::client {

// Domain, inode and offset come back under the same keys in TrafficScanResult, so the two
// conversions should change together.
void to_json(nlohmann::json& j, const TrafficScanItem& r) {
  j = {{"domain", r.Domain}, {"inode", r.Inode}, {"offset", r.Offset}};
}

void to_json(nlohmann::json& j, const TrafficScanRequest& r) {
  j = {{"items", r.Items}, {"stats", r.Stats}};
}

// The error belongs to one result, so a problem with one domain can be reported beside the results
// of the others.
void from_json(const nlohmann::json& j, TrafficScanResult& r) {
  Fields{j}("domain", r.Domain)("inode", r.Inode)("offset", r.Offset)("months", r.Months)("stats", r.Stats)(
      "error", r.Error);
}

void from_json(const nlohmann::json& j, TrafficScanReply& r) { Fields{j}("results", r.Results); }

// Unlike SSLIssue, this hands the empty optional on, so the caller must check it before use and
// can tell an unreadable reply from one with no results.
std::optional<TrafficScanReply> TrafficScan(Daemon& d, const Context& ctx, const TrafficScanRequest& req) {
  return callOrUnreadable<TrafficScanReply>(d, ctx, "traffic.scan", req);
}

// The reply is returned as JSON text without being decoded into a type. A string reply keeps its
// quotes, so "ok" comes back as four characters, and a null reply comes back as the word null.
std::string GeoIPUpdate(Daemon& d, const Context& ctx, const GeoIPUpdateRequest& req) {
  nlohmann::json payload = req;
  return d.Call(ctx, "geoip.update", payload).dump();
}

MetricsSampleReply MetricsSample(Daemon& d, const Context& ctx, const MetricsSampleRequest& req) {
  return call<MetricsSampleReply>(d, ctx, "metrics.sample", req);
}

}  // namespace velqor::client
