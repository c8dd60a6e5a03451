// The import's packages and accounts: what a source user needs of a
// package, the address of its own mailbox, the package made (or found) for
// a reseller and the customer made (or found) with its password and system
// account.
#include "auth/auth.h"
#include "web/import/accounts.h"
#include "web/import/importpanel.h"

using namespace importtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

namespace da = velqor::directadmin;

// yescrypt of "legacy-password".
const std::string kYescrypt = "$y$j9T$tipPNV0MCugts3MHvXRJb.$NVCmZs2JcyseuuxtkP5bjIKtaQlksEzC39qXnFskGQB";

// An empty parent makes a top-level domain, any other value a subdomain of it; a port other than 0
// makes the domain an app behind a proxy instead of a site.
da::Domain dom(const std::string& name, const std::string& parent = "", int port = 0) {
  da::Domain d;
  d.Name = name;
  d.Parent = parent;
  d.ProxyPort = port;
  return d;
}
da::Forward fwd(const std::string& local, std::vector<std::string> to) { return {local, std::move(to)}; }
da::Mailbox box(const std::string& local) { return {.Local = local}; }

// A source user with valid defaults, so that a test changes only what it is about. The hash stays
// empty, which by itself leads to a new password, and the address ends in src.test, outside the
// user's own domains.
da::User source(const std::string& name, std::vector<da::Domain> domains = {}) {
  da::User u;
  u.Name = name;
  u.Email = name + "@src.test";
  u.Package = "basic";
  u.QuotaMB = 100;
  u.Domains = std::move(domains);
  return u;
}

// Runs single source users into the reseller rex. Because source() names the package "basic",
// customers made here end up in rex's package "DirectAdmin basic", and the outcome of each attempt
// is the last line of log().
struct ImportAccounts : ImportPanel {
  std::string rex = target("rex");
  // Reads the row again at each call, so an import sees rex as the store has him at that moment.
  store::User rexUser() { return st->UserByID(ctx, rex); }
  store::Package need() {
    store::Package n;
    n.DiskMB = 100;
    n.MaxDomains = n.MaxSites = n.MaxEmail = 2;
    return n;
  }
  // An empty result means the user was skipped; the reason is then the last line of log(). The
  // needs come from need() and not from u, so domains given to u do not enlarge the package.
  std::optional<store::User> make(const da::User& u, const std::vector<std::string>& engines = {"mysql"}) {
    return web::importUser(*s, ctx, {"8.2"}, engines, u, rexUser(), need());
  }
};

}  // namespace

TEST(ImportUsage, CountsWhatAUserHolds) {
  // One domain of each kind: a site, a site on a subdomain, an app on a top-level domain and an
  // app on a subdomain.
  auto u = source("ann", {dom("a.test"), dom("blog.a.test", "a.test"), dom("app.test", "", 3000),
                          dom("api.a.test", "a.test", 8080)});
  // The source writes "no limit" as 0, while the counted needs write it as -1.
  u.QuotaMB = 0;
  u.Domains[0].Mailboxes = {box("info"), box("sales")};
  // The first forwarder sends ann to the bare name ann, which is the account's own mailbox. That
  // alone puts it in use and adds one to the mailboxes counted below.
  u.Domains[0].Forwards = {fwd("ann", {"ann"}), fwd("shop", {"info@a.test"})};
  u.Domains[2].Mailboxes = {box("me")};
  // Databases are counted by their Owner: two are ann's, and bob_x must not count.
  std::vector<da::Database> dbs = {{.Name = "ann_shop", .Owner = "ann"}, {.Name = "bob_x", .Owner = "bob"},
                                   {.Name = "ann_blog", .Owner = "ann"}};
  auto n = web::importUsage(dbs, u);
  EXPECT_EQ(n.DiskMB, -1);  // no limit on the source
  // A top-level app domain is an app and no site, but its domain row (which
  // keeps its zone and mail) counts among the domains; an app subdomain gets
  // no row.
  EXPECT_EQ(n.MaxDomains, 2);
  // blog.a.test only; api.a.test is an app and counts there instead.
  EXPECT_EQ(n.MaxSubdomains, 1);
  // a.test and blog.a.test, whereas app.test and api.a.test make up the two apps.
  EXPECT_EQ(n.MaxSites, 2);
  EXPECT_EQ(n.MaxApps, 2);
  EXPECT_EQ(n.MaxEmail, 4);  // three mailboxes and the account's own, which a forwarder uses
  EXPECT_EQ(n.MaxEmailForwarders, 2);
  EXPECT_EQ(n.MaxMySQL, 2);
  EXPECT_EQ(n.MaxFTP, 0);
}

TEST(ImportUsage, MergedNeedsAreTheLargestOfEach) {
  web::importNeeds t;
  store::Package a, b, c;
  a.DiskMB = 100, a.MaxDomains = 1, a.MaxEmail = 5;
  b.DiskMB = 300, b.MaxDomains = 3, b.MaxEmail = 2;
  c.DiskMB = -1, c.MaxApps = 1;
  web::mergeNeeds(t, "gold", a);
  web::mergeNeeds(t, "gold", b);
  // 300 MB comes from b and the 5 mailboxes from a: the maximum is taken field by field, so the
  // merged package can exceed what any single user needs.
  EXPECT_EQ(t["gold"].DiskMB, 300);
  EXPECT_EQ(t["gold"].MaxDomains, 3);
  EXPECT_EQ(t["gold"].MaxEmail, 5);
  web::mergeNeeds(t, "gold", c);
  // -1 has to win although it is the smaller number; a plain maximum would keep 300.
  EXPECT_EQ(t["gold"].DiskMB, -1);  // one user without a limit: the package has none
  web::mergeNeeds(t, "", a);
  // An empty package name is a key of its own and does not flow into "gold".
  EXPECT_EQ(t[""].MaxDomains, 1);
  EXPECT_EQ(t.size(), 2u);
}

TEST(ImportUsage, TheOwnMailboxAddress) {
  auto a = dom("a.test"), b = dom("b.test"), sub = dom("x.a.test", "a.test"), c = dom("c.test");
  auto withBox = dom("m.test");
  withBox.Mailboxes = {box("ann")};
  auto selfFwd = dom("self.test");
  selfFwd.Forwards = {fwd("ann", {"ann"})};
  auto otherFwd = dom("other.test");
  // Also forwards to an outside address, so it is not the plain forward to itself that makes
  // self.test the preferred domain. It still shows that the own mailbox is in use.
  otherFwd.Forwards = {fwd("ann", {"ann", "x@y.test"})};
  struct Case {
    std::string name;
    std::vector<da::Domain> domains;
    // Anything above 0 means mail is lying in the own mailbox, which puts it in use even without a
    // forwarder.
    int64_t systemMail;
    std::string want;
  } cases[] = {
      {"not in use", {a, b}, 0, ""},
      {"mail in it: the first top-level domain", {sub, a, b}, 10, "ann@a.test"},
      {"a domain with a mailbox of the name is passed over", {withBox, b}, 10, "ann@b.test"},
      {"the domain that forwards the name to itself", {a, otherFwd, selfFwd}, 0, "ann@self.test"},
      {"in use only through a forwarder to the bare name", {a, otherFwd}, 0, "ann@a.test"},
      {"no top-level domain is free", {withBox, sub}, 10, ""},
  };
  // The choice runs from the most specific sign to the least: a mailbox not in use gives no
  // address, a domain forwarding the name to itself wins even when listed last, and otherwise the
  // first top-level domain without a mailbox of the name is taken. With m.test occupied and
  // x.a.test a subdomain, nothing is left.
  for (const auto& c : cases) {
    auto u = source("ann", c.domains);
    u.SystemMail = c.systemMail;
    EXPECT_EQ(web::systemMailbox(u), c.want) << c.name;
  }
}

TEST_F(ImportAccounts, APackageIsMadeForTheReseller) {
  auto n = need();
  n.DiskMB = -1;
  n.MaxApps = 1;
  n.MaxSubdomains = 3;
  n.MaxEmailForwarders = 4;
  n.MaxMySQL = 2;
  // The empty source name becomes "DirectAdmin default". PostgreSQL is offered first, but only the
  // MySQL databases counted in n lead to an engine.
  auto p = web::importPackage(*s, ctx, "", {"8.2"}, rexUser(), n, {"postgresql", "mysql"});
  EXPECT_EQ(p.Name, "DirectAdmin default");
  EXPECT_EQ(p.OwnerID, rex);
  EXPECT_EQ(p.Kind, "customer");
  EXPECT_EQ(p.Description, "Made by the import from DirectAdmin.");
  EXPECT_TRUE(p.Enabled);
  // The need of -1 is stored as 0, because a package expresses an unlimited disk that way.
  EXPECT_EQ(p.DiskMB, 0);  // no limit
  EXPECT_EQ(p.MaxDomains, 2);
  EXPECT_EQ(p.MaxSites, 2);
  EXPECT_EQ(p.MaxApps, 1);
  EXPECT_EQ(p.MaxEmail, 2);
  EXPECT_EQ(p.MaxSubdomains, 3);
  EXPECT_EQ(p.MaxEmailForwarders, 4);
  EXPECT_THAT(p.PHPVersions, ElementsAre("8.2"));
  EXPECT_THAT(p.DBEngines, ElementsAre("mysql"));
  EXPECT_EQ(p.MaxMySQL, 2);
  EXPECT_EQ(p.MaxPG, 0);
  EXPECT_TRUE(p.AllowFilebrowser);  // as the reseller's own package
  EXPECT_FALSE(p.AllowCustomSSL);
  EXPECT_EQ(p.MaxFTP + p.MaxCustomers + p.MaxEmailLists + p.MaxContainers + p.BandwidthMB, 0);

  // Without MySQL on this server, or with no database to hold, no engine.
  auto q = web::importPackage(*s, ctx, "gold", {}, rexUser(), n, {"postgresql"});
  EXPECT_THAT(q.DBEngines, IsEmpty());
  // The need for two databases is dropped together with the engine, so the package grants no
  // databases that could not be created.
  EXPECT_EQ(q.MaxMySQL, 0);
  EXPECT_THAT(q.PHPVersions, IsEmpty());
}

TEST_F(ImportAccounts, AnExistingPackageOfTheNameIsUsedUnchanged) {
  store::Package small;
  small.OwnerID = rex;
  small.Kind = "customer";
  // The name the import builds from the source package "basic"; the lookup must find this row.
  small.Name = "DirectAdmin basic";
  small.MaxDomains = 1;
  auto id = st->CreatePackage(ctx, small);
  // Another reseller's package of that name is not his.
  auto other = target("otto");
  small.OwnerID = other;
  // Same name, other owner: a lookup by name alone could return this one, which the comparison of
  // ids would show.
  st->CreatePackage(ctx, small);

  auto n = need();
  n.MaxDomains = 9;
  auto p = web::importPackage(*s, ctx, "basic", {}, rexUser(), n, {});
  EXPECT_EQ(p.ID, id);
  // The need of 9 domains does not raise the limit of 1 that the package was given.
  EXPECT_EQ(p.MaxDomains, 1);
}

TEST_F(ImportAccounts, ACustomerKeepsAHashTheSignInChecks) {
  for (const auto& [name, hash] : {std::pair{"ann", kSha512Crypt}, {"amy", kYescrypt}}) {
    auto u = source(name, {dom(std::string(name) + ".test")});
    u.Hash = hash;
    auto got = make(u);
    ASSERT_TRUE(got) << testing::PrintToString(log());
    // The hash is taken over byte for byte; the next check shows that the sign-in can read both
    // formats in that form.
    EXPECT_EQ(got->PasswordHash, hash);
    EXPECT_TRUE(auth::VerifyPassword("legacy-password", got->PasswordHash)) << name;
    EXPECT_EQ(got->ParentID, rex);
    EXPECT_EQ(got->Role, "customer");
    EXPECT_EQ(got->FullName, name);
    EXPECT_EQ(got->Email, std::string(name) + "@src.test");
    EXPECT_EQ(got->PackageName, "DirectAdmin basic");
    EXPECT_TRUE(got->HomeDir && !got->HomeDir->empty());
    EXPECT_EQ(log().back(), "ok " + std::string(name) +
                                ": customer of rex made (package DirectAdmin basic); it keeps the password it had.");
  }
  // This list holds generated passwords, and none was needed here.
  EXPECT_THAT(passwords(), IsEmpty());
  // The system account: the two keys only, no start page.
  EXPECT_EQ(sim.raw("user.create"), R"({"parent":"rex","username":"amy"})");
  EXPECT_EQ(sim.raw("quota.set"), R"({"limit_mb":100,"username":"amy"})");
}

TEST_F(ImportAccounts, AnyOtherHashGetsANewPasswordListedOnThePage) {
  // An MD5-crypt hash and a missing one: neither is carried over, and both users get the same
  // treatment.
  for (const auto& [name, hash] : {std::pair{"ann", "$1$Ab3dEf9h$jS8o6lKqTLCH8RHQPdRcG."}, {"amy", ""}}) {
    auto u = source(name);
    u.Hash = hash;
    auto got = make(u);
    ASSERT_TRUE(got) << testing::PrintToString(log());
    EXPECT_TRUE(got->PasswordHash.starts_with("$argon2id$")) << name;
    EXPECT_EQ(log().back(), "ok " + std::string(name) +
                                ": customer of rex made (package DirectAdmin basic); it has a new password (below).");
  }
  EXPECT_THAT(passwords(), ElementsAre("ann (panel)", "amy (panel)"));
  std::string pw;
  {
    // Hides the fixture's st within this block. The lock covers the copy, since the session's list
    // is shared state guarded by mu, and the block releases it before the store is asked again.
    auto& st = session();
    std::lock_guard lk(st.mu);
    pw = st.Passwords[0].Password;
  }
  EXPECT_EQ(pw.size(), 16u);
  // Ties the listed password to the stored hash: what the page shows is what signs ann in.
  EXPECT_TRUE(auth::VerifyPassword(pw, byName("ann")->PasswordHash));
}

TEST_F(ImportAccounts, ATakenAddressFallsBackToTheFirstDomain) {
  auto u = source("ann", {dom("shop.test"), dom("b.test")});
  user("someone", "customer");
  exec("UPDATE users SET email = 'ann@src.test' WHERE username = 'someone'");
  auto got = make(u);
  ASSERT_TRUE(got) << testing::PrintToString(log());
  // The user name at the first domain listed, shop.test; b.test is not tried.
  EXPECT_EQ(got->Email, "ann@shop.test");

  // No usable address at all: skipped.
  auto v = source("vic");
  // vic has no domains either, so there is nothing to build a substitute address from.
  v.Email = "not an address";
  EXPECT_FALSE(make(v));
  EXPECT_EQ(log().back(), "fail vic: the customer could not be made: no usable e-mail address");
  EXPECT_FALSE(byName("vic"));
}

TEST_F(ImportAccounts, AnEarlierRunsCustomerIsUsedAnyOtherAccountOfTheNameIsSkipped) {
  auto first = make(source("ann"));
  ASSERT_TRUE(first);
  auto again = make(source("ann"));
  ASSERT_TRUE(again);
  // The same row comes back, so an import can be repeated without making a second customer.
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(log().back(), "info ann: the customer exists already (an earlier run); it is used.");

  auto otto = target("otto");
  // carl belongs to another reseller, adam is an administrator and otto is himself a reseller.
  // Only a customer under rex counts as left by an earlier run.
  user("carl", "customer", {.parent = otto});
  user("adam", "admin");
  for (const auto& name : {"carl", "adam", "otto"}) {
    EXPECT_FALSE(make(source(name))) << name;
    EXPECT_EQ(log().back(), "fail " + std::string(name) + ": the name belongs to another account here; skipped.");
  }
}

TEST_F(ImportAccounts, ARefusedSystemAccountTakesTheCustomerAway) {
  sim.fail("user.create", {.status = 409, .msg = "user exists on the host", .times = 1});
  EXPECT_FALSE(make(source("ann")));
  EXPECT_EQ(log().back(), "fail ann: the server could not make the account: user exists on the host (HTTP 409)");
  // The customer's row is taken back after the agent's refusal, so the name is free when the
  // import is run again.
  EXPECT_FALSE(byName("ann"));
  // The package stays, for the next try.
  EXPECT_EQ(q("SELECT count(*) FROM packages WHERE name = 'DirectAdmin basic'"), "1");
}

// A package the store will not take skips the user before anything of it is
// made: no password listed, no customer, no system account.
TEST_F(ImportAccounts, APackageThatCannotBeMadeSkipsTheUser) {
  breakTable("packages", "INSERT");
  EXPECT_FALSE(make(source("ann")));
  // Only the beginning is compared, because the database may add further lines to its message.
  EXPECT_THAT(log().back(), ::testing::StartsWith("fail ann: its package could not be made: ERROR:  disk full"));
  EXPECT_FALSE(byName("ann"));
  EXPECT_THAT(passwords(), IsEmpty());
  // The package comes before the customer and the system account, so a failure there must leave
  // the host untouched.
  EXPECT_FALSE(sim.received("user.create"));
}

TEST_F(ImportAccounts, APoolTooSmallSkipsTheUser) {
  auto tiny = reseller("tim", 1);
  auto n = need();
  n.MaxDomains = 5;
  auto got = web::importUser(*s, ctx, {}, {}, source("ann"), st->UserByID(ctx, tiny), n);
  EXPECT_FALSE(got);
  // The five domains needed do not fit into what tim has to give out. The store's own reason
  // follows the colon and is left open here.
  EXPECT_THAT(log().back(), ::testing::StartsWith("fail ann: the customer could not be made: "));
  EXPECT_FALSE(byName("ann"));
}
