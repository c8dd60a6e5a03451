// What the page layout shows beyond the view's own fields.
//
// The layout template reads the view as JSON (its names are the view's
// keys). The template engine has no functions, comparisons or else-branches,
// so what the layout decides is computed here once per page and merged into
// that JSON: view.update(layoutKeys(view)).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velqor::web {

// The two letters of the account avatar: the first characters of the first
// two words of the full name, else the first two characters of the user
// name; upper case.
std::string initials(std::string_view username, std::string_view fullName);

// Reads the view keys User (Username, FullName, Role, PackageName), Theme,
// Domains, Domain, LoginPath, Server and Update, and returns:
//   Assets        "/static" signed in, else the sign-in path and "/a"
//   SignedIn      true when someone is signed in; Public the opposite
//   ThemeSet      {Name} when Theme is "light" or "dark"
//   Initials      the avatar letters
//   Themes        [{Name, Pressed, PressedText}] for the theme buttons ("true"/"false")
//   Admin         the viewer is an administrator; NotAdmin the opposite
//   Context       {Label, Name}: "Server" and the host name for administrators,
//                 else "Package" and its name, else the role and the user name
//   DomainPicker  {Options: [{Name, Selected}], All} with two or more own domains
//   DomainChip    {Name} with exactly one
//   Bell          {Title, Dot} for administrators
// Keys that do not apply are left out.
nlohmann::json layoutKeys(const nlohmann::json& view);

}  // namespace velqor::web
