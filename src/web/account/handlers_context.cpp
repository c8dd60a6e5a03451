// The working domain's picker: the user's pick among his own domains, kept
// in a cookie.
#include <algorithm>

#include "base/strings.h"
#include "web/account/account.h"
#include "web/core/page.h"

namespace velqor::web {

namespace {

void domainPick(Page& p) {
  std::string d = str::toLower(str::trimSpace(p.form("domain")));
  if (!d.empty()) {
    auto own = ownDomains(p.s, p.ctx(), p.who().User);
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
