// The start page of new sites: the page a new site's folder starts with,
// set by administrators for every new site and by resellers for theirs.
#pragma once

#include <string>

namespace velqor::web {

inline constexpr int kStartPageMaxKB = 256;

// A posted page checked for storing.
struct startPageInput {
  std::string Page;   // as posted, CR LF turned into LF ("" for the default page)
  std::string Value;  // what to store: "" when the page is blank
  std::string Error;  // the form's message; "" when the page may be stored
};
startPageInput checkStartPage(const std::string& posted, bool useDefault);

}  // namespace velqor::web
