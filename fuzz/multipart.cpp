// The streaming multipart reader: the first line is the Content-Type, the
// rest the body. The body arrives in pieces of a size the input picks; what
// the reader yields must not depend on how the body was cut into pieces.
#include <algorithm>
#include <string>

#include "http/http.h"
#include "http/httptest.h"
#include "input.h"

using namespace velqor;

namespace {

class Pieces : public http::BodySource {
 public:
  Pieces(std::string_view s, size_t piece) : s_(s), piece_(piece) {}
  size_t read(char* buf, size_t n) override {
    size_t m = std::min({n, piece_, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, m, buf);
    pos_ += m;
    return m;
  }

 private:
  std::string_view s_;
  size_t piece_;
  size_t pos_ = 0;
};

// Everything the reader yields, or "error" after what it yielded before.
std::string transcript(std::string_view contentType, std::string_view body, size_t piece, size_t readSize) {
  auto r = http::test::newRequest("POST", "/upload");
  r->header.set("Content-Type", contentType);
  r->setBodySource(std::make_shared<Pieces>(body, piece));
  std::string out;
  try {
    auto& mr = r->multipartReader();
    for (int i = 0; i < 64; i++) {
      auto* part = mr.nextPart();
      if (!part) return out + "end";
      out += "part name=" + part->formName() + " file=" + part->fileName() + "\n";
      for (auto& [k, v] : part->header) out += k + ": " + v + "\n";
      // Every other part is skipped unread, the rest read in small steps.
      if (i % 2 == 1) continue;
      std::string buf(readSize, '\0');
      for (size_t n; (n = part->read(buf.data(), buf.size())) > 0;) out.append(buf.data(), n);
      out += "\n";
    }
    return out + "more";
  } catch (const Error&) {
    return "error";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader's own limits (preamble, part header) lie far above this.
  if (size > 8192) return 0;
  auto in = fuzz::text(data, size);
  auto ct = fuzz::take(in, '\n');
  size_t piece = 1 + size % 7;
  size_t readSize = 1 + size % 5;
  auto small = transcript(ct, in, piece, readSize);
  auto whole = transcript(ct, in, 1 << 20, 1 << 16);
  fuzz::check(small == whole, "the parts depend on how the body arrives", small + "\n<>\n" + whole);
  return 0;
}
