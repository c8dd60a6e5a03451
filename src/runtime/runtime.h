// The text forms of runtime apps and containers: environment variables,
// command lines, volume lines and the working directory. Pure functions of
// their input; a refusal is a velqor::Error whose text is the message shown
// to the user.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velqor::runtime {

// Variable name to value, in ascending byte order of the names.
using Env = std::map<std::string, std::string>;

inline constexpr std::size_t kMaxEnv = 100;
inline constexpr std::size_t kMaxVolumes = 16;

// A name the environment of a unit or a container can carry safely:
// [A-Za-z_][A-Za-z0-9_]*. Anything else (a line feed, "=", a blank) could
// change what the agent writes.
bool validEnvName(std::string_view name);

// One "KEY=value" per line; blank lines are skipped, trailing carriage returns
// dropped, the name trimmed and the value kept exactly as typed after the
// first "=". A later line replaces an earlier value of the same name.
// Refusals: "environment lines must look like KEY=value", the name rule, and
// "at most 100 environment variables"; a bad line wins over the count.
Env parseEnv(std::string_view text);

// The environment as text: one "KEY=value\n" per variable in name order;
// parseEnv of it gives the same variables back.
std::string envText(const Env& env);

// The lines of a text, each trimmed of white space, empty ones dropped.
std::vector<std::string> lines(std::string_view text);

// A folder of the owner's home mounted into a container.
struct Volume {
  std::string Source;  // relative to the owner's home, as typed
  std::string Target;  // absolute path in the container
  bool operator==(const Volume&) const = default;
};

// One "source:target" per line. Refusals: the format message, the
// relative-source message, the mount-separator message, then "at most 16
// volumes"; a bad line wins over the count.
std::vector<Volume> parseVolumes(std::string_view text);

// The app's working directory: the owner's home joined with the typed
// relative folder; none when the typed text is empty, absolute, holds "..",
// a control character, or names the home itself.
std::optional<std::string> workdir(std::string_view home, std::string_view typed);

// Whether s is an image reference: [registry[:port]/]name[/name...][:tag][@digest]
// with the usual spelling of each part (lower-case name components, tags of
// at most 128 word characters, dots and dashes, a digest as algorithm:hex).
// Length and the leading "-" are the caller's own rules.
bool imageReference(std::string_view s);

}  // namespace velqor::runtime
