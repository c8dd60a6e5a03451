// Unicode-aware text helpers of the pages: case mapping for searching and
// the avatar letters, and cutting texts by characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace velqor::web {

using str::lowerText;
using str::upperText;

// The first n characters of s (all of it when it has fewer).
std::string_view firstChars(std::string_view s, size_t n);

// The words of s, separated by runs of Unicode white space.
std::vector<std::string_view> words(std::string_view s);

}  // namespace velqor::web
