// Unicode-aware text helpers of the pages: case mapping for searching and
// the avatar letters, and UTF-8 stepping for cutting texts by characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velqor::web {

namespace utf8 {
// Decodes the character at s[i]: its length in bytes, 0 for an invalid or
// truncated sequence. The code point goes to *cp unless cp is null.
size_t decode(std::string_view s, size_t i, char32_t* cp);
void encode(char32_t cp, std::string& out);
}  // namespace utf8

// The Unicode lower- and upper-case mapping of each character; bytes that
// are not valid UTF-8 are kept as they are.
std::string lowerText(std::string_view s);
std::string upperText(std::string_view s);

// The first n characters of s (all of it when it has fewer).
std::string_view firstChars(std::string_view s, size_t n);

// The words of s, separated by runs of Unicode white space.
std::vector<std::string_view> words(std::string_view s);

}  // namespace velqor::web
