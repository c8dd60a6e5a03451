// The sign-in rate limiter: recent failures counted per text key, in memory.
// A key with 8 failures in the last 15 minutes is blocked. An outside party
// can lift failures by writing the reset file, which is only ever read.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velqor::auth {

class Limiter {
 public:
  using Clock = std::chrono::system_clock;
  using NowFn = std::function<Clock::time_point()>;

  // resetFile: path of the reset file, empty for none. now: the clock
  // (the wall clock unless a test gives another).
  explicit Limiter(std::string resetFile = "", NowFn now = nullptr);

  // Applies the reset file when it changed, then answers whether the key has
  // at least 8 failures within the window.
  bool Blocked(const std::string& key);
  // Counts one failure of the key now.
  void Fail(const std::string& key);
  // Forgets every failure of the key.
  void Reset(const std::string& key);

  // Path of the reset file: a JSON object from key to an instant in
  // milliseconds since the Unix epoch; each entry forgets the key's failures
  // up to that instant, once per change of the file's modification time.
  const std::string ResetFile;

 private:
  const std::deque<Clock::time_point>* prune(const std::string& key);
  void applyResets();

  std::mutex mu;
  const size_t max = 8;
  const Clock::duration window = std::chrono::minutes(15);
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures;
  NowFn now;
  int64_t resetModSec = 0;
  int64_t resetModNsec = 0;
  bool resetApplied = false;
};

}  // namespace velqor::auth
