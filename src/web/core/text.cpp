/*
 * Both functions step through UTF-8 one decoded character at a time and return views into the
 * caller's text, which must outlive them.
 */
#include "web/core/text.h"

namespace velqor::web {

std::string_view firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len = str::decodeUTF8(s, i);
    // A byte that does not decode counts as one character, so the loop still moves on.
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = str::decodeUTF8(s, i, &cp);
    bool space = len != 0 && str::unicodeSpace(cp);
    // A byte that does not decode counts as part of a word.
    if (len == 0) len = 1;
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace velqor::web
