// Accounts: lookups, role-scoped lists, creation and the small setters.
#include <gtest/gtest.h>

#include "fixture.h"

using namespace velqor;
using storetest::outcome;

namespace {

// The tests use s, ctx, user() and viewer() without declaring them; they come from the base
// fixture and its header.
class Users : public storetest::DB {};

// Keeps the order of the list, so comparing the result with a literal checks the sorting as well
// as who is in it.
std::vector<std::string> names(const std::vector<store::User>& us) {
  std::vector<std::string> out;
  for (const auto& u : us) out.push_back(u.Username);
  return out;
}

// The package facts are set on the package alone, not on the user, so what UserByID returns for
// them must have been looked up through PackageID. The reseller serves twice: as the customer's
// parent and as the account without a package.
TEST_F(Users, CreateAndReadBackWithPackageFacts) {
  store::Package p;
  p.Name = "Web";
  p.Kind = "customer";
  p.DiskMB = 500;
  p.BandwidthMB = 9000;
  p.BandwidthEnforce = true;
  p.MaxSites = 3;
  p.MaxFTP = 1;
  p.DBEngines = {"mysql"};  // engines without any per-engine count still give the capability
  p.AllowFilebrowser = true;
  auto pkg = s->CreatePackage(ctx, p);
  auto res = user("res1", "reseller");
  store::User in;
  in.Username = "cust1";
  in.Email = "C.One@Example.TEST";
  in.PasswordHash = "$argon2id$x";
  in.FullName = "C One";
  in.Role = "customer";
  in.ParentID = res;
  in.PackageID = pkg;
  in.IsActive = false;
  in.Theme = "dark";  // ignored: a new account starts with "auto"
  auto id = s->CreateUser(ctx, in);

  auto u = s->UserByID(ctx, id);
  EXPECT_EQ(u.ID, id);
  EXPECT_EQ(u.Email, "C.One@Example.TEST");
  EXPECT_EQ(u.FullName, "C One");
  EXPECT_EQ(u.ParentID, res);
  EXPECT_EQ(u.PackageName, "Web");
  EXPECT_FALSE(u.IsActive);
  EXPECT_EQ(u.Theme, "auto");
  EXPECT_EQ(u.DiskMB, 500);
  EXPECT_EQ(u.BandwidthMB, 9000);
  EXPECT_TRUE(u.BandwidthEnforce);
  // The package allows 3 sites, 1 FTP account, a database engine and the file browser, which
  // accounts for these flags. It sets nothing for apps, mail or containers, so those must stay
  // false.
  EXPECT_TRUE(u.Caps.Sites && u.Caps.FTP && u.Caps.Databases && u.Caps.Files && u.AllowFiles);
  EXPECT_FALSE(u.Caps.Apps || u.Caps.Mail || u.Caps.Containers);
  EXPECT_FALSE(u.LinuxUID.has_value());
  // The distance counts in both directions, so a creation time slightly ahead of this process's
  // clock passes too.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - u.CreatedAt), std::chrono::minutes(1));

  auto bare = s->UserByID(ctx, res);  // no package: every package fact empty
  EXPECT_EQ(bare.PackageName, "");
  EXPECT_FALSE(bare.PackageID.has_value());
  EXPECT_EQ(bare.DiskMB + bare.BandwidthMB, 0);
  EXPECT_FALSE(bare.Caps.Sites || bare.Caps.Apps || bare.Caps.Databases || bare.Caps.Files || bare.Caps.FTP ||
               bare.Caps.Mail || bare.Caps.Containers);
}

TEST_F(Users, FindByIDAndLogin) {
  auto alice = user("alice", "admin");
  // Stores the address in mixed case, so the lower-case login further down succeeds only if
  // e-mails are compared without regard to case.
  s->UpdateUser(ctx, alice, "Alice@Example.COM", "", std::nullopt, true);
  // One account's e-mail is another's user name: inserted first, so a lookup
  // that took whichever row came first would answer it.
  store::User eve;
  eve.Username = "eve";
  eve.Email = "bob";
  eve.PasswordHash = "h";
  eve.Role = "admin";
  s->CreateUser(ctx, eve);
  auto bob = user("bob", "admin");

  // Only the hex letters of the id change; digits and hyphens stay as they are, so this is the
  // same id in another spelling.
  std::string upper = alice;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string how, key, want;  // want "" = not found
  };
  // Both damaged ids keep the full 36 characters, so a length check alone would not catch them:
  // one ends in "g", which is no hex digit, the other has a digit at index 8 where a hyphen
  // belongs. Malformed ids must give the same ErrNotFound as a well-formed id without a row.
  std::vector<Case> cases = {
      {"id", alice, "alice"},
      {"id", upper, "alice"},
      {"id", "abc", ""},
      {"id", alice.substr(0, 35) + "g", ""},
      {"id", "0" + alice.substr(0, 8) + alice.substr(9), ""},  // '-' at a wrong place
      {"id", "00000000-0000-0000-0000-000000000000", ""},
      {"login", "ALICE", "alice"},
      {"login", "alice@example.com", "alice"},
      {"login", " alice", ""},
      {"login", "BOB", "bob"},  // the user name wins over eve's e-mail
      {"login", "", ""},
  };
  for (const auto& c : cases) {
    store::User got;
    // A lookup that throws leaves got empty, so the name is compared only in the branch that
    // expects a hit.
    auto o = outcome([&] { got = c.how == "id" ? s->UserByID(ctx, c.key) : s->UserByLogin(ctx, c.key); });
    if (c.want.empty()) {
      EXPECT_EQ(o.sentinel, &store::ErrNotFound) << c.how << " " << c.key << ": " << o.text;
    } else {
      EXPECT_FALSE(o.threw) << c.key << ": " << o.text;
      EXPECT_EQ(got.Username, c.want) << c.how << " " << c.key;
    }
  }
  EXPECT_EQ(s->UserByID(ctx, bob).Username, "bob");
}

TEST_F(Users, RefusalsKeepTheirTexts) {
  auto res = user("res1", "reseller");
  auto cust = user("cust1", "customer", res);
  auto other = user("cust2", "customer", res);
  // Tries to create one account and returns how that went instead of throwing, so refusals can be
  // kept in a table.
  auto mk = [&](std::string name, std::string email, std::string role, std::optional<std::string> parent) {
    return outcome([&] {
      store::User u;
      u.Username = name;
      u.Email = email;
      u.PasswordHash = "h";
      u.Role = role;
      u.ParentID = parent;
      s->CreateUser(ctx, u);
    });
  };
  std::vector<std::tuple<std::string, storetest::Outcome, std::string, const Sentinel*>> cases = {
      {"user name taken", mk("cust1", "new@x.test", "customer", res),
       "already exists: user name or e-mail", &store::ErrExists},
      {"e-mail in other case", mk("newone", "CUST1@X.TEST", "customer", res), "already exists: user name or e-mail",
       &store::ErrExists},
      {"e-mail taken on update",
       outcome([&] { s->UpdateUser(ctx, other, "Cust1@x.test", "", std::nullopt, true); }), "already exists: e-mail",
       &store::ErrExists},
      {"parent is a customer", mk("newtwo", "n2@x.test", "customer", cust), "parent of a user must be a reseller",
       nullptr},
      {"update of no user",
       outcome([&] { s->UpdateUser(ctx, "00000000-0000-0000-0000-000000000001", "z@x.test", "", std::nullopt, true); }),
       "not found", &store::ErrNotFound},
  };
  for (const auto& [name, got, text, sentinel] : cases) {
    EXPECT_TRUE(got.threw) << name;
    EXPECT_NE(got.text.find(text), std::string::npos) << name << ": " << got.text;
    // Sentinels are compared by address, and nullptr is an expectation too: the refused parent
    // must not be reported as ErrExists or ErrNotFound.
    EXPECT_EQ(got.sentinel, sentinel) << name;
  }
}

// Customers come first, then resellers, then administrators, by name within each role. b_cust is
// created before a_cust, so creation order would fail, and "solo" standing before "res1" rules out
// sorting by name alone.
TEST_F(Users, ListsFollowTheViewersRole) {
  auto admin = user("zadmin", "admin");
  auto r1 = user("res1", "reseller");
  auto r2 = user("res2", "reseller");
  user("b_cust", "customer", r1);
  user("a_cust", "customer", r1);
  user("other", "customer", r2);
  // Has no parent, so apart from the account itself only the administrator's list may show it.
  auto c = user("solo", "customer");

  struct Case {
    std::string viewer;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {c, {"solo"}},
      {r1, {"a_cust", "b_cust", "res1"}},
      {admin, {"a_cust", "b_cust", "other", "solo", "res1", "res2", "zadmin"}},
  };
  for (const auto& tc : cases) {
    auto v = viewer(tc.viewer);
    EXPECT_EQ(names(s->ListUsers(ctx, v)), tc.want) << v.Username;
    // An empty search with room for 100 rows must give the same list as the unpaged call, and a
    // total equal to its length.
    auto all = s->ListUsersPage(ctx, v, "", 100, 0);
    EXPECT_EQ(names(all.items), tc.want) << v.Username;
    EXPECT_EQ(all.total, static_cast<int64_t>(tc.want.size()));
  }
}

TEST_F(Users, PagedSearch) {
  auto admin = user("admin", "admin");
  auto r1 = user("res1", "reseller");
  auto r2 = user("res2", "reseller");
  user("ab_c", "customer", r1);
  // Differs from ab_c only where the underscore stands, so it would turn up if "_" were taken as a
  // wildcard.
  user("abxc", "customer", r1);
  auto full = user("plain", "customer", r1);
  // Puts "_" and "%" into the full name only; finding "plain" by either one shows that full names
  // are searched.
  s->UpdateUser(ctx, full, "plain@x.test", "Per_Cent 100%", std::nullopt, true);
  user("zz_other", "customer", r2);

  struct Case {
    std::string viewer, search;
    int64_t limit, offset;
    std::vector<std::string> want;
    int64_t total;
  };
  // The total counts the matches before limit and offset apply: all seven accounts match "x.test"
  // by e-mail, a limit of 2 shows two of them, and offset 6 leaves one. For r1 the "_" search
  // drops from 3 to 2 because zz_other belongs to res2.
  std::vector<Case> cases = {
      {admin, "_", 100, 0, {"ab_c", "plain", "zz_other"}, 3},  // '_' only literally (name or full name)
      {admin, "%", 100, 0, {"plain"}, 1},
      {admin, "X.TEST", 2, 0, {"ab_c", "abxc"}, 7},
      {admin, "x.test", 2, 6, {"admin"}, 7},  // the last page
      {r1, "_", 100, 0, {"ab_c", "plain"}, 2},  // never another reseller's customer
      {r1, "res2", 100, 0, {}, 0},
  };
  for (const auto& c : cases) {
    auto page = s->ListUsersPage(ctx, viewer(c.viewer), c.search, c.limit, c.offset);
    EXPECT_EQ(names(page.items), c.want) << c.search;
    EXPECT_EQ(page.total, c.total) << c.search;
  }
}

TEST_F(Users, Setters) {
  auto res = user("res1", "reseller");
  auto cust = user("cust1", "customer", res);
  // A well-formed id that no account has, so the outcomes below concern the missing row and not
  // the form of the id.
  const std::string nobody = "00000000-0000-0000-0000-000000000009";

  s->SetPasswordHash(ctx, cust, "new-hash");
  s->SetTheme(ctx, cust, "light");
  s->SetLinuxAccount(ctx, cust, 2001, "/home/cust1");
  s->SetUserActive(ctx, cust, false);
  // Read once after all four setters, which also shows that none of them undid what another wrote.
  auto u = s->UserByID(ctx, cust);
  EXPECT_EQ(u.PasswordHash, "new-hash");
  EXPECT_EQ(u.Theme, "light");
  EXPECT_EQ(u.LinuxUID, 2001);
  EXPECT_EQ(u.HomeDir, "/home/cust1");
  EXPECT_FALSE(u.IsActive);
  // The customer was switched off above and still counts as a child.
  EXPECT_EQ(s->ChildCount(ctx, res), 1);

  // A missing user: the quiet setters change nothing, the others say so.
  EXPECT_FALSE(outcome([&] { s->SetPasswordHash(ctx, nobody, "x"); }).threw);
  EXPECT_EQ(outcome([&] { s->SetUserActive(ctx, nobody, true); }).sentinel, &store::ErrNotFound);
  EXPECT_EQ(outcome([&] { s->DeleteUser(ctx, nobody); }).sentinel, &store::ErrNotFound);
  // A reseller with a customer cannot go; the database's refusal comes back as it is.
  auto o = outcome([&] { s->DeleteUser(ctx, res); });
  EXPECT_TRUE(o.threw);
  EXPECT_EQ(o.sentinel, nullptr) << o.text;
  // The order matters: once its only customer is gone, the reseller can be deleted. This second
  // attempt also needs the refused one to have left the reseller in place, since deleting a
  // missing user throws.
  s->DeleteUser(ctx, cust);
  s->DeleteUser(ctx, res);
  EXPECT_EQ(outcome([&] { s->UserByID(ctx, res); }).sentinel, &store::ErrNotFound);
}

}  // namespace
