// A failed read of the reseller or the package is a failure of the form, not
// a reseller to choose or a package that cannot be used: the form is refused
// with its own failure text and the error logged; only a record that does
// not exist keeps the refusal that asks for another choice.
#include "web/panel.h"

using namespace paneltest;

namespace {

struct UsersFail : Panel {
  UsersFail() { start(agentConfig(), {.agent = true, .box = true}); }
  std::string admin = user("root", "admin");
  std::string pkgOf(const std::string& name, const std::string& kind) {
    store::Package p;
    p.Name = name;
    p.Kind = kind;
    p.Enabled = true;
    p.MaxSites = 1;
    return st->CreatePackage(ctx, p);
  }
  // Every read of the rows of these packages fails from now on (a division by
  // zero in one column); the other rows read as before.
  void poison(const std::vector<std::string>& ids) {
    std::string in;  // quoted twice: a literal inside the block's literal
    for (const auto& id : ids) in += (in.empty() ? "''" : ", ''") + id + "''";
    exec("ALTER TABLE packages RENAME TO packages_real");
    exec("DO $$ DECLARE cols text; BEGIN "
         "SELECT string_agg(CASE WHEN column_name = 'max_sites' THEN "
         "'CASE WHEN id IN (" + in +
         ") THEN max_sites / (max_sites - max_sites) ELSE max_sites END AS max_sites' "
         "ELSE quote_ident(column_name) END, ', ' ORDER BY ordinal_position) INTO cols "
         "FROM information_schema.columns WHERE table_name = 'packages_real' AND table_schema = current_schema(); "
         "EXECUTE 'CREATE VIEW packages AS SELECT ' || cols || ' FROM packages_real'; END $$");
  }
};

TEST_F(UsersFail, AFailedReadIsNoMissingResellerOrPackage) {
  auto rita = reseller("rita");        // her package is read with her: her row fails
  auto otto = reseller("otto");        // a sound reseller
  auto carol = customer("carol", otto);
  auto ritaPkg = st->UserByID(ctx, rita).PackageID.value();
  auto broken = pkgOf("broken", "reseller");
  auto brokenCustomer = pkgOf("broken-c", "customer");
  const std::string nobody = "00000000-0000-4000-8000-000000000099";
  poison({ritaPkg, broken, brokenCustomer});

  struct Case {
    std::string name, body, error, logged;  // logged: "" for nothing logged at ERROR
  };
  const Case cases[] = {
      {"reseller unreadable", "username=x1&role=customer&email=a%40x.test&parent_id=" + rita,
       "Could not create the user.", "level=ERROR msg=\"read reseller\""},
      {"reseller missing", "username=x1&role=customer&email=a%40x.test&parent_id=" + nobody,
       "Choose the reseller this customer belongs to (create a reseller first if there is none).", ""},
      {"package unreadable", "username=x1&role=reseller&email=a%40x.test&package_id=" + broken,
       "Could not create the user.", "level=ERROR msg=\"read package\""},
      {"package missing", "username=x1&role=reseller&email=a%40x.test&package_id=" + nobody,
       "The selected package cannot be used for this user.", ""},
  };
  for (const auto& c : cases) {
    logs.lines.clear();
    auto r = as(admin).postRaw("/users/new", c.body);
    EXPECT_EQ(r.code, 422) << c.name;
    EXPECT_EQ(formError(r.body), c.error) << c.name;
    if (c.logged.empty())
      EXPECT_FALSE(logs.has("level=ERROR")) << c.name;
    else
      EXPECT_TRUE(logs.has(c.logged)) << c.name;
  }
  EXPECT_EQ(sim.raw("user.create"), "");

  // The edit form: the same for a new package of a customer.
  const auto back = "/users/" + carol + "/edit";
  const Case edits[] = {
      {"package unreadable", "email=c%40x.test&active=1&package_id=" + brokenCustomer,
       "error|Could not save the changes.", "level=ERROR msg=\"read package\""},
      {"package missing", "email=c%40x.test&active=1&package_id=" + nobody,
       "error#package_id|The selected package cannot be used for this user.", ""},
  };
  for (const auto& c : edits) {
    logs.lines.clear();
    auto r = as(admin).postRaw(back, c.body);
    EXPECT_EQ(r.header.get("Location"), back) << c.name;
    EXPECT_EQ(r.flash(), c.error) << c.name;
    if (c.logged.empty())
      EXPECT_FALSE(logs.has("level=ERROR")) << c.name;
    else
      EXPECT_TRUE(logs.has(c.logged)) << c.name;
  }
  EXPECT_EQ(st->UserByID(ctx, carol).Email, "carol@x.test");
}

}  // namespace
