// One sample of the host's and every account's load, as the agent's
// metrics.sample answers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velqor::metrics {

struct Disk {
  std::string Path;   // "path"
  int64_t Total = 0;  // bytes; "total"
  int64_t Used = 0;   // bytes; "used"
};

// The host part of a sample (JSON "host").
struct HostSample {
  double CPU = 0;  // percent of all cores; "cpu"
  int Cores = 0;   // "cores"
  double Load1 = 0, Load5 = 0, Load15 = 0;
  int64_t MemTotal = 0, MemUsed = 0, SwapUsed = 0;  // bytes
  std::vector<Disk> Disks;                          // "disks"
  double NetRx = 0, NetTx = 0;                      // bytes per second; "net_rx", "net_tx"
};

// One account's load (JSON "users" entries).
struct User {
  int64_t UID = 0;  // Linux user id; "uid"
  double CPU = 0;   // percent of all the server's cores; "cpu"
  int64_t Mem = 0;  // resident bytes; "mem"
};

struct Sample {
  std::chrono::system_clock::time_point At{};  // "at"
  HostSample Host;                              // "host"
  std::optional<std::vector<User>> Users;       // "users"; absent when the agent sent none
};

}  // namespace velqor::metrics
