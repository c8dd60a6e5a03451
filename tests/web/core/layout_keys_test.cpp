/*
 * Pins down how the page layout is worked out, by running initials over a table of names and
 * deriveLayout over one hand-filled view per kind of visitor: signed out, admin, reseller and
 * customer. A single view is reused and emptied before each signed-in case, so no key can pass on
 * a value left from the case before. The view holds pointers to the users and domain lists, which
 * therefore have to live until the last derivation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/core/layout.h"

using namespace velqor;
using namespace velqor::web;

// Two or more words give the first letter of the first two, so "Ana María López" is AM. Otherwise
// the user name's first two letters serve, or its single one.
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

namespace {
store::User user(std::string name, std::string full, std::string role, std::string pkg) {
  store::User u;
  u.Username = std::move(name);
  u.FullName = std::move(full);
  u.Role = std::move(role);
  u.PackageName = std::move(pkg);
  return u;
}
// Keeps the order of k.Themes, so the comparison fixes the order of the choices too.
std::vector<std::pair<std::string, bool>> themes(const layoutDerived& k) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& t : k.Themes) out.emplace_back(std::string(t.Name), t.Pressed);
  return out;
}
}  // namespace

TEST(Layout, Derived) {
  const auto admin = user("root1", "Ada Admin", "admin", "");
  const auto reseller = user("resy", "", "reseller", "");
  const auto customer = user("cus", "C U", "customer", "Gold");

  // Signed out: the public asset route, nothing of the account.
  layoutView v;
  v.LoginPath = "/door-2024";
  auto k = deriveLayout(v);
  EXPECT_EQ(k.Assets, "/door-2024/a");
  EXPECT_FALSE(k.SignedIn);
  EXPECT_TRUE(k.ThemeSet.empty());
  EXPECT_TRUE(k.Themes.empty());
  EXPECT_FALSE(k.Bell);

  const std::vector<std::string> none, one = {"a.example"}, two = {"a.example", "b.example"};
  v = {};
  v.User = &admin;
  v.LoginPath = "/login";
  v.Theme = "dark";
  v.Server = "host1.example";
  v.Domains = &none;
  v.Update = updateNotice{"v0.1.12", "v0.2.0"};
  k = deriveLayout(v);
  EXPECT_EQ(k.Assets, "/static");
  EXPECT_TRUE(k.SignedIn);
  EXPECT_EQ(k.ThemeSet, "dark");
  EXPECT_EQ(k.Initials, "AA");
  EXPECT_EQ(themes(k), (std::vector<std::pair<std::string, bool>>{{"auto", false}, {"light", false}, {"dark", true}}));
  EXPECT_EQ(k.ContextLabel, "Server");
  EXPECT_EQ(k.ContextName, "host1.example");
  EXPECT_TRUE(k.Bell);
  EXPECT_EQ(k.BellTitle, "Velqor v0.2.0 is available");
  EXPECT_TRUE(k.BellDot);
  EXPECT_TRUE(k.Admin);
  EXPECT_FALSE(k.Picker);
  EXPECT_TRUE(k.Chip.empty());

  v = {};
  v.User = &reseller;
  v.Theme = "auto";
  v.Domains = &one;
  k = deriveLayout(v);
  // "auto" leaves ThemeSet empty, yet its own entry is still the pressed one.
  EXPECT_TRUE(k.ThemeSet.empty());
  EXPECT_TRUE(k.Themes[0].Pressed);
  EXPECT_EQ(k.ContextLabel, "reseller");
  EXPECT_EQ(k.ContextName, "resy");
  // One domain is shown as a chip; two, as below, bring the picker.
  EXPECT_EQ(k.Chip, "a.example");
  EXPECT_FALSE(k.Admin);
  EXPECT_FALSE(k.Bell);

  v = {};
  v.User = &customer;
  v.Theme = "light";
  v.Domains = &two;
  v.Domain = "b.example";
  k = deriveLayout(v);
  EXPECT_EQ(k.ContextLabel, "Package");
  EXPECT_EQ(k.ContextName, "Gold");
  EXPECT_TRUE(k.Picker);
  EXPECT_FALSE(k.All);
}
