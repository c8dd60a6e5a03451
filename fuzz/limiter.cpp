// The limiter's reset file: the input is the file's content. Whatever it
// holds, the limiter keeps answering, and a key without failures is never
// blocked.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "auth/limiter.h"
#include "input.h"

using namespace velqor;

namespace {
const std::string& resetFile() {
  static const std::string path = [] {
    std::string p = "/tmp/velqor-fuzz-limiter-" + std::to_string(::getpid()) + ".json";
    std::atexit([] { std::remove(resetFile().c_str()); });
    return p;
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(resetFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // 2026-12-17 12:00:00 UTC.
  auto t = auth::Limiter::Clock::time_point(std::chrono::seconds(1797508800));
  auth::Limiter lim(resetFile(), [t] { return t; });
  for (int i = 0; i < 8; i++) {
    lim.Fail("a");
    lim.Fail("198.51.100.7");
  }
  bool a = lim.Blocked("a");
  bool ip = lim.Blocked("198.51.100.7");
  fuzz::check(!lim.Blocked("b"), "a key without failures is blocked");
  // The file is applied once: asking again gives the same answers.
  fuzz::check(lim.Blocked("a") == a && lim.Blocked("198.51.100.7") == ip, "the answer changed without a new file");
  return 0;
}
