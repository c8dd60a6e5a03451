// Paths and names of the file manager: what the panel passes on to the agent
// for a home folder, and what it refuses before asking. The panel never
// touches the file system itself; these rules only decide which texts reach
// the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"

namespace velqor::files {

// "invalid path": every refusal of Clean is this very value.
extern const Sentinel ErrInvalidPath;

// One directory entry as the agent lists it.
struct Entry {
  std::string Name;                               // "name"
  bool Dir = false;                               // "dir"
  bool Link = false;                              // "link": a symbolic link
  int64_t Size = 0;                               // "size", bytes
  std::chrono::system_clock::time_point ModTime{};  // "mod_time"
  std::string Mode;                               // "mode": the permission string as the agent writes it
};

// A path inside a home, relative to it: "." is the home itself. A path given
// as absolute is read relative to the home. Throws Error(ErrInvalidPath) for
// a NUL byte, more than 4,096 bytes, a raw part ".." or longer than 255 bytes,
// or a control character (below U+0020, U+007F) after cleaning.
std::string Clean(std::string_view path);

// Whether Clean accepts the text as it is (no throw).
bool valid(std::string_view path);

// The message for an unusable name of a new folder or file (trimmed by the
// caller), "" when the name is fine. Refuses what Clean would refuse in a
// path, so that nothing is made that cannot be opened again.
std::string leafProblem(std::string_view name);

// The base name of an uploaded part's file name (a browser's C:\x\y.pdf gives
// y.pdf); "" when the file is to be skipped.
std::string safeBase(std::string_view name);

// The Content-Disposition value of a download of a file named name: an ASCII
// stand-in name and the UTF-8 name percent-encoded.
std::string contentDisposition(std::string_view name);

}  // namespace velqor::files
