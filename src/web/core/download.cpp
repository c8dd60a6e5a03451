#include "web/core/download.h"

#include <vector>

#include "base/strings.h"

namespace velqor::web {

std::string contentDisposition(std::string_view name) {
  std::string ascii;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    size_t n = str::decodeUTF8(name, i, &cp);
    if (n == 0) {  // a byte that is no character: one underscore of its own
      ascii += '_';
      i++;
      continue;
    }
    bool plain = cp >= 32 && cp <= 126 && cp != '"' && cp != ';' && cp != '\\';
    ascii += plain ? static_cast<char>(cp) : '_';
    i += n;
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string enc;
  for (unsigned char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      enc += static_cast<char>(c);
    } else {
      enc += '%';
      enc += hex[c >> 4];
      enc += hex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + enc;
}

bool sendStream(http::ResponseWriter& w, client::Reader& body, std::string* why) {
  constexpr size_t kPiece = 64 * 1024;
  std::vector<char> buf(kPiece);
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
