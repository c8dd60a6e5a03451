// The backup card of the Settings page and the administrators' forms behind
// it: the target and retention (the agent's), the nightly switch and hour
// (the panel's own settings), "Back up now" and the repository key.
#include "base/strings.h"
#include "client/ops/backups.h"
#include "web/backups/backups.h"
#include "web/core/page.h"
#include "web/settings/settings.h"

namespace velqor::web {

// Flattens the agent's target and policy and the panel's own settings into one flat object for the
// card. A status without a finish time yields an empty FinishedAt, and while a run is going
// Finished is false even if a finish time is known.
void to_json(nlohmann::json& j, const backupSettingsData& d) {
  const auto& t = d.Config.Target;
  const auto& k = d.Config.Policy;
  auto results = nlohmann::json::array();
  for (const auto& r : d.Status.Results)
    results.push_back({{"Name", r.Name}, {"OK", r.OK}, {"Error", r.Error}, {"Bytes", humanBytes(r.Bytes)}});
  // A default Time stands for no finish time at all; formatting it would show a meaningless date.
  const bool finished = d.Status.Finished != Time{};
  // The secret key is not among these: the card never shows it.
  j = {{"Configured", d.Configured},
       {"Enabled", d.Enabled},
       {"Hour", d.Hour},
       {"KeepDaily", k.KeepDaily},
       {"KeepWeekly", k.KeepWeekly},
       {"KeepMonthly", k.KeepMonthly},
       {"Kind", t.Kind},
       {"IsS3", t.Kind == "s3"},
       {"Path", t.Path},
       {"Endpoint", t.Endpoint},
       {"Bucket", t.Bucket},
       {"Prefix", t.Prefix},
       {"Region", t.Region},
       {"AccessKey", t.AccessKey},
       {"Running", d.Status.Running},
       {"Since", d.Status.Running ? fmtTime(d.Status.Started) : ""},
       {"Finished", !d.Status.Running && finished},
       {"FinishedAt", finished ? fmtTime(d.Status.Finished) : ""},
       {"RunError", d.Status.Error},
       {"Results", results},
       {"Key", d.Key}};
}

// Gathers the card from three separate reads, each with its own catch, so an agent that does not
// answer still leaves the switch and hour filled in, and a store failure still leaves the target
// and status.
backupSettingsData backupSettings(const Server& s, const Context& ctx) {
  backupSettingsData d;
  auto warn = [&](const char* what, const std::exception& e) { s.logger().warn(what, {{"err", e}}); };
  // A panel without an agent (tests, tools) shows the defaults.
  const bool agent = s.hasAgent();
  if (agent) try {
    auto got = client::BackupConfigGet(s.requireAgent(), ctx);
    got.Config.Target.SecretKey.clear();
    // An unconfigured reply is dropped whole, so the card keeps the values of defaultConfig().
    if (got.Configured) {
      d.Configured = true;
      d.Config = std::move(got.Config);
    }
  } catch (const std::exception& e) {
    warn("backup card: read the configuration", e);
  }
  try {
    // Only the exact text "true" switches it on; a missing row leaves it off.
    if (auto v = s.store().Setting(ctx, kBackupEnabled)) d.Enabled = *v == "true";
    if (auto v = s.store().Setting(ctx, kBackupHour)) {
      int64_t h;
      // Text that is not a number leaves the hour at 3.
      if (str::parseInt64(*v, h)) d.Hour = h;
    }
  } catch (const std::exception& e) {
    warn("backup card: read the settings", e);
  }
  if (agent) try {
    d.Status = client::BackupStatus(s.requireAgent(), ctx);
  } catch (const std::exception& e) {
    warn("backup card: read the status", e);
  }
  return d;
}

namespace {

// Repeats the bounds passed to atoiRange in backupSettingsForm; change both together.
constexpr const char* kRangeError =
    "Keep 1-365 daily, 0-520 weekly and 0-240 monthly backups; the hour is 0-23.";

// Slashes trimmed from both ends of a bucket folder.
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Checks every number before anything is sent, then saves to the agent, then to the panel's store,
// and audits only when both succeeded.
void backupSettingsForm(Page& p) {
  auto field = [&](const char* k) { return std::string(str::trimSpace(p.form(k))); };
  backup::Config c;
  c.Target.Kind = p.form("kind");
  // Any kind other than exactly "local" is read as a bucket target, and the agent decides whether
  // to accept it.
  if (c.Target.Kind == "local") {
    c.Target.Path = field("path");
  } else {
    c.Target.Endpoint = field("endpoint");
    c.Target.Bucket = field("bucket");
    // Spaces go first, since they would hide the outer slashes: " /a/b/ " becomes "a/b".
    c.Target.Prefix = trimSlashes(str::trimSpace(p.form("prefix")));
    c.Target.Region = field("region");
    c.Target.AccessKey = field("access_key");
    c.Target.SecretKey = field("secret_key");
  }
  auto daily = atoiRange(field("keep_daily"), 1, 365);
  auto weekly = atoiRange(field("keep_weekly"), 0, 520);
  auto monthly = atoiRange(field("keep_monthly"), 0, 240);
  auto hour = atoiRange(field("hour"), 0, 23);
  // Tests whether a value is present, not whether it is zero: 0 weekly backups pass, while 0 daily
  // ones are out of range.
  if (!daily || !weekly || !monthly || !hour) return p.fail("/settings", kRangeError);
  c.Policy = {*daily, *weekly, *monthly};
  try {
    // A refusal here returns before the store is touched, so the nightly switch and hour stay as
    // they were.
    client::BackupConfigSet(p.agent(), p.ctx(), c);
  } catch (const std::exception& e) {
    return p.fail("/settings", "The backup target was not accepted: " + daemonMessage(e));
  }
  const bool enabled = !p.form("enabled").empty();
  // The target is saved by now; a switch or hour that could not be stored is
  // said, not passed over.
  try {
    // Stored as the text that backupCheck compares with "true".
    p.st().SetSetting(p.ctx(), kBackupEnabled, enabled ? "true" : "false");
    p.st().SetSetting(p.ctx(), kBackupHour, std::to_string(*hour));
  } catch (const std::exception& e) {
    return p.failed("/settings",
                    "The backup target was saved, but the nightly switch and hour could not be: try again.",
                    "store backup settings", e);
  }
  p.audit("backup.settings", "setting", "backup", {{"kind", c.Target.Kind}, {"enabled", enabled}, {"hour", *hour}});
  p.ok("/settings",
       "Backup settings saved. Keep a copy of the repository key (below) somewhere else: without it the backups "
       "cannot be read.");
}

// The key is fetched only after the typed confirmation, and handed to this one answer.
void backupKeyForm(Page& p) {
  if (p.form("confirm") != "yes") return p.fail("/settings", "Type yes to show the repository key.");
  client::BackupKeyReply got;
  try {
    got = client::BackupKey(p.agent(), p.ctx());
  } catch (const std::exception& e) {
    if (is(e, client::ErrInvalidResponse)) {
      got.Key.clear();  // a reply that does not read gives an empty key
    } else {
      return p.fail("/settings", "Could not read the key: " + daemonMessage(e));
    }
  }
  // Recorded before the page is shown; a failed read has already returned, but a reply that does
  // not read is recorded too.
  p.audit("backup.key_shown", "setting", "backup");
  p.noStore();
  showSettings(p, got.Key);
}

// Works with the nightly switch off, and does not mark the day, so the nightly run still takes
// place.
void backupRunNow(Page& p) {
  try {
    startBackup(p.s, p.ctx());
  } catch (const std::exception& e) {
    return p.fail("/settings", "The backup did not start: " + daemonMessage(e));
  }
  p.audit("backup.run", "setting", "backup");
  p.ok("/settings", "The backup is running; its result shows here when it ends.");
}

}  // namespace

// Defined in handlers_snapshots.cpp; the two declarations must match.
void backupPagesRoutes(Routes& m);

void backupRoutes(Routes& m) {
  // The three forms name the admin role; the snapshot pages name none and choose the account
  // through backupOwner.
  m.page("POST /settings/backup", {"admin"}, backupSettingsForm);
  m.page("POST /settings/backup/key", {"admin"}, backupKeyForm);
  m.page("POST /settings/backup/run", {"admin"}, backupRunNow);
  backupPagesRoutes(m);
}

}  // namespace velqor::web
