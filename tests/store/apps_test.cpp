// Port blocks, apps and containers, and the sealed values of the ownership
// families.
#include "ownership.h"

using namespace storetest;

namespace {

struct Ports : Own {
  // A customer whose package allows n apps and no containers.
  std::string cust(const std::string& name, int64_t n) {
    // The package carries the same name as the customer, and later tests rely on this when they
    // change a limit with UPDATE packages ... WHERE name = 'five'.
    return user(name, "customer", std::nullopt, pkg(name, "customer", std::nullopt, 0, [n](auto& p) { p.MaxApps = n; }));
  }
  std::string block(const std::string& id) {
    // Joining base and count into one text, such as 21020+10, lets a single comparison check where
    // the block starts and how long it is.
    return scalar("SELECT port_base || '+' || port_count FROM users WHERE id = '" + id + "'");
  }
};

// Each customer's package allows n apps, so his block must be n ports long. Customers of earlier
// cases keep their blocks while a and b are moved: after the first case u0 still holds 21020 to
// 21029. A new case has to be worked out with those blocks in place.
TEST_F(Ports, OwnPortsFirstFit) {
  auto a = user("blocka", "customer");
  auto b = user("blockb", "customer");
  auto setBlocks = [&](const std::string& ab, const std::string& bb) {
    exec("UPDATE users SET port_base = " + ab + ", port_count = 20 WHERE id = '" + a + "';"
         "UPDATE users SET port_base = " + bb + ", port_count = 20 WHERE id = '" + b + "'");
  };
  const struct {
    const char* name;
    std::string a, b;  // the other blocks (20 ports each)
    int64_t n, to;
    // With a at 21000 and b at 21030, the ports 21020 to 21029 are free: 10 fit there, while 11
    // must go behind b at 21050. The upper end of the range is inclusive, so 21000 to 21009 holds
    // a block of 10 but not of 11.
    std::string want;  // block, or the error
  } cases[] = {
      {"gap of exactly n", "21000", "21030", 10, 30000, "21020+10"},
      {"gap too small", "21000", "21030", 11, 30000, "21050+11"},
      {"block from below the range", "20990", "25000", 5, 30000, "21010+5"},
      {"range exactly full", "1024", "1100", 10, 21009, "21000+10"},
      {"range too small", "1024", "1100", 11, 21009, "no free block of local ports left"},
  };
  int k = 0;
  for (const auto& c : cases) {
    setBlocks(c.a, c.b);
    auto u = cust("u" + std::to_string(k++), c.n);
    int64_t port = 0;
    auto o = outcome([&] { port = s->AllocateAppPort(ctx, u, 21000, c.to); });
    if (!o.threw) {
      // stoll stops at the plus sign, so 21020+10 gives 21020: the first port handed out of a new
      // block is its base.
      EXPECT_EQ(port, std::stoll(c.want)) << c.name;
    }
    EXPECT_EQ(o.threw ? o.text : block(u), c.want) << c.name;
  }
}

TEST_F(Ports, OwnPortsBlockLife) {
  auto adm = user("adm", "admin");
  auto bare = user("bare", "customer");
  auto big = user("big", "customer", std::nullopt, pkg("big", "customer", std::nullopt, 0, [](auto& p) {
                    p.MaxApps = 1000;
                    p.MaxContainers = 500;
                  }));
  auto zero = cust("zero", 0);
  // The admin and the customer without a package get 20 ports. The limits of big add up to 1500,
  // yet its block has 1000 ports, and a package that allows nothing still yields a block of one.
  const struct {
    std::string id;
    std::string count;
  } sizes[] = {{adm, "20"}, {bare, "20"}, {big, "1000"}, {zero, "1"}};
  for (const auto& c : sizes) {
    s->AllocateAppPort(ctx, c.id, 21000, 30000);
    EXPECT_EQ(scalar("SELECT port_count FROM users WHERE id = '" + c.id + "'"), c.count);
  }

  // Ports used by anyone's app, container or site are skipped.
  auto u = cust("five", 5);
  // The blocks made above lie between 21000 and 30000, so nothing is in the way at 40000. This
  // call also stores the block 40000+5, which the next calls work in.
  auto first = s->AllocateAppPort(ctx, u, 40000, 50000);
  EXPECT_EQ(first, 40000);
  // The three ports are taken by another account, through a site, an app and a container in turn,
  // so 40003 is the first one left in the block of five. The domain has to be inserted first
  // because the site row selects its id.
  exec("INSERT INTO domains (user_id, name) VALUES ('" + adm + "', 'p.test');"
       "INSERT INTO sites (domain_id, kind, proxy_port) SELECT id, 'proxy', 40000 FROM domains WHERE name = 'p.test';"
       "INSERT INTO apps (user_id, name, runtime, workdir, command, port) VALUES ('" + adm + "', 'a', 'node', '', 'null', 40001);"
       "INSERT INTO containers (user_id, name, image, host_port, container_port) VALUES ('" + adm + "', 'c', 'i', 40002, 80)");
  EXPECT_EQ(s->AllocateAppPort(ctx, u, 40000, 50000), 40003);
  // A grown package moves the block; a shrunk one keeps it.
  exec("UPDATE packages SET max_apps = 8 WHERE name = 'five'");
  // Eight ports no longer fit the block of five, so this call replaces it. The new size is checked
  // below; its position is left open.
  s->AllocateAppPort(ctx, u, 40000, 50000);
  auto grown = block(u);
  EXPECT_EQ(std::stoi(grown.substr(grown.find('+') + 1)), 8);
  exec("UPDATE packages SET max_apps = 5 WHERE name = 'five'");
  s->AllocateAppPort(ctx, u, 40000, 50000);
  // Comparing the whole text shows that neither base nor count changed: the block stays at eight
  // ports although the package is back to five.
  EXPECT_EQ(block(u), grown);

  // A full block whose only gap is the block itself: refused, block kept.
  auto one = cust("one", 1);
  EXPECT_EQ(s->AllocateAppPort(ctx, one, 60000, 60000), 60000);
  exec("INSERT INTO apps (user_id, name, runtime, workdir, command, port) VALUES ('" + one + "', 'x', 'node', '', 'null', 60000)");
  // The range is one port wide and that port is now in use by the customer's own app. The message
  // differs from the one for a range without room: his own block counts as a possible place, but
  // no port in it is free.
  EXPECT_EQ(outcome([&] { s->AllocateAppPort(ctx, one, 60000, 60000); }).text, "no free port in the new block");
  EXPECT_EQ(block(one), "60000+1");
}

// Allocations meet at the panel-wide lock: no port and no block twice.
TEST_F(Ports, OwnPortsConcurrentAllocations) {
  std::vector<std::string> users;
  for (int i = 0; i < 8; i++) users.push_back(cust("p" + std::to_string(i), 3));
  // Sized before the threads start, so each function writes to its own element and the vector is
  // not reallocated under them.
  std::vector<int64_t> ports(users.size());
  std::vector<std::function<void()>> fns;
  // The index is captured by value because the functions run after this loop has ended; the other
  // captures outlive the race.
  for (size_t i = 0; i < users.size(); i++)
    fns.push_back([&, i] { ports[i] = s->AllocateAppPort(ctx, users[i], 21000, 30000); });
  auto [ok, errs] = tally(race("SELECT pg_advisory_xact_lock(7771001)", 8, fns));
  EXPECT_EQ(ok, 8) << *errs.begin();
  // A set drops duplicates, so equal sizes mean that no port was handed out twice.
  EXPECT_EQ(std::set<int64_t>(ports.begin(), ports.end()).size(), ports.size());
  // The blocks do not overlap.
  EXPECT_EQ(scalar("SELECT count(*) FROM users a JOIN users b ON a.id < b.id "
                   "AND int4range(a.port_base, a.port_base + a.port_count) && "
                   "int4range(b.port_base, b.port_base + b.port_count)"),
            "0");
}

TEST_F(Ports, OwnAppsAndContainers) {
  auto u = cust("owner", 5);
  // The package made by cust allows no containers, so the limit is raised before any is added.
  exec("UPDATE packages SET max_containers = 5 WHERE name = 'owner'");
  auto other = cust("other", 5);
  exec("UPDATE packages SET max_containers = 5 WHERE name = 'other'");
  store::App a;
  a.UserID = u;
  a.Name = "web";
  a.Runtime = "node";
  a.Args = {"node", "server.js"};
  a.Port = 21000;
  auto id = s->AddApp(ctx, a);
  EXPECT_EQ(s->AppByID(ctx, id).Args, a.Args);
  EXPECT_EQ(s->AppByName(ctx, u, "web").Port, 21000);
  // The container port is passed as 8080 even when host is 0, which is what makes the zero read
  // back for the container named plain meaningful.
  auto c = [&](const std::string& owner, const std::string& name, int64_t host) {
    store::Container x;
    x.UserID = owner;
    x.Name = name;
    x.Image = "img";
    x.Restart = "always";
    x.HostPort = host;
    x.ContainerPort = 8080;
    return s->AddContainer(ctx, x);
  };
  auto c1 = c(u, "db", 22000);
  // Names are unique within an account and ports across accounts. To hit one rule at a time, the
  // repeated container name comes with host port 0, and the other account may reuse the name db,
  // so that just port 22000 collides. The cases share one database and run in order.
  const struct {
    const char* name;
    std::function<void()> fn;
    std::string err;
  } cases[] = {
      {"app name twice", [&] { s->AddApp(ctx, a); }, "already exists: app name or port"},
      {"app port of another", [&] {
         auto b = a;
         b.UserID = other;
         s->AddApp(ctx, b);
       }, "already exists: app name or port"},
      {"container name twice", [&] { c(u, "db", 0); }, "already exists: container name"},
      {"host port of another account", [&] { c(other, "db", 22000); }, "already exists: host port"},
      {"host port on update", [&] {
         auto x = s->ContainerByID(ctx, c(other, "two", 22001));
         x.HostPort = 22000;
         s->UpdateContainer(ctx, x);
       }, "already exists: host port"},
      {"update of no container", [&] {
         auto x = s->ContainerByID(ctx, c1);
         // The id is well formed but matches no row, unlike abc in the next case, which is not a
         // UUID at all. Both must end in the same not found error.
         x.ID = "00000000-0000-0000-0000-000000000000";
         s->UpdateContainer(ctx, x);
       }, "not found"},
      {"malformed id", [&] { s->ContainerByID(ctx, "abc"); }, "not found"},
  };
  for (const auto& k : cases) EXPECT_EQ(outcome(k.fn).text, k.err) << k.name;
  // No host port: neither port is stored; no lists read back empty.
  auto none = s->ContainerByID(ctx, c(u, "plain", 0));
  EXPECT_EQ(none.HostPort, 0);
  EXPECT_EQ(none.ContainerPort, 0);
  EXPECT_TRUE(none.Volumes.empty() && none.Command.empty());
  // Both lists are stored as empty JSON arrays. A NULL in either column would turn the whole
  // concatenation into NULL instead of [][].
  EXPECT_EQ(scalar("SELECT volumes::text || command::text FROM containers WHERE name = 'plain'"), "[][]");
}

// Sealed values are stored and read back byte for byte, never as text.
TEST_F(Ports, OwnSealedBytes) {
  auto u = user("adm", "admin");
  // The length is given because the bytes start with a zero, and a constructor that takes a plain
  // C string would stop there. It must match the literal: three escaped bytes, six letters and two
  // more escaped bytes make 11.
  const std::string sealed("\x00\xff\x80sealed\x00\x01", 11);
  auto app = Own::app(u, "a");
  auto box = container(u, "c");
  store::Database d;
  d.ID = scalar("SELECT gen_random_uuid()");
  d.UserID = u;
  d.Engine = "postgresql";
  d.Name = d.DBUser = "db";
  d.Sealed = sealed;
  s->AddDatabase(ctx, d);
  store::DatabaseUser du;
  du.ID = scalar("SELECT gen_random_uuid()");
  du.DatabaseID = d.ID;
  du.Name = "reader";
  du.Sealed = sealed;
  s->AddDatabaseUser(ctx, du);
  EXPECT_EQ(s->AppEnv(ctx, app), "");  // never stored
  s->SetAppEnv(ctx, app, sealed);
  s->SetContainerEnv(ctx, box, sealed);
  const std::string hex = "00ff807365616c65640001";
  // The queries have no WHERE clause, so they depend on there being one row in each of the four
  // tables.
  for (auto q : {"SELECT encode(env_encrypted, 'hex') FROM apps", "SELECT encode(env_encrypted, 'hex') FROM containers",
                 "SELECT encode(password_encrypted, 'hex') FROM user_databases",
                 "SELECT encode(password_encrypted, 'hex') FROM database_users"})
    EXPECT_EQ(scalar(q), hex) << q;
  EXPECT_EQ(s->AppEnv(ctx, app), sealed);
  EXPECT_EQ(s->ContainerEnv(ctx, box), sealed);
  EXPECT_EQ(s->DatabaseByID(ctx, d.ID).Sealed, sealed);
  EXPECT_EQ(s->DatabaseUserByID(ctx, d.ID, du.ID).Sealed, sealed);
  // An environment without variables is no value at all.
  s->SetAppEnv(ctx, app, "");
  s->SetContainerEnv(ctx, box, "");
  // The two counts are texts that are joined, not added: one row in each table gives 11.
  EXPECT_EQ(scalar("SELECT count(*) FROM apps WHERE env_encrypted IS NULL") +
                scalar("SELECT count(*) FROM containers WHERE env_encrypted IS NULL"),
            "11");
  EXPECT_EQ(s->AppEnv(ctx, app), "");
}

}  // namespace
