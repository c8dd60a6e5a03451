// The env file: the connection string built from its text carries the
// password escaped, so the string always has the same shape.
#include <cctype>
#include <string>

#include "base/errors.h"
#include "cli.h"
#include "input.h"

using namespace velqor;

// Feeds the input to cmd::dsnFromEnv as the text of an env file and takes the result apart. A
// refusal by Error ends the run quietly; an accepted text must give the fixed head, the fixed tail
// and a password between them that is checked byte by byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dsn;
  try {
    dsn = cmd::dsnFromEnv(fuzz::text(data, size), "/etc/velqor/velqor.env");
  } catch (const Error&) {
    return 0;
  }
  const std::string_view head = "postgres://velqor:", tail = "@127.0.0.1:5432/velqor?sslmode=disable";
  // The strict size comparison refuses an empty password and keeps the length computed for pw from
  // wrapping below zero.
  fuzz::check(dsn.size() > head.size() + tail.size() && dsn.starts_with(head) && dsn.ends_with(tail),
              "a connection string of another shape", dsn);
  auto pw = std::string_view(dsn).substr(head.size(), dsn.size() - head.size() - tail.size());
  for (size_t i = 0; i < pw.size(); i++) {
    char c = pw[i];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (c == '%') {
      fuzz::check(i + 2 < pw.size() && std::isxdigit(static_cast<unsigned char>(pw[i + 1])) &&
                      std::isxdigit(static_cast<unsigned char>(pw[i + 2])),
                  "a broken escape in the password", dsn);
      // Skips the two hex digits; the loop's own step passes the '%', so after "%2F" at 0 the next
      // byte read is 3.
      i += 2;
    } else {
      fuzz::check(plain, "an unescaped byte in the password", dsn);
    }
  }
  return 0;
}
