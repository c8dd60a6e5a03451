// CSV records as RFC 4180 quotes them: fields separated by commas, each
// record ended by a line feed (CR LF with useCRLF); a field is quoted when it
// holds the separator, a double quote, CR or LF, begins with white space, or
// is exactly "\." (a line of its own would end a PostgreSQL COPY); a double
// quote inside is doubled; an empty field stays empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace velqor::csv {

// Appends one record to out.
void appendRecord(std::string& out, const std::vector<std::string>& record, char comma = ',', bool useCRLF = false);

// Buffers records and writes them to a response in pieces; flush() at the end.
// Write errors (a client that went away) are remembered, not thrown.
class Writer {
 public:
  explicit Writer(http::ResponseWriter& w) : w_(w) {}
  char comma = ',';
  bool useCRLF = false;
  void write(const std::vector<std::string>& record);
  void flush();
  bool failed() const { return failed_; }

 private:
  http::ResponseWriter& w_;
  std::string buf_;
  bool failed_ = false;
};

}  // namespace velqor::csv
