// A streaming multipart reader: parts one after another, each read as it
// arrives; at most a few tens of KiB of the body are held at any time.
#include <algorithm>

#include "base/strings.h"
#include "http/http.h"
#include "http/internal.h"

namespace velqor::http {

namespace {
constexpr size_t kChunk = 32 * 1024;
constexpr size_t kMaxPreamble = 64 * 1024;
constexpr size_t kMaxPartHeader = 16 * 1024;

[[noreturn]] void broken(std::string_view why) { throw Error(ErrMultipart, why); }
}  // namespace

struct MultipartReader::Impl {
  Reader& src;
  std::string dashBoundary;  // "--B"
  std::string nl = "\r\n";
  std::string nlDashBoundary;  // nl + "--B"
  std::string buf;
  size_t pos = 0;
  bool srcEOF = false;
  bool started = false;   // the first delimiter was seen
  bool finished = false;  // the final delimiter was seen
  Part part;
  bool partOpen = false;

  Impl(Reader& r, std::string boundary) : src(r), dashBoundary("--" + boundary) {
    nlDashBoundary = nl + dashBoundary;
  }

  size_t avail() const { return buf.size() - pos; }

  // Reads more of the body; false at its end.
  bool fill() {
    if (srcEOF) return false;
    if (pos > 0 && pos >= buf.size() / 2) {
      buf.erase(0, pos);
      pos = 0;
    }
    size_t old = buf.size();
    buf.resize(old + kChunk);
    size_t n = src.read(buf.data() + old, kChunk);
    buf.resize(old + n);
    if (n == 0) srcEOF = true;
    return n > 0;
  }

  bool need(size_t n) {
    while (avail() < n)
      if (!fill()) return false;
    return true;
  }

  // After "--B": "--" ends the body; blanks or tabs then a line break start a
  // part; anything else means the text only began like a delimiter.
  // Returns 1 (delimiter, final), 2 (delimiter, next part), 0 (not one), -1 (need more).
  int afterDelimiter(size_t at, size_t& next) const {
    size_t i = at;
    if (i + 2 <= buf.size() && buf.compare(i, 2, "--") == 0) {
      next = i + 2;
      return 1;
    }
    if (i + 1 == buf.size() && buf[i] == '-') return -1;
    while (i < buf.size() && (buf[i] == ' ' || buf[i] == '\t')) i++;
    if (i >= buf.size()) return -1;
    if (buf[i] == '\n') {
      next = i + 1;
      return 2;
    }
    if (buf[i] == '\r') {
      if (i + 1 >= buf.size()) return -1;
      if (buf[i + 1] == '\n') {
        next = i + 2;
        return 2;
      }
    }
    return 0;
  }

  void findFirst() {
    // The body begins with "--B" or has a preamble that ends with a line break.
    for (size_t from = 0;;) {
      size_t i = std::string::npos;
      if (from == 0 && avail() >= dashBoundary.size() && buf.compare(pos, dashBoundary.size(), dashBoundary) == 0)
        i = pos;
      else {
        auto j = buf.find("\n" + dashBoundary, pos + from);
        if (j != std::string::npos) i = j + 1;
      }
      if (i == std::string::npos) {
        if (avail() > kMaxPreamble) broken("no boundary found");
        from = avail() > dashBoundary.size() + 1 ? avail() - dashBoundary.size() - 1 : 0;
        if (!fill()) broken("no boundary found");
        continue;
      }
      size_t next = 0;
      int k = afterDelimiter(i + dashBoundary.size(), next);
      if (k < 0) {
        from = i == pos ? 0 : i - 1 - pos;  // search again from the line break
        if (!fill()) broken("unexpected end of body");
        continue;
      }
      if (k == 0) {
        from = i - pos + 1;
        continue;
      }
      if (k == 2 && buf[next - 2] != '\r') nl = "\n";
      nlDashBoundary = nl + dashBoundary;
      started = true;
      pos = next;
      if (k == 1) finished = true;
      return;
    }
  }

  // Reads part headers up to the empty line.
  void readHeaders(Header& h) {
    std::string end = nl + nl;
    for (;;) {
      if (avail() >= nl.size() && buf.compare(pos, nl.size(), nl) == 0) {
        pos += nl.size();  // no headers at all
        return;
      }
      auto j = buf.find(end, pos);
      if (j != std::string::npos && j - pos > kMaxPartHeader) broken("part header too large");
      if (j != std::string::npos) {
        std::string_view block(buf.data() + pos, j - pos);
        for (auto line : str::split(block, nl)) {
          auto colon = line.find(':');
          if (colon == std::string_view::npos || colon == 0) broken("malformed part header");
          h.add(std::string(str::trimSpace(line.substr(0, colon))), std::string(str::trimSpace(line.substr(colon + 1))));
        }
        pos = j + end.size();
        return;
      }
      if (avail() > kMaxPartHeader) broken("part header too large");
      if (!fill()) broken("unexpected end of body");
    }
  }

  // Body bytes of the open part; 0 at its end (then the delimiter is consumed).
  size_t readPart(char* out, size_t n) {
    if (!partOpen || part.done_) return 0;
    for (;;) {
      // Look for nl + "--B" followed by what a delimiter allows.
      size_t from = pos;
      size_t undecided = std::string::npos;
      for (;;) {
        auto j = buf.find(nlDashBoundary, from);
        if (j == std::string::npos) break;
        size_t next = 0;
        int k = afterDelimiter(j + nlDashBoundary.size(), next);
        if (k < 0) {
          undecided = j;  // need more to tell
          break;
        }
        if (k == 0) {
          from = j + 1;
          continue;
        }
        if (j > pos) {
          size_t m = std::min(n, j - pos);
          std::copy_n(buf.data() + pos, m, out);
          pos += m;
          return m;
        }
        pos = next;
        part.done_ = true;
        if (k == 1) finished = true;
        return 0;
      }
      // Everything but a tail that may begin a delimiter can go out.
      size_t keep = nlDashBoundary.size() + 2;
      if (avail() > keep) {
        size_t m = std::min(n, avail() - keep);
        // Do not pass a candidate delimiter that is still undecided.
        if (undecided != std::string::npos && undecided - pos < m) m = undecided - pos;
        if (m > 0) {
          std::copy_n(buf.data() + pos, m, out);
          pos += m;
          return m;
        }
      }
      if (!fill()) broken("unexpected end of body");
    }
  }
};

std::string Part::formName() const {
  auto cd = header.get("Content-Disposition");
  auto semi = cd.find(';');
  if (str::toLower(str::trimSpace(std::string_view(cd).substr(0, semi))) != "form-data") return {};
  for (auto& [k, v] : detail::mediaParams(cd))
    if (k == "name") return v;
  return {};
}

std::string Part::fileName() const {
  std::string fn;
  for (auto& [k, v] : detail::mediaParams(header.get("Content-Disposition")))
    if (k == "filename") fn = v;
  if (fn.empty()) return {};
  while (fn.size() > 1 && fn.back() == '/') fn.pop_back();
  if (fn == "/") return fn;
  return fn.substr(fn.rfind('/') + 1);
}

size_t Part::read(char* buf, size_t n) {
  try {
    return mr_->p_->readPart(buf, n);
  } catch (...) {
    if (mr_->onBroken) mr_->onBroken();
    throw;
  }
}

MultipartReader::MultipartReader(Reader& body, std::string boundary)
    : p_(std::make_unique<Impl>(body, std::move(boundary))) {
  p_->part.mr_ = this;
}
MultipartReader::~MultipartReader() = default;
MultipartReader::MultipartReader(MultipartReader&& o) noexcept : onBroken(std::move(o.onBroken)), p_(std::move(o.p_)) {
  if (p_) p_->part.mr_ = this;
}

Part* MultipartReader::nextPart() {
  try {
    return next();
  } catch (...) {
    if (onBroken) onBroken();
    throw;
  }
}

Part* MultipartReader::next() {
  auto& p = *p_;
  if (p.partOpen && !p.part.done_) {
    char scratch[16384];
    while (p.readPart(scratch, sizeof scratch) > 0) {
    }
  }
  p.partOpen = false;
  if (!p.started) p.findFirst();
  if (p.finished) return nullptr;
  p.part.header = Header();
  p.part.done_ = false;
  p.readHeaders(p.part.header);
  p.partOpen = true;
  return &p.part;
}

}  // namespace velqor::http
