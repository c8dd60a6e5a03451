// The backup records: what the panel and the agent say to each other about
// backups (the agent stores, encrypts, prunes and reads them back; the panel
// only configures runs and asks for them), the check of a configuration, and
// the two name forms of what is stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace velqor::backup {

using Time = std::chrono::system_clock::time_point;

// Every check failure of Validate carries this sentinel: its text, ": " and
// the detail.
extern const Sentinel ErrInvalidRequest;

// Where the backups are stored. Every field but Kind is left out of the JSON
// when empty.
struct Target {
  std::string Kind{};       // "kind": "local" or "s3"
  std::string Path{};       // "path": the directory, for local
  std::string Endpoint{};   // "endpoint": the storage's https address, for s3
  std::string Bucket{};     // "bucket"
  std::string Prefix{};     // "prefix": folder inside the bucket; may be empty
  std::string Region{};     // "region"; may be empty
  std::string AccessKey{};  // "access_key"
  std::string SecretKey{};  // "secret_key": empty keeps the stored one
};

// How many snapshots are retained (always written).
struct Policy {
  int64_t KeepDaily = 0;    // "keep_daily", 1-365
  int64_t KeepWeekly = 0;   // "keep_weekly", 0-520
  int64_t KeepMonthly = 0;  // "keep_monthly", 0-240
};

struct Config {
  backup::Target Target{};  // "target"
  backup::Policy Policy{};  // "policy"
};

// The configuration the panel shows until the agent has one.
Config defaultConfig();
inline constexpr const char* kDefaultPath = "/var/backups/velqor";

// One backed-up unit of the last run.
struct Result {
  std::string Name{};      // "name": the account's user name or the system backup's
  bool OK = false;         // "ok"
  std::string Error{};     // "error"
  std::string Snapshot{};  // "snapshot"
  int64_t Bytes = 0;       // "bytes": added by this snapshot
  Time At{};               // "at"
};

// The last run as the agent reports it.
struct Status {
  bool Running = false;          // "running"
  Time Started{};                // "started"
  Time Finished{};               // "finished"; Time{} while none has ended
  std::vector<Result> Results{};  // "results"
  std::string Error{};            // "error": the run as a whole
};

struct DB {
  std::string Engine{};  // "engine": postgresql, mysql or mongodb
  std::string Name{};    // "name"
};

// One account of a run. Every empty list travels as null.
struct UserJob {
  std::string Username{};              // "username": the account's Linux user
  std::string Parent{};                // "parent": its reseller's user name, empty for none
  std::vector<DB> Databases{};         // "databases"
  nlohmann::json Meta{};               // "meta": the account record, a JSON object
  std::vector<std::string> Exclude{};  // "exclude": a reseller's customers
};

// One run.
struct Job {
  std::vector<UserJob> Users{};  // "users"
  bool System = false;           // "system": the panel itself too (the panel always sends true)
};

// One stored snapshot as the agent lists it.
struct Snapshot {
  std::string ID{};                  // "id"
  std::string Short{};               // "short_id": what pages and links use
  std::chrono::system_clock::time_point Time{};  // "time"
  std::vector<std::string> Tags{};   // "tags"
  std::vector<std::string> Paths{};  // "paths"
};

void to_json(nlohmann::json& j, const Target& t);
void to_json(nlohmann::json& j, const Policy& p);
void to_json(nlohmann::json& j, const Config& c);
void to_json(nlohmann::json& j, const DB& d);
void to_json(nlohmann::json& j, const UserJob& u);
void to_json(nlohmann::json& j, const Job& r);

// The check of a configuration; throws Error(ErrInvalidRequest, detail) for
// the first failure.
void Validate(const Config& c);

// A snapshot id: 8 to 64 lower-case hexadecimal digits.
bool validSnapshotID(std::string_view id);
// A file that can be taken out of a snapshot: account.json or a database dump
// under databases/.
bool validFileName(std::string_view name);

// s in double quotes, with backslash escapes for quotes, backslashes and
// control characters (how the checks print a refused value).
std::string quote(std::string_view s);

}  // namespace velqor::backup
