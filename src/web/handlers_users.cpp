// The users' pages. So far: an administrator's or reseller's reset of
// another user's second factor.
#include "web/page.h"

namespace velqor::web {

namespace {

// The user of the path's {id} when the viewer manages him: an administrator
// every other account, a reseller his own customers. Anything else is
// answered with the 404 page (nothing tells whether the account exists).
std::optional<store::User> loadManaged(Page& p) {
  std::optional<store::User> target;
  try {
    target = p.st().UserByID(p.ctx(), p.pathValue("id"));
  } catch (const std::exception& e) {
    if (!is(e, store::ErrNotFound)) p.warn("read user", e);
  }
  bool allowed = false;
  if (target) {
    const auto& me = p.who().User;
    if (me.Role == "admin")
      allowed = target->ID != me.ID;
    else if (me.Role == "reseller")
      allowed = target->Role == "customer" && target->ParentID && *target->ParentID == me.ID;
  }
  if (!allowed) {
    p.notFound();
    return std::nullopt;
  }
  return target;
}

void twoFactorReset(Page& p) {
  auto target = loadManaged(p);
  if (!target) return;
  auto back = "/users/" + target->ID + "/edit";
  try {
    p.st().DisableTOTP(p.ctx(), target->ID);
  } catch (const std::exception& e) {
    p.failed(back, "Could not reset two-factor sign-in.", "reset totp", e);
    return;
  }
  p.bestEffort("sign out the user", [&] { p.st().DeleteUserSessions(p.ctx(), target->ID); });
  p.audit("2fa.reset", "user", target->ID, {{"user", target->Username}});
  p.ok(back, "Two-factor sign-in was reset for " + target->Username + ". They were signed out everywhere.");
}

}  // namespace

void usersRoutes(Routes& m) { m.page("POST /users/{id}/2fa/reset", {"admin", "reseller"}, twoFactorReset); }

}  // namespace velqor::web
