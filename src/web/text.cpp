/*
 * Walks UTF-8 text by code point to map case, cut by characters and split into words. The loops
 * rest on utf8::decode and treat its 0 as one raw byte, so malformed input still moves them
 * forward. Case mapping and splitting share one locale object; without it, mapping leaves
 * characters as they are and splitting knows just the spaces listed in words. firstChars and words
 * return views into the caller's text, which must outlive them.
 */
#include "web/text.h"

#include <locale.h>
#include <wctype.h>

namespace velqor::web {

namespace utf8 {

// i must be below s.size(), since s[i] is read before any check.
size_t decode(std::string_view s, size_t i, char32_t* out) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
  // byte such as 0xA9 matches no case and gives 0.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (c & 0x3f);
  }
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // least holds the smallest code point allowed for each length, which refuses overlong forms: C0
  // 80 would give 0, below 0x80. Surrogates and values past 0x10FFFF are refused too.
  if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  if (out) *out = cp;
  return len;
}

// cp is not checked, so callers must pass a valid code point.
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

}  // namespace utf8

namespace {

// The C.UTF-8 character tables, whatever the process locale is.
locale_t utf8Locale() {
  // Created once, on first use, and kept for the life of the process. newlocale gives a null
  // handle on failure, which the users of loc test for.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

template <class Map>
std::string mapChars(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = utf8::decode(s, i, &cp);
    if (len == 0) {
      out += s[i++];
      continue;
    }
    // The mapped character may take more or fewer bytes than the source, so the text is rebuilt
    // and i moves by the source length.
    utf8::encode(loc ? static_cast<char32_t>(map(static_cast<wint_t>(cp), loc)) : cp, out);
    i += len;
  }
  return out;
}

}  // namespace

std::string lowerText(std::string_view s) { return mapChars(s, towlower_l); }
std::string upperText(std::string_view s) { return mapChars(s, towupper_l); }

std::string_view firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len = utf8::decode(s, i, nullptr);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  const locale_t loc = utf8Locale();
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = utf8::decode(s, i, &cp);
    // The Unicode white space: the C library leaves out the no-break spaces.
    bool space = len != 0 && (cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xa0 ||
                              cp == 0x2007 || cp == 0x202f ||
                              (loc && iswspace_l(static_cast<wint_t>(cp), loc) != 0));
    // An invalid byte is not a space, so it becomes part of a word.
    if (len == 0) len = 1;
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // Closes a word that runs to the end: in "ab cd" the space at 2 closes "ab", and "cd", opened at
  // 3, is closed here.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace velqor::web
