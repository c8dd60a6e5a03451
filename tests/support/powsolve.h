// The answer a browser finds for a proof-of-work challenge
// "salt:target:max:signature" (what the page script does), for tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/strings.h"

namespace testpow {

inline std::string solve(const std::string& challenge) {
  auto parts = velqor::str::split(challenge, ":");
  if (parts.size() != 4 || parts[1].size() != 2 * SHA256_DIGEST_LENGTH) return "";
  int64_t max = std::stoll(std::string(parts[2]));
  // The target as bytes, and the salt hashed once with a digest fetched
  // once: the one-shot SHA256() looks the digest up on every call under a
  // lock, which makes parallel solvers wait on each other for seconds.
  unsigned char target[SHA256_DIGEST_LENGTH];
  for (size_t i = 0; i < sizeof target; i++)
    target[i] = static_cast<unsigned char>(std::stoi(std::string(parts[1].substr(2 * i, 2)), nullptr, 16));
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> salted(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> tryCtx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || !salted || !tryCtx || EVP_DigestInit_ex(salted.get(), sha.get(), nullptr) != 1 ||
      EVP_DigestUpdate(salted.get(), parts[0].data(), parts[0].size()) != 1)
    return "";
  for (int64_t n = 0; n <= max; n++) {
    const std::string text = std::to_string(n);
    unsigned char md[SHA256_DIGEST_LENGTH];
    unsigned int len = 0;
    if (EVP_MD_CTX_copy_ex(tryCtx.get(), salted.get()) != 1 ||
        EVP_DigestUpdate(tryCtx.get(), text.data(), text.size()) != 1 || EVP_DigestFinal_ex(tryCtx.get(), md, &len) != 1)
      return "";
    if (len == sizeof md && std::memcmp(md, target, sizeof md) == 0) return text;
  }
  return "";
}

}  // namespace testpow
