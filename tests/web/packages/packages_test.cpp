// Hosting packages over the whole chain: who may make and change which,
// the form's rules and messages, and the quota push after a save.

#include "web/panel.h"

using namespace paneltest;
using testing::HasSubstr;

namespace {

struct PackagePages : Panel {
  PackagePages() { start(agentConfig(), {.agent = true, .box = true}); }
  // Member initializers run before the constructor's body, so both users exist before start().
  // That works because user() and reseller() write through the store and need no running panel.
  std::string admin = user("root", "admin");
  std::string rita = reseller("rita");
  // Lists with an administrator's role so that packages of every owner are found, whoever the test
  // is signed in as. Gives nullopt when no name matches, so check the result before using * where
  // the package may be missing.
  std::optional<store::Package> byName(const std::string& name) {
    store::User a;
    a.Role = "admin";
    for (const auto& p : st->ListPackages(ctx, a))
      if (p.Name == name) return p;
    return std::nullopt;
  }
};

TEST_F(PackagePages, RoleGatesAndScope) {
  auto carol = customer("carol");
  // A customer is turned away by role with 403. A reseller may use these pages, so a package out
  // of his reach gives 404 instead.
  EXPECT_EQ(as(carol).get("/packages").code, 403);
  EXPECT_EQ(as(carol).post("/packages/new", {{"name", "x"}}).code, 403);

  // The package assigned to rita herself. It is of kind reseller, so she can neither open, change
  // nor delete the pool she is measured by.
  auto own = *byName("rita-pool");
  auto other = reseller("otto");
  auto ottos = *byName("otto-pool");
  // Made directly in the store with otto as owner, so it is of the right kind for a reseller to
  // manage and only the owner is wrong.
  store::Package mine;
  mine.Name = "small";
  mine.Kind = "customer";
  mine.OwnerID = other;
  auto ottoCustomerPkg = st->CreatePackage(ctx, mine);
  // A reseller reaches only the customer packages he owns; everything else
  // looks missing.
  for (const auto& id : {own.ID, ottos.ID, ottoCustomerPkg, std::string("not-a-uuid")}) {
    // Opening, saving and deleting are checked one by one, since each is a request of its own. The
    // id that is no UUID must give 404 too, not an error from the database.
    EXPECT_EQ(as(rita).get("/packages/" + id + "/edit").code, 404) << id;
    EXPECT_EQ(as(rita).post("/packages/" + id + "/edit", {{"name", "x"}}).code, 404) << id;
    EXPECT_EQ(as(rita).post("/packages/" + id + "/delete").code, 404) << id;
  }
  // An administrator opens every package.
  auto r = as(admin).get("/packages/" + ottoCustomerPkg + "/edit");
  EXPECT_EQ(r.code, 200);
  EXPECT_THAT(r.body, HasSubstr("<title>Edit small"));

  auto list = as(rita).get("/packages");
  EXPECT_EQ(list.code, 200);
  // The list is empty although rita-pool exists: the reseller's own pool is not listed among the
  // packages he manages.
  EXPECT_THAT(list.body, HasSubstr("No packages yet. Create one before adding customers."));
  EXPECT_THAT(as(admin).get("/packages").body, HasSubstr("rita-pool"));
}

TEST_F(PackagePages, FormRulesAndMessages) {
  // Start of the message; each case appends the field's upper bound and its name.
  const std::string limitMsg = "Limits must be whole numbers from 0 to ";
  struct Case {
    // body is the raw form text without the token, error is the message as the page shows it, and
    // field is the id of the marked input, or "" when the message stands at the top.
    std::string name, body, error, field;
  };
  const Case cases[] = {
      // The form does not show the kind to an administrator: the refusal stands at its top.
      {"customer kind from an administrator", "name=a&kind=customer", "This package type is not allowed.", ""},
      {"no name", "name=+&kind=reseller", "Enter a name (up to 100 characters).", "name"},
      {"long name", "name=" + std::string(101, 'n') + "&kind=reseller", "Enter a name (up to 100 characters).", "name"},
      {"negative sites", "name=a&kind=reseller&max_sites=-1", limitMsg + "100000 (max_sites).", "max_sites"},
      {"letters in disk", "name=a&kind=reseller&disk_mb=abc", limitMsg + "100000000 (disk_mb).", "disk_mb"},
      {"first bad field is named", "name=a&kind=reseller&disk_mb=x&max_sites=-1", limitMsg + "100000000 (disk_mb).", "disk_mb"},
      {"cpu", "name=a&kind=reseller&container_cpu=6401", limitMsg + "6400 (container_cpu).", "container_cpu"},
      {"traffic not a number", "name=a&kind=reseller&bandwidth_tb=lots",
       "Traffic must be a number of TB between 0 and 100000.", "bandwidth_tb"},
      {"traffic negative", "name=a&kind=reseller&bandwidth_tb=-1",
       "Traffic must be a number of TB between 0 and 100000.", "bandwidth_tb"},
      {"traffic beyond the form's bound", "name=a&kind=reseller&bandwidth_tb=100000.01",
       "Traffic must be a number of TB between 0 and 100000.", "bandwidth_tb"},
      // The form takes up to 100000 TB; the stored column holds just under
      // 2048 TB in MB, and the field says so.
      {"traffic beyond the column", "name=a&kind=reseller&bandwidth_tb=2048", "Traffic must be less than 2048 TB.",
       "bandwidth_tb"},
      {"traffic at the form's bound", "name=a&kind=reseller&bandwidth_tb=100000", "Traffic must be less than 2048 TB.",
       "bandwidth_tb"},
      {"traffic infinite", "name=a&kind=reseller&bandwidth_tb=inf",
       "Traffic must be a number of TB between 0 and 100000.", "bandwidth_tb"},
  };
  for (const auto& c : cases) {
    // Sent raw, so the encoding in the table reaches the server untouched: "name=+" decodes to a
    // single space, which counts as no name.
    auto r = as(admin).postRaw("/packages/new", c.body);
    EXPECT_EQ(r.code, 422) << c.name;
    EXPECT_EQ(formError(r.body), c.error) << c.name;
    EXPECT_EQ(invalidField(r.body), c.field) << c.name;  // the text stands under that field
    EXPECT_THAT(r.body, HasSubstr("<title>Package")) << c.name;
  }
  // A refused form must leave nothing behind. Most cases use the name "a", so one that was saved
  // by mistake would show up here.
  EXPECT_FALSE(byName("a"));

  // The form comes back as typed: the refused number too (-5 does not turn
  // into 0 beside its refusal), and the fields after it.
  auto r = as(admin).post("/packages/new", {{"name", "kept"}, {"kind", "reseller"}, {"disk_mb", "77"}, {"max_sites", "-1"}});
  // disk_mb was valid and max_sites was refused; the valid number must survive the refusal.
  EXPECT_THAT(r.body, HasSubstr(R"(name="disk_mb" min="0" max="100000000" value="77")"));
  EXPECT_THAT(r.body, HasSubstr(R"(value="kept")"));
  // Here disk_mb is refused and everything after it is valid, so this covers number fields, the
  // decimal traffic and the engine checkboxes that follow the first error.
  r = as(admin).post("/packages/new", {{"name", "neg"}, {"kind", "reseller"}, {"disk_mb", "-5"}, {"max_sites", "4"},
                                       {"bandwidth_tb", "1.5"}, {"db_engines", "mysql"}, {"max_mysql", "3"}});
  EXPECT_EQ(r.code, 422);
  EXPECT_EQ(invalidField(r.body), "disk_mb");
  EXPECT_THAT(r.body, HasSubstr(R"(name="disk_mb" min="0" max="100000000" value="-5")"));
  EXPECT_THAT(r.body, HasSubstr(R"(name="max_sites" min="0" max="100000" value="4")"));
  EXPECT_THAT(r.body, HasSubstr(R"(step="0.01" value="1.5")"));
  EXPECT_THAT(r.body, HasSubstr(R"(name="db_engines" value="mysql" checked)"));
  EXPECT_THAT(r.body, HasSubstr(R"(name="max_mysql" min="0" max="100000" value="3")"));

  // The fixture has already created rita-pool. The form itself is valid, and the clash is reported
  // under the name field.
  r = as(admin).post("/packages/new", {{"name", "rita-pool"}, {"kind", "reseller"}});
  EXPECT_EQ(formError(r.body), "A package with this name already exists.");
  EXPECT_EQ(invalidField(r.body), "name");
}

TEST_F(PackagePages, AdministratorSavesAndTheQuotasArePushed) {
  // Created through the store, not the pages, so nothing has been pushed for carol yet.
  customer("carol");  // a 100 MB package and a home folder
  auto r = as(admin).post("/packages/new", {{"name", " Big "}, {"description", " for hosts "}, {"kind", "reseller"},
                                          {"enabled", "1"}, {"disk_mb", " 12 "}, {"bandwidth_tb", "1.5"},
                                          {"max_customers", "3"}, {"db_engines", "mysql"}, {"db_engines", "mysql"},
                                          {"db_engines", "oracle"}, {"php_versions", "8.3"}, {"php_versions", "7.0"},
                                          {"allow_filebrowser", "1"}});
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/packages");
  EXPECT_EQ(flashOf(r.header), "ok|Saved package Big.");
  auto p = byName("Big");
  ASSERT_TRUE(p);
  // Spaces around texts and numbers are trimmed: the name " Big ", this description and the disk
  // value " 12 ".
  EXPECT_EQ(p->Description, "for hosts");
  EXPECT_EQ(p->Kind, "reseller");
  // A package made by an administrator belongs to no reseller.
  EXPECT_FALSE(p->OwnerID);
  EXPECT_EQ(p->DiskMB, 12);
  // Traffic is typed in TB and stored in MB: 1.5 * 1048576 = 1572864.
  EXPECT_EQ(p->BandwidthMB, 1572864);
  EXPECT_EQ(p->MaxCustomers, 3);
  // A limit that was not posted is stored as 0.
  EXPECT_EQ(p->MaxSites, 0);
  // mysql was posted twice and is kept once; oracle is dropped without an error. The PHP versions
  // are filtered in the same way, which removes 7.0.
  EXPECT_EQ(p->DBEngines, std::vector<std::string>{"mysql"});
  EXPECT_EQ(p->PHPVersions, std::vector<std::string>{"8.3"});
  EXPECT_TRUE(p->AllowFilebrowser);
  EXPECT_FALSE(p->AllowCustomSSL);
  EXPECT_EQ(audit("package.save"), "package " + p->ID + " {\"name\": \"Big\"}");
  s->waitBackground();
  // The push is not limited to users of the saved package: carol has another one and still gets
  // its 100 MB. rita has a home folder and 1000 MB but must not appear.
  EXPECT_EQ(sim.state()["quotas"], json({{"carol", 100}}));

  // The largest traffic the column holds in whole TB.
  as(admin).post("/packages/new", {{"name", "wide"}, {"kind", "reseller"}, {"bandwidth_tb", "2047"}});
  // 2047 * 1048576 = 2146435072. One TB more would be 2147483648, one above the largest signed
  // 32-bit number.
  EXPECT_EQ(byName("wide")->BandwidthMB, 2047LL * 1048576);

  // Editing rebuilds the package from the form and keeps kind and owner.
  r = as(admin).post("/packages/" + p->ID + "/edit", {{"name", "Big"}, {"kind", "customer"}, {"bandwidth_tb", "0.01"}});
  EXPECT_EQ(flashOf(r.header), "ok|Saved package Big.");
  auto e = *byName("Big");
  // The edit posted kind=customer, which is ignored.
  EXPECT_EQ(e.Kind, "reseller");
  // 0.01 * 1048576 = 10485.76, stored rounded as 10486.
  EXPECT_EQ(e.BandwidthMB, 10486);
  // Fields left out of an edit are not kept: the 12 MB, the 3 customers and the enabled switch all
  // fall back to 0 or off. A caller has to post the whole form.
  EXPECT_EQ(e.DiskMB, 0);
  EXPECT_EQ(e.MaxCustomers, 0);
  EXPECT_FALSE(e.Enabled);
}

TEST_F(PackagePages, ResellerHandsOutOfHisPool) {
  // The posted kind is ignored: a customer package of his own.
  auto r = as(rita).post("/packages/new", {{"name", "basic"}, {"kind", "reseller"}, {"enabled", "1"}, {"max_sites", "4"},
                                         {"db_engines", "mongodb"}, {"db_engines", "postgresql"}, {"max_pg", "2"},
                                         {"allow_filebrowser", "1"}});
  EXPECT_EQ(flashOf(r.header), "ok|Saved package basic.");
  auto p = *byName("basic");
  EXPECT_EQ(p.Kind, "customer");
  EXPECT_EQ(p.OwnerID, rita);
  // An engine outside the pool is dropped silently and the save goes through, unlike the switch
  // below, which refuses the whole form.
  EXPECT_EQ(p.DBEngines, std::vector<std::string>{"postgresql"});  // no MongoDB in his pool

  // A switch his own package lacks is refused by the pool check.
  r = as(rita).post("/packages/new", {{"name", "ip"}, {"allow_dedicated_ip", "1"}});
  EXPECT_EQ(formError(r.body),
            "This does not fit the reseller&#39;s package: exceeds the reseller&#39;s package: dedicated IP address "
            "is not in the pool");
  EXPECT_EQ(invalidField(r.body), "");  // about the form, above it
  // One more than the 10 sites that reseller() puts into the pool.
  r = as(rita).post("/packages/new", {{"name", "huge"}, {"max_sites", "11"}});
  EXPECT_EQ(r.code, 422);
  EXPECT_THAT(formError(r.body), HasSubstr("This does not fit the reseller&#39;s package: exceeds the reseller"));

  // His form offers only what his package holds.
  auto form = as(rita).get("/packages/new").body;
  EXPECT_THAT(form, HasSubstr(R"(value="postgresql")"));
  EXPECT_THAT(form, testing::Not(HasSubstr(R"(value="mongodb")")));
  // The switch stays visible but disabled, while an engine the pool lacks is left out of the form.
  EXPECT_THAT(form, HasSubstr(R"(name="allow_dedicated_ip" value="1" disabled)"));
  EXPECT_THAT(form, testing::Not(HasSubstr(R"(name="max_customers")")));
}

TEST_F(PackagePages, CustomerPackagesKeepWithinTheResellersContainerCaps) {
  // reseller() sets neither cap, so they are added here; otherwise there would be nothing for the
  // customer packages to exceed.
  exec("UPDATE packages SET container_memory_mb = 512, container_cpu_pct = 100 WHERE name = 'rita-pool'");
  // formError() returns the text as it stands in the page, so the apostrophes are expected in
  // escaped form.
  const std::string E = "This does not fit the reseller&#39;s package: exceeds the reseller&#39;s package: ";
  const struct {
    const char* name;
    std::string mem, cpu, error, field;
  } cases[] = {
      {"no caps", "", "", E + "memory per container (MB) is 0 (no cap), the pool caps it at 512", "container_mem"},
      {"memory above the reseller's", "1024", "100", E + "memory per container (MB) is 1024, the pool caps it at 512",
       "container_mem"},
      {"no CPU cap", "512", "0", E + "CPU per container (%) is 0 (no cap), the pool caps it at 100", "container_cpu"},
      {"CPU above the reseller's", "512", "6400", E + "CPU per container (%) is 6400, the pool caps it at 100",
       "container_cpu"},
  };
  // 0 means no cap and therefore exceeds any cap of the pool, and an empty field counts as 0. In
  // the first case both caps are missing and memory is the one reported. The later cases keep the
  // other value within the pool, so the message can only be about the field under test.
  for (const auto& c : cases) {
    auto r = as(rita).post("/packages/new", {{"name", "box"}, {"container_mem", c.mem}, {"container_cpu", c.cpu}});
    EXPECT_EQ(r.code, 422) << c.name;
    EXPECT_EQ(formError(r.body), c.error) << c.name;
    // Under the cap it is about, which has the focus; not above the form.
    EXPECT_EQ(invalidField(r.body), c.field) << c.name;
    EXPECT_THAT(r.body, HasSubstr("autofocus><span class=\"field-error\" id=\"" + c.field + "-error\">")) << c.name;
    EXPECT_THAT(r.body, testing::Not(HasSubstr("class=\"flash flash-error\""))) << c.name;
    // The form comes back as typed.
    EXPECT_THAT(r.body, HasSubstr(R"(name="container_mem" min="0" max="1000000" value=")" + c.mem + "\"")) << c.name;
  }
  EXPECT_FALSE(byName("box"));

  // Values equal to the pool's caps are allowed.
  auto r = as(rita).post("/packages/new", {{"name", "box"}, {"container_mem", "512"}, {"container_cpu", "100"}});
  EXPECT_EQ(flashOf(r.header), "ok|Saved package box.");
  auto box = *byName("box");
  // A change of his package is held to the same caps.
  r = as(rita).post("/packages/" + box.ID + "/edit", {{"name", "box"}, {"container_cpu", "100"}});
  // The edit left out container_mem, which reads as 0 and so as no cap, although the stored
  // package has 512.
  EXPECT_EQ(r.code, 422);
  EXPECT_EQ(formError(r.body), E + "memory per container (MB) is 0 (no cap), the pool caps it at 512");
  EXPECT_EQ(invalidField(r.body), "container_mem");
  // The refused edit must not have touched the row.
  EXPECT_EQ(byName("box")->ContainerMem, 512);
  r = as(rita).post("/packages/" + box.ID + "/edit", {{"name", "box"}, {"container_mem", "256"}, {"container_cpu", "50"}});
  EXPECT_EQ(flashOf(r.header), "ok|Saved package box.");
  EXPECT_EQ(byName("box")->ContainerMem, 256);
}

TEST_F(PackagePages, DeleteOnlyWhileUnused) {
  // reseller() assigned this package to rita, which is what blocks the deletion.
  auto pkg = *byName("rita-pool");
  auto r = as(admin).post("/packages/" + pkg.ID + "/delete");
  // A delete has no form to show again, so its refusal is a redirect with an error flash rather
  // than a 422.
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/packages");
  EXPECT_EQ(flashOf(r.header), "error|This package is still assigned to users.");
  EXPECT_TRUE(byName("rita-pool"));

  // A name is enough for a reseller's package when the pool has no container caps. No user is
  // given this one, so it can be deleted.
  as(rita).post("/packages/new", {{"name", "spare"}});
  auto spare = *byName("spare");
  r = as(rita).post("/packages/" + spare.ID + "/delete");
  EXPECT_EQ(flashOf(r.header), "ok|Deleted package spare.");
  EXPECT_FALSE(byName("spare"));
  // The entry carries the name as well as the id, so it can still be read once the row is gone.
  EXPECT_EQ(audit("package.delete"), "package " + spare.ID + " {\"name\": \"spare\"}");
}

}  // namespace
