/*
 * Generates and checks second-factor codes and makes recovery codes, holding no state between
 * calls. A secret travels as base32 text: NewTOTPSecret encodes random bytes, TOTPURI puts the
 * text in the link, and VerifyTOTP decodes it back to the key, which totpCode combines with a time
 * step. VerifyTOTP reports the step that matched so that the caller can refuse its reuse.
 */
#include "auth/totp.h"

#include <algorithm>

#include "auth/internal.h"
#include "base/strings.h"

namespace velqor::auth {

namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int64_t kStep = 30;

// The low end of acc holds the bits still to be written; older ones above them are masked off or
// shifted out. The byte 0xFF gives 11111, then its last three bits are padded to 11100, so the
// text is 74.
std::string base32Encode(std::string_view bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kBase32[(acc << (5 - bits)) & 31]);
  return out;
}

// Base32 without padding; the lengths that end a whole byte only.
bool base32Decode(std::string_view text, std::string& out) {
  // These lengths leave at least five unused bits, a character that adds nothing: 3 characters are
  // 15 bits, one byte and 7 over.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6:
      return false;
  }
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto v = kBase32.find(c);
    if (v == std::string_view::npos) return false;
    acc = (acc << 5) | uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

std::string withoutSpaces(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out.push_back(c);
  return out;
}

}  // namespace

// RFC 4226: HMAC-SHA1 over the big-endian counter, dynamic truncation,
// modulo 10^6, six digits.
std::string totpCode(std::string_view key, uint64_t counter) {
  char msg[8];
  for (int i = 7; i >= 0; i--, counter >>= 8) msg[i] = static_cast<char>(counter & 0xFF);
  auto mac = detail::hmacSHA1(key, std::string_view(msg, 8));
  // The offset is 0 to 15, so off + 3 is at most 18, inside the 20 bytes of a SHA-1 MAC.
  auto off = static_cast<unsigned char>(mac.back()) & 0x0F;
  uint32_t bin = (uint32_t(static_cast<unsigned char>(mac[off]) & 0x7F) << 24) |
                 (uint32_t(static_cast<unsigned char>(mac[off + 1])) << 16) |
                 (uint32_t(static_cast<unsigned char>(mac[off + 2])) << 8) |
                 uint32_t(static_cast<unsigned char>(mac[off + 3]));
  // Leading zeros count: 7000042 gives 42, returned as 000042.
  return str::format("%06u", bin % 1000000);
}

std::string NewTOTPSecret() { return base32Encode(detail::randomBytes(20)); }

TOTPMatch VerifyTOTP(std::string_view secret, std::string_view code, std::chrono::sys_seconds now) {
  auto typed = withoutSpaces(str::trimSpace(code));
  if (typed.size() != 6) return {};
  std::string key;
  if (!base32Decode(str::toUpper(withoutSpaces(secret)), key)) return {};
  // At 95 seconds t is 3, and the loop tries 3, 2 and 4.
  int64_t t = now.time_since_epoch().count() / kStep;
  TOTPMatch m;
  // Every candidate is computed and compared; no early exit.
  for (int64_t step : {t, t - 1, t + 1}) {
    if (detail::constantTimeEqual(totpCode(key, static_cast<uint64_t>(step)), typed)) {
      m.step = step;
      m.matched = true;
    }
  }
  detail::wipe(key.data(), key.size());
  return m;
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// A URL path segment: ':', '@', '&', '=', '+' and '$' stay, like the
// unreserved characters; everything else is %XX.
std::string pathEscape(std::string_view s) {
  static constexpr std::string_view keep = "$&+:=@";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += str::format("%%%02X", c);
    }
  }
  return out;
}

// A query value: space becomes '+', everything but the unreserved is %XX.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += str::format("%%%02X", c);
    }
  }
  return out;
}

}  // namespace

std::string TOTPURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  // The algorithm, digits and period spelled out here must agree with totpCode and kStep, or an
  // authenticator shows codes that VerifyTOTP refuses. The issuer is escaped by two rules: My
  // Panel becomes My%20Panel in the path and My+Panel in the query.
  return "otpauth://totp/" + pathEscape(issuer) + ":" + pathEscape(account) +
         "?algorithm=SHA1&digits=6&issuer=" + queryEscape(issuer) + "&period=30&secret=" + queryEscape(secret);
}

std::vector<std::string> NewRecoveryCodes(size_t n) {
  static constexpr std::string_view alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  static_assert(alphabet.size() == 31);
  // The largest multiple of 31 within a byte (248): every character equally
  // likely.
  constexpr unsigned limit = 256 / alphabet.size() * alphabet.size();
  std::vector<std::string> codes;
  codes.reserve(n);
  for (size_t i = 0; i < n; i++) {
    auto raw = detail::randomBytes(12);
    std::string code;
    for (size_t j = 0; j < raw.size(); j++) {
      if (j == 4 || j == 8) code.push_back('-');
      auto b = static_cast<unsigned char>(raw[j]);
      // Bytes 248 to 255 are drawn again. Taken modulo 31 they would map to 0 to 7 and make the
      // first eight letters likelier, 9 chances in 256 instead of 8.
      if (b >= limit) b = detail::randomByteBelow(limit);
      code.push_back(alphabet[b % alphabet.size()]);
    }
    codes.push_back(std::move(code));
  }
  return codes;
}

// Gives the lower-case form NewRecoveryCodes makes; a code typed without its dashes does not get
// them back.
std::string NormalizeRecoveryCode(std::string_view typed) {
  return str::toLower(withoutSpaces(str::trimSpace(typed)));
}

}  // namespace velqor::auth
