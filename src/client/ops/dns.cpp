// DNS operations: their requests and replies as JSON.
#include "client/ops/dns.h"

#include "client/ops/decode.h"

namespace velqor::client {

// Serves both dns.zone.get and dns.zone.delete, which share the request type. The inner braces
// make one key and value pair, so "example.com" goes out as {"domain":"example.com"}.
void to_json(nlohmann::json& j, const DNSZoneRequest& r) { j = {{"domain", r.Domain}}; }

// RRSets is raw JSON, so its type is not checked here: a missing or null "rrsets" leaves it null,
// not [].
void from_json(const nlohmann::json& j, DNSZoneGetReply& r) { Fields{j}("rrsets", r.RRSets); }

DNSZoneGetReply DNSZoneGet(Daemon& d, const Context& ctx, const DNSZoneRequest& req) {
  return call<DNSZoneGetReply>(d, ctx, "dns.zone.get", req);
}

DNSZoneCreateReply DNSZoneCreate(Daemon& d, const Context& ctx, const nlohmann::json& params) {
  // params is already JSON and goes out as the caller built it, with no to_json of this file in
  // between.
  return call<DNSZoneCreateReply>(d, ctx, "dns.zone.create", params);
}

DNSZoneDeleteReply DNSZoneDelete(Daemon& d, const Context& ctx, const DNSZoneRequest& req) {
  return call<DNSZoneDeleteReply>(d, ctx, "dns.zone.delete", req);
}

void to_json(nlohmann::json& j, const DNSRecordSetRequest& r) {
  // The list replaces whole sets, so adding a second address to a name means sending the first one
  // again too.
  j = {{"domain", r.Domain}, {"records", r.Records}};
}

DNSRecordSetReply DNSRecordSet(Daemon& d, const Context& ctx, const DNSRecordSetRequest& req) {
  return call<DNSRecordSetReply>(d, ctx, "dns.record.set", req);
}

void to_json(nlohmann::json& j, const DNSRecordDeleteRequest& r) {
  j = {{"domain", r.Domain}, {"records", r.Records}};
}

DNSRecordDeleteReply DNSRecordDelete(Daemon& d, const Context& ctx, const DNSRecordDeleteRequest& req) {
  return call<DNSRecordDeleteReply>(d, ctx, "dns.record.delete", req);
}

}  // namespace velqor::client
