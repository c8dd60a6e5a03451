// Backup runs: what a run says about every account, "Back up now"'s start
// and the nightly job.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

#include "base/strings.h"
#include "base/zone.h"
#include "client/ops/backups.h"
#include "web/backups/backups.h"
#include "web/core/owners.h"
#include "web/core/server.h"

namespace velqor::web {

namespace {

// RFC 3339 in UTC with nanoseconds: "2026-12-18T03:02:00.123456789Z".
std::string rfc3339Nano(Time t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char b[64];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
  char f[16];
  std::snprintf(f, sizeof f, ".%09lldZ", static_cast<long long>(nanos));
  return std::string(b) + f;
}

// A list of the record: null when empty, left out (key and all) when it cannot be read.
template <class F>
void addList(const Server& s, nlohmann::json& rec, const char* key, const store::User& u, F&& read) {
  try {
    nlohmann::json list = read();
    rec[key] = list.empty() ? nlohmann::json(nullptr) : list;
  } catch (const std::exception& e) {
    s.logger().warn("account record", {{"user", u.Username}, {"list", key}, {"err", e}});
  }
}

}  // namespace

nlohmann::json accountRecord(const Server& s, const Context& ctx, const store::User& u) {
  nlohmann::json rec = {
      {"username", u.Username}, {"email", u.Email}, {"role", u.Role}, {"taken_at", rfc3339Nano(s.now())}};
  // Each list as the account itself sees it as a customer: only what it owns.
  store::User self = u;
  self.Role = "customer";
  auto& st = s.store();
  addList(s, rec, "sites", u, [&] {
    auto out = nlohmann::json::array();
    for (const auto& x : st.ListSites(ctx, self))
      out.push_back({{"domain", x.Domain}, {"kind", x.Kind}, {"php", x.PHPVersion}, {"proxy_port", x.ProxyPort},
                     {"www", x.WWW}, {"app", x.AppName}, {"container", x.ContainerName}});
    return out;
  });
  addList(s, rec, "databases", u, [&] {
    auto out = nlohmann::json::array();
    for (const auto& x : st.ListDatabases(ctx, self))
      out.push_back({{"engine", x.Engine}, {"name", x.Name}, {"user", x.DBUser}});
    return out;
  });
  addList(s, rec, "mailboxes", u, [&] {
    auto out = nlohmann::json::array();
    for (const auto& x : st.MailAccounts(ctx, self))
      out.push_back({{"address", x.Address()}, {"quota_mb", x.QuotaMB}, {"password_hash", x.PasswordHash}});
    return out;
  });
  addList(s, rec, "forwarders", u, [&] {
    auto out = nlohmann::json::array();
    for (const auto& x : st.MailAliases(ctx, self))
      out.push_back({{"source", x.Address()}, {"destinations", x.Destinations}});
    return out;
  });
  addList(s, rec, "ftp", u, [&] {
    auto out = nlohmann::json::array();
    for (const auto& x : st.FTPAccounts(ctx, self))
      out.push_back({{"login", x.Login}, {"dir", x.Dir}, {"password_hash", x.PasswordHash}});
    return out;
  });
  return rec;
}

void startBackup(const Server& s, const Context& ctx) {
  // Customers first, then resellers, then administrators, each by user name.
  auto all = s.store().ListUsers(ctx, store::Everyone());
  std::map<std::string, std::string> names;  // id → user name, for parents
  for (const auto& u : all) names[u.ID] = u.Username;
  backup::Job job{.System = true};
  for (const auto& u : all) {
    if (!u.HomeDir) continue;
    backup::UserJob j{.Username = u.Username};
    if (u.ParentID)
      if (auto it = names.find(*u.ParentID); it != names.end()) j.Parent = it->second;
    try {
      store::User self = u;
      self.Role = "customer";
      for (const auto& d : s.store().ListDatabases(ctx, self)) j.Databases.push_back({d.Engine, d.Name});
    } catch (const std::exception& e) {
      j.Databases.clear();
      s.logger().warn("backup: list databases", {{"user", u.Username}, {"err", e}});
    }
    if (u.Role == "reseller")
      for (const auto& c : all)
        if (c.ParentID && *c.ParentID == u.ID) j.Exclude.push_back(c.Username);
    j.Meta = accountRecord(s, ctx, u);
    job.Users.push_back(std::move(j));
  }
  client::BackupStart(s.requireAgent(), ctx, job);
}

void backupCheck(const Server& s, const Context& ctx) {
  auto& st = s.store();
  if (st.Setting(ctx, kBackupEnabled).value_or("") != "true") return;
  int64_t hour = 3;
  if (auto h = st.Setting(ctx, kBackupHour)) {
    // Not a number: no hour matches it.
    if (!str::parseInt64(*h, hour)) return;
  }
  const auto now = s.now();
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const std::string today = formatDate(Zone::local().dateOf(now));
  if (tm.tm_hour != hour || st.Setting(ctx, kBackupLastDay).value_or("") == today) return;
  // The day is marked before the run starts, so that a failed start is not
  // tried again every check of the hour. A mark that cannot be written would
  // start a run at every check: the run waits for a check that can mark it.
  try {
    st.SetSetting(ctx, kBackupLastDay, today);
  } catch (const std::exception& e) {
    s.logger().warn("nightly backup skipped: the day cannot be marked", {{"err", e}});
    return;
  }
  try {
    startBackup(s, ctx);
  } catch (const std::exception& e) {
    s.logger().warn("nightly backup", {{"err", e}});
    s.auditSystem("backup.failed", "backup", {{"error", daemonMessage(e)}});
  }
}

void RunBackups(const Server& s, const Context& ctx) {
  for (;;) {
    if (!ctx.sleep(std::chrono::minutes(5))) return;
    try {
      backupCheck(s, ctx);
    } catch (const std::exception& e) {
      s.logger().warn("nightly backup: read settings", {{"err", e}});
    }
  }
}

}  // namespace velqor::web
