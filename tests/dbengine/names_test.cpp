// Database names: the pattern and the names the servers keep for themselves.
#include <gtest/gtest.h>

#include "dbengine/dbengine.h"

using namespace velqor;

TEST(DatabaseNames, PatternAndReservedNames) {
  const std::string pattern =
      "invalid database request: name must be 2-31 characters: lower-case letters, digits and '_', starting with a "
      "letter";
  struct Case {
    std::string name, error;
  };
  const Case cases[] = {
      {"ab", ""},
      {std::string(31, 'a'), ""},
      {"carol_shop2", ""},
      {"a", pattern},
      {std::string(32, 'a'), pattern},
      {"1ab", pattern},
      {"_ab", pattern},
      {"Abc", pattern},
      {"a-b", pattern},
      {"postgres", "invalid database request: \"postgres\" is reserved"},
      {"information_schema", "invalid database request: \"information_schema\" is reserved"},
  };
  for (const auto& c : cases) {
    try {
      dbengine::CheckName(c.name);
      EXPECT_EQ(c.error, "") << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error) << c.name;
      EXPECT_TRUE(is(e, dbengine::ErrInvalidRequest)) << c.name;
    }
  }
}
