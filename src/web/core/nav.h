// The side navigation and the breadcrumbs of the signed-in pages. Both are
// computed from plain text (the request path, the viewer's role and package
// capabilities) each time a page is rendered; nothing is stored.
//
// Hiding a link is no access control: every page checks access itself.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "store/users.h"

namespace velqor::web {

// What a customer's package allows (the user record's capabilities);
// administrators and resellers see every area regardless.
using navCaps = store::Caps;

struct navLink {
  std::string Name;
  std::string Href;
  bool On = false;  // the link matches the current path
};

struct navGroup {
  std::string Name;
  std::string Icon;  // symbol name in the icon sprite, without the "i-" prefix
  std::string Href;  // target of the group's top link: its first shown link
  bool On = false;   // one of its links is on
  std::vector<navLink> Links;

  bool Sub() const { return Links.size() > 1; }
};

// The groups a user with this role ("admin", "reseller", "customer") and
// these capabilities sees, with the links matching path marked on. Groups
// without a shown link are left out.
std::vector<navGroup> nav(std::string_view role, const navCaps& caps, std::string_view path);

// For the layout template, which cannot call methods or negate: besides the
// fields, a group carries Sub, Open (on, with a sub-list to draw) and Current
// (on, and its only link is the page shown). A link repeats On as LinkOn: a
// template section that is not shown in a link's own dictionary would be
// looked up in the group's, where On may be shown.
void to_json(nlohmann::json& j, const navLink& l);
void to_json(nlohmann::json& j, const navGroup& g);

struct crumb {
  std::string Name;
  std::string Link;  // empty: not a link (the page itself)
};

// The title of a panel section by the first segment of the path ("users" ->
// "Users"); empty for a segment that is no section.
std::string_view sectionTitle(std::string_view segment);

// Breadcrumbs of a path below a section: Dashboard › section (› title).
// The dashboard and paths outside the sections have none.
std::vector<crumb> breadcrumbs(std::string_view path, std::string_view title);

// Name, Link, Here (a crumb that is not a link) and Linked (one that is).
void to_json(nlohmann::json& j, const crumb& c);

}  // namespace velqor::web
