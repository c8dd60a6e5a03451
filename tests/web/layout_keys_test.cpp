/*
 * Checks how the page layout's template keys are derived from the account, theme, domains and
 * update state of a request. Both functions are called directly, without a server or a database.
 * The keys follow a rule the templates depend on: a part that does not apply is left out, not set
 * to false, so the tests check absence as well as values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/layout.h"

using namespace velqor::web;
using nlohmann::json;

// The first two words of the full name count; with fewer than two, the first two letters of the
// user name do. Upper case must work beyond ASCII, and a one-letter user name gives one letter.
TEST(Layout, Initials) {
  struct Case {
    std::string user, full, want;
  };
  const std::vector<Case> cases = {
      {"jdoe", "Jane Doe", "JD"},
      {"jdoe", "Jane", "JD"},  // one word: from the user name
      {"bob", "", "BO"},
      {"b", "", "B"},
      {"x", "Ana María López", "AM"},
      {"x", "  élodie \t\u00a0\u2003 ørsted ", "ÉØ"},  // runs of Unicode blanks split words
      {"x", "ana maría", "AM"},
  };
  for (const auto& c : cases) EXPECT_EQ(initials(c.user, c.full), c.want) << c.user << "/" << c.full;
}

TEST(Layout, Keys) {
  const json admin = {{"Username", "root1"}, {"FullName", "Ada Admin"}, {"Role", "admin"}, {"PackageName", ""}};
  const json reseller = {{"Username", "resy"}, {"FullName", ""}, {"Role", "reseller"}, {"PackageName", ""}};
  const json customer = {{"Username", "cus"}, {"FullName", "C U"}, {"Role", "customer"}, {"PackageName", "Gold"}};

  // Signed out: the public asset route, nothing of the account.
  json k = layoutKeys({{"User", nullptr}, {"LoginPath", "/door-2024"}, {"Theme", ""}});
  // Compared as a whole, so an extra key for a signed-out visitor fails the test.
  EXPECT_EQ(k, json({{"Assets", "/door-2024/a"}, {"Public", true}}));

  k = layoutKeys({{"User", admin}, {"LoginPath", "/login"}, {"Theme", "dark"}, {"Server", "host1.example"},
                  {"Domains", json::array()}, {"Update", {{"Current", "v0.1.12"}, {"Latest", "v0.2.0"}}}});
  EXPECT_EQ(k["Assets"], "/static");
  EXPECT_FALSE(k.contains("Public"));
  EXPECT_TRUE(k["SignedIn"]);
  EXPECT_EQ(k["ThemeSet"], json({{"Name", "dark"}}));
  EXPECT_EQ(k["Initials"], "AA");
  EXPECT_EQ(k["Themes"], json::parse(R"([{"Name":"auto","Pressed":false,"PressedText":"false"},
                                         {"Name":"light","Pressed":false,"PressedText":"false"},
                                         {"Name":"dark","Pressed":true,"PressedText":"true"}])"));
  EXPECT_EQ(k["Context"], json({{"Label", "Server"}, {"Name", "host1.example"}}));
  // The bell appears because Latest differs from Current.
  EXPECT_EQ(k["Bell"], json({{"Title", "Velqor v0.2.0 is available"}, {"Dot", true}}));
  EXPECT_TRUE(k["Admin"]);
  EXPECT_FALSE(k.contains("NotAdmin"));
  EXPECT_FALSE(k.contains("DomainPicker"));
  EXPECT_FALSE(k.contains("DomainChip"));

  k = layoutKeys({{"User", reseller}, {"Theme", "auto"}, {"Domains", {"a.example"}}, {"Domain", ""}});
  // "auto" is the default and sets no theme, yet its button is the pressed one.
  EXPECT_FALSE(k.contains("ThemeSet"));
  EXPECT_EQ(k["Themes"][0]["Pressed"], true);
  EXPECT_EQ(k["Context"], json({{"Label", "reseller"}, {"Name", "resy"}}));
  // A single domain is shown as a chip even when none is chosen; two or more give the picker.
  EXPECT_EQ(k["DomainChip"], json({{"Name", "a.example"}}));
  EXPECT_TRUE(k["NotAdmin"]);
  EXPECT_FALSE(k.contains("Bell"));

  k = layoutKeys({{"User", customer},
                  {"Theme", "light"},
                  {"Domains", {"a.example", "b.example"}},
                  {"Domain", "b.example"}});
  EXPECT_EQ(k["Context"], json({{"Label", "Package"}, {"Name", "Gold"}}));
  EXPECT_EQ(k["DomainPicker"], json::parse(R"({"All":false,"Options":[{"Name":"a.example","Selected":false},
                                                {"Name":"b.example","Selected":true}]})"));
}
