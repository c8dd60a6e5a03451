/*
 * Text helpers for UTF-8, case, quoting, splitting, paths, escaping, number parsing and
 * formatting. The Unicode part rests on decodeUTF8, whose callers step through a text by the
 * length it returns; 0 means malformed input, which validUTF8 rejects while quote() and the case
 * mapping handle it as a single byte. toLower, toUpper, equalFold and containsFold touch ASCII
 * letters only, whereas lowerText and upperText use the C.UTF-8 tables. Views returned by
 * trimSpace and split point into the caller's text and must not outlive it.
 */
#include "base/strings.h"

#include <cstdarg>
#include <cstdio>
#include <limits>

#include <locale.h>
#include <wctype.h>

namespace velqor::str {

namespace {

// Printable as the quoting rule counts it: graphic characters and the ASCII
// blank. The non-ASCII ranges below are the format, control, separator,
// surrogate, private-use and non-character code points that are escaped.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;                    // C1 controls
  if (r == 0xAD) return false;                   // soft hyphen
  if (r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and marks of format
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000) return false;                 // ideographic space
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask ignores the plane, so this catches the last two code points of each one, such as
  // U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xF0000) return false;                // supplementary private use
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags
  if (r == 0x1680) return false;
  return true;
}

const char* kHex = "0123456789abcdef";

// The C.UTF-8 character tables, whatever the process locale is.
locale_t utf8Locale() {
  // Created once and kept for the life of the process. It is null when the system lacks C.UTF-8;
  // mapChars then leaves the text unchanged.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Maps one code point to one code point, though its length in bytes may change. Malformed bytes
// are copied through as they are, so no input is lost.
template <class Map>
std::string mapChars(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = decodeUTF8(s, i, &cp);
    if (len == 0) {
      out += s[i++];
      continue;
    }
    appendUTF8(out, loc ? static_cast<char32_t>(map(static_cast<wint_t>(cp), loc)) : cp);
    i += len;
  }
  return out;
}

}  // namespace

// Decodes the sequence that starts at s[i] and returns its length in bytes, or 0 when it is
// malformed or cut off. i must be below s.size(). *out is written only on success and may be left
// out. For C3 A9 the lead byte gives length 2 and the bits 3, and (3 << 6) | 0x29 is U+00E9.
size_t decodeUTF8(std::string_view s, size_t i, char32_t* out) {
  auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the lead byte give the length: 0, 110, 1110 or 11110. A continuation byte (10)
  // matches none of them and yields 0.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  // The smallest code point that needs each length, indexed by len. It rejects overlong forms: C0
  // 80 decodes to 0, which is below 0x80.
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  if (out) *out = cp;
  return len;
}

// The inverse of decodeUTF8, without its checks: the caller must pass a valid code point. U+20AC
// falls in the three-byte branch and becomes E2 82 AC.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = decodeUTF8(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Wider than the set trimSpace uses, which is limited to ASCII blanks.
bool unicodeSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string lowerText(std::string_view s) { return mapChars(s, towlower_l); }
std::string upperText(std::string_view s) { return mapChars(s, towupper_l); }

// Wraps s in double quotes and escapes what isPrint refuses, so the result stays on one line.
// Printable UTF-8 is copied unchanged.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeUTF8(s, i, &r);
    if (n == 0) {
      // A malformed byte is shown by its value, such as \xff, and only that byte is skipped, so
      // decoding can pick up again at the next one.
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 15]);
          } else if (r < 0x10000) {
            out += format("\\u%04x", static_cast<unsigned>(r));
          } else {
            out += format("\\U%08x", static_cast<unsigned>(r));
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(sep, pos);
    // An empty separator would be found at pos without ever advancing, so it returns the text
    // whole. The result has at least one element: "" gives one empty part, and "a," split at ","
    // gives "a" and "".
    if (at == std::string_view::npos || sep.empty()) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// substr clamps the length, so a text shorter than p just compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  // The size test must come first: without it the subtraction would wrap around and substr would
  // throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters keeps the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool containsFold(std::string_view s, std::string_view sub) {
  // Works on lowered copies of both texts; an empty sub is found in any text.
  return toLower(s).find(toLower(sub)) != std::string::npos;
}

namespace {
// Works byte by byte, so a multi-byte character becomes several escapes: U+00E9 turns into %C3%A9.
// A blank becomes "+" or "%20", depending on blankAsPlus.
std::string percentEscape(std::string_view s, bool blankAsPlus) {
  static const char* H = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blankAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(H[c >> 4]);
      out.push_back(H[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::string percentEscapeStrict(std::string_view s) { return percentEscape(s, false); }
std::string queryEscape(std::string_view s) { return percentEscape(s, true); }

// Resolves ".", ".." and repeated slashes by text alone, without looking at the file system.
// "a/../../b" becomes "../b": the first ".." removes "a", the second has nothing to remove and is
// kept. In a rooted path it is dropped instead, so "/../a" becomes "/a".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  for (auto el : split(p, "/")) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Entries up to dotdots are kept ".." parts, which a later ".." must not remove.
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
        dotdots++;
      }
      continue;
    }
    out.push_back(el);
  }
  std::string res = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); i++) {
    if (i) res.push_back('/');
    res.append(out[i]);
  }
  // Only a relative path can end up empty here, as "a/.." does; a rooted one still holds its "/".
  if (res.empty()) return ".";
  return res;
}

// Reads the whole text as a decimal number with an optional sign; blanks or trailing characters
// make it fail. out is left alone on failure.
bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  // The negative side reaches one further, to 2^63, so the smallest int64_t can be read.
  const uint64_t lim = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Rearranged from v * 10 + d > lim, so the test itself cannot overflow.
    if (v > (lim - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negating while still unsigned avoids signed overflow for the smallest value.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

namespace {
const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kB64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and writes them as four 6-bit digits. One byte left over gives
// two digits and two bytes give three: "M" (0x4D) splits into 19 and 16, so "TQ", with "==" added
// when pad is set.
std::string b64enc(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    if (pad) out += "=";
  }
  return out;
}

// On failure out may already be cleared or hold the bytes decoded so far, so callers must look at
// the result first.
bool b64dec(std::string_view in, const char* alpha, bool pad, std::string& out) {
  int8_t map[256];
  for (auto& m : map) m = -1;
  for (int k = 0; k < 64; k++) map[uint8_t(alpha[k])] = static_cast<int8_t>(k);
  if (pad) {
    // Padded input comes in whole groups of four. At most two '=' are removed; one found anywhere
    // else fails the table lookup below.
    if (in.size() % 4 != 0) return false;
    size_t p = 0;
    while (p < 2 && !in.empty() && in.back() == '=') in.remove_suffix(1), p++;
  } else if (in.size() % 4 == 1) {
    // A single digit left over carries 6 bits, too few for a byte.
    return false;
  }
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int8_t v = map[uint8_t(c)];
    if (v < 0) return false;
    // Old bits fall off the top of acc harmlessly, since at most the lowest 12 are still in use.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Unused trailing bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  return true;
}
}  // namespace

std::string base64Encode(std::string_view b) { return b64enc(b, kB64, true); }
std::string base64URLEncode(std::string_view b) { return b64enc(b, kB64URL, false); }
bool base64Decode(std::string_view t, std::string& out) { return b64dec(t, kB64, true, out); }
bool base64URLDecode(std::string_view t, std::string& out) { return b64dec(t, kB64URL, false, out); }

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf only measures and uses up ap, so the second pass needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size includes the terminating zero, which lands on the string's own terminator. When
  // measuring fails, the result is an empty string.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

}  // namespace velqor::str
