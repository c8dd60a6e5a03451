/*
 * Checks the fields of an FTP or SFTP login and writes the login as JSON for the agent. The two
 * patterns are compiled once, on first use, and leave the matching to the caller, while CheckDir
 * tests a directory itself and throws through bad(). to_json checks nothing.
 */
#include "ftp/ftp.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace velqor::ftp {

const Sentinel ErrInvalid{"invalid ftp request"};

Error bad(std::string_view detail) { return Error(ErrInvalid, detail); }

const re2::RE2& LoginPattern() {
  static const re2::RE2 re(R"(^[a-z][a-z0-9_]{2,31}$)");
  return re;
}

const re2::RE2& HashPattern() {
  static const re2::RE2 re(R"(^\$2[aby]\$(1[0-4]|0[4-9])\$[./A-Za-z0-9]{53}$)");
  return re;
}

void CheckDir(std::string_view dir) {
  if (dir.empty()) return;
  auto invalid = [&] { return bad("directory " + str::quote(dir)); };
  if (dir.size() > 255 || dir.front() == '/') throw invalid();
  for (char c : dir)
    if (c == ':' || c == '\n' || c == '\r' || c == '\0' || c == '\\') throw invalid();
  size_t start = 0;
  while (true) {
    auto slash = dir.find('/', start);
    auto seg = dir.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "a//b" and "a/" both give an empty segment here and are refused.
    if (seg.empty() || seg == "." || seg == "..") throw invalid();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

void to_json(nlohmann::ordered_json& j, const Account& a) {
  j = {{"login", a.Login}, {"owner", a.Owner}, {"parent", a.Parent}, {"hash", a.Hash}, {"dir", a.Dir}};
}

}  // namespace velqor::ftp
