/*
 * Builds a Request in memory and records what a handler answers, with no socket in between.
 * newRequest splits the target into host, path and query and wraps the body in a StringBody. In
 * the recorder the first status wins: write and flush settle on 200 when none was set, and that
 * moment copies the headers, so later changes to them do not show in sent.
 */
#include "http/httptest.h"

#include "base/strings.h"

namespace velqor::http::test {

namespace {
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  size_t read(char* buf, size_t n) override {
    // At the end of the string m is 0, and stays 0 on further calls.
    size_t m = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, m, buf);
    pos_ += m;
    return m;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};
}  // namespace

std::unique_ptr<Request> newRequest(std::string method, std::string_view target, std::string body) {
  auto r = std::make_unique<Request>();
  r->method = std::move(method);
  r->host = "example.com";
  // An absolute URL only when the target is not a path ("/x?u=http://y" is one).
  if (auto sep = target.find("://"); sep != std::string_view::npos && !target.starts_with("/")) {
    auto rest = target.substr(sep + 3);
    auto slash = rest.find_first_of("/?");
    r->host = std::string(rest.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  auto q = target.find('?');
  r->url.rawPath = std::string(target.substr(0, q));
  if (!pathUnescape(r->url.rawPath, r->url.path)) r->url.path = r->url.rawPath;
  if (q != std::string_view::npos) r->url.rawQuery = std::string(target.substr(q + 1));
  r->header.set("Host", r->host);
  r->remoteAddr = "192.0.2.1:1234";
  // The size must be taken before the next line moves body away.
  r->contentLength = static_cast<int64_t>(body.size());
  r->setBodySource(std::make_shared<StringBody>(std::move(body)));
  return r;
}

void ResponseRecorder::writeHeader(int status) {
  if (wroteHeader) return;
  wroteHeader = true;
  code = status;
  sent = h_;
}

bool ResponseRecorder::write(std::string_view data) {
  if (!wroteHeader) writeHeader(200);
  body.append(data);
  return true;
}

void ResponseRecorder::flush() {
  if (!wroteHeader) writeHeader(200);
  flushed = true;
}

}  // namespace velqor::http::test
