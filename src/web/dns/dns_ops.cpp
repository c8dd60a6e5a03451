/*
 * Turns the agent's replies about zones and mail into the values the panel works with. zoneGet and
 * mailSync put the one reply field they need back into a JSON object, the form their parsers take,
 * and sslMailIssue hands its text to parseTimestamp. Errors from the client calls pass through
 * uncaught; callers sort them by status with noZone and zoneExists.
 */
#include "web/dns/dns_ops.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/strings.h"
#include "client/ops/dns.h"
#include "client/ops/mail.h"

namespace velqor::web::ops {

using json = nlohmann::json;

bool noZone(const std::exception& e) { return client::refusalStatus(e) == 404; }

bool zoneExists(const std::exception& e) { return client::refusalStatus(e) == 409; }

std::optional<std::vector<dns::RRSet>> zoneGet(client::Daemon& d, const Context& ctx, const std::string& domain) {
  auto reply = client::DNSZoneGet(d, ctx, {.Domain = domain});
  return dns::parseZone(json{{"rrsets", reply.RRSets}});
}

std::map<std::string, std::string> mailSync(client::Daemon& d, const Context& ctx, const mail::State& state) {
  auto reply = client::MailSync(d, ctx, state);
  return mail::dkimValues(json{{"dkim", reply.DKIM}});
}

std::optional<Time> sslMailIssue(client::Daemon& d, const Context& ctx, const std::string& domain) {
  auto reply = client::SSLMailIssue(d, ctx, {.Domain = domain});
  if (!reply.NotAfter.is_string()) return std::nullopt;
  return parseTimestamp(reply.NotAfter.get<std::string>());
}

std::optional<Time> parseTimestamp(const std::string& s) {
  std::tm tm{};
  const char* p = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!p) return std::nullopt;
  std::chrono::nanoseconds frac{0};
  if (*p == '.') {
    // The first digit counts 100,000,000 ns, so ".25" adds 200,000,000 + 50,000,000. After nine
    // digits the scale is 0 and further digits add nothing.
    long long scale = 100000000;
    for (++p; *p >= '0' && *p <= '9'; ++p, scale /= 10) frac += std::chrono::nanoseconds((*p - '0') * scale);
  }
  long offset = 0;
  if (*p == 'Z' || *p == 'z') {
    ++p;
  } else if ((*p == '+' || *p == '-') && std::strlen(p) == 6 && p[3] == ':') {
    int sign = *p == '-' ? -1 : 1;
    int h = 0, m = 0;
    if (std::sscanf(p + 1, "%2d:%2d", &h, &m) != 2) return std::nullopt;
    offset = sign * (h * 3600L + m * 60L);
    p += 6;
  } else {
    return std::nullopt;
  }
  // tm_year counts from 1900, so 70 is 1970, taken from the year as written, before the offset.
  if (*p || tm.tm_year < 70) return std::nullopt;
  std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t - offset) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(frac);
}

}  // namespace velqor::web::ops
