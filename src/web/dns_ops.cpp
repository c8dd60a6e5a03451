/*
 * Sends the agent's zone, mail, webmail and certificate operations by name through Daemon::Call,
 * with the request built as JSON in place. Operations whose reply matters pass it to a parser; the
 * others drop it, so that an error thrown by the call is the one sign of failure. No function here
 * catches anything. Callers tell a missing or existing zone from other errors with noZone and
 * zoneExists, which read the error's text.
 */
#include "web/dns_ops.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/strings.h"
#include "client/client.h"

namespace velqor::web::ops {

using json = nlohmann::json;

bool noZone(const std::exception& e) {
  // The view points into the exception's own text and is valid only while e lives.
  std::string_view t = e.what();
  return t.find("404") != std::string_view::npos || str::containsFold(t, "not found");
}

bool zoneExists(const std::exception& e) { return std::string_view(e.what()).find("HTTP 409") != std::string_view::npos; }

std::optional<std::vector<dns::RRSet>> zoneGet(client::Daemon& d, const Context& ctx, const std::string& domain) {
  return dns::parseZone(d.Call(ctx, "dns.zone.get", {{"domain", domain}}));
}

void zoneCreate(client::Daemon& d, const Context& ctx, const json& params) { d.Call(ctx, "dns.zone.create", params); }

void zoneDelete(client::Daemon& d, const Context& ctx, const std::string& domain) {
  d.Call(ctx, "dns.zone.delete", {{"domain", domain}});
}

void recordSet(client::Daemon& d, const Context& ctx, const std::string& zone, const std::vector<dns::Record>& records) {
  d.Call(ctx, "dns.record.set", {{"domain", zone}, {"records", records}});
}

void recordDelete(client::Daemon& d, const Context& ctx, const std::string& zone,
                  const std::vector<dns::RecordKey>& records) {
  d.Call(ctx, "dns.record.delete", {{"domain", zone}, {"records", records}});
}

std::map<std::string, std::string> mailSync(client::Daemon& d, const Context& ctx, const mail::State& state) {
  return mail::dkimValues(d.Call(ctx, "mail.sync", state));
}

void webmailApply(client::Daemon& d, const Context& ctx, const std::vector<WebmailSite>& sites) {
  // Starts as an array because a default json value is null; with no sites the request then
  // carries an empty list.
  json list = json::array();
  for (const auto& s : sites) list.push_back({{"domain", s.domain}, {"ips", s.ips}});
  d.Call(ctx, "webmail.apply", {{"sites", list}});
}

std::optional<Time> sslMailIssue(client::Daemon& d, const Context& ctx, const std::string& domain) {
  auto reply = d.Call(ctx, "ssl.mail.issue", {{"domain", domain}});
  auto* v = client::member(reply, "not_after");
  // An absent not_after and one that is not a string both mean no date; get<std::string>() would
  // throw on another type.
  if (!v || !v->is_string()) return std::nullopt;
  return parseTimestamp(v->get<std::string>());
}

// json::object() sends an empty object where a default json value would be null.
void mailReload(client::Daemon& d, const Context& ctx) { d.Call(ctx, "mail.reload", json::object()); }

std::optional<Time> parseTimestamp(const std::string& s) {
  std::tm tm{};
  const char* p = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!p) return std::nullopt;
  std::chrono::nanoseconds frac{0};
  if (*p == '.') {
    // Each digit is worth a tenth of the one before, starting at 100,000,000 ns: ".5" adds half a
    // second. From the tenth digit on the scale is 0.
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
    // The offset is how far the written time is ahead of UTC, so it is subtracted below:
    // 12:00:00+02:00 gives 7200 seconds and becomes 10:00:00 UTC.
    offset = sign * (h * 3600L + m * 60L);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (*p) return std::nullopt;
  // timegm reads the fields as UTC, so the server's local time zone has no effect.
  std::time_t t = timegm(&tm);
  // Year 0001 has tm_year -1899 and a negative t, and gives none. 1970-01-01T00:00:00Z has t 0 but
  // tm_year 70, and passes.
  if (t <= 0 && tm.tm_year < 70) return std::nullopt;  // the zero time and the years before 1970 mean none
  return std::chrono::system_clock::from_time_t(t - offset) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(frac);
}

}  // namespace velqor::web::ops
