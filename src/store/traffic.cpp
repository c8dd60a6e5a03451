/*
 * Keeps monthly byte totals per user and domain name, together with the log position up to which
 * they were counted. A scan asks TrafficCursors where to resume and hands its sums and the new
 * position to SaveTraffic, which commits them together. Months are stored as their first day: the
 * writer takes it from the month keys, the readers from a point in time and a zone. Suspension is
 * a separate flag on the site row that the totals do not touch.
 */
#include "store/traffic.h"

#include "store/sql.h"

namespace velqor::store {

using namespace std::chrono;

// The zone decides the month: 23:30 UTC on 30 November 2026 is already 1 December one hour further
// east, so the result there is 2026-12-01, while in UTC it is 2026-11-01.
sys_days monthStart(system_clock::time_point t, const Zone& zone) {
  auto d = zone.dateOf(t);
  return sys_days{d.year() / d.month() / 1};
}

namespace {
// The queries compare month by equality, so this has to be the first day, as SaveTraffic stores
// it, not the date of t itself.
std::string monthParam(system_clock::time_point t, const Zone& zone) {
  return formatDate(year_month_day{monthStart(t, zone)});
}
}  // namespace

std::map<std::string, traffic::Cursor> TrafficStore::TrafficCursors(const Context& ctx,
                                                                    const std::vector<std::string>& domains) {
  std::map<std::string, traffic::Cursor> out;
  if (domains.empty()) return out;
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The names go as one array parameter, so one prepared statement serves lists of any length.
    auto r = sql::run(tx, "SELECT domain, inode, off FROM traffic_cursors WHERE domain = ANY($1::text[])",
                            sql::arrayLiteral(domains));
    for (const auto& row : r) {
      // The inode's 64 bits are kept in the signed column as they are.
      out[sql::text(row[0])] = traffic::Cursor{static_cast<uint64_t>(row[1].as<int64_t>()), row[2].as<int64_t>()};
    }
    return out;
  });
}

void TrafficStore::SaveTraffic(const Context& ctx, const std::string& userID, const std::string& domain,
                               const std::map<std::string, int64_t>& months, const traffic::Cursor& cursor,
                               const DayReports& days) {
  // Parallel lists: unnest pairs them by position, so a month and its amount have to be pushed
  // together.
  std::vector<std::string> monthKeys;
  std::vector<std::string> amounts;
  for (const auto& [key, bytes] : months) {
    auto ym = parseMonth(key);
    if (!ym || bytes <= 0) continue;
    monthKeys.push_back(formatDate(*ym / 1));
    amounts.push_back(std::to_string(bytes));
  }
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Amounts are added to what is stored: 100 bytes there and 50 new make 150. With no usable
    // month the insert is skipped, but the cursor below is still saved.
    if (!monthKeys.empty()) {
      // Every month in one statement; month keys are distinct, so no row is
      // touched twice.
      sql::run(tx, 
          "INSERT INTO traffic_usage (user_id, domain, month, bytes) "
          "SELECT $1::uuid, $2, m, b FROM unnest($3::date[], $4::bigint[]) AS t(m, b) "
          "ON CONFLICT (user_id, domain, month) DO UPDATE SET bytes = traffic_usage.bytes + EXCLUDED.bytes",
          userID, domain, sql::arrayLiteral(monthKeys), sql::arrayLiteral(amounts));
    }
    saveSiteStats(ctx, tx, domain, days);
    // The position is replaced, not added to. Saved apart from the sums, a failure between the two
    // would count the same log lines again or lose them.
    sql::run(tx, 
        "INSERT INTO traffic_cursors (domain, inode, off) VALUES ($1, $2, $3) "
        "ON CONFLICT (domain) DO UPDATE SET inode = EXCLUDED.inode, off = EXCLUDED.off",
        domain, static_cast<int64_t>(cursor.Inode), cursor.Offset);
  });
}

void TrafficStore::PruneTrafficCursors(const Context& ctx) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "DELETE FROM traffic_cursors WHERE domain NOT IN (SELECT name::text FROM domains)");
  });
}

int64_t TrafficStore::TrafficOf(const Context& ctx, const std::string& userID, system_clock::time_point t,
                                const Zone& zone) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // sum over no rows is NULL, hence the COALESCE; over bigint it yields numeric, hence the cast
    // back.
    return sql::run1(tx, "SELECT COALESCE(sum(bytes), 0)::bigint FROM traffic_usage WHERE user_id = $1::uuid AND month = $2::date",
                      userID, monthParam(t, zone))[0]
        .as<int64_t>();
  });
}

std::map<std::string, int64_t> TrafficStore::TrafficByDomain(const Context& ctx, const std::string& userID,
                                                             system_clock::time_point t, const Zone& zone) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto r = sql::run(tx, "SELECT domain, bytes FROM traffic_usage WHERE user_id = $1::uuid AND month = $2::date",
                            userID, monthParam(t, zone));
    std::map<std::string, int64_t> out;
    for (const auto& row : r) out[sql::text(row[0])] = sql::int64(row[1]);
    return out;
  });
}

std::map<std::string, int64_t> TrafficStore::TrafficForUsers(const Context& ctx, system_clock::time_point t,
                                                             const Zone& zone) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto r = sql::run(tx, 
        "SELECT user_id::text, sum(bytes)::bigint FROM traffic_usage WHERE month = $1::date GROUP BY user_id",
        monthParam(t, zone));
    std::map<std::string, int64_t> out;
    for (const auto& row : r) out[sql::text(row[0])] = sql::int64(row[1]);
    return out;
  });
}

void TrafficStore::SetSuspended(const Context& ctx, const std::string& domainID, bool suspended) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run(tx, "UPDATE sites SET suspended = $2 WHERE domain_id = $1::uuid", domainID, suspended);
  });
}

bool TrafficStore::SiteSuspended(const Context& ctx, const std::string& domainID) {
  try {
    return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
      auto r = sql::run(tx, "SELECT suspended FROM sites WHERE domain_id = $1::uuid", domainID);
      return !r.empty() && sql::boolean(r[0][0]);
    });
  } catch (const std::exception&) {
    // An id that is no UUID fails in the server's cast and ends here too, so false does not prove
    // that the site is running.
    return false;
  }
}

}  // namespace velqor::store
