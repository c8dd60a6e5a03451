/*
 * Adds the visitor counts of day reports to three tables, prunes those tables and reads them back
 * as day series, ranked values or full breakdowns. saveSiteStats stores the visitor hashes in
 * site_stats_seen first, since the rows which that insert returns decide how many new visitors are
 * added to site_stats_day and site_stats_dim. The reads use only these two tables, so hashes can
 * be deleted early without changing a stored count. Days go into SQL as date text and come back as
 * day numbers, the keys by which fillDays finds them.
 */
#include "store/site_stats.h"

#include <unordered_map>

#include "store/limits.h"
#include "store/sql.h"

namespace velqor::store {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

namespace {

std::string dateParam(sys_days d) { return formatDate(year_month_day{d}); }

// A date column read as days since the epoch.
std::string epochDays(const std::string& column) { return "(" + column + " - DATE '1970-01-01')"; }
// Turns the number from epochDays back into a date: 1 is 1970-01-02. The field must not be NULL,
// because as<int64_t>() throws on it.
sys_days dayOf(const pqxx::field& f) { return sys_days{days{f.as<int64_t>()}}; }

// Builds the text form of a bigint[] parameter: 3 and 5 give {3,5}, no values give {}. Plain
// integers need no quoting.
std::string bigintArray(const std::vector<int64_t>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out.push_back(',');
    out += std::to_string(v[i]);
  }
  out.push_back('}');
  return out;
}

// Fills one entry per day of first..last from the stored rows (zeros where
// none is stored).
std::vector<StatsDay> fillDays(sys_days first, sys_days last, const std::unordered_map<int64_t, StatsDay>& stored) {
  std::vector<StatsDay> out;
  // Must come before the reserve below: a negative difference cast to size_t would ask for an
  // enormous vector.
  if (first > last) return out;
  // Both ends count: from the 1st to the 3rd of a month the difference is 2, so 3 entries.
  out.reserve(static_cast<size_t>((last - first).count() + 1));
  for (auto d = first; d <= last; d += days{1}) {
    auto it = stored.find(d.time_since_epoch().count());
    if (it != stored.end()) {
      out.push_back(it->second);
    } else {
      out.push_back(StatsDay{d, 0, 0, 0});
    }
  }
  return out;
}

}  // namespace

// Page views, bot hits and the page, referrer and missing-path counts are added to what is stored,
// so a report must hold only traffic that was not saved before. Only visitors are checked against
// earlier saves.
void saveSiteStats(const Context&, Tx tx, const std::string& domain, const DayReports& reports) {
  if (reports.empty()) return;
  auto r = sql::run(tx, "SELECT id::text FROM domains WHERE name = $1::citext", domain);
  if (r.empty()) return;  // deleted since the scan
  auto id = sql::text(r[0][0]);

  for (const auto& [key, rec] : reports) {
    auto date = parseDate(key);
    // A key that does not parse as a date is passed over like an absent report, and the other days
    // are still saved.
    if (!date || !rec) continue;
    auto day = formatDate(*date);

    std::vector<std::string> hashes;
    hashes.reserve(rec->Visitors.size());
    for (const auto& [hash, v] : rec->Visitors) hashes.push_back(hash);
    // Only rows really inserted are returned, so fresh holds the visitors not yet seen on this
    // domain and day. With hashes a, b and c, and a already stored, fresh is b and c and the day
    // gains 2 visitors.
    auto fresh = sql::run(tx, 
        "INSERT INTO site_stats_seen (domain_id, day, visitor) SELECT $1::uuid, $2::date, unnest($3::text[]) "
        "ON CONFLICT DO NOTHING RETURNING visitor",
        id, day, sql::arrayLiteral(hashes));

    std::map<std::pair<std::string, std::string>, int64_t> counts;
    for (const auto& row : fresh) {
      // Only new visitors add to these five kinds. One who returns later the same day with another
      // browser stays counted under the first.
      auto it = rec->Visitors.find(sql::text(row[0]));
      if (it == rec->Visitors.end()) continue;
      const auto& v = it->second;
      counts[{"country", v.Country}]++;
      counts[{"language", v.Language}]++;
      counts[{"device", v.Device}]++;
      counts[{"browser", v.Browser}]++;
      counts[{"os", v.OS}]++;
    }
    // These three count by n for every report, whether or not its visitors are new.
    for (const auto& [value, n] : rec->Pages) counts[{"page", value}] += n;
    for (const auto& [value, n] : rec->Referrers) counts[{"referrer", value}] += n;
    for (const auto& [value, n] : rec->NotFound) counts[{"not_found", value}] += n;

    // New visitors need no test of their own, since they leave entries in counts. A report that
    // adds nothing creates no day row.
    if (rec->PageViews != 0 || rec->BotHits != 0 || !counts.empty()) {
      sql::run(tx, 
          "INSERT INTO site_stats_day (domain_id, day, pageviews, visitors, bot_hits) VALUES ($1::uuid, $2::date, $3, $4, $5) "
          "ON CONFLICT (domain_id, day) DO UPDATE SET pageviews = site_stats_day.pageviews + EXCLUDED.pageviews, "
          "visitors = site_stats_day.visitors + EXCLUDED.visitors, bot_hits = site_stats_day.bot_hits + EXCLUDED.bot_hits",
          id, day, rec->PageViews, static_cast<int64_t>(fresh.size()), rec->BotHits);
    }
    if (!counts.empty()) {
      // Three parallel arrays, which unnest joins again by position into one row each. The map's
      // keys are unique, as they must be: ON CONFLICT DO UPDATE fails when one statement hits the
      // same row twice.
      std::vector<std::string> kinds, values;
      std::vector<int64_t> ns;
      for (const auto& [kv, n] : counts) {
        kinds.push_back(kv.first);
        values.push_back(kv.second);
        ns.push_back(n);
      }
      sql::run(tx, 
          "INSERT INTO site_stats_dim (domain_id, day, kind, value, n) SELECT $1::uuid, $2::date, k, v, n "
          "FROM unnest($3::text[], $4::text[], $5::bigint[]) AS t(k, v, n) "
          "ON CONFLICT (domain_id, day, kind, value) DO UPDATE SET n = site_stats_dim.n + EXCLUDED.n",
          id, day, sql::arrayLiteral(kinds), sql::arrayLiteral(values), bigintArray(ns));
    }
  }
}

void SiteStatsStore::PruneSiteStats(const Context& ctx, std::chrono::system_clock::time_point now, const Zone& zone) {
  sys_days today{zone.dateOf(now)};
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Once a day's hashes are gone, a late report for that day would count its visitors again. If
    // today is the 16th, the 15th is kept and the 14th goes.
    sql::run(tx, "DELETE FROM site_stats_seen WHERE day < $1::date", dateParam(today - days{1}));
    sql::run(tx, "DELETE FROM site_stats_day WHERE day < $1::date", dateParam(today - days{400}));
    sql::run(tx, "DELETE FROM site_stats_dim WHERE day < $1::date", dateParam(today - days{400}));
    // Ranks each past day's values within their kind, equal counts by value, and deletes from rank
    // 101 on: of 130 pages the 30 weakest go. Today is left out, as its counts can still grow.
    sql::run(tx, 
        "DELETE FROM site_stats_dim t USING ("
        " SELECT domain_id, day, kind, value,"
        " row_number() OVER (PARTITION BY domain_id, day, kind ORDER BY n DESC, value) AS r"
        " FROM site_stats_dim WHERE day < $1::date AND kind IN ('page', 'referrer', 'not_found')) x "
        "WHERE x.r > 100 AND t.domain_id = x.domain_id AND t.day = x.day AND t.kind = x.kind AND t.value = x.value",
        dateParam(today));
  });
}

SiteStats SiteStatsStore::SiteStatsRange(const Context& ctx, const std::string& domainID, sys_days first,
                                         sys_days last) {
  // The day rows and the top values of each kind in one round trip: part 0
  // are days, part 1 the ranked values.
  auto r = pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Both parts share one column list, so the ranked values carry their sum in the pageviews
    // column, and the final ORDER BY sorts them by it.
    return sql::run(tx, 
        "SELECT 0 AS part, " + epochDays("day") +
            " AS d, pageviews, visitors, bot_hits, NULL::text AS kind, NULL::text AS value"
            " FROM site_stats_day WHERE domain_id = $1::uuid AND day BETWEEN $2::date AND $3::date "
            "UNION ALL "
            "SELECT 1, NULL, n, NULL, NULL, kind, value FROM ("
            " SELECT kind, value, sum(n)::bigint AS n,"
            " row_number() OVER (PARTITION BY kind ORDER BY sum(n) DESC, value) AS r"
            " FROM site_stats_dim WHERE domain_id = $1::uuid AND day BETWEEN $2::date AND $3::date"
            " GROUP BY kind, value) t WHERE r <= 20 "
            "ORDER BY part, kind, pageviews DESC, value",
        domainID, dateParam(first), dateParam(last));
  });
  SiteStats out;
  std::unordered_map<int64_t, StatsDay> stored;
  for (const auto& row : r) {
    if (row[0].as<int>() == 0) {
      StatsDay d{dayOf(row[1]), sql::int64(row[2]), sql::int64(row[3]), sql::int64(row[4])};
      stored[d.Day.time_since_epoch().count()] = d;
    } else {
      // Rows arrive strongest first within a kind, so appending keeps the ranking.
      out.Dims[sql::text(row[5])].push_back({sql::text(row[6]), sql::int64(row[2])});
    }
  }
  out.Days = fillDays(first, last, stored);
  // Someone who came on three days adds three to Visitors, because hashes are compared within one
  // day only.
  for (const auto& d : out.Days) {
    out.PageViews += d.PageViews;
    out.Visitors += d.Visitors;
    out.BotHits += d.BotHits;
  }
  return out;
}

std::vector<StatsDay> SiteStatsStore::VisitorsByDay(const Context& ctx, const User& viewer, sys_days first,
                                                    sys_days last) {
  // The dates take $1 and $2, so the scope's placeholders begin at $3 and its arguments must
  // follow the dates in params.
  auto scope = scopeWhere("d.user_id", 3, viewer);
  std::vector<std::optional<std::string>> params{dateParam(first), dateParam(last)};
  params.insert(params.end(), scope.args.begin(), scope.args.end());
  auto r = pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    return sql::run(tx, "SELECT " + epochDays("x.day") +
                              ", sum(x.pageviews)::bigint, sum(x.visitors)::bigint, sum(x.bot_hits)::bigint"
                              " FROM site_stats_day x JOIN domains d ON d.id = x.domain_id"
                              " WHERE x.day BETWEEN $1::date AND $2::date AND " +
                              scope.cond + " GROUP BY x.day",
                          pqxx::prepare::make_dynamic_params(params));
  });
  std::unordered_map<int64_t, StatsDay> stored;
  for (const auto& row : r) {
    StatsDay d{dayOf(row[0]), sql::int64(row[1]), sql::int64(row[2]), sql::int64(row[3])};
    stored[d.Day.time_since_epoch().count()] = d;
  }
  return fillDays(first, last, stored);
}

std::vector<StatsRow> SiteStatsStore::SiteStatsBreakdown(const Context& ctx, const std::string& domainID,
                                                         sys_days first, sys_days last) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The 3 in ORDER BY is the third output column, the sum. Values that PruneSiteStats has
    // already cut from past days are missing here too.
    auto r = sql::run(tx, 
        "SELECT kind, value, sum(n)::bigint FROM site_stats_dim WHERE domain_id = $1::uuid AND day BETWEEN $2::date AND $3::date "
        "GROUP BY kind, value ORDER BY kind, 3 DESC, value",
        domainID, dateParam(first), dateParam(last));
    std::vector<StatsRow> out;
    out.reserve(r.size());
    for (const auto& row : r) out.push_back({sql::text(row[0]), sql::text(row[1]), sql::int64(row[2])});
    return out;
  });
}

}  // namespace velqor::store
