// The read position in one domain's access log, exchanged with the agent's
// traffic scan and kept by the store between scans.
#pragma once

#include <cstdint>

namespace velqor::traffic {

struct Cursor {
  uint64_t Inode = 0;  // the log file's inode number (JSON "inode")
  int64_t Offset = 0;  // byte position after the last line read (JSON "offset")
  bool operator==(const Cursor&) const = default;
};

}  // namespace velqor::traffic
