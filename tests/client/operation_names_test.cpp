// The lists of operations in the subsystem headers name exactly the
// operations their .cpp files send, each once: the stand-in's check
// (tests/sim/operations_test.cpp) reads those lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "client/ops.h"

using namespace velqor;

namespace {

// The operation names the client's sources send: the name argument of call,
// callOrUnreadable, callOrdered and Daemon::Call.
std::set<std::string> sentBySources() {
  std::set<std::string> sent;
  const std::regex op(R"((?:call<[^>]*>|callOrUnreadable<[^>]*>|callOrdered<[^>]*>|\.Call)\((?:d, )?ctx, \"([a-z.]+)\")");
  const char* source = std::getenv("VELQOR_SOURCE_DIR");
  for (const auto& e : std::filesystem::directory_iterator(std::string(source ? source : VELQOR_SOURCE) + "/src/client/ops")) {
    if (e.path().extension() != ".cpp") continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    for (std::sregex_iterator it(s.begin(), s.end(), op), end; it != end; ++it) sent.insert((*it)[1]);
  }
  return sent;
}

TEST(OperationNames, ListExactlyWhatTheClientSends) {
  auto names = client::operationNames();
  std::set<std::string> listed;
  for (auto n : names) EXPECT_TRUE(listed.insert(std::string(n)).second) << n << " is listed twice";
  auto sent = sentBySources();
  ASSERT_FALSE(sent.empty());
  for (const auto& n : sent) EXPECT_TRUE(listed.contains(n)) << n << " is sent but not listed";
  for (const auto& n : listed) EXPECT_TRUE(sent.contains(n)) << n << " is listed but never sent";
}

}  // namespace
