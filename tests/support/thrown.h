// What a call throws, for tests that compare the text of a refusal.
#pragma once

#include <exception>
#include <string>

namespace testsupport {

// Runs f and returns the text of what it threw ("" when nothing).
template <class F>
std::string thrown(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace testsupport
