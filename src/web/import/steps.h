// The import's steps for what an account owns beyond itself (private to
// web/import): a source user's domains with their sites, zones, mail and DNS
// records, and its MySQL databases. Each writes its own log lines, never
// fails as a whole and returns the copy tasks the run hands to the agent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/users.h"
#include "web/import/session.h"

namespace velqor::web {

class Server;

// The database of the same name for owner, made with the password its site
// uses, else with its main user's old hash set back, else a new password;
// its users' hosts become remote-access networks. Its "mysql" copy task, or
// none when the database is left out.
std::optional<da::Task> importDatabase(const Server& s, const Context& ctx, const std::vector<std::string>& engines,
                                       const store::User& owner, const da::Database& db);

// The source user's domains for owner: a site per PHP or static domain, a
// domain row and zone per top-level app domain, and for each top-level
// domain here its mail and DNS records. Files tasks when the run copies
// files, mail tasks when it copies mail.
std::vector<da::Task> importDomains(const Server& s, const Context& ctx, const std::vector<std::string>& addresses,
                                    const store::User& owner, const da::User& u, const importOptions& o);

// One top-level domain's mail: switched on, its mailboxes (keeping crypt
// hashes), the account's own mailbox when it lives here, its forwarders, and
// one push of the mail configuration. Mail tasks when the run copies mail
// and the push was taken.
std::vector<da::Task> importMail(const Server& s, const Context& ctx, const std::string& domainID,
                                 const std::string& ownMailbox, const store::User& owner, const da::User& u,
                                 const da::Domain& d, const importOptions& o);

}  // namespace velqor::web
