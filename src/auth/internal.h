// Private helpers of the auth package: the random source and the hash
// primitives every part of the package uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velqor::auth::detail {

// n bytes from the secure random source; throws when it fails.
std::string randomBytes(size_t n);
// A uniform number in [0, bound) from the secure random source.
uint64_t randomBelow(uint64_t bound);
// One random byte below limit (a multiple of the alphabet size, so that
// byte % size is uniform): bytes at or above limit are drawn again.
unsigned char randomByteBelow(unsigned limit);

std::string sha256(std::string_view data);
std::string hmacSHA256(std::string_view key, std::string_view msg);
std::string hmacSHA1(std::string_view key, std::string_view msg);

// Equal length and equal bytes, without an early exit over the bytes.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Overwrites memory that held a secret.
void wipe(void* p, size_t n);

}  // namespace velqor::auth::detail
