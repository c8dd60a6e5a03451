// CSV downloads: cells that a spreadsheet cannot take for formulas, quoting
// as RFC 4180 with line-feed record ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velqor::web {

// The cell with a single quote in front when it begins with '=', '+', '-',
// '@', a tab or a carriage return; any other cell (and "") unchanged.
std::string csvSafe(std::string_view cell);

// Appends one record: fields separated by commas, quoted where needed, ended
// by a line feed.
void appendCSVRecord(std::string& out, const std::vector<std::string>& fields);

// Receives the output in pieces; returning false drops the rest (a browser
// that went away).
using CSVSink = std::function<bool(std::string_view)>;

// A CSV written one record at a time through a buffer of about 4 KiB that
// goes to the sink when full and at flush(): what the exports stream with.
class CSVWriter {
 public:
  explicit CSVWriter(CSVSink sink) : sink_(std::move(sink)) {}
  // Appends one record with its fields as given (the caller puts the cells
  // that need it through csvSafe). False once the sink has refused: the
  // rest is dropped.
  bool record(const std::vector<std::string>& fields);
  // Sends what is buffered; false once the sink has refused.
  bool flush();

 private:
  static constexpr size_t kBuffer = 4096;
  CSVSink sink_;
  std::string buf_;
  bool open_ = true;
};

// The header row unchanged, then every row with each cell through csvSafe.
// Output goes to sink in buffered pieces of about 4 KiB.
void writeCSV(const CSVSink& sink, const std::vector<std::string>& header,
              const std::vector<std::vector<std::string>>& rows);
// The same into one string.
std::string formatCSV(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// The headers of a CSV download named name (status 200).
std::vector<std::pair<std::string, std::string>> csvHeaders(const std::string& name);

}  // namespace velqor::web

namespace velqor::http {
class ResponseWriter;
}

namespace velqor::web {

// Sends the rows as a CSV download named name; a browser that went away
// only ends the writing.
void sendCSV(http::ResponseWriter& w, const std::string& name, const std::vector<std::string>& header,
             const std::vector<std::vector<std::string>>& rows);

}  // namespace velqor::web
