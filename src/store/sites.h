// Record family: domains, the sites that serve them and their certificate
// rows. A name exists once over all accounts, lies neither above nor below a
// domain of another account, and counts against its owner's package. Its
// statements are methods of Store (store.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/base.h"
#include "store/ips.h"
#include "store/limits.h"

namespace velqor::store {

// One site as the site list and the site page show it; identified by its
// domain's id.
struct Site {
  std::string DomainID;
  std::string OwnerID;
  std::string Owner;
  std::string OwnerParent;  // the owner's reseller; empty when none
  std::string Domain;
  std::string Kind;        // static, php, proxy, app or container
  std::string PHPVersion;  // empty when none
  std::string ProxyHost;
  int64_t ProxyPort = 0;  // 0 when none
  std::string AppName;
  std::string ContainerName;
  std::string Docroot;
  bool Enabled = false;
  bool WWW = false;
  bool ForceHTTPS = false;
  std::string CertStatus;    // of the newest certificate row; empty without one
  std::string CertProvider;  // letsencrypt or upload
  std::string CertError;
  std::optional<Time> CertAttempt;
  std::optional<Time> CertExpiry;
  Time CreatedAt;
  bool Suspended = false;
  std::string IPID;       // the domain's own address; empty: the default
  std::string IPAddress;  // own address, else the default IPv4 web address, else empty
};

// A site to create.
struct NewSite {
  std::string UserID;
  std::string Domain;  // trimmed, lower case
  std::string Kind;
  std::string PHPVersion;  // empty: none
  std::string Docroot;
  std::string ProxyHost;  // empty: 127.0.0.1
  int64_t ProxyPort = 0;  // 0: none
  std::optional<std::string> AppID;
  std::optional<std::string> ContainerID;
  bool WWW = false;
  std::optional<std::string> IPID;  // absent: the default shared address
};

class SitesStore : public virtual StoreBase {
 public:
  // The sites in the viewer's scope (tested on the domain's owner), by name.
  std::vector<Site> ListSites(const Context& ctx, const User& viewer);
  // How many sites ListSites gives, in one count.
  int64_t CountSites(const Context& ctx, const User& viewer);
  // One page of them, searched (case-insensitively) in the domain, the
  // owner's user name and the kind; two statements whatever the list's size.
  Page<Site> ListSitesPage(const Context& ctx, const User& viewer, const std::string& search, int64_t limit,
                           int64_t offset);
  Site SiteByDomainID(const Context& ctx, const std::string& domainID);
  // The names of the sites the user owns himself, by name: what every signed-in
  // page's domain picker needs, read without the site list's joins.
  std::vector<std::string> OwnSiteDomains(const Context& ctx, const std::string& ownerID);
  // Creates the domain row and its site; returns the domain id. The
  // journal's entry, when given, is written in the same transaction.
  std::string AddSite(const Context& ctx, const NewSite& s, JournalStart* journal = nullptr);
  // Creates a domain row without a site (mail domains); returns its id.
  std::string AddDomain(const Context& ctx, const std::string& ownerID, const std::string& name);
  // The owner has a static or php site whose document root is "public_html".
  bool PublicHTMLTaken(const Context& ctx, const std::string& ownerID);
  // The owner's block of local ports (first, count); nullopt when he has none.
  std::optional<std::pair<int64_t, int64_t>> PortBlock(const Context& ctx, const std::string& ownerID);
  void SetForceHTTPS(const Context& ctx, const std::string& domainID, bool on);
  void SetSiteWWW(const Context& ctx, const std::string& domainID, bool on);
  // Deletes the domain with its subdomains, site, certificates and mail.
  void DeleteDomain(const Context& ctx, const std::string& domainID);
  // Replaces the domain's certificate row.
  void UpsertCert(const Context& ctx, const std::string& domainID, const std::string& provider,
                  const std::string& method, const std::vector<std::string>& names, const std::string& certPath,
                  const std::string& keyPath, const std::string& status, const std::string& lastError,
                  const std::optional<Time>& issued,
                  const std::optional<Time>& expiry);
  // Records a renewal attempt; a given expiry also sets the issue time to now.
  void RecordRenewal(const Context& ctx, const std::string& domainID, const std::string& status,
                     const std::string& lastError,
                     const std::optional<Time>& expiry);
  // Every domain in the viewer's scope: name → owner id.
  std::map<std::string, std::string> DomainOwners(const Context& ctx, const User& viewer);
  // The domain of that name over all accounts, any letter case.
  std::string DomainIDByName(const Context& ctx, const std::string& name);

 protected:
  struct Relatives {
    std::optional<std::string> parent;  // the longest of the owner's domains above the name
    bool foreign = false;               // another account's domain lies above or below it
  };
  // Takes the domain-name lock first: name checks and inserts of new domains
  // run one at a time, so two accounts cannot nest names concurrently.
  static Relatives relatives(Tx tx, const std::string& ownerID, const std::string& name);
};

}  // namespace velqor::store
