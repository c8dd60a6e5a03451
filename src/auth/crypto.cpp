/*
 * Wraps OpenSSL for the rest of the package: random bytes, uniform draws, SHA-256, HMAC,
 * comparison and wiping. Both bounded draws take their bytes from randomBytes, so a failing random
 * source reaches their callers as an exception too. Digests come back as raw bytes in a
 * std::string, not as hex.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "auth/internal.h"
#include "base/errors.h"

namespace velqor::auth::detail {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw Error("auth: secure random source failed");
  }
  return out;
}

uint64_t randomBelow(uint64_t bound) {
  if (bound == 0) return 0;
  // Draws above the largest multiple of bound are drawn again.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  for (;;) {
    auto b = randomBytes(8);
    uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    // With bound 10 the limit ends in 609, and the accepted values 0 to limit form whole groups of
    // ten, so no remainder is favoured; a power of two rejects nothing.
    if (v <= limit) return v % bound;
  }
}

unsigned char randomByteBelow(unsigned limit) {
  // limit must be at least 1: no byte is below 0, and the loop would not end.
  for (;;) {
    auto b = static_cast<unsigned char>(randomBytes(1)[0]);
    if (b < limit) return b;
  }
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

namespace {
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view msg) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char empty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
  if (!HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), buf,
            &len)) {
    throw Error("auth: HMAC failed");
  }
  return std::string(reinterpret_cast<char*>(buf), len);
}
}  // namespace

std::string hmacSHA256(std::string_view key, std::string_view msg) { return hmac(EVP_sha256(), key, msg); }
std::string hmacSHA1(std::string_view key, std::string_view msg) { return hmac(EVP_sha1(), key, msg); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* p, size_t n) {
  // Unlike a plain memset, OPENSSL_cleanse is not dropped by the optimizer when the memory is
  // never read again.
  if (p && n) OPENSSL_cleanse(p, n);
}

}  // namespace velqor::auth::detail
