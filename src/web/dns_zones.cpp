// The server's own records and the zones that hold a name: which record sets
// belong to the server (and are locked on the DNS pages), writing them, the
// zone on this server that holds a domain, and whether a domain belongs to
// an account.
#include "dns/dns.h"
#include "web/dns_ops.h"
#include "web/server.h"

namespace velqor::web {

namespace {

dns::ServerNames serverNames(const Config& c) {
  return {c.PanelDomain, c.WebIPv4, c.WebIPv6, c.NS1, c.NS1IP, c.NS2, c.NS2IP};
}

// Background work sees every account.
store::User adminViewer() {
  store::User u;
  u.Role = "admin";
  return u;
}

}  // namespace

std::vector<dns::ServerRecord> Server::lockedNames(std::string_view zone) const {
  return dns::lockedNames(zone, baseDomain(), serverNames(cfg));
}

bool Server::lockedRecord(std::string_view zone, std::string_view name, std::string_view type,
                          const store::User& u) const {
  return dns::lockedRecord(zone, name, type, u.Role == "admin", lockedNames(zone));
}

void Server::serverRecords(const Context& ctx, const std::string& zone) const {
  ops::recordSet(*dmn, ctx, zone, dns::serverRecordList(zone, lockedNames(zone)));
}

std::string Server::hostedZone(const Context& ctx, const std::string& domain) const {
  for (const auto& zone : dns::zoneCandidates(domain)) {
    try {
      ops::zoneGet(*dmn, ctx, zone);  // its record sets are not needed
      return zone;
    } catch (const std::exception&) {
      // any error: no zone of that name here
    }
  }
  return "";
}

bool Server::sameOwner(const Context& ctx, const std::string& domain, const std::string& ownerID) const {
  try {
    auto owners = st->DomainOwners(ctx, adminViewer());
    auto it = owners.find(domain);
    return it != owners.end() && it->second == ownerID;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velqor::web
