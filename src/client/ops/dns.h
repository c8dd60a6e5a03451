// Typed agent operations of one subsystem: the zones the agent serves. The
// pattern and how replies are read: client/ops.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/ops/common.h"
#include "dns/dns.h"

namespace velqor::client {

// Every operation this header declares (the stand-in must answer each).
inline constexpr std::string_view kDNSOperations[] = {
    "dns.zone.get",
    "dns.zone.create",
    "dns.zone.delete",
    "dns.record.set",
    "dns.record.delete",
};

// dns.zone.get: the zone's record sets. A refusal with "404" or "not found"
// in its text means the zone is not held here.
struct DNSZoneRequest {
  std::string Domain{};  // "domain"
};
void to_json(nlohmann::json& j, const DNSZoneRequest& r);
struct DNSZoneGetReply {
  nlohmann::json RRSets{};  // "rrsets": [{name, type, ttl, records}], read leniently by the caller
};
void from_json(const nlohmann::json& j, DNSZoneGetReply& r);
DNSZoneGetReply DNSZoneGet(Daemon& d, const Context& ctx, const DNSZoneRequest& req);

// dns.zone.create: a new zone from the zone parameters the panel builds for a
// domain (its name servers, addresses, www, ftp, panel name and glue). "HTTP
// 409" in a refusal means the zone exists.
using DNSZoneCreateReply = NoResult;
DNSZoneCreateReply DNSZoneCreate(Daemon& d, const Context& ctx, const nlohmann::json& params);

// dns.zone.delete: removes the zone with all its records.
using DNSZoneDeleteReply = NoResult;
DNSZoneDeleteReply DNSZoneDelete(Daemon& d, const Context& ctx, const DNSZoneRequest& req);

// dns.record.set: each name and type in the list replaces that whole set
// with the list's entries of that name and type.
struct DNSRecordSetRequest {
  std::string Domain{};                // "domain": the zone
  std::vector<dns::Record> Records{};  // "records"
};
void to_json(nlohmann::json& j, const DNSRecordSetRequest& r);
using DNSRecordSetReply = NoResult;
DNSRecordSetReply DNSRecordSet(Daemon& d, const Context& ctx, const DNSRecordSetRequest& req);

// dns.record.delete: every record of each name and type goes; "404" in a
// refusal means none of them was there.
struct DNSRecordDeleteRequest {
  std::string Domain{};                   // "domain": the zone
  std::vector<dns::RecordKey> Records{};  // "records"
};
void to_json(nlohmann::json& j, const DNSRecordDeleteRequest& r);
using DNSRecordDeleteReply = NoResult;
DNSRecordDeleteReply DNSRecordDelete(Daemon& d, const Context& ctx, const DNSRecordDeleteRequest& req);

}  // namespace velqor::client
