/*
 * Streams a body to the browser in pieces of up to 64 KiB, aborting the answer when either side
 * fails.
 */
#include "web/core/download.h"

#include <vector>


namespace velqor::web {

bool sendStream(http::ResponseWriter& w, client::Reader& body, std::string* why) {
  constexpr size_t kPiece = 64 * 1024;
  std::vector<char> buf(kPiece);
  // Sent before the first read, so even an immediate read error can only abort, not change the
  // status.
  w.writeHeader(200);
  for (;;) {
    size_t n = 0;
    try {
      n = body.read(buf.data(), buf.size());
    } catch (const std::exception& e) {
      if (why) *why = e.what();
      w.abort();
      return false;
    }
    if (n == 0) break;
    if (!w.write(std::string_view(buf.data(), n))) {
      if (why) *why = "the browser closed the connection";
      w.abort();
      return false;
    }
    w.flush();
  }
  return true;
}

}  // namespace velqor::web
