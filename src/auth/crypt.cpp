// Legacy system hashes brought over by the import: SHA-512 crypt ("$6$") and
// yescrypt ("$y$"), computed by libxcrypt. Their costs are read from the
// stored text, so both are bounded before any work is done.
#include <crypt.h>
#include <re2/re2.h>

#include <memory>
#include <optional>

#include "auth/hashgate.h"
#include "auth/internal.h"
#include "auth/password.h"
#include "base/strings.h"

namespace velqor::auth {

namespace {

[[noreturn]] void unsupported() { throw Error(ErrUnsupportedHash); }

constexpr uint64_t kSHA512MaxRounds = 50000;
constexpr uint64_t kSHA512MinRounds = 1000;
// yescrypt: at most 128 MiB (system tools' cost 8; their default, cost 5,
// takes 16 MiB), and only the parameters those tools write.
constexpr uint64_t kYescryptMaxMemory = uint64_t(128) << 20;

// crypt_rn of password with setting; nullopt when the library refuses.
std::optional<std::string> cryptRN(std::string_view password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();  // large, and zeroed as crypt_rn wants
  std::string pwd(password);
  const char* r = crypt_rn(pwd.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  std::optional<std::string> out;
  // libxcrypt marks a failure with NULL (crypt_rn) or a text starting with '*'.
  if (r && r[0] != '*') out = std::string(r);
  detail::wipe(pwd.data(), pwd.size());
  detail::wipe(data.get(), sizeof(crypt_data));
  return out;
}

int atoi64(char c) {
  static constexpr std::string_view itoa64 = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  auto p = itoa64.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

// yescrypt's variable-length number encoding: values up to 47 take one
// character; larger ones a leading character that gives the length and the
// high part, followed by 6-bit groups.
bool decode64(std::string_view s, size_t& pos, uint64_t min, uint64_t& out) {
  if (pos >= s.size()) return false;
  int c = atoi64(s[pos++]);
  if (c < 0) return false;
  uint64_t start = 0, end = 47, chars = 1, bits = 0;
  out = min;
  while (uint64_t(c) > end) {
    out += (end + 1 - start) << bits;
    start = end + 1;
    end = start + (62 - end) / 2;
    chars++;
    bits += 6;
  }
  out += (uint64_t(c) - start) << bits;
  while (--chars) {
    if (pos >= s.size()) return false;
    c = atoi64(s[pos++]);
    if (c < 0) return false;
    bits -= 6;
    out += uint64_t(c) << bits;
  }
  return true;
}

// The parameter field of a "$y$" hash: flavour, log2 of N, r; nothing else.
// Returns the memory one check takes, in KiB.
uint64_t checkYescrypt(std::string_view stored) {
  auto field = stored.substr(3, stored.find('$', 3) - 3);
  size_t pos = 0;
  uint64_t flavour = 0, nLog2 = 0, r = 0;
  if (!decode64(field, pos, 0, flavour) || !decode64(field, pos, 1, nLog2) || !decode64(field, pos, 1, r)) unsupported();
  // Anything after r names the optional parallelism, time, upgrade and ROM
  // parameters, which no system tool writes.
  if (pos != field.size()) unsupported();
  if (nLog2 > 32 || r > (uint64_t(1) << 24)) unsupported();
  if ((uint64_t(128) * r) << nLog2 > kYescryptMaxMemory) unsupported();
  return ((uint64_t(128) * r) << nLog2) >> 10;
}

}  // namespace

// The published SHA-512 crypt with the rounds bounded: more than 50000 are
// refused, fewer than 1000 raised to 1000 (the computed text then carries
// the effective count, so it cannot equal a stored text that says less).
std::string sha512Crypt(std::string_view password, std::string_view stored) {
  auto rest = stored.substr(3);
  bool hasRounds = rest.starts_with("rounds=");
  uint64_t rounds = 5000;
  if (hasRounds) {
    rest.remove_prefix(7);
    auto end = rest.find('$');
    if (end == std::string_view::npos) unsupported();
    auto digits = rest.substr(0, end);
    if (digits.empty() || digits.size() > 9) unsupported();
    rounds = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') unsupported();
      rounds = rounds * 10 + uint64_t(c - '0');
    }
    if (rounds > kSHA512MaxRounds) unsupported();
    if (rounds < kSHA512MinRounds) rounds = kSHA512MinRounds;
    rest.remove_prefix(end + 1);
  }
  auto salt = rest.substr(0, rest.find('$'));
  if (salt.size() > 16) salt = salt.substr(0, 16);
  std::string setting = "$6$";
  if (hasRounds) setting += "rounds=" + std::to_string(rounds) + "$";
  setting.append(salt);
  setting += "$";
  auto out = cryptRN(password, setting);
  if (!out) unsupported();
  return *out;
}

bool verifyCrypt(std::string_view password, std::string_view stored) {
  if (!re2::RE2::FullMatch(re2::StringPiece(stored.data(), stored.size()), CryptHashPattern())) unsupported();
  // crypt takes C strings: a password with a NUL byte would be cut there and
  // match on its prefix alone. No system password holds one.
  if (password.find('\0') != std::string_view::npos) return false;
  std::string computed;
  if (stored.starts_with("$y$")) {
    auto slot = hashGate().enter(checkYescrypt(stored));
    auto out = cryptRN(password, std::string(stored));
    if (!out) unsupported();
    computed = std::move(*out);
  } else {
    computed = sha512Crypt(password, stored);
  }
  return detail::constantTimeEqual(computed, stored);
}

}  // namespace velqor::auth
