// Hosting packages: round trip, per-owner names, kind-guarded updates,
// deletion while assigned, role-scoped lists.
#include <gtest/gtest.h>

#include "fixture.h"

using namespace velqor;
using storetest::outcome;

namespace {

class Packages : public storetest::DB {};

// Keeps the order of the list, so comparing names also checks the sorting.
std::vector<std::string> names(const std::vector<store::Package>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Name);
  return out;
}

TEST_F(Packages, EveryValueRoundTrips) {
  auto res = user("res1", "reseller");
  store::Package p;
  p.OwnerID = res;
  p.Kind = "customer";
  p.Name = "Gold";
  p.Description = "for shops";
  p.Enabled = false;
  // Runs from 1 for DiskMB to 17 for ContainerMem.
  int64_t v = 1;
  for (auto f : {&store::Package::DiskMB, &store::Package::BandwidthMB, &store::Package::MaxDomains,
                 &store::Package::MaxSites, &store::Package::MaxApps, &store::Package::MaxEmail, &store::Package::MaxFTP,
                 &store::Package::MaxCustomers, &store::Package::MaxSubdomains, &store::Package::MaxEmailLists,
                 &store::Package::MaxEmailForwarders, &store::Package::MaxPG, &store::Package::MaxMySQL,
                 &store::Package::MaxMongo, &store::Package::MaxContainers, &store::Package::ContainerCPU,
                 &store::Package::ContainerMem})
    p.*f = v++;  // every limit distinct, so a swapped column shows
  // Neither list is in ascending order, so a store that sorted them would fail the comparison.
  p.DBEngines = {"mongodb", "postgresql"};
  p.PHPVersions = {"8.3", "8.2"};
  p.AllowFilebrowser = true;
  p.AllowCustomSSL = false;
  p.AllowDedicatedIP = true;
  p.BandwidthEnforce = true;
  p.ID = s->CreatePackage(ctx, p);
  // OwnerName and UserCount are not part of what was created: the store must work them out from
  // the owner's account and the assigned users, so the expected values are filled in here
  // afterwards.
  p.OwnerName = "res1";
  user("cust1", "customer", res, p.ID);
  p.UserCount = 1;

  auto got = s->PackageByID(ctx, p.ID);
  // Puts the fields into one tuple so that a single == compares them. A field added to Package is
  // not checked until it is listed here.
  auto fields = [](const store::Package& x) {
    return std::make_tuple(x.ID, x.OwnerID, x.OwnerName, x.Kind, x.Name, x.Description, x.Enabled, x.DiskMB,
                           x.BandwidthMB, x.MaxDomains, x.MaxSites, x.MaxApps, x.MaxEmail, x.MaxFTP, x.MaxCustomers,
                           x.MaxSubdomains, x.MaxEmailLists, x.MaxEmailForwarders, x.DBEngines, x.MaxPG, x.MaxMySQL,
                           x.MaxMongo, x.MaxContainers, x.ContainerCPU, x.ContainerMem, x.PHPVersions,
                           x.AllowFilebrowser, x.AllowCustomSSL, x.AllowDedicatedIP, x.BandwidthEnforce, x.UserCount);
  };
  EXPECT_EQ(fields(got), fields(p));

  // Changed values come back too; empty lists stay empty lists.
  p.MaxSites = 40;
  p.DBEngines.clear();
  p.PHPVersions.clear();
  p.Name = "Gold 2";
  // p keeps its ID, owner and kind, so this changes the same row; the unchanged fields must
  // survive the update too.
  s->UpdatePackage(ctx, p);
  got = s->PackageByID(ctx, p.ID);
  EXPECT_EQ(fields(got), fields(p));
  // The stored owner id leads to the same account that OwnerName shows.
  EXPECT_EQ(s->UserByID(ctx, got.OwnerID.value_or("")).Username, "res1");
}

// Each refusal must carry the right text and the right sentinel, and must leave the stored
// packages as they were.
TEST_F(Packages, Refusals) {
  auto res = user("res1", "reseller");
  auto basic = package("Basic", "customer");
  package("Pro", "customer");
  auto own = package("Basic", "customer", res);  // a reseller may reuse an administrators' name
  user("cust1", "customer", res, own);

  // Starts from the stored package, so only the kind, the name and MaxSites differ. The value 99
  // is a marker: if a refused update were written even in part, it would show in the check of
  // MaxSites at the end.
  auto update = [&](std::string id, std::string kind, std::string name) {
    return outcome([&] {
      auto p = s->PackageByID(ctx, id);
      p.Kind = kind;
      p.Name = name;
      p.MaxSites = 99;
      s->UpdatePackage(ctx, p);
    });
  };
  struct Case {
    std::string name;
    storetest::Outcome got;
    std::string text;
    // Compared by address; null means that the error matches none of the store's sentinels, as
    // with the raw check constraint failure of an empty name.
    const Sentinel* sentinel;
  };
  // The list's entries are evaluated from top to bottom, so every attempt has already run before
  // the first check. A kind that differs from the stored one is reported as not found, and so is a
  // malformed id.
  std::vector<Case> cases = {
      {"second administrators' Basic", outcome([&] { package("Basic", "reseller"); }), "already exists: package name",
       &store::ErrExists},
      {"second Basic of the reseller", outcome([&] { package("Basic", "customer", res); }),
       "already exists: package name", &store::ErrExists},
      {"rename onto Pro", update(basic, "customer", "Pro"), "already exists: package name", &store::ErrExists},
      {"update with another kind", update(basic, "reseller", "Basic"), "not found", &store::ErrNotFound},
      {"delete while assigned", outcome([&] { s->DeletePackage(ctx, own); }), "in use", &store::ErrInUse},
      {"delete of no package", outcome([&] { s->DeletePackage(ctx, "00000000-0000-0000-0000-000000000001"); }),
       "not found", &store::ErrNotFound},
      {"lookup by a malformed id", outcome([&] { s->PackageByID(ctx, "nope"); }), "not found", &store::ErrNotFound},
      {"empty name", outcome([&] { package("", "customer"); }), "check constraint", nullptr},
  };
  for (const auto& c : cases) {
    // Looks for the text anywhere in the message, because the database's own messages have more
    // around it.
    EXPECT_NE(c.got.text.find(c.text), std::string::npos) << c.name << ": " << c.got.text;
    EXPECT_EQ(c.got.sentinel, c.sentinel) << c.name;
  }
  auto stored = s->PackageByID(ctx, basic);  // the refused updates changed nothing
  EXPECT_EQ(stored.MaxSites, 0);
  EXPECT_EQ(stored.Kind, "customer");
  // The refused delete left both the package and its assignment in place.
  EXPECT_EQ(s->PackageByID(ctx, own).UserCount, 1);
}

TEST_F(Packages, ListsFollowTheViewersRole) {
  auto admin = user("admin", "admin");
  auto res = user("res1", "reseller");
  package("Zeta", "customer");
  // Has no owner, so it belongs to the administrators even after it is assigned to the reseller
  // below.
  auto rp = package("Reseller L", "reseller");
  package("Alpha", "customer");
  package("Mine B", "customer", res);
  auto mine = package("Mine A", "customer", res);
  // Assigns the package to the reseller; his list must still hold only the packages he owns.
  s->UpdateUser(ctx, res, "res1@x.test", "", rp, true);
  auto cust = user("cust1", "customer", res, mine);
  // Has a reseller but no package, so his list is empty and does not fall back to the reseller's
  // packages.
  auto bare = user("cust2", "customer", res);

  struct Case {
    std::string viewer;
    std::vector<std::string> want;
  };
  // An administrator sees the packages of every owner. The reseller package comes before the
  // customer ones, which are sorted by name across owners, so "Mine A" stands between "Alpha" and
  // "Zeta".
  std::vector<Case> cases = {
      {admin, {"Reseller L", "Alpha", "Mine A", "Mine B", "Zeta"}},
      {res, {"Mine A", "Mine B"}},  // his own reseller package is the administrators'
      {cust, {"Mine A"}},
      {bare, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(s->ListPackages(ctx, viewer(c.viewer))), c.want) << c.viewer;
}

}  // namespace
