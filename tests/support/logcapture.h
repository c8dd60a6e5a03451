// A logger whose lines a test can look for.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"

namespace testlog {

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  velqor::log::Logger logger{[this](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  }};
  bool has(std::string_view piece) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.find(piece) != std::string::npos) return true;
    return false;
  }
  // Waits up to limit for a line holding piece (lines of background tasks).
  bool waitFor(std::string_view piece, std::chrono::steady_clock::duration limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      if (has(piece)) return true;
    return has(piece);
  }
};

}  // namespace testlog
