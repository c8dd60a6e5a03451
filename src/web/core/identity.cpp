// The user's own domains and the working domain: his pick among them, kept
// in a cookie (the layout's picker and the mail and DNS pages read it).
#include "web/core/identity.h"

#include <algorithm>

#include "web/core/server.h"

namespace velqor::web {

std::vector<std::string> ownDomains(const Server& s, const Context& ctx, const store::User& u) {
  // Only the user's own names: the full site list (every site of the server
  // for an administrator) would make every page slower as sites are added.
  std::vector<std::string> out;
  try {
    out = s.store().OwnSiteDomains(ctx, u.ID);
  } catch (const std::exception& e) {
    s.logger().warn("list own domains", {{"err", e}});  // the pages do without them
    return {};
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string workingDomain(const Server& s, http::Request& r) {
  auto rc = ctxOf(r);
  if (!rc) return "";
  auto c = r.cookie("velqor_domain");
  if (!c || c->value.empty()) return "";
  // The session read brought the own domains already, sorted; reading them
  // again would cost every mail and DNS page a second pass over all of them.
  std::vector<std::string> read;
  const auto* own = &rc->Domains;
  if (!rc->DomainsLoaded) {
    read = ownDomains(s, r.context(), rc->User);
    own = &read;
  }
  if (std::binary_search(own->begin(), own->end(), c->value)) return c->value;
  return "";
}

}  // namespace velqor::web
