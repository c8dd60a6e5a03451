// The rule of whole mail addresses.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "mail/rules.h"

using namespace velqor;

TEST(MailRules, CheckAddress) {
  struct Case {
    std::string address;
    bool ok;
  };
  // The part before the @ may have 64 characters but not 65. Upper case is refused on both sides,
  // not folded, and the domain needs at least two labels.
  const Case cases[] = {
      {"info@a.test", true},
      {"first.last+tag-x@mail.shop.test", true},
      {std::string(64, 'a') + "@a.test", true},
      {std::string(65, 'a') + "@a.test", false},
      {"Info@a.test", false},
      {"info@A.test", false},
      {"info.a.test", false},
      {"info@test", false},       // one label
      {"info@a.test@b.test", false},
      {"a..b@a.test", false},
      {".a@a.test", false},
      {"a.@a.test", false},
      {"-a@a.test", false},
      {"@a.test", false},
      {"*@a.test", false},
      {"a b@a.test", false},
  };
  for (const auto& c : cases) {
    // CheckAddress reports only by throwing, so ok stays true unless the catch runs.
    bool ok = true;
    try {
      mail::CheckAddress(c.address);
    } catch (const std::exception& e) {
      ok = false;
      EXPECT_TRUE(is(e, mail::ErrInvalid)) << c.address;
    }
    EXPECT_EQ(ok, c.ok) << c.address;
  }
  try {
    mail::CheckAddress("a\"b@x");
    // FAIL returns from the test and throws nothing here, so the catch below cannot swallow it.
    // The quote inside the address must come out escaped in the message.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), R"(invalid mail request: "a\"b@x" is not a valid address)");
  }
}
