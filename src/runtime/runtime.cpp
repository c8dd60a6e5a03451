/*
 * Turns the text of a runtime's settings into checked values: environment variables, volumes, a
 * working directory and an image reference. The functions keep no state between calls. The two
 * parsers throw Error at the first bad line and check their limit on the number of entries last,
 * whereas the working directory comes back as nullopt and the name and image checks as false.
 */
#include "runtime/runtime.h"

#include <algorithm>

#include "base/errors.h"
#include "base/strings.h"

#include <re2/re2.h>

namespace velqor::runtime {

namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there, so
// below 0x20, and would count as a control character.
bool isControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

bool hasControl(std::string_view s) { return std::any_of(s.begin(), s.end(), isControl); }

}  // namespace

bool validEnvName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Env parseEnv(std::string_view text) {
  Env env;
  for (auto line : str::split(text, "\n")) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trimmed for this test only: the line itself keeps its spaces, so a value keeps those at
    // either end.
    if (str::trimSpace(line).empty()) continue;
    // The first '=' splits, so "A=b=c" gives A the value "b=c". A line without one leaves name
    // empty and fails just as "=x" does.
    auto eq = line.find('=');
    auto name = eq == std::string_view::npos ? std::string_view() : str::trimSpace(line.substr(0, eq));
    if (name.empty()) throw Error("environment lines must look like KEY=value");
    if (!validEnvName(name))
      throw Error("environment variable names are letters, digits and _, not beginning with a digit: " +
                  str::quote(name));
    // A repeated name overwrites the earlier value, so the limit below counts distinct names.
    env[std::string(name)] = std::string(line.substr(eq + 1));
  }
  if (env.size() > kMaxEnv) throw Error("at most 100 environment variables");
  return env;
}

// Writes the form parseEnv reads. Values that came from parseEnv hold no newline and so read back
// unchanged.
std::string envText(const Env& env) {
  std::string out;
  for (const auto& [name, value] : env) out += name + "=" + value + "\n";
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : str::split(text, "\n"))
    if (auto t = str::trimSpace(line); !t.empty()) out.emplace_back(t);
  return out;
}

std::vector<Volume> parseVolumes(std::string_view text) {
  std::vector<Volume> out;
  for (const auto& line : lines(text)) {
    // With "a:/b:ro" the target becomes "/b:ro", which the check for ':' below refuses.
    auto colon = line.find(':');
    std::string_view source, target;
    if (colon != std::string::npos) {
      source = str::trimSpace(std::string_view(line).substr(0, colon));
      target = str::trimSpace(std::string_view(line).substr(colon + 1));
    }
    if (source.empty() || target.empty() || target[0] != '/')
      throw Error("volumes must look like data/db:/var/lib/data, one per line");
    // Whole path elements are compared: "a/../b" is refused, "a..b" is not.
    bool dotdot = false;
    for (auto el : str::split(source, "/")) dotdot = dotdot || el == "..";
    if (source[0] == '/' || dotdot)
      throw Error("a volume source is a directory relative to the owner's home (no leading slash, no ..)");
    // The agent hands both paths on in a mount string, where ":" and
    // "," separate options and quotes change how it is read.
    if (target.find_first_of(":,\"") != std::string_view::npos || source.find_first_of(",\"") != std::string_view::npos ||
        hasControl(source) || hasControl(target))
      throw Error("volume paths may not contain ':', ',', '\"' or control characters");
    out.push_back({std::string(source), std::string(target)});
  }
  if (out.size() > kMaxVolumes) throw Error("at most 16 volumes");
  return out;
}

std::optional<std::string> workdir(std::string_view home, std::string_view typed) {
  // Stricter than parseVolumes: two dots in a row are refused even inside a name.
  if (typed.empty() || typed[0] == '/' || typed.find("..") != std::string_view::npos || hasControl(typed))
    return std::nullopt;
  // The leading slash also separates the result from home when the two are joined.
  auto rel = str::cleanPath("/" + std::string(typed));
  if (rel == "/") return std::nullopt;
  return str::cleanPath(std::string(home) + rel);
}

bool imageReference(std::string_view s) {
  // One pattern for the whole grammar: a registry host (with a dot or a
  // port, or "localhost") may lead; every path component is lower-case
  // letters and digits joined by ".", "_", "__" or dashes.
  static const RE2 re(
      "(?:(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)*(?::[0-9]+)?)/)?"
      "[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*"
      "(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*"
      "(?::[A-Za-z0-9_][A-Za-z0-9_.-]{0,127})?"
      "(?:@[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,})?");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

}  // namespace velqor::runtime
