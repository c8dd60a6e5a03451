// The CSV writers: records from the input (fields separated by 0x1F,
// records by 0x1E). Read back as RFC 4180, the output gives the same
// fields; in downloads, cells a spreadsheet would take for formulas come
// back defused.
#include <string>
#include <vector>

#include "http/csv.h"
#include "input.h"
#include "web/core/csv.h"

using namespace velqor;

namespace {

using Records = std::vector<std::vector<std::string>>;

// A strict reader: quoted fields with doubled quotes, records ended by a line feed.
bool readCSV(std::string_view s, char comma, Records& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    std::vector<std::string> rec;
    for (;;) {
      std::string f;
      if (i < s.size() && s[i] == '"') {
        for (i++;; i++) {
          if (i >= s.size()) return false;
          if (s[i] == '"') {
            if (i + 1 < s.size() && s[i + 1] == '"') {
              f += '"';
              i++;
              continue;
            }
            i++;
            break;
          }
          f += s[i];
        }
      } else {
        while (i < s.size() && s[i] != comma && s[i] != '\n') {
          if (s[i] == '"' || s[i] == '\r') return false;  // must have been quoted
          f += s[i++];
        }
      }
      rec.push_back(std::move(f));
      if (i >= s.size()) return false;  // every record ends with a line feed
      if (s[i] == '\n') {
        i++;
        break;
      }
      if (s[i] != comma) return false;
      i++;
    }
    out.push_back(std::move(rec));
  }
  return true;
}

std::string show(const Records& r) {
  std::string out;
  for (auto& rec : r) {
    for (auto& f : rec) out += "[" + f + "]";
    out += "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Records recs;
  for (auto rec : fuzz::split(fuzz::text(data, size), '\x1e')) {
    recs.emplace_back();
    for (auto f : fuzz::split(rec, '\x1f')) recs.back().emplace_back(f);
  }

  const char comma = ",;\t|"[size % 4];
  std::string out;
  for (auto& rec : recs) csv::appendRecord(out, rec, comma);
  Records back;
  fuzz::check(readCSV(out, comma, back) && back == recs, "records change through CSV", show(recs) + "--\n" + out);

  std::string crlf;
  for (auto& rec : recs) csv::appendRecord(crlf, rec, comma, true);
  fuzz::check(crlf.ends_with("\r\n"), "a record without CR LF", crlf);

  Records rows(recs.begin() + 1, recs.end());
  auto file = web::formatCSV(recs[0], rows);
  fuzz::check(readCSV(file, ',', back) && back.size() == recs.size() && back[0] == recs[0],
              "a download changes its header", file);
  for (size_t i = 1; i < back.size(); i++)
    for (size_t j = 0; j < back[i].size(); j++) {
      fuzz::check(back[i][j] == web::csvSafe(recs[i][j]), "a cell changes in a download", file);
      fuzz::check(back[i][j].empty() || std::string_view("=+-@\t\r").find(back[i][j][0]) == std::string_view::npos,
                  "a formula reaches a download", back[i][j]);
    }
  return 0;
}
