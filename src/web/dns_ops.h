// The agent operations of DNS zones and of the mail server, one function
// each: the request as the agent reads it, the reply as the panel uses it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "dns/dns.h"
#include "mail/wire.h"

namespace velqor::client {
class Daemon;
}

namespace velqor::web::ops {

using Time = std::chrono::system_clock::time_point;

// An agent error that says there is no zone: its text holds "404", or "not
// found" in any case.
bool noZone(const std::exception& e);
// An agent error that says the zone exists: its text holds "HTTP 409".
bool zoneExists(const std::exception& e);

// dns.zone.get {domain}: the zone's record sets; nullopt when the reply
// cannot be read. Throws when there is no zone (see noZone).
std::optional<std::vector<dns::RRSet>> zoneGet(client::Daemon& d, const Context& ctx, const std::string& domain);
// dns.zone.create with the zone parameters built for the domain.
void zoneCreate(client::Daemon& d, const Context& ctx, const nlohmann::json& params);
// dns.zone.delete {domain}.
void zoneDelete(client::Daemon& d, const Context& ctx, const std::string& domain);
// dns.record.set {domain, records}: each name and type given replaces that set.
void recordSet(client::Daemon& d, const Context& ctx, const std::string& zone, const std::vector<dns::Record>& records);
// dns.record.delete {domain, records}: every record of each name and type goes.
void recordDelete(client::Daemon& d, const Context& ctx, const std::string& zone,
                  const std::vector<dns::RecordKey>& records);

// mail.sync with the whole configuration; the DKIM values of its reply
// (domain → TXT value; none when the reply cannot be read).
std::map<std::string, std::string> mailSync(client::Daemon& d, const Context& ctx, const mail::State& state);
// One site of webmail.apply.
struct WebmailSite {
  std::string domain;
  std::vector<std::string> ips;
};
// webmail.apply {sites}.
void webmailApply(client::Daemon& d, const Context& ctx, const std::vector<WebmailSite>& sites);
// ssl.mail.issue {domain}: the end of the new certificate's validity, none
// when the reply has no readable, non-zero not_after.
std::optional<Time> sslMailIssue(client::Daemon& d, const Context& ctx, const std::string& domain);
// mail.reload {}.
void mailReload(client::Daemon& d, const Context& ctx);

// An RFC 3339 time stamp ("2027-03-01T12:00:00Z", fractions and offsets
// allowed); none when unreadable or the zero time.
std::optional<Time> parseTimestamp(const std::string& s);

}  // namespace velqor::web::ops
