/*
 * Turns the page view and its user records into the JSON object that the templates read. Fixed
 * fields are copied first, optional sections are added when they hold a value, and keys derived
 * from the finished object come last.
 */
#include "web/viewjson.h"

#include "web/layout.h"
#include "web/nav.h"

namespace velqor::web {

nlohmann::json userJSON(const store::User& u) {
  return {
      {"ID", u.ID},
      {"Username", u.Username},
      {"Email", u.Email},
      {"FullName", u.FullName},
      {"Role", u.Role},
      {"PackageName", u.PackageName},
      {"IsActive", u.IsActive},
      {"TOTPEnabled", u.TOTPEnabled},
      {"Theme", u.Theme},
  };
}

nlohmann::json viewJSON(const view& v) {
  nlohmann::json j = {
      {"Title", v.Title},
      {"Data", v.Data},
      {"Impersonating", v.Impersonating},
      {"CSRF", v.CSRF},
      {"Path", v.Path},
      {"LoginPath", v.LoginPath},
      {"Domains", v.Domains},
      {"Domain", v.Domain},
      {"Version", v.Version},
      {"Server", v.Server},
      {"MinPassword", v.MinPassword},
      {"Theme", v.Theme},
  };
  j["Crumbs"] = v.Crumbs;
  // An empty optional leaves its key out rather than writing null, so a template sees a missing
  // section.
  if (v.User) j["User"] = userJSON(*v.User);
  if (v.Real) j["Real"] = userJSON(*v.Real);
  if (v.Flash) j["Flash"] = {{"Kind", v.Flash->Kind}, {"Text", v.Flash->Text}};
  if (v.Update) j["Update"] = {{"Current", v.Update->Current}, {"Latest", v.Update->Latest}};
  if (v.User) {
    j["Nav"] = nav(v.User->Role, v.User->Caps, v.Path);
  }
  // Runs last because layoutKeys reads the object built so far; a key it returns replaces one of
  // the same name.
  j.update(layoutKeys(j));
  return j;
}

}  // namespace velqor::web
