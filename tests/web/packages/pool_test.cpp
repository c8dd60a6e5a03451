// The reseller pool page: whose pool is shown to whom, and sums beyond 32 bits.

#include "web/panel.h"

using namespace paneltest;
using testing::HasSubstr;
using testing::Not;

namespace {

struct PoolPage : Panel {
  PoolPage() { start(agentConfig(), {.agent = true, .box = true}); }
  std::string admin = user("root", "admin");
};

TEST_F(PoolPage, WhoSeesWhichPool) {
  auto zed = reseller("zed");
  auto amy = reseller("amy");
  EXPECT_EQ(as(customer("carol")).get("/pool").code, 403);

  // A reseller always sees his own pool, whatever u says.
  auto r = as(zed).get("/pool?u=" + amy);
  EXPECT_EQ(r.code, 200);
  EXPECT_THAT(r.body, HasSubstr("zed-pool of zed"));
  EXPECT_THAT(r.body, Not(HasSubstr(R"(name="u")")));

  // An administrator: the first reseller by name, or the one asked for.
  EXPECT_THAT(as(admin).get("/pool").body, HasSubstr("amy-pool of amy"));
  r = as(admin).get("/pool?u=" + zed);
  EXPECT_THAT(r.body, HasSubstr("zed-pool of zed"));
  EXPECT_THAT(r.body, HasSubstr(R"(<option value=")" + zed + R"(" selected>zed</option>)"));
  r = as(admin).get("/pool?u=" + admin);
  EXPECT_THAT(r.body, HasSubstr("There is no reseller yet."));
  EXPECT_THAT(r.body, HasSubstr(R"(name="u")"));

  exec("UPDATE users SET package_id = NULL WHERE id = '" + zed + "'");
  EXPECT_THAT(as(zed).get("/pool").body, HasSubstr("zed has no package, so there is nothing to hand out."));
}

TEST_F(PoolPage, SumsBeyond32Bits) {
  auto rid = reseller("rita", 10);
  exec("UPDATE packages SET disk_mb = 100000000, max_sites = 0 WHERE name = 'rita-pool'");
  store::Package big;
  big.Name = "big";
  big.Kind = "customer";
  big.OwnerID = rid;
  big.DiskMB = 100000000;
  big.MaxSites = 5;
  auto pkg = st->CreatePackage(ctx, big);
  // Handed out beyond the pool (the pool was lowered after the fact).
  for (int i = 0; i < 25; i++) {
    store::User u;
    u.Username = "c" + std::to_string(i);
    u.Email = u.Username + "@x.test";
    u.PasswordHash = "h";
    u.Role = "customer";
    u.ParentID = rid;
    u.PackageID = pkg;
    st->CreateUser(ctx, u);
  }
  st->UpsertUsage(ctx, rid, 3 * 1048576, 1048576);
  auto body = as(rid).get("/pool").body;
  EXPECT_THAT(body, HasSubstr(R"(<td data-label="Resource">disk (MB)</td><td data-label="Package" class="num">100000000</td>)"
                              R"(<td data-label="Handed out" class="num">2500000000</td>)"
                              R"(<td data-label="Left" class="num bad">-2400000000</td>)"
                              R"(<td data-label="Share handed out"><progress class="bar bar-over" max="100" value="100">)"));
  // A pool of 0 shows an empty meter even with something handed out.
  EXPECT_THAT(body, HasSubstr(R"(<td data-label="Resource">sites</td><td data-label="Package" class="num">0</td>)"
                              R"(<td data-label="Handed out" class="num">125</td><td data-label="Left" class="num bad">-125</td>)"
                              R"(<td data-label="Share handed out"><progress class="bar bar-over" max="100" value="0">)"));
  EXPECT_THAT(body, HasSubstr(R"(<td data-label="Resource">Customers</td><td data-label="Package" class="num">10</td>)"
                              R"(<td data-label="Handed out" class="num">25</td><td data-label="Left" class="num bad">-15</td>)"));
  EXPECT_THAT(body, HasSubstr("<strong>4.0 MB</strong> of 95.4 TB"));
}

}  // namespace
