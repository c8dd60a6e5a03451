// How a site comes into being and how its address records follow it: the
// one creation path of the site pages, user creation, the JSON API and the
// importer, and the re-pointing of DNS after a site moved to another address.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/users.h"

namespace velqor::web {

class Server;
class Routes;

// The site pages (handlers_sites.cpp).
void sitesRoutes(Routes& m);

// One site to create, as the callers fill it.
struct siteRequest {
  store::User Owner;  // ID, Username, ParentID and PackageID are read
  std::string Domain;  // trimmed, lower case
  std::string Kind;    // static, php, proxy, app or container
  std::string PHP;
  std::string ProxyPort;  // as typed
  std::string AppID;
  std::string ContainerID;
  bool WWW = false;
  bool CreateZone = false;
  bool Mail = false;
  std::vector<std::string> PHPVersions;  // installed on the server
  std::optional<std::string> IPID;       // none: the shared default address
  std::string Docroot;                   // empty: siteDocroot decides
  // An administrator acting as himself: he may give a site one of the
  // server's own names (the panel domain, its base domain, a name server)
  // and point a proxy at any local port but the panel's own listener. Every
  // other caller is held to the owner's names and the owner's block of ports.
  bool Privileged = false;
};

struct siteResult {
  std::string ID;       // the new domain's id
  std::string Message;  // for the user, on success
  std::string Problem;  // one sentence, on failure (ID and Message empty)
  // The field of the new-site form the problem is about ("site-domain",
  // "site-php" ...), "" when it is about none.
  std::string Field;
};

// Checks the request, stores the domain and its site, prepares PHP, publishes
// the virtual host, then sets up DNS, mail and the panel alias. A failure up
// to the virtual host leaves nothing behind; later trouble only adds
// sentences to the message. Writes no audit entry.
siteResult createSite(const Server& s, const Context& ctx, siteRequest req);

// The one way a site goes (the site page and the JSON API): the agent
// forgets it (a host without it counts as done: a retry finishes what a
// crash cut off), its certificate too when asked, then the domain's rows;
// then its panel alias and, in the background, the mail configuration. On
// record in the journal until it ended. Writes no audit entry.
struct siteRemoval {
  enum class Failed { none, agent, store };
  Failed failed = Failed::none;
  std::string Message;  // the agent's refusal (daemonMessage) when failed is agent
};
siteRemoval removeSite(const Server& s, const Context& ctx, const std::string& domainID, const std::string& domain,
                       bool removeCert);

// The default document root of a new site of the owner: "public_html" unless
// one of his static or PHP sites has it, then "domains/<domain>/public_html".
std::string siteDocroot(const Server& s, const Context& ctx, const std::string& ownerID, const std::string& domain);

// Whether the name is one of the server's own, which no account may take for
// a site or a mail domain: the panel domain and every name under it, the base
// domain, the host name, a name server host, and every name the server's own
// records of the base zone hold. Other subdomains of the base domain are free.
bool reservedSiteName(const Server& s, const std::string& domain);

// A typed document root checked like a working directory: relative to the
// home, cleaned, no "..", no control characters; nullopt when refused.
std::optional<std::string> cleanDocroot(const std::string& typed);

// Points the domain's address records at the site's address, in its own zone
// or (for a subdomain of the same owner) in the parent's; one sentence for
// the user, or "" when there is no IPv4 address to point at.
std::string pointDNSAtSite(const Server& s, const Context& ctx, const std::string& domain, const store::User& owner);

// Whether the site's owner may write name and type into zone: a zone of
// another account, or a record that belongs to the server, is not his.
bool mayWriteInZone(const Server& s, const Context& ctx, const std::string& zone, const std::string& domain,
                    const std::string& name, const std::string& type, const store::User& owner);

}  // namespace velqor::web
