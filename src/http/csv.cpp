/*
 * Turns rows of fields into CSV text and passes it to a response in pieces. Writer::write appends
 * each record to a buffer through appendRecord and sends it once it holds 4096 bytes, so the
 * caller must call flush() at the end or the last rows are lost. After a failed write, later
 * records are still accepted but dropped.
 */
#include "http/csv.h"

namespace velqor::csv {

namespace {
// Go's unicode.IsSpace for the first character of a field.
bool startsWithSpace(std::string_view f) {
  if (f.empty()) return false;
  unsigned char c = static_cast<unsigned char>(f[0]);
  if (c < 0x80) return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  // Decode one UTF-8 code point.
  uint32_t cp = 0;
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || f.size() < n) return false;
  // Keeps the payload bits of the lead byte: for E3 80 80, n is 3, the mask is 0x0F, and the loop
  // arrives at 0x3000.
  cp = c & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; i++) cp = (cp << 6) | (static_cast<unsigned char>(f[i]) & 0x3F);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool needsQuotes(std::string_view f, char comma) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  for (char c : f)
    if (c == '\n' || c == '\r' || c == '"' || c == comma) return true;
  return startsWithSpace(f);
}
}  // namespace

void appendRecord(std::string& out, const std::vector<std::string>& record, char comma, bool useCRLF) {
  for (size_t i = 0; i < record.size(); i++) {
    if (i > 0) out += comma;
    const std::string& f = record[i];
    if (!needsQuotes(f, comma)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"')
        out += "\"\"";
      else if (c == '\r') {
        // With useCRLF a CR is dropped and each LF becomes CR LF, so a CR LF in the field is not
        // doubled.
        if (!useCRLF) out += '\r';
      } else if (c == '\n')
        out += useCRLF ? "\r\n" : "\n";
      else
        out += c;
    }
    out += '"';
  }
  out += useCRLF ? "\r\n" : "\n";
}

void Writer::write(const std::vector<std::string>& record) {
  appendRecord(buf_, record, comma, useCRLF);
  if (buf_.size() >= 4096) flush();
}

void Writer::flush() {
  if (!buf_.empty() && !failed_) failed_ = !w_.write(buf_);
  buf_.clear();
}

}  // namespace velqor::csv
