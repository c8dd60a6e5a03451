/*
 * Hands out puzzles without storing them: Challenge signs the salt, target and range with the
 * in-memory key, and Verify recognises its own work by signing them again. What is kept, under mu,
 * is the list of salts already accepted. Verify tests form, signature, expiry and answer in that
 * order and records the salt last, so a wrong answer does not spend the challenge.
 */
#include "auth/pow.h"

#include <charconv>

#include "auth/internal.h"
#include "base/strings.h"

namespace velqor::auth {

const Sentinel ErrBrowserCheck{"the browser check failed"};

namespace {

[[noreturn]] void failed() { throw Error(ErrBrowserCheck); }

int64_t unixSeconds(PoW::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A decimal integer with an optional sign and nothing else.
bool parseDecimal(std::string_view s, int64_t& out) { return str::parseInt64(s, out); }

}  // namespace

PoW::PoW(int64_t max, NowFn nowFn) : Max(max), key(detail::randomBytes(32)), now(std::move(nowFn)) {
  if (!now) now = [] { return Clock::now(); };
}

std::unique_ptr<PoW> NewPoW(int64_t max) { return std::make_unique<PoW>(max); }

std::string PoW::sign(std::string_view salt, std::string_view target, int64_t max) const {
  std::string msg;
  msg.append(salt).append("|").append(target).append("|").append(std::to_string(max));
  return str::hex(detail::hmacSHA256(key, msg));
}

std::string PoW::Challenge() {
  auto salt = str::hex(detail::randomBytes(12)) + "." + std::to_string(unixSeconds(now() + TTL));
  // The cast comes before the addition, so a Max at the top of int64_t does not overflow.
  auto n = detail::randomBelow(static_cast<uint64_t>(Max) + 1);
  auto target = str::hex(detail::sha256(salt + std::to_string(n)));
  auto sig = sign(salt, target, Max);
  return salt + ":" + target + ":" + std::to_string(Max) + ":" + sig;
}

void PoW::Verify(std::string_view challenge, std::string_view answer) {
  auto parts = str::split(challenge, ":");
  if (parts.size() != 4) failed();
  auto salt = parts[0], target = parts[1];
  int64_t max = 0;
  if (!parseDecimal(parts[2], max)) failed();
  // Checked before the expiry is read, since the expiry is part of the salt the client sends back.
  if (!detail::constantTimeEqual(parts[3], sign(salt, target, max))) failed();

  auto dot = salt.find('.');
  if (dot == std::string_view::npos) failed();
  int64_t expiry = 0;
  if (!parseDecimal(salt.substr(dot + 1), expiry)) failed();
  int64_t nowSec = unixSeconds(now());
  if (nowSec > expiry) failed();

  int64_t n = 0;
  // The answer must be the number's plain form: 007 parses to 7, but to_string gives "7", so it
  // fails.
  if (!parseDecimal(answer, n) || n < 0 || n > max || std::to_string(n) != answer) failed();

  std::string msg(salt);
  msg.append(answer);
  if (!detail::constantTimeEqual(str::hex(detail::sha256(msg)), target)) failed();

  std::lock_guard lock(mu);
  // Mirrors the expiry test above: at nowSec == expiry a challenge is still accepted, so its entry
  // must stay.
  std::erase_if(used, [&](const auto& e) { return e.second < nowSec; });
  if (!used.emplace(std::string(salt), expiry).second) failed();
}

}  // namespace velqor::auth
