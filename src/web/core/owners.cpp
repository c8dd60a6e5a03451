/*
 * Decides whether a user may act on another account and reads the records that go with an owner.
 * mayAccessOwner holds the rule, and visibleSite applies it to the site named in the path. A
 * failed read mostly becomes an empty value or the 404 page, but packageOf lets the exception
 * reach its caller.
 */
#include "web/core/owners.h"

#include "base/errors.h"
#include "client/ops/sites.h"

namespace velqor::web {

bool mayAccessOwner(const Server& s, const Context& ctx, const std::string& ownerID, const store::User& acting) {
  if (acting.Role == "admin") return true;
  if (ownerID == acting.ID) return true;
  if (acting.Role != "reseller") return false;
  try {
    // Only a reseller asking about another account gets this far, so the other cases cost no read.
    auto owner = s.store().UserByID(ctx, ownerID);
    return owner.ParentID && *owner.ParentID == acting.ID;
  } catch (const std::exception& e) {
    // A missing owner is an ordinary refusal and stays out of the log.
    if (!is(e, store::ErrNotFound)) s.logger().warn("read owner", {{"owner", ownerID}, {"err", e}});
    return false;
  }
}

std::vector<store::User> owners(Page& p) {
  auto all = p.bestEffort(
      "list owners", [&] { return p.st().ListUsers(p.ctx(), p.who().User); }, std::vector<store::User>{});
  std::vector<store::User> out;
  for (auto& u : all)
    if (u.HomeDir && u.Role != "admin") out.push_back(std::move(u));
  return out;
}

std::optional<store::Package> packageOf(const Server& s, const Context& ctx, const store::User& u) {
  if (!u.PackageID) return std::nullopt;
  return s.store().PackageByID(ctx, *u.PackageID);
}

std::string parentName(const Server& s, const Context& ctx, const store::User& u) {
  if (!u.ParentID) return "";
  try {
    return s.store().UserByID(ctx, *u.ParentID).Username;
  } catch (const std::exception& e) {
    s.logger().warn("read reseller", {{"user", u.Username}, {"err", e}});
    return "";
  }
}

std::vector<std::string> phpVersions(Page& p) {
  return p.bestEffort(
      "php versions",
      [&] {
        // Without this check a host that has no agent would log a warning on each call, because
        // p.agent() throws.
        if (!p.s.hasAgent()) return std::vector<std::string>{};
        return client::PHPVersions(p.agent(), p.ctx()).Versions;
      },
      std::vector<std::string>{});
}

std::optional<store::Site> visibleSite(Page& p) {
  auto site = p.found("read site", [&] { return p.st().SiteByDomainID(p.ctx(), p.pathValue("id")); });
  // The test for a missing site has to come first, since OwnerID is read through it.
  if (!site || !mayAccessOwner(p.s, p.ctx(), site->OwnerID, p.who().User)) {
    p.notFound();
    return std::nullopt;
  }
  return site;
}

std::optional<store::User> ownerOrNotFound(Page& p, const std::string& userID) {
  auto u = p.found("read owner", [&] { return p.st().UserByID(p.ctx(), userID); });
  if (!u) p.notFound();
  return u;
}

}  // namespace velqor::web
