// The second factor's arithmetic: TOTP secrets and codes (HMAC-SHA1, 30 s
// steps, 6 digits, one step of tolerance either way), the provisioning URI,
// and one-time recovery codes. Nothing here is stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velqor::auth {

// 20 random bytes in base32 (upper case, no padding): 32 characters.
std::string NewTOTPSecret();

struct TOTPMatch {
  int64_t step = 0;  // the matching time step (0 when none)
  bool matched = false;
};
// Checks a typed code against the steps now, now - 30 s and now + 30 s. The
// caller must refuse a step not greater than the last one used.
TOTPMatch VerifyTOTP(std::string_view secret, std::string_view code, std::chrono::sys_seconds now);
inline TOTPMatch VerifyTOTP(std::string_view secret, std::string_view code, std::chrono::system_clock::time_point now) {
  return VerifyTOTP(secret, code, std::chrono::floor<std::chrono::seconds>(now));
}

// "otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=...&period=30&secret=..."
std::string TOTPURI(std::string_view issuer, std::string_view account, std::string_view secret);

// n codes of the form xxxx-xxxx-xxxx from a 31-character alphabet.
std::vector<std::string> NewRecoveryCodes(size_t n);
// Surrounding white space and inner spaces removed, lower case; dashes kept.
std::string NormalizeRecoveryCode(std::string_view typed);

}  // namespace velqor::auth
