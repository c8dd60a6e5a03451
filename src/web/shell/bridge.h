// The terminal's WebSocket bridge (private to the shell area).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "web/core/page.h"

namespace velqor::web {

// One message of the browser: input, the terminal's size, or the end of the
// session. Keys that are absent keep their defaults.
struct shellMessage {
  std::string Data;  // "d"
  int64_t Cols = 0;  // "c"
  int64_t Rows = 0;  // "r"
  bool Kill = false;  // "k"
};
// nullopt when the text is not a JSON object of those keys and types.
std::optional<shellMessage> parseShellMessage(const std::string& text);

// GET /shell/ws.
void shellSocket(Page& p);

}  // namespace velqor::web
