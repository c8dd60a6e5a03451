#include "auth/login.h"

#include <locale.h>
#include <wctype.h>

namespace velqor::auth {

namespace {

// The character at s[i]: its length in bytes, 0 for an invalid or truncated
// sequence (overlong forms and surrogates included).
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

void encode(char32_t cp, std::string& out) {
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

bool control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// The C.UTF-8 character tables, whatever the process locale is.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool PlainText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decode(text, i, cp);
    if (len == 0 || control(cp)) return false;
    i += len;
  }
  return true;
}

std::string PrintableLogin(std::string_view login) {
  login = login.substr(0, kMaxLoginBytes);
  std::string out;
  for (size_t i = 0; i < login.size();) {
    char32_t cp = 0;
    size_t len = decode(login, i, cp);
    if (len == 0 || control(cp)) {
      out += '?';
      i += len == 0 ? 1 : len;
      continue;
    }
    out.append(login.substr(i, len));
    i += len;
  }
  return out;
}

bool ValidLogin(std::string_view login) { return login.size() <= kMaxLoginBytes && PlainText(login); }

std::string FoldLogin(std::string_view login) {
  std::string out;
  out.reserve(login.size());
  const locale_t loc = utf8Locale();
  for (size_t i = 0; i < login.size();) {
    char32_t cp = 0;
    size_t len = decode(login, i, cp);
    if (len == 0) {
      out += login[i++];
      continue;
    }
    encode(loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp, out);
    i += len;
  }
  return out;
}

}  // namespace velqor::auth
