// How the panel reads the agent's answers about zones and mail: which
// refusals mean "no zone" or "the zone exists", and the lenient readings the
// callers rely on (a reply that cannot be read counts as empty).
#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "dns/dns.h"
#include "mail/wire.h"

namespace velqor::web::ops {

using Time = std::chrono::system_clock::time_point;

// The agent's answer that there is no zone (HTTP 404).
bool noZone(const std::exception& e);
// The agent's answer that the zone exists (HTTP 409).
bool zoneExists(const std::exception& e);

// dns.zone.get: the record sets; nullopt when they cannot be read. Throws the
// agent's error (no zone: see noZone).
std::optional<std::vector<dns::RRSet>> zoneGet(client::Daemon& d, const Context& ctx, const std::string& domain);
// mail.sync: domain → DKIM value; none when the reply cannot be read.
std::map<std::string, std::string> mailSync(client::Daemon& d, const Context& ctx, const mail::State& state);
// ssl.mail.issue: the end of the new certificate's validity; none when the
// reply's not_after is absent, zero or unreadable.
std::optional<Time> sslMailIssue(client::Daemon& d, const Context& ctx, const std::string& domain);

// An RFC 3339 time stamp ("2027-03-01T12:00:00Z", fractions and offsets
// allowed); none when unreadable or before 1970 (the zero time among them).
std::optional<Time> parseTimestamp(const std::string& s);

}  // namespace velqor::web::ops
