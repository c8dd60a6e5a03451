/*
 * Builds CSV text record by record and hands it to a sink in pieces, so the whole text need not be
 * held at once. Data cells pass through csvSafe before they are quoted; the header is written
 * without that step. formatCSV runs the same writer with a sink that collects the pieces.
 */
#include "web/csv.h"

#include <cstdint>

namespace velqor::web {

namespace {

// The first character of s decoded from UTF-8; 0xFFFD when it is not valid.
uint32_t firstRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // s must not be empty; needsQuotes returns before this for an empty field.
  unsigned char c = b(0);
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || s.size() < n) return 0xFFFD;
  // Keeps the lead byte's payload bits: for C2 A0 the mask is 0x1F, and 0x02 joined with 0x20
  // gives 0xA0, a no-break space.
  uint32_t r = c & (0x7F >> n);
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past the Unicode range count as not valid.
  if ((n == 3 && r < 0x800) || (n == 4 && r < 0x10000) || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) return 0xFFFD;
  return r;
}

// Unicode white space.
bool isSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  for (char c : f) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return isSpace(firstRune(f));
}

}  // namespace

// A spreadsheet can take a cell that starts this way for a formula; the apostrophe marks it as
// text, so -5 goes out as '-5.
std::string csvSafe(std::string_view cell) {
  if (!cell.empty()) {
    switch (cell[0]) {
      case '=': case '+': case '-': case '@': case '\t': case '\r':
        return "'" + std::string(cell);
      default:
        break;
    }
  }
  return std::string(cell);
}

void appendCSVRecord(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); i++) {
    if (i) out.push_back(',');
    const auto& f = fields[i];
    if (!needsQuotes(f)) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

void writeCSV(const CSVSink& sink, const std::vector<std::string>& header,
              const std::vector<std::vector<std::string>>& rows) {
  constexpr size_t kBuffer = 4096;
  std::string buf;
  bool open = true;
  auto flush = [&] {
    // Once the sink returns false it is not called again, and the row loop stops.
    if (open && !buf.empty()) open = sink(buf);
    buf.clear();
  };
  appendCSVRecord(buf, header);
  std::vector<std::string> safe;
  for (const auto& row : rows) {
    if (!open) return;
    safe.clear();
    for (const auto& cell : row) safe.push_back(csvSafe(cell));
    appendCSVRecord(buf, safe);
    // Checked after a whole record, so a piece never ends inside one and can be longer than
    // kBuffer.
    if (buf.size() >= kBuffer) flush();
  }
  // Sends what is left, which with no rows is the header alone.
  flush();
}

std::string formatCSV(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  writeCSV(
      [&](std::string_view piece) {
        out += piece;
        return true;
      },
      header, rows);
  return out;
}

std::vector<std::pair<std::string, std::string>> csvHeaders(const std::string& name) {
  return {{"Content-Type", "text/csv; charset=utf-8"},
          {"Content-Disposition", "attachment; filename=\"" + name + "\""},
          {"Cache-Control", "no-store"}};
}

}  // namespace velqor::web
