// In-process requests and a response recorder, for handler tests that run
// the whole chain without sockets.
#pragma once

#include <memory>
#include <string>

#include "http/http.h"

namespace velqor::http::test {

// A request for target ("/path?query" or "http://host/path"): Host
// "example.com" unless the target names one, remote address "192.0.2.1:1234",
// the body given (Content-Length set when it is not empty).
std::unique_ptr<Request> newRequest(std::string method, std::string_view target, std::string body = "");

// Records the answer: code (200 when the handler wrote without a status),
// the headers as sent (snapshot at the first writeHeader/write) and the body.
class ResponseRecorder : public ResponseWriter {
 public:
  int code = 200;
  bool wroteHeader = false;
  bool flushed = false;
  std::string body;
  Header sent;  // the headers at the time the status was written

  Header& header() override { return h_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  void flush() override;
  int status() const override { return wroteHeader ? code : 0; }
  void abort() override { aborted_ = true; }
  bool aborted() const override { return aborted_; }
  // The headers as a client sees them (those live now when nothing was written).
  const Header& result() const { return wroteHeader ? sent : h_; }

 private:
  Header h_;
  bool aborted_ = false;
};

}  // namespace velqor::http::test
