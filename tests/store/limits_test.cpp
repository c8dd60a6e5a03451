// Role scope over every list of the ownership families, and the package
// limits that every insert of a countable object runs under the owner's lock.
#include <algorithm>
#include <map>

#include "ownership.h"

using namespace storetest;
using store::User;

namespace {

// Checks what each role may see and where inserts stop. World seeds a small tree of accounts, two
// resellers with customers, an administrator and a customer without a parent, and gives each one
// object of every kind; its tests then compare lists and counts per viewer. Limits starts without
// accounts and drives inserts up to and past package limits, first one at a time, then with a
// reseller's hand-outs deducted, and last with two calls racing. Parents and packages must exist
// before the users that refer to them.
struct World : Own {
  std::map<std::string, std::string> id;  // user name → id
  void SetUp() override {
    id["adm"] = user("adm", "admin");
    // The pool of 100 leaves the reseller room for his own objects: his two customers hold
    // packages of 10, and what he hands out is taken off his own limits.
    id["res"] = user("res", "reseller", std::nullopt, pkg("pool", "reseller", std::nullopt, 100));
    id["res2"] = user("res2", "reseller", std::nullopt, pkg("pool2", "reseller", std::nullopt, 100));
    auto cp = pkg("cust", "customer", std::nullopt, 10);
    id["c1"] = user("c1", "customer", id["res"], cp);
    id["c2"] = user("c2", "customer", id["res"], cp);
    id["c3"] = user("c3", "customer", id["res2"], cp);
    // Without a parent this account is in no reseller's scope, so of the viewers tested just the
    // administrator and the account itself see it.
    id["solo"] = user("solo", "customer", std::nullopt, cp);
    // One object of every kind for every account.
    for (auto& [name, uid] : id) {
      store::NewSite ns;
      ns.UserID = uid;
      ns.Domain = name + ".test";
      ns.Kind = "static";
      // The returned id is what the mail calls below attach their rows to.
      auto dom = s->AddSite(ctx, ns);
      app(uid, "app");
      container(uid, "box");
      store::Database d;
      d.ID = scalar("SELECT gen_random_uuid()");
      d.UserID = uid;
      d.Engine = "mysql";
      // The account name keeps database and login names apart, while the app and container names
      // repeat from one owner to the next.
      d.Name = "db_" + name;
      d.DBUser = "db_" + name;
      s->AddDatabase(ctx, d);
      s->AddMailAccount(ctx, uid, dom, "box", "hash", 0);
      s->AddMailAlias(ctx, uid, dom, "fwd", {"x@y.test"});
      s->AddMailList(ctx, uid, dom, "list", {"x@y.test"}, true);
      s->AddFTPAccount(ctx, uid, name + "_ftp", "hash", "");
    }
  }
  // The owners' names as every list shows them to viewer.
  std::map<std::string, std::set<std::string>> seen(const User& v) {
    // DomainOwners gives owner ids where the other lists give names, so it needs the reverse map
    // to be comparable.
    std::map<std::string, std::string> nameOf;
    for (auto& [n, i] : id) nameOf[i] = n;
    // A list without rows leaves no key here, so a missing entry in the result means an empty
    // list.
    std::map<std::string, std::set<std::string>> out;
    for (auto& x : s->ListSites(ctx, v)) out["sites"].insert(x.Owner);
    for (auto& [d, owner] : s->DomainOwners(ctx, v)) out["domains"].insert(nameOf[owner]);
    for (auto& x : s->ListApps(ctx, v)) out["apps"].insert(x.Owner);
    for (auto& x : s->ListContainers(ctx, v)) out["containers"].insert(x.Owner);
    for (auto& x : s->ListDatabases(ctx, v)) out["databases"].insert(x.Owner);
    for (auto& x : s->MailDomains(ctx, v)) out["mail domains"].insert(x.Owner);
    for (auto& x : s->MailAccounts(ctx, v)) out["mailboxes"].insert(x.Owner);
    for (auto& x : s->MailAliases(ctx, v)) out["forwarders"].insert(x.Owner);
    for (auto& x : s->MailLists(ctx, v)) out["lists"].insert(x.Owner);
    for (auto& x : s->FTPAccounts(ctx, v)) out["ftp"].insert(x.Owner);
    return out;
  }
};

TEST_F(World, OwnScopeEveryListPerRole) {
  const struct {
    std::string viewer;
    std::set<std::string> owners;
  } cases[] = {
      {"adm", {"adm", "res", "res2", "c1", "c2", "c3", "solo"}},
      {"res", {"res", "c1", "c2"}},
      {"c1", {"c1"}},
      {"solo", {"solo"}},
  };
  for (const auto& c : cases) {
    auto got = seen(viewer(id[c.viewer]));
    // Ten lists are read, and the loop below walks just the keys present; without this check an
    // empty list would go unnoticed.
    EXPECT_EQ(got.size(), 10u) << c.viewer;
    for (auto& [list, owners] : got) EXPECT_EQ(owners, c.owners) << c.viewer << " in " << list;
  }
  // Only the id and the role count: a bare record of a role sees the same.
  User bare;
  bare.ID = id["res"];
  bare.Role = "reseller";
  EXPECT_EQ(seen(bare), seen(viewer(id["res"])));
}

// The counts of users, sites, apps and packages are the lengths of their
// lists in every scope (the users without the viewer).
TEST_F(World, CountsAreTheListsPerRole) {
  // The package belongs to res and is assigned to nobody. It raises the administrator's count from
  // the three of SetUp to four, and is the one package res sees.
  pkg("res-small", "customer", id["res"], 5);
  app(id["c1"], "second");
  site(id["c2"], "c2-more.test");
  auto bare = user("bare", "customer");  // no package, no objects
  const struct {
    std::string viewer;
    // Eight sites for the administrator are the seven of SetUp and c2-more.test; res sees four,
    // his own, one of c1 and two of c2. A customer sees the package assigned to him, while a
    // reseller sees those he owns, so res2 has none although pool2 is assigned to him.
    int64_t users, sites, apps, packages;
  } cases[] = {
      {"adm", 7, 8, 8, 4}, {"res", 2, 4, 4, 1}, {"res2", 1, 2, 2, 0}, {"c1", 0, 1, 2, 1},
      {"c2", 0, 2, 1, 1},  {"solo", 0, 1, 1, 1}, {"bare", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The account "bare" is kept out of the id map, where a lookup would quietly insert an empty
    // id.
    auto v = viewer(c.viewer == "bare" ? bare : id[c.viewer]);
    auto users = s->ListUsers(ctx, v);
    auto others = std::count_if(users.begin(), users.end(), [&](const User& u) { return u.ID != v.ID; });
    const struct {
      const char* what;
      int64_t listed, counted, want;
    } got[] = {
        {"users", others, s->CountOtherUsers(ctx, v), c.users},
        {"sites", static_cast<int64_t>(s->ListSites(ctx, v).size()), s->CountSites(ctx, v), c.sites},
        {"apps", static_cast<int64_t>(s->ListApps(ctx, v).size()), s->CountApps(ctx, v), c.apps},
        {"packages", static_cast<int64_t>(s->ListPackages(ctx, v).size()), s->CountPackages(ctx, v), c.packages},
    };
    for (const auto& g : got) {
      EXPECT_EQ(g.counted, g.listed) << c.viewer << ": " << g.what;
      // Comparing with a fixed number as well catches a scope error that list and count share.
      EXPECT_EQ(g.listed, g.want) << c.viewer << ": " << g.what;
    }
  }
}

TEST(OwnScope, Condition) {
  User admin, res, cust;
  admin.Role = "admin";
  res.Role = "reseller";
  res.ID = "r";
  cust.Role = "customer";
  cust.ID = "c";
  // The 3 is the number of the placeholder to use. An administrator's condition needs none, so no
  // argument may come back with it.
  auto a = store::scopeWhere("d.user_id", 3, admin);
  EXPECT_EQ(a.cond, "TRUE");
  EXPECT_TRUE(a.args.empty());
  auto r = store::scopeWhere("d.user_id", 3, res);
  EXPECT_EQ(r.cond, "(d.user_id = $3::uuid OR d.user_id IN (SELECT id FROM users WHERE parent_id = $3::uuid))");
  // The condition names $3 twice but takes a single argument.
  EXPECT_EQ(r.args, (std::vector<std::optional<std::string>>{"r"}));
  auto c = store::scopeWhere("d.user_id", 3, cust);
  EXPECT_EQ(c.cond, "d.user_id = $3::uuid");
  EXPECT_EQ(c.args, (std::vector<std::optional<std::string>>{"c"}));
}

struct Limits : Own {};

TEST_F(Limits, OwnLimitsSequence) {
  auto adm = user("adm", "admin");
  auto bare = user("bare", "customer");
  // A limit of 0 means none at all, not unlimited.
  auto noApps = user("noapps", "customer", std::nullopt,
                     pkg("noapps", "customer", std::nullopt, 3, [](auto& p) { p.MaxApps = 0; }));
  auto three = user("three", "customer", std::nullopt, pkg("three", "customer", std::nullopt, 3));
  // The other limits stay at 5, so that domains and subdomains are what runs out, not sites.
  auto sub = user("sub", "customer", std::nullopt, pkg("sub", "customer", std::nullopt, 5, [](auto& p) {
                    p.MaxDomains = 1;
                    p.MaxSubdomains = 1;
                  }));
  // The cases build on each other. For "sub", s.test fills the one domain slot and x.s.test the
  // one subdomain slot, so y.s.test and t.test are each refused on their own count.
  const struct {
    const char* name;
    std::function<void()> fn;
    std::string err;  // empty: allowed
  } cases[] = {
      {"admin without package", [&] { app(adm, "a1"), app(adm, "a2"), site(adm, "adm.test"); }, ""},
      {"no package", [&] { app(bare, "a1"); }, "package limit reached: no package assigned"},
      {"limit 0 refuses the first", [&] { app(noApps, "a1"); }, "package limit reached: apps (0 of 0)"},
      {"third of three", [&] { site(three, "a.test"), site(three, "b.test"), site(three, "c.test"); }, ""},
      {"fourth of three", [&] { site(three, "d.test"); }, "package limit reached: domains (3 of 3)"},
      {"domain", [&] { site(sub, "s.test"); }, ""},
      {"subdomain counts apart", [&] { site(sub, "x.s.test"); }, ""},
      {"second subdomain", [&] { site(sub, "y.s.test"); }, "package limit reached: subdomains (1 of 1)"},
      {"second domain", [&] { site(sub, "t.test"); }, "package limit reached: domains (1 of 1)"},
  };
  for (const auto& c : cases) {
    auto o = outcome(c.fn);
    EXPECT_EQ(o.text, c.err) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(o.sentinel, &store::ErrLimit) << c.name;
    }
  }
  // Sites counted through the domains' owner: three has room for no more sites.
  exec("UPDATE packages SET max_domains = 9 WHERE name = 'three'");
  EXPECT_EQ(outcome([&] { site(three, "d.test"); }).text, "package limit reached: sites (3 of 3)");
  // The domain row must vanish together with the refused site, or failed attempts would use up the
  // domain limit.
  EXPECT_EQ(scalar("SELECT count(*) FROM domains WHERE name = 'd.test'"), "0");
}

TEST_F(Limits, OwnLimitsResellerKeepsWhatHeHandsOut) {
  auto pool = pkg("pool", "reseller", std::nullopt, 10);
  auto res = user("res", "reseller", std::nullopt, pool);
  // Of the 10 domains, 4 and 5 are handed out, so 10 - 4 - 5 = 1 is left: the first domain passes
  // and the second reads "1 of 1".
  user("c1", "customer", res, pkg("four", "customer", res, 4));
  user("c2", "customer", res, pkg("five", "customer", res, 5));
  user("c3", "customer", res);  // no package: counts nothing
  EXPECT_FALSE(outcome([&] { s->AddDomain(ctx, res, "one.test"); }).threw);
  EXPECT_EQ(outcome([&] { s->AddDomain(ctx, res, "two.test"); }).text, "package limit reached: domains (1 of 1)");
  // Handed out beyond his own package: none left for him, never a negative
  // number.
  user("c4", "customer", res, pkg("three", "customer", res, 3));
  EXPECT_EQ(outcome([&] { app(res, "a"); }).text, "package limit reached: apps (0 of 0)");
}

// When the sum of a reseller's hand-outs cannot be read, the insert is
// refused rather than tested against his whole package.
TEST_F(Limits, OwnLimitsFailClosedWhenHandOutsUnreadable) {
  auto res = user("res", "reseller", std::nullopt, pkg("pool", "reseller", std::nullopt, 10));
  // The whole pool is handed out, so nothing is left for the reseller. Tested against his full
  // package of 10, the inserts below would pass.
  user("c1", "customer", res, pkg("all", "customer", res, 10));
  // A login that may read the limit columns but not the package features
  // that the hand-out read needs.
  exec("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'limited') THEN "
       "CREATE ROLE limited LOGIN; END IF; END $$;"
       "GRANT ALL ON ALL TABLES IN SCHEMA public TO limited;"
       "REVOKE SELECT ON packages FROM limited;"
       "GRANT SELECT (id, max_domains, max_mysql_dbs, db_engines) ON packages TO limited;");
  // A later "user" in a connection string overrides an earlier one, so this store reaches the same
  // database under the restricted login.
  auto limited = store::New(store::Connect(ctx, dsn + " user=limited", 2));
  store::Database d;
  d.ID = scalar("SELECT gen_random_uuid()");
  d.UserID = res;
  d.Engine = "mysql";
  d.Name = "db";
  d.DBUser = "db";
  const struct {
    const char* name;
    std::function<void()> fn;
  } cases[] = {
      {"domain", [&] { limited->AddDomain(ctx, res, "r.test"); }},
      {"database", [&] { limited->AddDatabase(ctx, d); }},
  };
  for (const auto& c : cases) {
    auto o = outcome(c.fn);
    EXPECT_TRUE(o.threw) << c.name;
    // A limit refusal would throw as well; the text proves that the failed read itself came
    // through.
    EXPECT_NE(o.text.find("permission denied"), std::string::npos) << c.name << ": " << o.text;
  }
  // The count runs under the fixture's own login, which can read both tables.
  EXPECT_EQ(scalar("SELECT (SELECT count(*) FROM domains) + (SELECT count(*) FROM user_databases)"), "0");
}

// Two inserts for the last free slot meet at the owner's row: one wins.
TEST_F(Limits, OwnLimitsConcurrentLastSlot) {
  auto cust = user("cust", "customer", std::nullopt, pkg("p", "customer", std::nullopt, 2, [](auto& p) {
                     p.DBEngines = {"mysql"};
                   }));
  // One of the two app slots is taken here, leaving a single one for the race.
  app(cust, "first");
  store::Database d1, d2;
  for (auto* d : {&d1, &d2}) {
    d->ID = scalar("SELECT gen_random_uuid()");
    d->UserID = cust;
    d->Engine = "mysql";
  }
  d1.Name = d1.DBUser = "one";
  d2.Name = d2.DBUser = "two";
  // The same for databases: a raw row fills the first of two slots.
  exec("INSERT INTO user_databases (user_id, engine, name, db_user) VALUES ('" + cust + "', 'mysql', 'zero', 'zero')");
  const struct {
    const char* name;
    std::function<void()> a, b;
    std::string refusal;
  } cases[] = {
      {"apps", [&] { app(cust, "a"); }, [&] { app(cust, "b"); }, "package limit reached: apps (2 of 2)"},
      {"mysql databases", [&] { s->AddDatabase(ctx, d1); }, [&] { s->AddDatabase(ctx, d2); },
       "package limit reached: mysql databases (2 of 2)"},
  };
  for (const auto& c : cases) {
    auto [ok, errs] = tally(race(lockUser(cust), 2, {c.a, c.b}));
    // One slot is free when the two calls start. Without the owner's lock both could count 1 of 2
    // and insert, ending at three; with it the loser counts again after the winner and gets "2 of
    // 2".
    EXPECT_EQ(ok, 1) << c.name;
    EXPECT_EQ(errs, std::set<std::string>{c.refusal}) << c.name;
  }
}

}  // namespace
