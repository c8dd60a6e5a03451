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
  // Every name the servers keep, compared exactly: a longer name passes.
  for (const char* name : {"postgres", "template0", "template1", "root", "mysql", "mariadb", "information_schema",
                           "performance_schema", "sys", "velqor", "pdns", "admin", "public", "default", "test",
                           "local", "config"}) {
    try {
      dbengine::CheckName(name);
      ADD_FAILURE() << name << " passed";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), std::string("invalid database request: \"") + name + "\" is reserved");
    }
    EXPECT_NO_THROW(dbengine::CheckName(std::string(name) + "x"));
  }
}

TEST(DatabaseEngines, DefaultPorts) {
  EXPECT_EQ(dbengine::EnginePort("postgresql"), 5432);
  EXPECT_EQ(dbengine::EnginePort("mysql"), 3306);
  EXPECT_EQ(dbengine::EnginePort("mongodb"), 27017);
  EXPECT_EQ(dbengine::EnginePort("oracle"), 0);
  EXPECT_EQ(dbengine::EnginePort(""), 0);
  EXPECT_EQ(dbengine::enginePorts.size(), 3u);
}
