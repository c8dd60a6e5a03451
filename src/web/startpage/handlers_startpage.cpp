// The start page of new sites: administrators set the page every new site
// starts with, resellers one for their customers' sites and their own.
#include "base/strings.h"
#include "web/core/page.h"
#include "web/startpage/startpage.h"

namespace velqor::web {

namespace {

constexpr const char* kPreviewCSP =
    "sandbox; default-src 'none'; img-src data: https:; style-src 'unsafe-inline' https:; font-src data: https:";

struct startPageData {
  std::string Page;  // the own page, or the text just posted
  bool Reseller = false;
  bool Inherited = false;  // a reseller without a page whose customers get the administrators'
  std::string Error;
  int Max = kStartPageMaxKB;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(startPageData, Page, Reseller, Inherited, Error, Max)

void startPageForm(Page& p) {
  const auto& u = p.who().User;
  startPageData d;
  d.Page = ownStartPage(p.s, p.ctx(), u);
  d.Reseller = u.Role == "reseller";
  d.Inherited = d.Reseller && d.Page.empty() && !startPage(p.s, p.ctx(), u).empty();
  p.show("start_page", "Start page", d);
}

void startPageSave(Page& p) {
  const auto& u = p.who().User;
  auto in = checkStartPage(p.form("page"), !p.form("default").empty());
  startPageData again;
  again.Page = in.Page;
  again.Reseller = u.Role == "reseller";
  // A refused page is shown again with the normal status, as the form it was.
  if (!in.Error.empty()) {
    p.refuseField("start_page", "Start page", again, "page", in.Error, 200);
    return;
  }
  const auto key = startPageKey(u);
  try {
    p.st().SetSetting(p.ctx(), key, in.Value);
  } catch (const std::exception& e) {
    p.log().error("store setting", {{"key", key}, {"err", e}});
    p.refuse("start_page", "Start page", again, "Could not save the page.", 200);
    return;
  }
  p.audit("start_page.set", "user", u.ID, {{"bytes", in.Value.size()}});
  p.ok("/start-page", in.Value.empty() ? "New sites start with the default page."
                                       : "Saved: new sites start with this page. Sites that exist keep theirs.");
}

// The saved page on its own, outside the panel's layout; the sandbox keeps
// its scripts from running under the panel's origin.
void startPagePreview(Page& p) {
  const auto& u = p.who().User;
  auto page = ownStartPage(p.s, p.ctx(), u);
  if (page.empty()) page = startPage(p.s, p.ctx(), u);
  if (page.empty()) {
    p.notFound();
    return;
  }
  auto& h = p.w.header();
  h.set("Content-Security-Policy", kPreviewCSP);
  h.set("Content-Type", "text/html; charset=utf-8");
  p.w.writeHeader(200);
  p.w.write(page);
}

}  // namespace

void startPageRoutes(Routes& m) {
  m.page("GET /start-page", {"admin", "reseller"}, startPageForm);
  // A start page may be 256 KB; sent as a form, each of its line breaks
  // becomes six bytes (%0D%0A) and every other sign three.
  m.page("POST /start-page", {.roles = {"admin", "reseller"}, .bodyLimit = int64_t(2) << 20}, startPageSave);
  m.page("GET /start-page/preview", {"admin", "reseller"}, startPagePreview);
}

}  // namespace velqor::web
