// The certificate renewal job: site certificates, the panel's own
// certificate, the mail names' and the panel aliases' certificates, then the
// country database; and the certificate state the agent reports for a name.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "client/ops/sites.h"
#include "store/sites.h"

namespace velqor::web {

class Server;

// Every agent call and store write for one certificate shares this deadline.
inline constexpr std::chrono::minutes kRenewTimeout{5};
// A failed certificate is tried again this long after its last attempt.
inline constexpr std::chrono::hours kRenewRetry{12};

// The certificate the agent holds for domain (ssl.info). Throws the agent's
// error, or ErrInvalidResponse for a reply that does not read.
client::SSLInfoReply sslInfo(const Server& s, const Context& ctx, const std::string& domain);

// The job: first pass 60 s after the start, then 6 hours after the end of
// each pass; every result line is logged. Returns when ctx ends.
void RunRenewals(const Server& s, const Context& ctx);
// One pass; its result lines in the order things happened. Passes never
// overlap: a second caller waits its turn (or gives up with its context).
std::vector<std::string> RenewOnce(const Server& s, const Context& ctx);
// One site's Let's Encrypt certificate: recorded, renewed and published when
// due. The result line; empty when there is nothing worth reporting.
std::string renewSite(const Server& s, const Context& ctx, store::Site site);
// The panel's own certificate: a temporary one is replaced (at most every 12
// hours unless the attempt was forgotten), a real one renewed when due; the
// servers reload it. The result line, possibly empty.
std::string renewPanel(const Server& s, const Context& ctx);

// The panel's own certificate: when the last failed attempt to replace its
// temporary certificate was made (by domain, in memory only). Due when no
// attempt is noted or the last is 12 hours old (server clock).
bool panelRetryDue(const Server& s, const std::string& domain);
void notePanelAttempt(const Server& s, const std::string& domain);
// Makes the next attempt due at once (the setup checklist's button).
void forgetPanelAttempt(const Server& s, const std::string& domain);

// What the renewal records for a site whose certificate files are missing.
inline constexpr const char* kCertFilesMissing = "the certificate files are missing; request a new certificate";

}  // namespace velqor::web
