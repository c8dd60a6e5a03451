// The start page of new sites: the page a new site's folder starts with,
// set by administrators for every new site and by resellers for theirs.
#pragma once

#include <string>

#include "base/context.h"
#include "store/users.h"

namespace velqor::web {

class Server;
class Routes;

// The start-page form and its preview (handlers_startpage.cpp).
void startPageRoutes(Routes& m);

inline constexpr int kStartPageMaxKB = 256;

// A posted page checked for storing.
struct startPageInput {
  std::string Page;   // as posted, CR LF turned into LF ("" for the default page)
  std::string Value;  // what to store: "" when the page is blank
  std::string Error;  // the form's message; "" when the page may be stored
};
startPageInput checkStartPage(const std::string& posted, bool useDefault);

// The setting a user edits: "start_page:" + id for a reseller, else "start_page".
std::string startPageKey(const store::User& u);
// The page under the user's own key; "" when none is set or it cannot be read
// (logged "read setting").
std::string ownStartPage(const Server& s, const Context& ctx, const store::User& u);
// The page a new site of owner starts with: its reseller's (the owner itself,
// or a customer's parent) when set, else the administrators'; "" for the
// agent's default page.
std::string startPage(const Server& s, const Context& ctx, const store::User& owner);

}  // namespace velqor::web
