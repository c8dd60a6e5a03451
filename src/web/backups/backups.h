// Backups: the backup card of the Settings page and its two forms, the runs
// (the nightly job and "Back up now"), and the Backups page where an account
// lists its snapshots, restores one and downloads a file of one. The agent
// does the work; the panel configures, describes each account and asks.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "backup/backup.h"
#include "base/context.h"
#include "store/store.h"

namespace velqor::web {

class Server;
class Routes;

// The backup card of the Settings page. The configuration never carries the
// secret key: it is cleared as soon as the agent's answer is read.
struct backupSettingsData {
  bool Configured = false;
  backup::Config Config = backup::defaultConfig();
  bool Enabled = false;
  int64_t Hour = 3;
  backup::Status Status{};
  std::string Key{};  // filled only by the key form, never stored
};
void to_json(nlohmann::json& j, const backupSettingsData& d);

// The card's data; never fails (every failure leaves that field's default).
backupSettingsData backupSettings(const Server& s, const Context& ctx);

// Settings rows of the nightly job.
inline constexpr const char* kBackupEnabled = "backup_enabled";
inline constexpr const char* kBackupHour = "backup_hour";
inline constexpr const char* kBackupLastDay = "backup_last_day";

// One run of every account with a home directory, handed to the agent.
// Throws a store failure (nothing sent) or the agent's refusal.
void startBackup(const Server& s, const Context& ctx);
// The account record stored beside an account's backup.
nlohmann::json accountRecord(const Server& s, const Context& ctx, const store::User& u);

// The nightly job: a check every 5 minutes; returns when ctx ends.
void RunBackups(const Server& s, const Context& ctx);
// One check of the nightly job at the server clock's time.
void backupCheck(const Server& s, const Context& ctx);

void backupRoutes(Routes& m);

}  // namespace velqor::web
