// Small text helpers, among them the quoting and path rules that the panel's
// messages and stored formats were defined with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velqor::str {

// Double-quoted text with control and non-printable characters escaped
// (\a \b \f \n \r \t \v \\ \" and \xNN, \uNNNN, \UNNNNNNNN), printable
// Unicode kept as it is; invalid UTF-8 bytes become \xNN.
std::string quote(std::string_view s);

// UTF-8. decodeUTF8: the character at s[i], its length in bytes (1 to 4), or
// 0 for an invalid or truncated sequence (overlong forms, surrogates and
// anything past U+10FFFF included); the code point goes to *cp unless cp is
// null. appendUTF8 writes a valid code point's bytes.
std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t* cp = nullptr);
void appendUTF8(std::string& out, char32_t cp);
bool validUTF8(std::string_view s);
// The Unicode white space (White_Space: the ASCII blanks, NEL, the no-break
// spaces, the typographic spaces and the line and paragraph separators).
bool unicodeSpace(char32_t cp);
// The Unicode lower- and upper-case mapping of each character (the C.UTF-8
// tables, whatever the process locale is); bytes that are not valid UTF-8 are
// kept as they are.
std::string lowerText(std::string_view s);
std::string upperText(std::string_view s);

std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
std::vector<std::string_view> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool containsFold(std::string_view s, std::string_view sub);

// Every byte but ASCII letters, digits and - _ . ~ becomes %XX (upper-case hex).
std::string percentEscapeStrict(std::string_view s);
// The same with a blank written as '+' (form and query encoding).
std::string queryEscape(std::string_view s);

// Lexical path cleaning: one slash between elements, . removed, .. resolved,
// a rooted path never climbs above /, trailing slash dropped; "" becomes ".".
std::string cleanPath(std::string_view p);

// Decimal integer with an optional sign, nothing else (no blanks); false on
// overflow or any other byte.
bool parseInt64(std::string_view s, int64_t& out);

std::string hex(std::string_view bytes);
std::string base64Encode(std::string_view bytes);
std::string base64URLEncode(std::string_view bytes);  // no padding
bool base64Decode(std::string_view text, std::string& out);  // standard, padded
bool base64URLDecode(std::string_view text, std::string& out);  // no padding

// A printf-style formatter into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace velqor::str
