/*
 * Turns load samples into minute rows, condenses those into hour rows, and reads either kind back
 * as a time series or as a ranking of accounts. The host and the accounts have a table each, and
 * in both the bucket column tells minute rows from hour rows. SaveMetrics needs a map from Linux
 * ids to user ids, which LinuxUIDs can supply. RollupMetrics then works purely on stored rows,
 * summarising before it deletes. The readers fill their result structs by column position, so a
 * select list and its struct have to change together.
 */
#include "store/metrics.h"

#include <charconv>

#include "store/limits.h"
#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {

using namespace std::chrono;

namespace {

// Shortest text that reads back as the same double.
std::string num(double v) {
  // The longest result has 24 characters (sign, 17 digits, point and an exponent such as e-308),
  // so 64 bytes always hold it with its terminator.
  char buf[64];
  // 17 significant digits are enough to tell any two doubles apart.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

void MetricsStore::SaveMetrics(const Context& ctx, const metrics::Sample& s, const std::map<int64_t, std::string>& ids) {
  // Cutting the time is what makes repeated samples collide: 10:15:05 and 10:15:50 both become
  // 10:15:00, so the second insert meets an existing row and is dropped by ON CONFLICT.
  auto at = sql::timeParam(floor<minutes>(s.At));
  // The table has one pair of disk columns, so all disks are added up; a sample without disks
  // stores 0 and 0.
  int64_t diskUsed = 0, diskTotal = 0;
  for (const auto& d : s.Host.Disks) {
    diskUsed += d.Used;
    diskTotal += d.Total;
  }
  // Parallel arrays: index i describes one account in all three. unnest pairs them by position
  // below, so the three pushes must stay together.
  std::vector<std::string> users, cpus, mems;
  // A sample may come without account readings; then only the host row is written.
  if (s.Users) {
    for (const auto& u : *s.Users) {
      auto it = ids.find(u.UID);
      if (it == ids.end()) continue;
      users.push_back(it->second);
      cpus.push_back(num(u.CPU));
      mems.push_back(std::to_string(u.Mem));
    }
  }
  // One transaction, so a minute never ends up with its host row but without its account rows.
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // $2 fills both cpu and cpu_max, because a single reading is its own average and its own peak.
    // The two part only in the hourly rows.
    sql::run(tx, 
        "INSERT INTO metrics_host (bucket, at, cpu, cpu_max, load1, mem_used, mem_total, swap_used, disk_used, disk_total, "
        "net_rx, net_tx) VALUES ('min', $1::timestamptz, $2, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT DO NOTHING",
        at, num(s.Host.CPU), num(s.Host.Load1), s.Host.MemUsed, s.Host.MemTotal, s.Host.SwapUsed, diskUsed, diskTotal,
        num(s.Host.NetRx), num(s.Host.NetTx));
    if (!users.empty()) {
      // All accounts in one statement; a repeated account keeps its first entry.
      sql::run(tx, 
          "INSERT INTO metrics_user (bucket, at, user_id, cpu, cpu_max, mem, mem_max) "
          "SELECT 'min', $1::timestamptz, u, c, c, m, m FROM unnest($2::uuid[], $3::real[], $4::bigint[]) "
          "WITH ORDINALITY AS t(u, c, m, i) ORDER BY i ON CONFLICT DO NOTHING",
          at, sql::arrayLiteral(users), sql::arrayLiteral(cpus), sql::arrayLiteral(mems));
    }
  });
}

namespace {

// A float8 column as text: read without the stream conversion, which costs
// more than the rest of a year's worth of rows together.
double f8(const pqxx::field& f) {
  // NULL gives 0, and so does text that does not parse, since from_chars leaves v untouched on
  // failure.
  double v = 0;
  if (!f.is_null()) std::from_chars(f.c_str(), f.c_str() + f.size(), v);
  return v;
}

}  // namespace

// The user id is the map's value, so if two rows shared a linux_uid the one read later would
// replace the other.
std::map<int64_t, std::string> MetricsStore::LinuxUIDs(const Context& ctx) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto r = sql::run(tx, "SELECT linux_uid, id::text FROM users WHERE linux_uid IS NOT NULL");
    std::map<int64_t, std::string> out;
    for (const auto& row : r) out[row[0].as<int64_t>()] = sql::text(row[1]);
    return out;
  });
}

// Safe to repeat: an hour row that already exists is kept by ON CONFLICT DO NOTHING. At 14:25 the
// bound is 14:00, so the readings of 13:00 to 13:59 become the row 13:00, while those from 14:00
// on wait until that hour is over.
void MetricsStore::RollupMetrics(const Context& ctx, system_clock::time_point now) {
  // Hours are cut in UTC on both sides (the bound here and date_trunc in the
  // statement), so the buckets are whole UTC hours whatever the session's
  // time zone; a zone with a half-hour offset would otherwise mix two hours.
  auto hour = sql::timeParam(floor<hours>(now));
  // This bound is not cut to the hour, so the oldest hour loses its minutes bit by bit. At 14:25
  // the rows up to 14:24 of two days ago go, and the next run averages only the remainder of that
  // hour. Its result is discarded because the full hour row already stands; replacing rows on
  // conflict would spoil the averages.
  auto minuteBound = sql::timeParam(now - hours{48});
  auto hourBound = sql::timeParam(now - hours{400 * 24});
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Averages smooth out peaks, so cpu_max is carried as a maximum of its own: readings of 10, 10
    // and 70 give cpu 30 and cpu_max 70. Disk use and the totals keep their highest value of the
    // hour.
    sql::run(tx, 
        "INSERT INTO metrics_host (bucket, at, cpu, cpu_max, load1, mem_used, mem_total, swap_used, disk_used, disk_total, "
        "net_rx, net_tx) "
        "SELECT 'hour', date_trunc('hour', at, 'UTC'), avg(cpu), max(cpu_max), avg(load1), avg(mem_used)::bigint, "
        "max(mem_total), avg(swap_used)::bigint, max(disk_used), max(disk_total), avg(net_rx), avg(net_tx) "
        "FROM metrics_host WHERE bucket = 'min' AND at < $1::timestamptz GROUP BY 2 ON CONFLICT DO NOTHING",
        hour);
    // GROUP BY 2, 3 names the output positions of hour and account, so reordering the select list
    // changes the grouping. An account is averaged over the readings it has, not over 60 minutes.
    sql::run(tx, 
        "INSERT INTO metrics_user (bucket, at, user_id, cpu, cpu_max, mem, mem_max) "
        "SELECT 'hour', date_trunc('hour', at, 'UTC'), user_id, avg(cpu), max(cpu_max), avg(mem)::bigint, max(mem_max) "
        "FROM metrics_user WHERE bucket = 'min' AND at < $1::timestamptz GROUP BY 2, 3 ON CONFLICT DO NOTHING",
        hour);
    // The deletes must follow the inserts, or minutes past the bound that no earlier run had
    // summarised would be lost.
    sql::run(tx, "DELETE FROM metrics_host WHERE bucket = 'min' AND at < $1::timestamptz", minuteBound);
    sql::run(tx, "DELETE FROM metrics_user WHERE bucket = 'min' AND at < $1::timestamptz", minuteBound);
    sql::run(tx, "DELETE FROM metrics_host WHERE bucket = 'hour' AND at < $1::timestamptz", hourBound);
    sql::run(tx, "DELETE FROM metrics_user WHERE bucket = 'hour' AND at < $1::timestamptz", hourBound);
  });
}

std::vector<HostPoint> MetricsStore::HostMetrics(const Context& ctx, const std::string& bucket,
                                                 system_clock::time_point from, system_clock::time_point to) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto r = sql::run(tx, "SELECT at, cpu::float8, cpu_max::float8, load1::float8, net_rx::float8, net_tx::float8, mem_used, "
                                "mem_total, swap_used, disk_used, disk_total FROM metrics_host "
                                "WHERE bucket = $1 AND at BETWEEN $2::timestamptz AND $3::timestamptz ORDER BY at",
                            bucket, sql::timeParam(from), sql::timeParam(to));
    std::vector<HostPoint> out;
    out.reserve(r.size());
    for (const auto& row : r) {
      // The order here is that of HostPoint's fields, with the network rates before memory, and
      // not the column order of the inserts.
      out.push_back(HostPoint{sql::timeOf(row[0]), f8(row[1]), f8(row[2]), f8(row[3]), f8(row[4]), f8(row[5]), sql::int64(row[6]), sql::int64(row[7]),
                              sql::int64(row[8]), sql::int64(row[9]), sql::int64(row[10])});
    }
    return out;
  });
}

std::vector<UserPoint> MetricsStore::UserMetrics(const Context& ctx, const std::string& userID,
                                                 const std::string& bucket, system_clock::time_point from,
                                                 system_clock::time_point to) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // userID has to be a uuid in text form, or the cast makes the statement fail.
    auto r = sql::run(tx, "SELECT at, cpu::float8, cpu_max::float8, mem, mem_max FROM metrics_user "
                                "WHERE user_id = $1::uuid AND bucket = $2 AND at BETWEEN $3::timestamptz AND $4::timestamptz "
                                "ORDER BY at",
                            userID, bucket, sql::timeParam(from), sql::timeParam(to));
    std::vector<UserPoint> out;
    out.reserve(r.size());
    for (const auto& row : r) {
      out.push_back(UserPoint{sql::timeOf(row[0]), f8(row[1]), f8(row[2]), sql::int64(row[3]),
                              sql::int64(row[4])});
    }
    return out;
  });
}

std::vector<UserLoad> MetricsStore::UserLoads(const Context& ctx, const User& viewer, const std::string& bucket,
                                              system_clock::time_point from, system_clock::time_point to) {
  // The scope's placeholders start at $4 because $1 to $3 are bucket, from and to. Another fixed
  // parameter means raising this number too.
  auto scope = scopeWhere("u.id", 4, viewer);
  std::vector<std::optional<std::string>> params{bucket, sql::timeParam(from), sql::timeParam(to)};
  params.insert(params.end(), scope.args.begin(), scope.args.end());
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The inner join leaves out accounts without a reading in the range. ORDER BY 4 and 7 are
    // output positions: average CPU, then highest memory.
    auto r = sql::run(tx, 
        // The readings are summed per account before the join: a year of
        // hours is tens of thousands of rows, the accounts are few.
        "SELECT u.id::text, u.username::text, u.role::text, m.cpu, m.cpu_max, m.mem, m.mem_max FROM "
        "(SELECT user_id, avg(cpu)::float8 AS cpu, max(cpu_max)::float8 AS cpu_max, avg(mem)::bigint AS mem, "
        "max(mem_max) AS mem_max FROM metrics_user WHERE bucket = $1 AND at BETWEEN $2::timestamptz AND "
        "$3::timestamptz GROUP BY user_id) m JOIN users u ON u.id = m.user_id WHERE " +
            scope.cond + " ORDER BY 4 DESC, 7 DESC LIMIT 100",
        pqxx::prepare::make_dynamic_params(params));
    std::vector<UserLoad> out;
    out.reserve(r.size());
    for (const auto& row : r) {
      out.push_back(UserLoad{sql::text(row[0]), sql::text(row[1]), sql::text(row[2]), row[3].as<double>(),
                             row[4].as<double>(), sql::int64(row[5]), sql::int64(row[6])});
    }
    return out;
  });
}

}  // namespace velqor::store
