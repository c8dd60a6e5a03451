/*
 * Writes tables as CSV, into one string or piece by piece to a sink such as a browser's
 * connection. sendCSV and formatCSV both go through writeCSV, which feeds a CSVWriter that gathers
 * records and hands them on. Once the sink returns false, the writer accepts nothing more.
 */
#include "web/core/csv.h"

#include "http/csv.h"
#include "http/http.h"

namespace velqor::web {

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

void appendCSVRecord(std::string& out, const std::vector<std::string>& fields) { csv::appendRecord(out, fields); }

bool CSVWriter::record(const std::vector<std::string>& fields) {
  if (!open_) return false;
  appendCSVRecord(buf_, fields);
  // The size is checked after a whole record is added, so a piece may exceed kBuffer but ends at a
  // record's end.
  return buf_.size() < kBuffer || flush();
}

bool CSVWriter::flush() {
  if (open_ && !buf_.empty()) open_ = sink_(buf_);
  // Emptied even after a refusal, so the buffer does not keep data nobody will take.
  buf_.clear();
  return open_;
}

void writeCSV(const CSVSink& sink, const std::vector<std::string>& header,
              const std::vector<std::vector<std::string>>& rows) {
  CSVWriter out(sink);
  out.record(header);
  std::vector<std::string> safe;
  for (const auto& row : rows) {
    safe.clear();
    for (const auto& cell : row) safe.push_back(csvSafe(cell));
    if (!out.record(safe)) return;
  }
  // Without this the last records, still below the buffer limit, would be lost.
  out.flush();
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

namespace velqor::web {

void sendCSV(http::ResponseWriter& w, const std::string& name, const std::vector<std::string>& header,
             const std::vector<std::vector<std::string>>& rows) {
  // Headers have to be set before writeHeader sends them.
  for (const auto& [k, v] : csvHeaders(name)) w.header().set(k, v);
  w.writeHeader(200);
  writeCSV([&](std::string_view piece) { return w.write(piece); }, header, rows);
}

}  // namespace velqor::web
