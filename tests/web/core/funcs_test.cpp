// The formatting the pages use.
#include <gtest/gtest.h>

#include "web/core/server.h"

using namespace velqor::web;

// tb divides by 1048576, so 524288 gives 0.5, and it writes even 1/1048576 in full, without an
// exponent. humanBytes steps by 1024 and keeps one decimal.
TEST(Funcs, Formatting) {
  EXPECT_EQ(tb(0), "0");
  EXPECT_EQ(tb(100 * 1048576LL), "100");
  EXPECT_EQ(tb(524288), "0.5");
  EXPECT_EQ(tb(1572864), "1.5");
  EXPECT_EQ(tb(1), "0.00000095367431640625");
  EXPECT_EQ(humanBytes(512), "512 B");
  EXPECT_EQ(humanBytes(1536), "1.5 KB");
  EXPECT_EQ(humanBytes(1024LL * 1024 * 1024 * 3), "3.0 GB");
  EXPECT_EQ(humanBytes(-5), "-5 B");
  std::string forty(40, 'x'), fortyOne = forty + "y";
  EXPECT_FALSE(isLong(forty));
  EXPECT_TRUE(isLong(fortyOne));
  EXPECT_EQ(shortText(fortyOne), std::string(20, 'x') + "\xE2\x80\xA6");
  // Code points, not bytes.
  std::string umlauts;
  // 40 umlauts are 80 bytes but 40 code points, so they are not long. Shortened, they are 20
  // two-byte letters and a three-byte ellipsis, 43 bytes.
  for (int i = 0; i < 40; i++) umlauts += "\xC3\xA4";
  EXPECT_FALSE(isLong(umlauts));
  EXPECT_EQ(shortText(umlauts).size(), 20 * 2 + 3);
  auto now = std::chrono::system_clock::now();
  // 36 hours are a day and a half; the half is cut towards zero on both sides, giving 1 and -1,
  // not -2.
  EXPECT_EQ(daysLeft(now + std::chrono::hours(36), now), 1);
  EXPECT_EQ(daysLeft(now - std::chrono::hours(36), now), -1);
  EXPECT_EQ(daysLeft(std::nullopt, now), 0);
  EXPECT_EQ(fmtTimePtr(std::nullopt), "");
  EXPECT_EQ(fmtTime(now).size(), 16u);
  EXPECT_EQ(atoiRange(" 20 ", 8, 64), 20);
  EXPECT_EQ(atoiRange("+8", 8, 64), 8);
  // Numbers outside the range, and one too large for an integer, give no value; they are not moved
  // to the nearest bound.
  for (const char* bad : {"7", "65", "abc", "", "1 2", "9999999999999999999999"})
    EXPECT_EQ(atoiRange(bad, 8, 64), std::nullopt) << bad;
}
