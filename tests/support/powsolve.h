// The answer a browser finds for a proof-of-work challenge
// "salt:target:max:signature" (what the page script does), for tests.
#pragma once

#include <openssl/sha.h>

#include <string>

#include "base/strings.h"

namespace testpow {

inline std::string solve(const std::string& challenge) {
  auto parts = velqor::str::split(challenge, ":");
  if (parts.size() != 4) return "";
  std::string salt(parts[0]), target(parts[1]);
  int64_t max = std::stoll(std::string(parts[2]));
  for (int64_t n = 0; n <= max; n++) {
    std::string text = salt + std::to_string(n);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
    if (velqor::str::hex(std::string_view(reinterpret_cast<char*>(md), sizeof md)) == target) return std::to_string(n);
  }
  return "";
}

}  // namespace testpow
