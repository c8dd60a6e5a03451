// Record family: ips. Its statements are methods of Store (store.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/base.h"

namespace velqor::store {

// One of the server's addresses.
struct IP {
  std::string ID;
  std::string Address;  // without a prefix length
  bool V6 = false;
  std::string Interface;
  bool IsDefault = false;  // the shared default address of its family
  bool UseWeb = false;
  bool UseDNS = false;
  bool UseMail = false;
  std::string DedicatedTo;    // user id; "" when shared
  std::string DedicatedName;  // that user's user name
  std::string PTR;
  int64_t Domains = 0;  // domains bound to it
};

// An address the agent found on the server.
struct DetectedIP {
  std::string Address;
  std::string Interface;
};

// The addresses a site listens on; either may be empty.
struct ListenAddrs {
  std::string V4;
  std::string V6;
};

class IPsStore : public virtual StoreBase {
 public:
  // Every IPv4 address before every IPv6 one, each in address order.
  std::vector<IP> ListIPs(const Context& ctx);
  // The web addresses the user may use: shared ones and his dedicated ones.
  std::vector<IP> IPsForOwner(const Context& ctx, const std::string& userID);
  IP IPByID(const Context& ctx, const std::string& id);
  // Fills an empty table from the configured addresses (empty or unreadable
  // ones skipped); does nothing once any address is listed.
  void SeedIPs(const Context& ctx, const std::string& webV4, const std::string& webV6, const std::string& mailV4,
               const std::string& mail2, const std::vector<std::string>& nameServers);
  // Adds the addresses not yet listed (every role off) and fills in unknown
  // interfaces; returns how many were added.
  int64_t SyncIPs(const Context& ctx, const std::vector<DetectedIP>& detected);
  // Roles and reverse name; the default address keeps web use.
  void UpdateIP(const Context& ctx, const std::string& id, bool web, bool dns, bool mail, const std::string& ptr);
  void SetDefaultIP(const Context& ctx, const std::string& id);
  // Dedicates the address to a user, or shares it again (nullopt).
  void DedicateIP(const Context& ctx, const std::string& id, const std::optional<std::string>& userID);
  void DeleteIP(const Context& ctx, const std::string& id);
  // Where the domain's site listens.
  ListenAddrs SiteIPs(const Context& ctx, const std::string& domainID);
  ListenAddrs ListenIPs(const Context& ctx, const std::string& ownerID, const std::optional<std::string>& ipID);
  // SiteIPs of many domains in one statement: by domain id, nullopt where
  // SiteIPs would fail (a bound address that is gone or now another
  // account's); a domain that does not exist is left out.
  std::map<std::string, std::optional<ListenAddrs>> SitesIPs(const Context& ctx,
                                                             const std::vector<std::string>& domainIDs);
  // Binds the domain to an address (nullopt: the shared default).
  void SetDomainIP(const Context& ctx, const std::string& domainID, const std::optional<std::string>& ipID);

  // The binding rule: nullopt, or an IPv4 web address that is shared or the
  // owner's own; else "already exists: this address is not available for the
  // site". Runs inside the caller's transaction (site creation) and holds a
  // key-share lock on the address row until it ends.
  static void checkIPForOwner(Tx tx, const std::string& ownerID,
                              const std::optional<std::string>& ipID);
  // The listen rule behind SiteIPs and ListenIPs.
  static ListenAddrs listenIPs(Tx tx, const std::string& ownerID,
                               const std::optional<std::string>& ipID);
};

}  // namespace velqor::store
