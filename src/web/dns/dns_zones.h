// DNS services several areas share: which record sets belong to the server
// (locked on the DNS pages), writing them and setting up the base domain's
// zone; the zone on this server that holds a name, whether a domain belongs
// to an account, a subdomain site's records in its parent zone, and the
// one-time merge of same-owner subzones into their parents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "dns/dns.h"
#include "store/users.h"

namespace velqor::web {

class Server;
class Routes;

// The DNS pages (handlers_dns.cpp).
void dnsRoutes(Routes& m);

// The server's records in a zone: only the base domain's zone has any.
std::vector<dns::ServerRecord> lockedNames(const Server& s, std::string_view zone);
// Whether the record set belongs to the server for this user (the effective
// user of the request): SOA and the apex NS always; for anyone but an
// administrator every type at the names of lockedNames.
bool lockedRecord(const Server& s, std::string_view zone, std::string_view name, std::string_view type,
                  const store::User& u);
// The data of one record as DNS carries it, at most 65,535 bytes (a TXT value
// in strings of 255 bytes, each with a length byte): "" when it fits, else
// the refusal. The DNS page and the API apply it to what their users send,
// so that no zone grows records its readers cannot take.
std::string recordDataProblem(std::string_view type, std::string_view content);
// Writes the server's records of the zone (dns.record.set); throws the agent's error.
void serverRecords(const Server& s, const Context& ctx, const std::string& zone);

struct setupResult {
  std::string message;
  bool ok = false;
};
// Creates the base domain's zone (an existing one is fine) and writes the
// server's records into it.
setupResult setupBaseDomain(const Server& s, const Context& ctx, const std::string& base);
// The base-domain setup, once (setting setup_base_domain) unless forced; ""
// when nothing was done.
std::string SetupBaseDomain(const Server& s, const Context& ctx, bool force);

// The zone on this server that holds the domain, nearest first; "" when none.
// A zone that cannot be read (any answer but the agent's 404) is thrown.
std::string hostedZone(const Server& s, const Context& ctx, const std::string& domain);
// Whether the stored domain belongs to the account ownerID.
bool sameOwner(const Server& s, const Context& ctx, const std::string& domain, const std::string& ownerID);
// A subdomain site's address records (and its www name when www is on) in the
// parent zone; throws the agent's error.
void siteRecords(const Server& s, const Context& ctx, const std::string& zone, const std::string& domain, bool www);
// Folds every subzone that an account holds beside its parent's zone into
// that zone, once (setting repair_subzones_v1).
void RepairSubzones(const Server& s, const Context& ctx);

}  // namespace velqor::web
