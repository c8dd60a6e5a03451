#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "auth/totp.h"
#include "base/strings.h"

using namespace std::chrono;
using namespace velqor::auth;

namespace {

// Seconds, not the clock's nanoseconds: the last vector lies beyond 2262.
sys_seconds at(int64_t unix) { return sys_seconds(seconds(unix)); }

// The SHA-1 key of RFC 6238's test vectors, "12345678901234567890", in base32.
const std::string kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

}  // namespace

TEST(TOTP, RFC6238Vectors) {
  struct Case {
    int64_t time;
    const char* code;  // last 6 digits of the RFC's 8-digit SHA-1 codes
  } cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    auto m = VerifyTOTP(kRFCSecret, c.code, at(c.time));
    EXPECT_TRUE(m.matched);
    EXPECT_EQ(m.step, c.time / 30);
  }
}

TEST(TOTP, TypedCodesAndWindow) {
  const int64_t now = 1111111111;  // code 050471 at step now/30
  struct Case {
    const char* name;
    std::string secret;
    std::string code;
    int64_t time;
    bool matched;
    int64_t step;
  } cases[] = {
      {"exact", kRFCSecret, "050471", now, true, now / 30},
      {"spaces around and inside", kRFCSecret, " 050 471\t", now, true, now / 30},
      {"30 s later", kRFCSecret, "050471", now + 30, true, now / 30},
      {"30 s earlier", kRFCSecret, "050471", now - 30, true, now / 30},
      {"60 s later", kRFCSecret, "050471", now + 60, false, 0},
      {"60 s earlier", kRFCSecret, "050471", now - 60, false, 0},
      {"5 digits", kRFCSecret, "05047", now, false, 0},
      {"7 digits", kRFCSecret, "0504710", now, false, 0},
      {"wrong code", kRFCSecret, "050472", now, false, 0},
      {"secret in lower case with spaces", "gezd gnbv gy3t qojq gezd gnbv gy3t qojq", "050471", now, true, now / 30},
      {"secret not base32", "GEZDGNBVGY3TQOJ1", "050471", now, false, 0},
      {"secret of an impossible length", kRFCSecret + "G", "050471", now, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = VerifyTOTP(c.secret, c.code, at(c.time));
    EXPECT_EQ(m.matched, c.matched);
    EXPECT_EQ(m.step, c.step);
  }
}

// A fresh secret in the form authenticator apps read: the codes oathtool
// computes from it are accepted.
TEST(TOTP, NewSecretAgreesWithOathtool) {
  if (!std::filesystem::exists("/usr/bin/oathtool")) GTEST_SKIP() << "oathtool is not installed";
  auto secret = NewTOTPSecret();
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Z2-7]{32}"))) << secret;
  EXPECT_NE(NewTOTPSecret(), secret);
  const int64_t now = 1800000000;
  auto cmd = "/usr/bin/oathtool --totp -b --now=@" + std::to_string(now) + " " + secret;
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::array<char, 64> buf{};
  std::string out;
  while (fgets(buf.data(), buf.size(), f)) out += buf.data();
  ASSERT_EQ(pclose(f), 0);
  auto m = VerifyTOTP(secret, out, at(now));
  EXPECT_TRUE(m.matched) << out;
  EXPECT_EQ(m.step, now / 30);
}

TEST(TOTP, ProvisioningURI) {
  EXPECT_EQ(TOTPURI("Velqor", "alice@example.com", kRFCSecret),
            "otpauth://totp/Velqor:alice@example.com?algorithm=SHA1&digits=6&issuer=Velqor&period=30&secret=" +
                kRFCSecret);
  EXPECT_EQ(TOTPURI("My Panel", "Al Ice/ü?", "S"),
            "otpauth://totp/My%20Panel:Al%20Ice%2F%C3%BC%3F?algorithm=SHA1&digits=6&issuer=My+Panel&period=30&secret=S");
}

TEST(RecoveryCodes, Form) {
  const std::string alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  auto codes = NewRecoveryCodes(10);
  ASSERT_EQ(codes.size(), 10u);
  std::set<std::string> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), codes.size());
  for (const auto& c : codes) {
    EXPECT_TRUE(std::regex_match(c, std::regex("[a-hjkmnp-z2-9]{4}-[a-hjkmnp-z2-9]{4}-[a-hjkmnp-z2-9]{4}"))) << c;
  }
  EXPECT_TRUE(NewRecoveryCodes(0).empty());
}

TEST(RecoveryCodes, EveryCharacterEquallyLikely) {
  // byte % 31 over all 256 byte values would make a to h (the first eight)
  // 9/8 as likely as the rest; with about 40000 draws per character the
  // rarest and the commonest stay within a few percent of each other.
  std::map<char, int> seen;
  for (const auto& c : NewRecoveryCodes(104000))
    for (char ch : c)
      if (ch != '-') seen[ch]++;
  ASSERT_EQ(seen.size(), 31u);
  int lo = INT32_MAX, hi = 0;
  for (auto& [c, n] : seen) lo = std::min(lo, n), hi = std::max(hi, n);
  EXPECT_LT(hi, lo * 1.05) << "rarest " << lo << ", commonest " << hi;
}

TEST(RecoveryCodes, Normalize) {
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"  ABCD-EFGH-JKMN \n", "abcd-efgh-jkmn"},
      {"abcd - efgh - jkmn", "abcd-efgh-jkmn"},
      {"ABCDEFGHJKMN", "abcdefghjkmn"},  // dashes are not added: matches no stored code
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRecoveryCode(c.typed), c.want) << c.typed;
}
