// Requests: the body through its limit, forms, path values.
#include <cstring>

#include "base/strings.h"
#include "http/http.h"
#include "http/internal.h"

namespace velqor::http {

// Feeds the request body to its consumers and turns it into form values. Bytes come from src_
// through Request::read, which enforces limit_ and counts in readSoFar_; readAll, parseForm and
// the multipart reader all draw on that one stream, so what one consumes is gone for the others.
// The first parseForm call fills postForm and form, and formValue and postFormValue then answer
// from those.
const Sentinel ErrBodyTooLarge{"http: request body too large"};
const Sentinel ErrReadTimeout{"i/o timeout"};
const Sentinel ErrUnexpectedEOF{"unexpected EOF"};
const Sentinel ErrNotMultipart{"request Content-Type isn't multipart/form-data"};
const Sentinel ErrMissingBoundary{"no multipart boundary param in Content-Type"};
const Sentinel ErrMultipart{"multipart: malformed body"};
const Sentinel ErrBodyRead{"http: body read failed"};

std::string Reader::readAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = read(buf, sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// bodyReader_ points back at this object, so it is valid while the request stays at this address.
Request::Request() : ctx_(Context::background()) { bodyReader_.r = this; }
Request::~Request() = default;

std::string Request::pathValue(std::string_view name) const {
  for (auto& [k, v] : pathValues_)
    if (k == name) return v;
  return {};
}

// Overwrites an existing name, which keeps names unique for the first-match search in pathValue.
void Request::setPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : pathValues_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  pathValues_.emplace_back(std::string(name), std::move(value));
}

void Request::setReadDeadlineAt(std::optional<Clock::time_point> t) {
  if (src_) src_->setReadDeadline(t);
}

// With limit_ 10 and a 12-byte body, a large read asks for 11 bytes, gets 11, hands out 10 and
// sets tooLarge_; the next call throws. A body of exactly 10 bytes ends with the usual 0.
size_t Request::read(char* buf, size_t n) {
  if (!src_ || n == 0) return 0;
  if (tooLarge_) throw Error(ErrBodyTooLarge);
  size_t want = n;
  if (limit_ >= 0) {
    // Ask for one byte past the limit so that a longer body is noticed.
    int64_t left = limit_ - readSoFar_ + 1;
    if (static_cast<int64_t>(want) > left) want = static_cast<size_t>(left);
  }
  size_t got = src_->read(buf, want);
  readSoFar_ += static_cast<int64_t>(got);
  if (limit_ >= 0 && readSoFar_ > limit_) {
    tooLarge_ = true;
    // The rest of the body stays unread, so the connection cannot carry another request.
    src_->closeAfterAnswer();
    got -= static_cast<size_t>(readSoFar_ - limit_);
    readSoFar_ = limit_;
    // Returning 0 here would look like the normal end of the body.
    if (got == 0) throw Error(ErrBodyTooLarge);
  }
  return got;
}

std::string Request::readAll() { return bodyReader_.readAll(); }

namespace {
// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view ct) {
  auto semi = ct.find(';');
  return str::toLower(str::trimSpace(ct.substr(0, semi)));
}
}  // namespace

void Request::parseForm() {
  if (formParsed_) return;
  // Set before the work: the body cannot be read twice, so a call after a failed one returns
  // without repeating the error.
  formParsed_ = true;
  std::string problem;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string ct = mediaType(header.get("Content-Type"));
    if (ct == "application/x-www-form-urlencoded") {
      std::string body;
      try {
        body = readAll();
      } catch (...) {
        // Keep the query values usable; report the body's failure.
        form = postForm;
        parseQuery(url.rawQuery, form);
        throw;
      }
      problem = parseQuery(body, postForm);
    }
  }
  form = postForm;
  auto qp = parseQuery(url.rawQuery, form);
  // Both sources are parsed before anything is thrown; the body's problem is reported ahead of the
  // query's.
  if (problem.empty()) problem = qp;
  if (!problem.empty()) throw Error(problem);
}

std::string Request::formValue(std::string_view key) {
  // A failed parse looks like a missing key here. A caller who needs the error must call parseForm
  // first.
  try {
    parseForm();
  } catch (const std::exception&) {
  }
  return form.get(key);
}

std::string Request::postFormValue(std::string_view key) {
  try {
    parseForm();
  } catch (const std::exception&) {
  }
  return postForm.get(key);
}

MultipartReader& Request::multipartReader() {
  if (mr_) throw Error("http: multipart handled by a previous call");
  std::string ct = header.get("Content-Type");
  std::string mt = mediaType(ct);
  if (mt != "multipart/form-data" && mt != "multipart/mixed") throw Error(ErrNotMultipart);
  auto params = detail::mediaParams(ct);
  std::string boundary;
  for (auto& [k, v] : params)
    if (k == "boundary") boundary = v;
  if (boundary.empty()) throw Error(ErrMissingBoundary);
  mr_ = std::make_unique<MultipartReader>(bodyReader_, boundary);
  // Captures src_ itself, not this request.
  mr_->onBroken = [src = src_] {
    if (src) src->closeAfterAnswer();
  };
  return *mr_;
}

std::unique_ptr<Hijacked> ResponseWriter::hijack() { throw Error("http: this response cannot take over the connection"); }

}  // namespace velqor::http
