/*
 * Makes and checks password hashes, and makes random tokens and passwords. A stored argon2id
 * string goes through parse, which bounds its costs before deriveKey spends memory on them;
 * deriveKey then queues at the process-wide hash gate, so hashing and checking can also fail with
 * ErrBusy. Crypt-style hashes take a separate path through verifyCrypt and do not enter the gate
 * here.
 */
#include "auth/password.h"

#include <argon2.h>
#include <re2/re2.h>

#include <charconv>
#include <vector>

#include "auth/hashgate.h"
#include "auth/internal.h"
#include "base/strings.h"

namespace velqor::auth {

const Sentinel ErrUnsupportedHash{"auth: unsupported password hash"};

bool verifyCrypt(std::string_view password, std::string_view stored);  // crypt.cpp

namespace {

// Costs a stored argon2id hash may ask for. The panel writes m=65536, t=3,
// p=2; a stored hash may be stronger, but one check must stay well under a
// second and a few hundred MiB, however the hash was written: memory at most
// 128 MiB, and memory times passes at most that of 128 MiB with 4 passes.
constexpr uint32_t kMinMemory = 8192;
constexpr uint32_t kMaxMemory = 131072;
// In KiB times passes this is 524288: 65536 KiB may run up to 8 passes, 131072 KiB only 4.
constexpr uint64_t kMaxWork = uint64_t(kMaxMemory) * 4;
constexpr uint32_t kMaxPasses = 20;
constexpr uint32_t kMaxLanes = 16;

struct params {
  uint32_t m = 0;
  uint32_t t = 0;
  uint8_t p = 0;
};

struct parsed {
  params prm;
  std::string salt;
  std::string key;
};

[[noreturn]] void unsupported() { throw Error(ErrUnsupportedHash); }

// Reads "<prefix><decimal>" from s at pos; the number ends at the end or at
// stop. Only digits are accepted.
bool readNumber(std::string_view s, size_t& pos, std::string_view prefix, char stop, uint64_t& out) {
  if (s.substr(pos, prefix.size()) != prefix) return false;
  pos += prefix.size();
  size_t end = s.find(stop, pos);
  if (end == std::string_view::npos) end = s.size();
  auto digits = s.substr(pos, end - pos);
  // Ten digits at most always fit in 64 bits, so from_chars cannot overflow and its result needs
  // no check.
  if (digits.empty() || digits.size() > 10) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // pos is left on the stop character, which is why the prefixes of the second and third cost,
  // ",t=" and ",p=", begin with the comma.
  pos = end;
  return true;
}

// Standard base64 alphabet without padding.
bool rawStdDecode(std::string_view text, std::string& out) {
  // A remainder of one character carries only 6 bits, less than a byte. A 32-byte key is 43
  // characters, remainder 3, and gets one '=' back before decoding.
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return false;
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  return str::base64Decode(padded, out);
}

std::string rawStdEncode(std::string_view bytes) {
  auto s = str::base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

parsed parse(std::string_view encoded) {
  auto parts = str::split(encoded, "$");
  // The leading "$" makes the first of the six parts empty; the others are the name, version,
  // costs, salt and key.
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") unsupported();
  uint64_t v = 0, m = 0, t = 0, p = 0;
  size_t pos = 0;
  if (!readNumber(parts[2], pos, "v=", '$', v) || pos != parts[2].size() || v != ARGON2_VERSION_13) unsupported();
  pos = 0;
  auto ps = parts[3];
  if (!readNumber(ps, pos, "m=", ',', m) || !readNumber(ps, pos, ",t=", ',', t) ||
      !readNumber(ps, pos, ",p=", ',', p) || pos != ps.size() || p > 255) {
    unsupported();
  }
  // The order matters: m and t are bounded before they are multiplied, so the product cannot wrap
  // around.
  if (m < kMinMemory || m > kMaxMemory || t < 1 || t > kMaxPasses || p < 1 || p > kMaxLanes || m * t > kMaxWork) {
    unsupported();
  }
  parsed out;
  out.prm = {static_cast<uint32_t>(m), static_cast<uint32_t>(t), static_cast<uint8_t>(p)};
  if (!rawStdDecode(parts[4], out.salt) || out.salt.size() < 8) unsupported();
  // VerifyPassword derives as many bytes as the stored key has, so this floor sets the least a
  // password must match on.
  if (!rawStdDecode(parts[5], out.key) || out.key.size() < 16) unsupported();
  return out;
}

std::string deriveKey(std::string_view password, std::string_view salt, const params& prm, size_t keyLen) {
  std::string key(keyLen, '\0');
  // Zeroed, so the optional secret, associated data and allocator callbacks stay unset.
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(key.data());
  ctx.outlen = static_cast<uint32_t>(keyLen);
  std::string pwd(password);  // argon2 wants a mutable buffer
  ctx.pwd = reinterpret_cast<uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  std::string s(salt);
  ctx.salt = reinterpret_cast<uint8_t*>(s.data());
  ctx.saltlen = static_cast<uint32_t>(s.size());
  ctx.t_cost = prm.t;
  ctx.m_cost = prm.m;
  ctx.lanes = prm.p;
  ctx.threads = prm.p;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc;
  {
    // The slot lives only for this block: its room goes back to the next waiter as soon as the
    // hash is done. It is sized by the hash's own memory cost, so a stored 128 MiB hash takes
    // twice the room of a new one.
    auto slot = hashGate().enter(prm.m);
    rc = argon2_ctx(&ctx, Argon2_id);
  }
  // Wiped before rc is looked at, so that an argon2 failure does not skip it.
  detail::wipe(pwd.data(), pwd.size());
  if (rc != ARGON2_OK) throw Error(std::string("auth: argon2id: ") + argon2_error_message(rc));
  return key;
}

}  // namespace

std::string HashPassword(std::string_view password) {
  auto salt = detail::randomBytes(kArgonSaltLen);
  params prm{kArgonMemoryKiB, kArgonPasses, kArgonLanes};
  auto key = deriveKey(password, salt, prm, kArgonKeyLen);
  return str::format("$argon2id$v=%d$m=%u,t=%u,p=%u$%s$%s", ARGON2_VERSION_13, prm.m, prm.t, unsigned(prm.p),
                     rawStdEncode(salt).c_str(), rawStdEncode(key).c_str());
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  if (stored.starts_with("$6$") || stored.starts_with("$y$")) return verifyCrypt(password, stored);
  auto h = parse(stored);
  // Uses the stored salt, costs and key length rather than the current constants, so hashes made
  // with other parameters still verify.
  auto key = deriveKey(password, h.salt, h.prm, h.key.size());
  return detail::constantTimeEqual(key, h.key);
}

bool NeedsRehash(std::string_view stored) {
  try {
    auto h = parse(stored);
    // One weaker cost is enough: m=131072,t=2,p=2 is rehashed for its passes despite the larger
    // memory.
    return h.prm.m < kArgonMemoryKiB || h.prm.t < kArgonPasses || h.prm.p < kArgonLanes;
  } catch (const Error&) {
    return true;
  }
}

const std::string& DummyHash() {
  // Initialized once even when threads race to it. The first caller pays for a whole hash, and if
  // HashPassword throws, the next call tries again.
  static const std::string h = HashPassword("velqor dummy phrase: this is no account's password");
  return h;
}

const re2::RE2& CryptHashPattern() {
  static const re2::RE2 re(
      R"(^(\$6\$(rounds=[0-9]{4,9}\$)?[./A-Za-z0-9]{1,16}\$[./A-Za-z0-9]{86}|\$y\$[./A-Za-z0-9]{1,12}\$[./A-Za-z0-9]{1,86}\$[./A-Za-z0-9]{43})$)");
  return re;
}

Token NewToken() {
  Token t;
  auto raw = detail::randomBytes(32);
  t.text = str::base64URLEncode(raw);
  // The hash covers the encoded text, not the 32 raw bytes, so a token received as text is hashed
  // as it stands, without decoding.
  t.hash = detail::sha256(t.text);
  return t;
}

void PasswordPolicyMin(std::string_view password, int min) {
  // A min of 0 or less turns the lower bound off, and testing it first keeps a negative value out
  // of the unsigned cast; the upper bound still applies.
  if (min > 0 && password.size() < static_cast<size_t>(min)) {
    throw Error(str::format("password must be at least %d characters", min));
  }
  if (password.size() > 128) throw Error("password must be at most 128 characters");
}

std::string GeneratePasswordString(size_t n) {
  static constexpr std::string_view alphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  static_assert(alphabet.size() == 55);
  // The largest multiple of 55 within a byte: every character equally likely.
  constexpr unsigned limit = 256 / alphabet.size() * alphabet.size();
  auto buf = detail::randomBytes(n);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) {
    auto b = static_cast<unsigned char>(buf[i]);
    // limit is 4 * 55 = 220, so bytes 220 to 255 are replaced by a fresh draw. Each character then
    // has exactly four bytes that lead to it: 2, 57, 112 and 167 all give 'c'.
    if (b >= limit) b = detail::randomByteBelow(limit);
    out[i] = alphabet[b % alphabet.size()];
  }
  // These bytes map directly to the characters of the password, so they are as secret as the
  // result.
  detail::wipe(buf.data(), buf.size());
  return out;
}

}  // namespace velqor::auth
