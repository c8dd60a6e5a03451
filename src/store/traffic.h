// Record family: monthly web traffic per owner and domain name, the read
// positions in the access logs and the traffic suspension of sites. Its
// statements are methods of Store (store.h).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/zone.h"
#include "store/base.h"
#include "store/site_stats.h"
#include "traffic/cursor.h"

namespace velqor::store {

// The first day of the month of t as seen in zone.
std::chrono::sys_days monthStart(std::chrono::system_clock::time_point t, const Zone& zone = Zone::local());

class TrafficStore : public virtual StoreBase {
 public:
  // The stored cursors of the named domains; domains never scanned are absent.
  std::map<std::string, traffic::Cursor> TrafficCursors(const Context& ctx, const std::vector<std::string>& domains);
  // Adds one domain's scan in one transaction: the bytes per month ("2026-12"
  // to bytes; unreadable keys and amounts of 0 or less are skipped), the day
  // statistics and the new cursor. On any error nothing of it is kept.
  void SaveTraffic(const Context& ctx, const std::string& userID, const std::string& domain,
                   const std::map<std::string, int64_t>& months, const traffic::Cursor& cursor,
                   const DayReports& days);
  // Drops the cursors of domains that no longer exist.
  void PruneTrafficCursors(const Context& ctx);
  // The user's bytes in the month of t (all his domain names, deleted ones too).
  int64_t TrafficOf(const Context& ctx, const std::string& userID, std::chrono::system_clock::time_point t,
                    const Zone& zone = Zone::local());
  // That month's bytes per domain name.
  std::map<std::string, int64_t> TrafficByDomain(const Context& ctx, const std::string& userID,
                                                 std::chrono::system_clock::time_point t,
                                                 const Zone& zone = Zone::local());
  // That month's bytes per user id; users without traffic are absent.
  std::map<std::string, int64_t> TrafficForUsers(const Context& ctx, std::chrono::system_clock::time_point t,
                                                 const Zone& zone = Zone::local());
  // A domain without a site changes nothing.
  void SetSuspended(const Context& ctx, const std::string& domainID, bool suspended);
  // Never fails: no site, or any failure, gives false.
  bool SiteSuspended(const Context& ctx, const std::string& domainID);
};

}  // namespace velqor::store
