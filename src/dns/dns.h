// DNS texts as the agent shows and takes them: record sets of a zone in
// presentation form, TXT values, names relative to a zone, the zones that may
// hold a name, the records that belong to the server and the records of a
// subdomain site. Pure functions; the agent calls live with their callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velqor::dns {

// One record set of a zone as "dns.zone.get" gives it: an absolute owner name
// with a trailing dot, the type, seconds, and each record's content in
// presentation form (TXT contents in quotes).
struct RRSet {
  std::string Name;
  std::string Type;
  int TTL = 0;
  std::vector<std::string> Records;
};

// The record sets of a "dns.zone.get" result: {"RRSets": [{Name, Type, TTL,
// Records}]}, keys matched without regard to case, other keys ignored. Empty
// when the result cannot be read (not an object, a set that is not an object,
// a member of the wrong kind).
std::optional<std::vector<RRSet>> parseZone(const nlohmann::json& result);

// One record to write with "dns.record.set": a name relative to the zone ("@"
// for the apex) or absolute with a trailing dot, the type, the content, and a
// time to live only when one is given.
struct Record {
  std::string name;
  std::string type;
  std::string content;
  std::optional<int> ttl;

  bool operator==(const Record&) const = default;
};
void to_json(nlohmann::json& j, const Record& r);

// One record set to remove with "dns.record.delete".
struct RecordKey {
  std::string name;
  std::string type;

  bool operator==(const RecordKey&) const = default;
};
void to_json(nlohmann::json& j, const RecordKey& k);

// The plain text of a TXT content in presentation form: quoted chunks joined
// without separators, an escaped character standing for itself and \DDD (three
// decimal digits, at most 255) standing for that byte, as a zone file reads
// them. A value that does not begin with a double quote comes back trimmed and
// otherwise unchanged. Bytes that do not form UTF-8 become U+FFFD.
std::string unquoteTXT(std::string_view text);

// The name relative to the zone: the zone itself gives "@", a name ending in
// "." + zone loses that ending, any other name comes back unchanged.
std::string relName(std::string_view name, std::string_view zone);

// The zones that may hold a domain, nearest first: the domain and each parent
// down to two labels (a.b.c.d: a.b.c.d, b.c.d, c.d). None for a single label.
std::vector<std::string> zoneCandidates(std::string_view domain);
// The same without the domain itself: its parents down to two labels.
std::vector<std::string> parentCandidates(std::string_view domain);

// A record name as the DNS pages post it, made absolute without the trailing
// dot and in lower case: surrounding blanks removed; "", "@" and zone + "."
// name the zone; a name ending in "." is absolute; any other is relative.
std::string absoluteName(std::string_view name, std::string_view zone);

// The configuration that decides which records belong to the server.
struct ServerNames {
  std::string panelDomain;
  std::string webIPv4;
  std::string webIPv6;
  std::string ns1;
  std::string ns1IP;
  std::string ns2;
  std::string ns2IP;
};

// A record that belongs to the server: an absolute name without the trailing
// dot, "A" or "AAAA", an address.
struct ServerRecord {
  std::string name;
  std::string typ;
  std::string content;

  bool operator==(const ServerRecord&) const = default;
};

// The server's records in a zone: none unless the zone is exactly the (not
// empty) base domain; there the panel name's A (and AAAA when an IPv6 web
// address is set) and an A record for each name server inside the zone that
// has an address.
std::vector<ServerRecord> lockedNames(std::string_view zone, std::string_view baseDomain, const ServerNames& cfg);

// Whether a record set belongs to the server: SOA anywhere and NS at the apex
// for everyone; for a user who is not an administrator also every type at
// the name of one of the zone's server records.
bool lockedRecord(std::string_view zone, std::string_view name, std::string_view type, bool admin,
                  const std::vector<ServerRecord>& locked);

// The server's records of a zone as "dns.record.set" takes them (names
// relative to the zone, no time to live).
std::vector<Record> serverRecordList(std::string_view zone, const std::vector<ServerRecord>& locked);

// The address records of a subdomain site in its parent zone: name A v4, name
// AAAA v6 when v6 is set, and www.name CNAME domain. when www is on.
std::vector<Record> siteRecordList(std::string_view zone, std::string_view domain, std::string_view v4,
                                   std::string_view v6, bool www);

// Whether the parent zone delegates the domain: an NS set named the domain.
bool delegated(const std::vector<RRSet>& parentZone, std::string_view domain);

// The records of a subzone to move into its parent: every record of every set
// but SOA and NS, named relative to the parent, TXT made plain, with the set's
// time to live.
std::vector<Record> subzoneRecords(const std::vector<RRSet>& zone, std::string_view parent);

}  // namespace velqor::dns
