// The reseller pool: what a reseller hands out through his customers'
// packages stays within his own package, also when writers meet.
#include "ownership.h"

using namespace storetest;

namespace {

struct Pool : Own {
  std::string poolPkg, res;
  void SetUp() override {
    poolPkg = pkg("pool", "reseller", std::nullopt, 10, [](auto& p) {
      p.MaxCustomers = 3;
      p.DBEngines = {"postgresql"};
      p.PHPVersions = {"8.3"};
      p.AllowFilebrowser = false;
      p.AllowCustomSSL = true;
    });
    res = user("res", "reseller", std::nullopt, poolPkg);
  }
  // A customer package of the reseller with every value 0 but sites.
  store::Package custPkg(const std::string& name, int64_t sites) {
    store::Package p;
    p.Name = name;
    p.Kind = "customer";
    p.OwnerID = res;
    p.AllowCustomSSL = false;
    p.MaxSites = sites;
    return p;
  }
  std::string stored(const store::Package& p) { return s->CreatePackage(ctx, p); }
  store::User newCustomer(const std::string& name, const std::optional<std::string>& pkgID) {
    store::User u;
    u.Username = name;
    u.Email = name + "@x.test";
    u.PasswordHash = "h";
    u.Role = "customer";
    u.ParentID = res;
    u.PackageID = pkgID;
    return u;
  }
  std::string create(const std::string& name, const std::optional<std::string>& pkgID) {
    std::optional<store::Package> p;
    if (pkgID) p = s->PackageByID(ctx, *pkgID);
    return s->CreateCustomerChecked(ctx, newCustomer(name, pkgID), p);
  }
};

TEST_F(Pool, OwnPoolRules) {
  auto four = stored(custPkg("four", 4));
  auto five = stored(custPkg("five", 5));
  auto two = stored(custPkg("two", 2));
  auto one = stored(custPkg("one", 1));
  auto c1 = create("c1", four);
  create("c2", five);
  const std::string E = "exceeds the reseller's package: ";
  const struct {
    const char* name;
    std::function<void()> fn;
    std::string err;
  } cases[] = {
      {"sum above the pool", [&] { create("c3", two); }, E + "sites would be 11, the pool has 10"},
      {"sum equal to the pool", [&] { create("c3", one); }, ""},
      {"a fourth customer", [&] { create("c4", std::nullopt); }, E + "customers would be 4, the pool allows 3"},
      {"another package for one of three (left out, counted back)",
       [&] { s->UpdateUserChecked(ctx, s->UserByID(ctx, c1), "c1@x.test", "", s->PackageByID(ctx, one), true); }, ""},
      {"same package again: no test", [&] {
         s->UpdateUserChecked(ctx, s->UserByID(ctx, c1), "c1@x.test", "x", s->PackageByID(ctx, one), true);
       }, ""},
      {"held by two: 1→4 raises the sum by 6",
       [&] {
         auto p = s->PackageByID(ctx, one);
         p.MaxSites = 4;
         s->UpdatePackageChecked(ctx, p);
       },
       E + "sites would be 13, the pool has 10"},
      {"held by none: counted once on top", [&] {
         auto p = s->PackageByID(ctx, two);
         p.MaxSites = 4;
         s->UpdatePackageChecked(ctx, p);
       }, E + "sites would be 11, the pool has 10"},
      {"new package alone may equal the pool", [&] { stored(custPkg("ten", 10)); }, ""},
      {"new package above the pool",
       [&] { s->CreatePackageChecked(ctx, custPkg("eleven", 11)); }, E + "sites is 11, the pool has 10"},
      {"engine outside the pool", [&] {
         auto p = custPkg("my", 0);
         p.DBEngines = {"mysql"};
         s->CreatePackageChecked(ctx, p);
       }, E + "database engine mysql is not in the pool"},
      {"PHP outside the pool", [&] {
         auto p = custPkg("php", 0);
         p.PHPVersions = {"8.2"};
         s->CreatePackageChecked(ctx, p);
       }, E + "PHP 8.2 is not in the pool"},
      {"switch outside the pool", [&] {
         auto p = custPkg("fm", 0);
         p.AllowFilebrowser = true;
         s->CreatePackageChecked(ctx, p);
       }, E + "file manager is not in the pool"},
      {"pool customers below what he has", [&] {
         auto p = s->PackageByID(ctx, poolPkg);
         p.MaxCustomers = 2;
         s->UpdatePackageChecked(ctx, p);
       }, E + "a reseller already has 3 customers, the new package allows 2"},
      {"pool sites below what he handed out", [&] {
         auto p = s->PackageByID(ctx, poolPkg);
         p.MaxSites = 6;
         s->UpdatePackageChecked(ctx, p);
       }, E + "a reseller has already handed out 7 sites, the new package has 6"},
  };
  for (const auto& c : cases) {
    auto o = outcome(c.fn);
    EXPECT_EQ(o.text, c.err) << c.name;
  }
  // The new package of ten sites fits alone but not once assigned.
  auto ten = s->PackageByID(ctx, scalar("SELECT id FROM packages WHERE name = 'ten'"));
  auto c2 = s->UserByID(ctx, scalar("SELECT id FROM users WHERE username = 'c2'"));
  EXPECT_EQ(outcome([&] { s->UpdateUserChecked(ctx, c2, c2.Email, "", ten, true); }).text,
            E + "sites would be 12, the pool has 10");
  // Nothing of the refused writes is stored.
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE role = 'customer'"), "3");
  EXPECT_EQ(scalar("SELECT max_sites FROM packages WHERE name = 'one'"), "1");
  EXPECT_EQ(scalar("SELECT max_customers FROM packages WHERE name = 'pool'"), "3");
}

// The per-container caps: under a capped pool a customer package holds caps
// of its own no larger than the pool's, and "no cap" (0) is larger than any.
TEST_F(Pool, ContainerCapsStayWithinThePool) {
  exec("UPDATE packages SET container_memory_mb = 512, container_cpu_pct = 100 WHERE id = '" + poolPkg + "'");
  auto capped = [&](const std::string& name, int64_t mem, int64_t cpu) {
    auto p = custPkg(name, 0);
    p.ContainerMem = mem;
    p.ContainerCPU = cpu;
    return p;
  };
  // Stored past the pool's test, as packages saved before the caps bound them.
  auto open = stored(capped("open", 0, 0));
  auto within = stored(capped("within", 512, 100));
  auto c1 = create("c1", within);
  const std::string E = "exceeds the reseller's package: ";
  const std::string memNone = E + "memory per container (MB) is 0 (no cap), the pool caps it at 512";
  auto edited = [&](const std::string& id, int64_t mem, int64_t cpu) {
    auto p = s->PackageByID(ctx, id);
    p.ContainerMem = mem;
    p.ContainerCPU = cpu;
    s->UpdatePackageChecked(ctx, p);
  };
  const struct {
    const char* name;
    std::function<void()> fn;
    std::string err;
  } cases[] = {
      {"new: no memory cap", [&] { s->CreatePackageChecked(ctx, capped("a", 0, 100)); }, memNone},
      {"new: memory above the pool's", [&] { s->CreatePackageChecked(ctx, capped("b", 513, 100)); },
       E + "memory per container (MB) is 513, the pool caps it at 512"},
      {"new: no CPU cap", [&] { s->CreatePackageChecked(ctx, capped("c", 512, 0)); },
       E + "CPU per container (%) is 0 (no cap), the pool caps it at 100"},
      {"new: CPU above the pool's", [&] { s->CreatePackageChecked(ctx, capped("d", 256, 101)); },
       E + "CPU per container (%) is 101, the pool caps it at 100"},
      {"new: at the pool's caps", [&] { s->CreatePackageChecked(ctx, capped("e", 512, 100)); }, ""},
      {"new: below them", [&] { s->CreatePackageChecked(ctx, capped("f", 1, 1)); }, ""},
      {"changed: a held package to no cap", [&] { edited(within, 0, 100); }, memNone},
      {"changed: a package no one holds above the pool", [&] { edited(open, 600, 100); },
       E + "memory per container (MB) is 600, the pool caps it at 512"},
      // The package is read under the lock: what the caller holds in memory
      // does not count.
      {"assigned to a new customer: no cap", [&] {
         auto claimed = capped("open", 512, 100);
         s->CreateCustomerChecked(ctx, newCustomer("c2", open), claimed);
       }, memNone},
      {"assigned to a customer: no cap", [&] {
         auto claimed = s->PackageByID(ctx, open);
         claimed.ContainerMem = 512;
         claimed.ContainerCPU = 100;
         s->UpdateUserChecked(ctx, s->UserByID(ctx, c1), "c1@x.test", "", claimed, true);
       }, memNone},
      // A container takes the smaller of both caps when it is made; lowering
      // the pool's caps is not held up by the customer packages.
      {"the pool's caps lowered below a customer's", [&] { edited(poolPkg, 256, 50); }, ""},
      {"a pool without caps binds nothing", [&] {
         edited(poolPkg, 0, 0);
         create("c3", open);
       }, ""},
  };
  for (const auto& c : cases) {
    auto o = outcome(c.fn);
    EXPECT_EQ(o.text, c.err) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(o.sentinel, &store::ErrPoolExceeded) << c.name;
      // The refusal names the cap it is about, for the form to mark.
      auto cap = c.err.find("CPU") != std::string::npos ? &store::Package::ContainerCPU : &store::Package::ContainerMem;
      EXPECT_EQ(o.cap, cap) << c.name;
    }
  }
  // Nothing of the refused writes is stored.
  EXPECT_EQ(scalar("SELECT string_agg(name, ',' ORDER BY name) FROM packages WHERE owner_id = '" + res + "'"),
            "e,f,open,within");
  EXPECT_EQ(scalar("SELECT container_memory_mb || '/' || container_cpu_pct FROM packages WHERE id = '" + within + "'"),
            "512/100");
  EXPECT_EQ(scalar("SELECT container_memory_mb FROM packages WHERE id = '" + open + "'"), "0");
  EXPECT_EQ(scalar("SELECT string_agg(username || ':' || p.name, ',' ORDER BY username) FROM users u "
                   "JOIN packages p ON p.id = u.package_id WHERE u.parent_id = '" + res + "'"),
            "c1:within,c3:open");
}

TEST_F(Pool, OwnPoolWithoutPackageAndSummary) {
  auto bare = user("bare", "reseller");
  store::User u;
  u.Username = "c";
  u.Email = "c@x.test";
  u.PasswordHash = "h";
  u.Role = "customer";
  u.ParentID = bare;
  try {
    s->CreateCustomerChecked(ctx, u, std::nullopt);
    ADD_FAILURE() << "created";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, store::ErrPoolExceeded));
    EXPECT_STREQ(e.what(), "exceeds the reseller's package: the reseller has no package");
  }

  // Disk 0 in the pool is a plain number: hand-outs above it read negative.
  exec("UPDATE packages SET disk_mb = 0 WHERE id = '" + poolPkg + "'");
  auto p = custPkg("disk", 0);
  p.DiskMB = 1000;
  auto disk = stored(p);
  user("d1", "customer", res, disk);
  user("d2", "customer", res, disk);
  user("d3", "customer", res);
  auto sum = s->PoolOf(ctx, res);
  ASSERT_TRUE(sum.Package);
  EXPECT_EQ(sum.Customers, 3);
  EXPECT_EQ(sum.CustomersFree, 0);
  ASSERT_EQ(sum.Rows.size(), 14u);
  EXPECT_EQ(sum.Rows[0].Label, "disk (MB)");
  EXPECT_EQ(sum.Rows[0].Pool, 0);
  EXPECT_EQ(sum.Rows[0].Allocated, 2000);
  EXPECT_EQ(sum.Rows[0].Free, -2000);
  EXPECT_EQ(sum.Rows[13].Label, "containers");
  auto none = s->PoolOf(ctx, bare);
  EXPECT_FALSE(none.Package);
  EXPECT_TRUE(none.Rows.empty());
}

// Pool writers of one reseller meet at his row: the pool holds afterwards.
TEST_F(Pool, OwnPoolConcurrentWriters) {
  auto four = stored(custPkg("four", 4));
  auto five = stored(custPkg("five", 5));
  create("c1", four);
  create("c2", std::nullopt);
  // Last customer slot: two new customers at once.
  {
    auto [ok, errs] = tally(race(lockUser(res), 2, {[&] { create("n1", std::nullopt); },
                                                    [&] { create("n2", std::nullopt); }}));
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(errs, std::set<std::string>{"exceeds the reseller's package: customers would be 4, the pool allows 3"});
  }
  exec("DELETE FROM users WHERE username IN ('n1', 'n2')");
  // The pool lowered to 8 sites while a customer gets five more: 4+5 fits
  // 10 but not 8, so exactly one of the two may pass. The assignment has
  // passed its test and waits to write (the new package's row is held)
  // when the pool edit starts.
  {
    auto pool = s->PackageByID(ctx, poolPkg);
    pool.MaxSites = 8;
    auto c2 = s->UserByID(ctx, scalar("SELECT id FROM users WHERE username = 'c2'"));
    auto [ok, errs] = tally(raceInOrder(
        "SELECT 1 FROM packages WHERE id = '" + five + "' FOR UPDATE",
        {[&] { s->UpdateUserChecked(ctx, c2, c2.Email, "", s->PackageByID(ctx, five), true); },
         [&] { s->UpdatePackageChecked(ctx, pool); }}));
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(errs.size(), 1u);
    EXPECT_LE(std::stoi(scalar("SELECT sum(p.max_sites) FROM users u JOIN packages p ON p.id = u.package_id "
                               "WHERE u.parent_id = '" + res + "'")),
              std::stoi(scalar("SELECT max_sites FROM packages WHERE id = '" + poolPkg + "'")));
  }
}

}  // namespace
