// The working domain: the user's pick among his own domains, kept in a cookie.
#include <algorithm>

#include "base/strings.h"
#include "web/core/page.h"

namespace velqor::web {

std::vector<std::string> Server::ownDomains(const Context& ctx, const store::User& u) const {
  // Only the user's own names: the full site list (every site of the server
  // for an administrator) would make every page slower as sites are added.
  std::vector<std::string> out;
  try {
    out = st->OwnSiteDomains(ctx, u.ID);
  } catch (const std::exception& e) {
    log->warn("list own domains", {{"err", e}});  // the pages do without them
    return {};
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velqor::web

namespace velqor::web {

std::string Server::workingDomain(http::Request& r) const {
  auto rc = ctxOf(r);
  if (!rc) return "";
  auto c = r.cookie("velqor_domain");
  if (!c || c->value.empty()) return "";
  // The session read brought the own domains already, sorted; reading them
  // again would cost every mail and DNS page a second pass over all of them.
  std::vector<std::string> read;
  const auto* own = &rc->Domains;
  if (!rc->DomainsLoaded) {
    read = ownDomains(r.context(), rc->User);
    own = &read;
  }
  if (std::binary_search(own->begin(), own->end(), c->value)) return c->value;
  return "";
}

namespace {

void domainPick(Page& p) {
  std::string d = str::toLower(str::trimSpace(p.form("domain")));
  if (!d.empty()) {
    auto own = p.s.ownDomains(p.ctx(), p.who().User);
    if (std::find(own.begin(), own.end(), d) == own.end()) d.clear();
  }
  auto c = p.s.panelCookie(p.r, "velqor_domain", d);
  c.maxAge = 31536000;
  http::setCookie(p.w, c);
  p.redirect(backPath(p.r));
}

}  // namespace

void contextRoutes(Routes& m) { m.page("POST /context/domain", domainPick); }

std::string backPath(http::Request& r) {
  std::string back = r.postFormValue("back");
  // A reference with a scheme or a host is not local.
  auto firstSep = back.find_first_of("/?#");
  auto colon = back.find(':');
  if (colon != std::string::npos && (firstSep == std::string::npos || colon < firstSep)) return "/";
  std::string raw = back.substr(0, back.find_first_of("?#"));
  std::string path;
  if (!http::pathUnescape(raw, path)) return "/";
  if (path.empty() || path[0] != '/' || str::hasPrefix(path, "//")) return "/";
  for (unsigned char c : path)
    if (c == '\\' || c < 0x20 || c == 0x7F) return "/";
  return path;
}

}  // namespace velqor::web
