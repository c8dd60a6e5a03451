// Who may own the objects of an account and who may act on them, shared by
// the areas that create or change such objects (sites, apps, containers,
// mail, FTP, databases, files, backups).
//
// The rule: an administrator acts on every account, a reseller on himself
// and his customers, a customer on himself. An object outside that scope is
// answered with the 404 page, never 403, so that it looks exactly like one
// that does not exist.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "web/core/page.h"

namespace velqor::web {

// Whether acting may act on objects owned by ownerID. An owner that cannot be
// read is refused.
bool mayAccessOwner(const Server& s, const Context& ctx, const std::string& ownerID, const store::User& acting);

// The accounts the request's user may pick as an owner: those he sees that
// have a home folder, never an administrator. Empty when the list cannot be
// read (logged).
std::vector<store::User> owners(Page& p);

// The owner of a stored object (site, app, container); when he cannot be
// read, the 404 page has been written.
std::optional<store::User> ownerOrNotFound(Page& p, const std::string& userID);

// The user's package; nullopt when he has none. A failed read is thrown.
std::optional<store::Package> packageOf(const Server& s, const Context& ctx, const store::User& u);

// The user name of the user's reseller; empty when he has none or it cannot
// be read (the agent then receives an empty parent).
std::string parentName(const Server& s, const Context& ctx, const store::User& u);

// The PHP versions installed on the host, in the agent's order; empty when
// the agent cannot say.
std::vector<std::string> phpVersions(Page& p);

// The site whose domain id is the path's {id}, when the request's user may act
// on its owner; otherwise the 404 page has been written and nullopt is given.
std::optional<store::Site> visibleSite(Page& p);

}  // namespace velqor::web
