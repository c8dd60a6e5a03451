// How agent failures read for users, and the number fields of forms.
#include <gtest/gtest.h>

#include "client/client.h"
#include "support/sim.h"
#include "web/core/server.h"

using namespace velqor;
using web::atoiRange;
using web::daemonMessage;

namespace {

// Whether s is well-formed UTF-8 (no sequence cut short).
bool wholeUTF8(const std::string& s) {
  // The loop header has no increment: i moves by the length of each character at the end of the
  // body, so it lands on a lead byte every time round.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length: 0xC3 means 2 bytes, 0xE2 means 3, 0xF0 means 4. A
    // continuation byte (0x80 to 0xBF) standing where a character should start gives 0 and fails
    // the next check.
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The prefix goes only when the text starts with "velqord:", and then everything up to the first
// ": " goes with it. So "velqord:x then: y" becomes "y", while "cannot reach velqord: ..." keeps
// its start. The limit of 300 bytes counts after that removal, which is why the prefix and 300
// letters still yield all 300 letters.
TEST(DaemonMessage, PrefixAndLength) {
  const std::string a299(299, 'a'), a300(300, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"velqord: zone not found (HTTP 404)", "zone not found (HTTP 404)"},
      {"velqord: a: b (HTTP 400)", "a: b (HTTP 400)"},  // only the first ": " goes
      {"velqord:no blank", "velqord:no blank"},
      {"velqord:x then: y", "y"},
      {"cannot reach velqord: dial unix /run/velqor/agent.sock: connect: no such file or directory",
       "cannot reach velqord: dial unix /run/velqor/agent.sock: connect: no such file or directory"},
      {"velqord returned an invalid response", "velqord returned an invalid response"},
      {"", ""},
      {a300, a300},
      {a300 + "b", a300},
      {"velqord: " + a300 + " (HTTP 500)", a300},
      // A character across the limit goes whole: never a broken sequence.
      {a299 + "\xC3\xA4" + "tail", a299},                         // 2 bytes at 299-300
      {std::string(298, 'a') + "\xE2\x82\xAC" + "x", std::string(298, 'a')},   // 3 bytes at 298-300
      {std::string(297, 'a') + "\xF0\x9F\x98\x80" + "x", std::string(297, 'a')},  // 4 bytes at 297-300
      {std::string(297, 'a') + "\xE2\x82\xAC" + "x", std::string(297, 'a') + "\xE2\x82\xAC"},  // ends at 299
      // Bytes that are not UTF-8 are cut by count.
      {a299 + "\x80\x80\x80\x80", a299 + "\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daemonMessage(c.in), c.want) << c.in.substr(0, 60);
    EXPECT_LE(daemonMessage(c.in).size(), 300u);
  }
  std::string umlauts;
  for (int i = 0; i < 400; i++) umlauts += "\xC3\xA4";
  // Shifting the two-byte characters by 0 to 3 letters moves the limit between and inside them.
  // With lead 0, 150 characters fill exactly 300 bytes; with lead 1, the letter and 149 characters
  // make 299 and the next would need byte 301, so it is dropped whole.
  for (size_t lead = 0; lead < 4; lead++) {
    auto out = daemonMessage(std::string(lead, 'a') + umlauts);
    EXPECT_TRUE(wholeUTF8(out)) << lead;
    EXPECT_GE(out.size(), 299u);
  }
}

TEST(DaemonMessage, RefusalsOfTheRealClient) {
  testsim::SimProcess sim;
  client::Client agent(sim.socket);
  auto ctx = Context::background();
  // Arms the simulator through the same client: the app.start call below is then refused with this
  // status and message.
  agent.Call(ctx, "sim.fail", {{"op", "app.start"}, {"status", 404}, {"message", "app web of ann not found"}});
  try {
    agent.Call(ctx, "app.start", {{"username", "ann"}, {"name", "web"}});
    FAIL() << "no refusal";
  } catch (const std::exception& e) {
    EXPECT_EQ(daemonMessage(e), "app web of ann not found (HTTP 404)");
  }
  // Nothing listens on this path, so the call fails while connecting. Building the client stands
  // outside the try block and must not throw.
  client::Client gone(sim.dir + "/nothing.sock");
  try {
    gone.Call(ctx, "app.start", nlohmann::json::object());
    FAIL() << "reached nothing";
  } catch (const std::exception& e) {
    EXPECT_EQ(daemonMessage(e).rfind("cannot reach velqord: ", 0), 0u) << e.what();
  }
}

// Both bounds are inclusive, blanks around the number are dropped, and the whole remaining text
// must be decimal digits after at most one sign. Malformed, out-of-range and overflowing input all
// give nullopt, so a caller cannot tell them apart.
TEST(AtoiRange, WholeNumbersWithinTheRange) {
  struct Case {
    std::string in;
    int64_t min, max;
    std::optional<int64_t> want;
  } cases[] = {
      {" 12 ", 0, 100, 12},
      {"\t7\n", 0, 100, 7},
      {"100", 0, 100, 100},
      {"0", 0, 100, 0},
      {"+5", 0, 100, 5},
      {"-5", -10, 10, -5},
      {"007", 0, 100, 7},
      {"101", 0, 100, std::nullopt},
      {"-1", 0, 100, std::nullopt},
      {"-0", 0, 100, 0},
      {"abc", 0, 100, std::nullopt},
      {"1.5", 0, 100, std::nullopt},
      {"12MB", 0, 100, std::nullopt},
      {"1e3", 0, 10000, std::nullopt},
      {"0x10", 0, 100, std::nullopt},
      {"1 2", 0, 100, std::nullopt},
      {"", 0, 100, std::nullopt},
      {"   ", 0, 100, std::nullopt},
      {"+", 0, 100, std::nullopt},
      {"-", 0, 100, std::nullopt},
      {"--1", -10, 10, std::nullopt},
      {"\xEF\xBC\x91", 0, 100, std::nullopt},  // a full-width digit
      {"9223372036854775807", 0, INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, 0, INT64_MIN},
      {"9223372036854775808", 0, INT64_MAX, std::nullopt},
      {"-9223372036854775809", INT64_MIN, 0, std::nullopt},
      {"99999999999999999999999999", 0, INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(atoiRange(c.in, c.min, c.max), c.want) << "\"" << c.in << "\"";
}

}  // namespace
