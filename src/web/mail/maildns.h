// The mail configuration push, the mail records of a domain's zone and the
// certificates of its mail names: services of the mail pages, user and site
// changes and the background jobs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/mail.h"

namespace velqor::web {

class Server;

// Pushes the whole mail configuration (mail.sync), then the webmail sites;
// returns domain → the DKIM TXT value the agent gave (empty, never absent,
// on success). Throws the store's or the agent's error of mail.sync; a failed
// webmail push is logged and does not fail it. One push runs at a time, so
// the configuration read last is the one the agent keeps.
std::map<std::string, std::string> syncMail(const Server& s, const Context& ctx);
// syncMail for background work and other features: nothing when no mail
// server is installed; a failure is logged.
void syncMailQuietly(const Server& s, const Context& ctx);
// Sends the webmail sites (every domain whose mail is on, with its addresses).
void applyWebmail(const Server& s, const Context& ctx);

// Writes (on) or removes (off) the mail records of domain in its zone, when
// this server holds one; dkim is the value the mail push returned for it.
void mailDNS(const Server& s, const Context& ctx, const std::string& domain, const std::string& dkim, bool on);
// Rewrites the mail records of every DNS-managed mail domain, once per
// installation (setting mail_dns_v2).
void RefreshMailDNS(const Server& s, const Context& ctx);

// One attempt at the certificate of the domain's mail names; the outcome as
// a line of text. Only the record's id and name are used.
std::string issueMailCert(const Server& s, const Context& ctx, const store::MailDomain& d);
// Attempts for every mail domain whose certificate is due, in name order; one
// line each.
std::vector<std::string> renewMailCerts(const Server& s, const Context& ctx);

}  // namespace velqor::web
