// Panel passwords: the argon2id hash stored for every account, the check of
// a typed password against a stored hash (argon2id, and the SHA-512 crypt and
// yescrypt hashes that imported accounts may carry), the rehash rule, random
// tokens, the length rule and the password generator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace re2 {
class RE2;
}

namespace velqor::auth {

// "auth: unsupported password hash": a stored hash of no supported form, or
// with costs beyond what the panel and the import produce.
extern const Sentinel ErrUnsupportedHash;

// Parameters of new hashes.
inline constexpr uint32_t kArgonMemoryKiB = 65536;
inline constexpr uint32_t kArgonPasses = 3;
inline constexpr uint32_t kArgonLanes = 2;
inline constexpr size_t kArgonSaltLen = 16;
inline constexpr size_t kArgonKeyLen = 32;

// A new argon2id hash, "$argon2id$v=19$m=65536,t=3,p=2$<salt>$<key>" (97
// characters). Throws only when the random source fails.
std::string HashPassword(std::string_view password);

// Does password match the stored hash? Throws Error(ErrUnsupportedHash) when
// the stored hash is of no supported form.
bool VerifyPassword(std::string_view password, std::string_view stored);

// True when the stored hash is not an argon2id hash at least as strong as
// the current parameters (so every legacy or malformed hash).
bool NeedsRehash(std::string_view stored);

// A hash of a phrase that is no account's password, made once on first use:
// the sign-in checks against it when the login names no usable account.
const std::string& DummyHash();

// The whole form a legacy (SHA-512 crypt or yescrypt) hash must match; the
// import uses it too, to decide whether an account keeps its old hash.
const re2::RE2& CryptHashPattern();

// A random token: 32 random bytes as base64url without padding (43
// characters), and the SHA-256 of that text (32 bytes), which is what gets
// stored.
struct Token {
  std::string text;
  std::string hash;
};
Token NewToken();

// The length rule of panel passwords, counted in bytes: throws Error with
// "password must be at least %d characters" or "password must be at most
// 128 characters".
void PasswordPolicyMin(std::string_view password, int min);

// A random password of n characters from a 55-character alphabet without
// look-alike characters; every character is equally likely.
std::string GeneratePasswordString(size_t n);

// bcrypt reads only the first 72 bytes of a password and stops at a NUL, so
// a longer one, or one holding a NUL, would be cut without a word.
inline constexpr size_t kBcryptMaxBytes = 72;
// "auth: bcrypt reads at most 72 bytes and no NUL".
extern const Sentinel ErrBcryptInput;

// A bcrypt hash "$2b$<cost>$<salt><hash>" (60 characters) for servers that
// read no other form. Throws Error(ErrBcryptInput) for a password over
// kBcryptMaxBytes or holding a NUL, and Error when the library fails.
std::string BcryptHash(std::string_view password, int cost = 11);

}  // namespace velqor::auth
