// The forms of login names and directories, and the wire record of a login.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "ftp/ftp.h"

using namespace velqor;

TEST(FTPRules, CheckDir) {
  struct Case {
    std::string dir;
    bool ok;
  };
  // An empty directory is valid as a whole, yet an empty segment inside a longer value is not.
  const Case cases[] = {
      {"", true},
      {"public_html", true},
      {"sites/shop", true},
      {"a/.b/c..d", true},  // dots inside names are names
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"/public_html", false},
      {"public_html/", false},  // an empty last segment
      {"a//b", false},
      {".", false},
      {"a/./b", false},
      {"..", false},
      {"a/../../etc", false},
      {"a\\b", false},
      {"c:d", false},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    // CheckDir returns nothing and reports by throwing, so ok stays true unless the catch block
    // runs.
    bool ok = true;
    try {
      ftp::CheckDir(c.dir);
    } catch (const std::exception& e) {
      ok = false;
      EXPECT_TRUE(is(e, ftp::ErrInvalid)) << c.dir;
    }
    EXPECT_EQ(ok, c.ok) << c.dir;
  }
  try {
    ftp::CheckDir("a/../b");
    // Reached only if nothing was thrown; FAIL() then leaves the test at once.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), R"(invalid ftp request: directory "a/../b")");
  }
}

TEST(FTPRules, LoginAndHashForms) {
  // A login has 3 to 32 characters: "a" with 31 more passes, with 32 more it fails. FullMatch
  // needs the pattern to cover the whole string, so a valid beginning is not enough.
  for (auto [login, ok] : std::vector<std::pair<std::string, bool>>{{"web1_web", true},
                                                                    {"abc", true},
                                                                    {"ab", false},
                                                                    {"1web", false},
                                                                    {"web-1_x", false},
                                                                    {"Web1_x", false},
                                                                    {"a" + std::string(31, 'b'), true},
                                                                    {"a" + std::string(32, 'b'), false}})
    EXPECT_EQ(re2::RE2::FullMatch(login, ftp::LoginPattern()), ok) << login;
  // In a bcrypt hash, 22 characters of salt and 31 of digest follow the cost, 53 in all. One more
  // is refused, and so is a cost of 15, though 04 and 11 pass.
  const std::string body(53, 'a');
  EXPECT_TRUE(re2::RE2::FullMatch("$2b$11$" + body, ftp::HashPattern()));
  EXPECT_TRUE(re2::RE2::FullMatch("$2y$04$" + body, ftp::HashPattern()));
  EXPECT_FALSE(re2::RE2::FullMatch("$2b$15$" + body, ftp::HashPattern()));
  EXPECT_FALSE(re2::RE2::FullMatch("$2b$11$" + body + "a", ftp::HashPattern()));
  EXPECT_FALSE(re2::RE2::FullMatch("$6$11$" + body, ftp::HashPattern()));
}

TEST(FTPWire, AccountKeepsEveryKeyInItsOrder) {
  // ordered_json keeps the order of insertion, where plain json would sort the keys and put "dir"
  // first. The text is compared, so order counts, and empty fields must still be written.
  nlohmann::ordered_json j = ftp::Account{"web1_web", "web1", "", "$2b$11$x", ""};
  EXPECT_EQ(j.dump(), R"({"login":"web1_web","owner":"web1","parent":"","hash":"$2b$11$x","dir":""})");
}
