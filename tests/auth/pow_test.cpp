/*
 * Tests a proof-of-work browser check: a challenge is issued, solved by brute force and handed
 * back for checking. The tests drive a PoW on a clock they move by hand, so expiry can be hit to
 * the millisecond without waiting; only the one that runs the page script under node takes its PoW
 * from NewPoW. An accepted answer spends its challenge, so refusals on a challenge are tested
 * before its one acceptance, except where replay itself is the subject.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "auth/pow.h"
#include "base/strings.h"

using namespace std::chrono;
using namespace velqor;
using velqor::auth::PoW;

namespace {

// Starts on a whole second, so adding 999 ms stays inside that second and one more millisecond
// leaves it. The function from fn() holds a pointer to this object, so the clock must stay in
// place for as long as the PoW uses it.
struct FakeClock {
  PoW::Clock::time_point t = PoW::Clock::time_point(seconds(1'800'000'000));
  PoW::NowFn fn() {
    return [this] { return t; };
  }
};

// The order is salt with expiry, target hash, max, signature. The count is not checked here, so
// indexing the result needs a challenge in full form.
std::vector<std::string> parts(const std::string& c) {
  std::vector<std::string> out;
  for (auto p : str::split(c, ":")) out.emplace_back(p);
  return out;
}

std::string sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return str::hex(std::string(reinterpret_cast<char*>(d), sizeof d));
}

// What the page script does: try every n up to the max.
std::string solve(const std::string& challenge) {
  // The whole first part is hashed, expiry included, followed by n in decimal. The max itself is
  // tried too, and "" means that no n fits.
  auto p = parts(challenge);
  int64_t max = std::stoll(p[2]);
  for (int64_t n = 0; n <= max; n++)
    if (sha256Hex(p[0] + std::to_string(n)) == p[1]) return std::to_string(n);
  return "";
}

// Returning true has a side effect: the challenge is now spent. Every refusal must carry the same
// error and text, whatever its cause.
bool passes(PoW& pow, const std::string& challenge, const std::string& answer) {
  try {
    pow.Verify(challenge, answer);
    return true;
  } catch (const std::exception& e) {
    EXPECT_TRUE(is(e, auth::ErrBrowserCheck));
    EXPECT_STREQ(e.what(), "the browser check failed");
    return false;
  }
}

}  // namespace

TEST(PoW, ChallengeForm) {
  FakeClock clock;
  PoW pow(200000, clock.fn());
  auto p = parts(pow.Challenge());
  ASSERT_EQ(p.size(), 4u);
  EXPECT_TRUE(p[0].size() == 24 + 1 + 10 && p[0][24] == '.') << p[0];
  // The expiry stands in Unix seconds after the dot at index 24: 1800000000 + 600 = 1800000600.
  EXPECT_EQ(p[0].substr(25), std::to_string(1'800'000'000 + 600));
  EXPECT_EQ(p[1].size(), 64u);
  EXPECT_EQ(p[2], "200000");
  EXPECT_EQ(p[3].size(), 64u);
  EXPECT_NE(pow.Challenge(), pow.Challenge());
}

TEST(PoW, AcceptedOnceThenReplayRefused) {
  FakeClock clock;
  PoW pow(2000, clock.fn());
  auto c = pow.Challenge();
  auto n = solve(c);
  ASSERT_NE(n, "");
  EXPECT_TRUE(passes(pow, c, n));
  EXPECT_FALSE(passes(pow, c, n));
  // Still refused within the challenge's last second, when the spent entry
  // is closest to being purged.
  clock.t += seconds(600) + milliseconds(999);
  EXPECT_FALSE(passes(pow, c, n));
  // Another challenge is not affected by the spent one.
  auto c2 = pow.Challenge();
  EXPECT_TRUE(passes(pow, c2, solve(c2)));
}

TEST(PoW, Expiry) {
  FakeClock clock;
  PoW pow(2000, clock.fn());
  auto a = pow.Challenge(), b = pow.Challenge();
  auto na = solve(a), nb = solve(b);
  clock.t += seconds(600) + milliseconds(999);  // within the expiry second
  EXPECT_TRUE(passes(pow, a, na));
  // The clock now reads 1800000601.000, past the expiry second 1800000600. b was never spent, so
  // only its age can refuse it.
  clock.t += milliseconds(1);  // 10 minutes and 1 second
  EXPECT_FALSE(passes(pow, b, nb));
}

TEST(PoW, ForgedOrMalformedChallenges) {
  FakeClock clock;
  PoW pow(2000, clock.fn());
  auto c = pow.Challenge();
  auto n = solve(c);
  auto p = parts(c);
  // Always a real change, whichever character stands at i.
  auto flip = [](std::string s, size_t i) {
    s[i] = s[i] == 'a' ? 'b' : 'a';
    return s;
  };
  // Same max and same clock, so the foreign challenge is well formed, current and rightly solved;
  // only its key differs.
  PoW other(2000, clock.fn());
  auto foreign = other.Challenge();
  // A puzzle the forger solved himself: easy target, signature made up.
  std::string easySalt = p[0];
  // 0 is the right answer here and the expiry still lies ahead, so only the signature, borrowed
  // from the real challenge, can give the forgery away.
  std::string easy = easySalt + ":" + sha256Hex(easySalt + "0") + ":0:" + p[3];
  struct Case {
    const char* name;
    std::string challenge;
    std::string answer;
  } cases[] = {
      {"salt changed", flip(p[0], 3) + ":" + p[1] + ":" + p[2] + ":" + p[3], n},
      {"later expiry", p[0].substr(0, 25) + "9999999999:" + p[1] + ":" + p[2] + ":" + p[3], n},
      {"target changed", p[0] + ":" + flip(p[1], 0) + ":" + p[2] + ":" + p[3], n},
      {"max changed", p[0] + ":" + p[1] + ":2001:" + p[3], n},
      {"signature changed", p[0] + ":" + p[1] + ":" + p[2] + ":" + flip(p[3], 63), n},
      {"own easy puzzle", easy, "0"},
      {"another key's challenge", foreign, solve(foreign)},
      {"three parts", p[0] + ":" + p[1] + ":" + p[2], n},
      {"five parts", c + ":x", n},
      {"empty", "", n},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(passes(pow, k.challenge, k.answer));
  }
  EXPECT_TRUE(passes(pow, c, n));  // none of the above spent it
}

TEST(PoW, AnswerForms) {
  FakeClock clock;
  PoW pow(3, clock.fn());
  // With a max of 3 the answer is tried in every written form that names it.
  auto c = pow.Challenge();
  auto n = solve(c);
  ASSERT_NE(n, "");
  // 4 is one above the max, and the last number does not fit in an int64_t.
  for (std::string bad : {std::string(""), "+" + n, "0" + n, " " + n, n + " ", n + ".0", std::string("4"),
                          std::string("-1"), std::string("99999999999999999999")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(passes(pow, c, bad));
  }
  EXPECT_TRUE(passes(pow, c, n));
}

TEST(PoW, MaxAnswerAccepted) {
  FakeClock clock;
  PoW pow(1, clock.fn());
  for (;;) {  // half the challenges have the answer 1, the max
    auto c = pow.Challenge();
    if (solve(c) != "1") continue;
    // The refusal comes first, since the accepted answer would spend the challenge.
    EXPECT_FALSE(passes(pow, c, "2"));
    EXPECT_TRUE(passes(pow, c, "1"));
    break;
  }
}

// The page script solves a real challenge and the checker accepts its answer.
TEST(PoW, PageScriptAnswerAccepted) {
  const char* src = std::getenv("VELQOR_SOURCE_DIR");
  if (!src || !std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node or the source tree is not available";
  auto pow = auth::NewPoW(200000);
  auto c = pow->Challenge();
  auto cmd = "/usr/bin/node " + std::string(src) + "/tests/auth/pow_solve.js " + std::string(src) + "/static/pow.js '" +
             c + "'";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), f)) out += buf.data();
  ASSERT_EQ(pclose(f), 0) << out;
  auto answer = std::string(str::trimSpace(out));
  // Both search upwards from 0, so they must agree on the smallest answer, not just on a valid
  // one.
  EXPECT_EQ(answer, solve(c));
  EXPECT_TRUE(passes(*pow, c, answer));
}
