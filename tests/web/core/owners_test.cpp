// Who may own objects and act on them, the package and reseller of an
// account, the host's PHP versions and the site loader, against a real
// database and the stand-in agent over its socket.
#include <gmock/gmock.h>

#include "web/core/owners.h"
#include "web/panel.h"

using namespace paneltest;
using testing::ElementsAre;

namespace {

struct Owners : Panel {
  Owners() { start({}, {.agent = true}); }

  // A user with a home folder unless home is false.
  std::string add(const std::string& name, const std::string& role, const std::string& parent = "",
                  bool home = true) {
    return user(name, role, {.parent = parent, .home = home});
  }
  std::string admin = add("root", "admin");
  std::string rita = add("rita", "reseller");
  std::string ann = add("ann", "customer", rita);
  std::string abe = add("abe", "customer", rita, false);  // no system account yet
  std::string rolf = add("rolf", "reseller");
  std::string bob = add("bob", "customer", rolf);
  std::string cy = add("cy", "customer");

  store::User userOf(const std::string& id) { return st->UserByID(ctx, id); }

  // Runs f with a Page of a request signed in as id, the path's {id} set to
  // pathID; gives f's result and the status written.
  template <class F>
  auto onPage(const std::string& id, F f, const std::string& pathID = "") {
    auto r = http::test::newRequest("GET", "/x");
    auto rc = std::make_shared<web::reqCtx>();
    rc->User = userOf(id);
    r->setValue(rc);
    r->setPathValue("id", pathID);
    ResponseRecorder w;
    web::Page p(*s, w, *r);
    auto out = f(p);
    return std::pair{out, w.code};
  }
  std::vector<std::string> names(const std::vector<store::User>& us) {
    std::vector<std::string> out;
    for (const auto& u : us) out.push_back(u.Username);
    return out;
  }
};

TEST_F(Owners, WhoMayActOnWhom) {
  const std::string missing = "00000000-0000-0000-0000-000000000000";
  struct Case {
    std::string acting, owner;
    bool may;
  } cases[] = {
      {admin, ann, true},  {admin, bob, true},    {admin, rita, true},   {admin, missing, true},
      {rita, rita, true},  {rita, ann, true},     {rita, abe, true},     {rita, bob, false},
      {rita, rolf, false}, {rita, cy, false},     {rita, admin, false},  {rita, missing, false},
      {rita, "x", false},  {ann, ann, true},      {ann, abe, false},     {ann, rita, false},
      {ann, bob, false},   {rolf, bob, true},     {rolf, ann, false},    {cy, cy, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web::mayAccessOwner(*s, ctx, c.owner, userOf(c.acting)), c.may) << c.acting << " on " << c.owner;
}

TEST_F(Owners, OwnersHaveAHomeAndAreNeverAdministrators) {
  auto list = [&](const std::string& id) { return names(onPage(id, [](web::Page& p) { return web::owners(p); }).first); };
  EXPECT_THAT(list(ann), ElementsAre("ann"));
  EXPECT_THAT(list(abe), ElementsAre());  // no home folder: not even himself
  // The store's order: role descending (customers before resellers), then name.
  EXPECT_THAT(list(rita), ElementsAre("ann", "rita"));
  EXPECT_THAT(list(admin), ElementsAre("ann", "bob", "cy", "rita", "rolf"));
}

TEST_F(Owners, PackageAndReseller) {
  auto pkg = q("INSERT INTO packages (owner_id, kind, name, max_containers, container_memory_mb) VALUES ('" + rita +
               "', 'customer', 'Small', 2, 512) RETURNING id");
  exec("UPDATE users SET package_id = '" + pkg + "' WHERE id = '" + ann + "'");
  auto p = web::packageOf(*s, ctx, userOf(ann));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "Small");
  EXPECT_EQ(p->ContainerMem, 512);
  EXPECT_FALSE(web::packageOf(*s, ctx, userOf(bob)));

  EXPECT_EQ(web::parentName(*s, ctx, userOf(ann)), "rita");
  EXPECT_EQ(web::parentName(*s, ctx, userOf(rita)), "");
  // A reseller that cannot be read is an empty parent.
  auto orphan = userOf(ann);
  orphan.ParentID = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(web::parentName(*s, ctx, orphan), "");
}

TEST_F(Owners, PHPVersionsFromTheAgentOrNone) {
  auto versions = [&] { return onPage(ann, [](web::Page& p) { return web::phpVersions(p); }).first; };
  EXPECT_THAT(versions(), ElementsAre("8.1", "8.2", "8.3"));
  sim.state({{"php_versions", {"8.4", "8.2"}}});
  EXPECT_THAT(versions(), ElementsAre("8.4", "8.2"));
  EXPECT_EQ(sim.raw("php.versions"), "{}");
  sim.fail("php.versions", {.status = 500, .times = 1});
  EXPECT_THAT(versions(), ElementsAre());
  sim.reply("php.versions", {{"versions", "8.3"}});
  EXPECT_THAT(versions(), ElementsAre());  // not a list
}

TEST_F(Owners, SitesOutsideTheScopeAreNotFound) {
  auto dom = q("INSERT INTO domains (user_id, name) VALUES ('" + ann + "', 'ann.test') RETURNING id");
  exec("INSERT INTO sites (domain_id, kind) VALUES ('" + dom + "', 'static')");
  auto site = [&](const std::string& viewer, const std::string& id) {
    auto [s, code] = onPage(viewer, [](web::Page& p) { return web::visibleSite(p); }, id);
    return s ? s->Domain : std::to_string(code);
  };
  EXPECT_EQ(site(ann, dom), "ann.test");
  EXPECT_EQ(site(rita, dom), "ann.test");
  EXPECT_EQ(site(admin, dom), "ann.test");
  EXPECT_EQ(site(bob, dom), "404");
  EXPECT_EQ(site(rolf, dom), "404");
  EXPECT_EQ(site(ann, "00000000-0000-0000-0000-000000000000"), "404");
  EXPECT_EQ(site(ann, "not-a-uuid"), "404");
}

}  // namespace
