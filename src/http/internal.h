// Private to src/http: the socket with poll() deadlines, the connection taken
// over by a WebSocket, and small parsers shared by the files of the package.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"

namespace velqor::http {

namespace detail {

// A connected socket whose reads honour a deadline and whose writes fail
// after a stretch without progress. Blocking semantics over a non-blocking fd.
class Conn {
 public:
  enum class Status { Ok, Eof, Timeout, Error };

  explicit Conn(int fd);
  ~Conn();  // closes the fd unless released
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

  std::optional<Clock::time_point> readDeadline;
  Clock::duration writeTimeout = std::chrono::seconds(120);

  // Reads what is there (at least one byte), 0 with Eof at the end.
  Status readSome(char* buf, size_t n, size_t& got);
  // Waits until a byte can be read or the deadline passes.
  Status waitReadable(std::optional<Clock::time_point> deadline);
  bool writeAll(std::string_view data);
  bool writeAll(std::vector<iovec> iov);
  int lastErrno() const { return err_; }

 private:
  int fd_;
  int err_ = 0;
};

// The parameters of a Content-Type or Content-Disposition value, names in
// lower case; quoted strings unquoted, RFC 2231 extended values (name*=)
// decoded from UTF-8 and stored under the plain name.
std::vector<std::pair<std::string, std::string>> mediaParams(std::string_view value);

// "Tue, 10 Nov 2009 23:00:00 GMT" for now (cached per second).
std::string httpDate();

}  // namespace detail

}  // namespace velqor::http
