/*
 * Screens and normalizes sign-in text: PlainText and PrintableLogin walk it one code point at a
 * time with the same two tests, one refusing what the other replaces.
 */
#include "auth/login.h"

#include "base/strings.h"

namespace velqor::auth {

namespace {

bool control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

}  // namespace

bool PlainText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = str::decodeUTF8(text, i, &cp);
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
    size_t len = str::decodeUTF8(login, i, &cp);
    if (len == 0 || control(cp)) {
      out += '?';
      // A failed decode has length 0, so one byte is skipped to keep the loop moving; a two-byte
      // control such as U+0085 gives a single '?'.
      i += len == 0 ? 1 : len;
      continue;
    }
    out.append(login.substr(i, len));
    i += len;
  }
  return out;
}

bool ValidLogin(std::string_view login) { return login.size() <= kMaxLoginBytes && PlainText(login); }

std::string FoldLogin(std::string_view login) { return str::lowerText(login); }

}  // namespace velqor::auth
