// The sign-in rate limiter: recent failures counted per text key, in memory.
// A key with 8 failures in the last 15 minutes is blocked. An outside party
// can lift failures by writing the reset file, which is only ever read.
//
// Checking a key and counting on it are one step (Reserve): an attempt is
// counted before the work it guards (a password hash) is done and taken back
// when that work succeeds, so that parallel attempts cannot all pass the
// check before any of them is counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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

  // One counted attempt on a set of keys.
  struct Attempt {
    std::vector<std::string> keys;
    Clock::time_point at;
  };
  // Under one lock: applies the reset file, and when none of the keys is
  // blocked, counts one failure on each now and returns the attempt;
  // nullopt (nothing counted) when one of them is blocked.
  std::optional<Attempt> Reserve(std::vector<std::string> keys);
  // Takes back the attempt's count on every key it holds (the attempt
  // succeeded); a count already aged out or reset is left alone.
  void Withdraw(const Attempt& a);

  // Keys held in memory (for tests: expired keys do not stay).
  size_t Keys();

  // Path of the reset file: a JSON object from key to an instant in
  // milliseconds since the Unix epoch; each entry forgets the key's failures
  // up to that instant, once per change of the file's modification time.
  const std::string ResetFile;

 private:
  const std::deque<Clock::time_point>* prune(const std::string& key);
  void applyResets();
  // Drops every key whose failures have all aged out, at most once a minute:
  // such an entry is the same as no entry, and keys nobody uses again would
  // otherwise stay for the life of the process.
  void sweep();

  std::mutex mu;
  const size_t max = 8;
  const Clock::duration window = std::chrono::minutes(15);
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures;
  NowFn now;
  Clock::time_point lastSweep{};
  int64_t resetModSec = 0;
  int64_t resetModNsec = 0;
  bool resetApplied = false;
};

}  // namespace velqor::auth
