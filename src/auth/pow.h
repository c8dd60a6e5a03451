// The proof-of-work browser check of the sign-in and forgotten-password
// forms: the panel hands out a signed puzzle, the page script (pow.js) finds
// the number n in [0, Max] whose SHA-256 with the salt gives the target, and
// the answer is accepted once, before the challenge expires.
//
// Challenge text: salt ":" target ":" max ":" signature, where salt is 24 hex
// characters "." expiry (Unix seconds), target the hex SHA-256 of salt and
// the decimal answer, and signature the hex HMAC-SHA256 of
// salt "|" target "|" max under a key made at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/errors.h"

namespace velqor::auth {

// "the browser check failed": one text for every cause.
extern const Sentinel ErrBrowserCheck;

class PoW {
 public:
  using Clock = std::chrono::system_clock;
  using NowFn = std::function<Clock::time_point()>;

  // A checker with a fresh key (throws when the random source fails).
  explicit PoW(int64_t max, NowFn now = nullptr);

  // A new challenge text.
  std::string Challenge();
  // Accepts a solved, unexpired, genuine challenge once; throws
  // Error(ErrBrowserCheck) otherwise.
  void Verify(std::string_view challenge, std::string_view answer);

  const int64_t Max;
  const Clock::duration TTL = std::chrono::minutes(10);

 private:
  std::string sign(std::string_view salt, std::string_view target, int64_t max) const;

  std::string key;  // 32 random bytes
  std::mutex mu;
  std::unordered_map<std::string, int64_t> used;  // salt -> expiry (Unix seconds)
  NowFn now;
};

// The panel's checker (a failing random source is fatal at start).
std::unique_ptr<PoW> NewPoW(int64_t max);

}  // namespace velqor::auth
