/*
 * Checks that a CSRF token follows from the session's secret alone, and that near misses in
 * content or length are refused.
 */
#include <gtest/gtest.h>

#include "auth/csrf.h"
#include "auth/password.h"

using namespace velqor::auth;

TEST(CSRF, TokensPerSession) {
  auto secret = NewToken().hash;
  auto token = CSRFToken(secret);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(CSRFToken(secret), token);
  auto flipped = secret;
  flipped[0] ^= 1;
  EXPECT_NE(CSRFToken(flipped), token);
  EXPECT_TRUE(CheckCSRF(secret, token));

  auto changed = token;
  // The new letter depends on the old one, so the token changes even when that position already
  // holds an 'A'.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string posted;
  } refused[] = {
      {"empty", ""},
      {"another session's", CSRFToken(NewToken().hash)},
      {"one character changed", changed},
      {"42 characters", token.substr(0, 42)},
      {"44 characters", token + "A"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CheckCSRF(secret, c.posted));
  }
}
