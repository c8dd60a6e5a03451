/*
 * Derives from a page's view JSON the extra keys its frame needs and returns them as a new object,
 * leaving the view as it was. The asset path, the signed-in mark and a chosen light or dark theme
 * come first. Without a User object the work ends there, so a signed-out page gets no account
 * keys. For a signed-in viewer the role then picks between the administrator's context and bell
 * and the package or user context of the others. Fields that are missing or not text read as
 * empty, so an incomplete view still gives a result.
 */
#include "web/layout.h"

#include <array>

#include "web/text.h"

namespace velqor::web {

namespace {

const std::array<std::string_view, 3> themeNames = {"auto", "light", "dark"};

std::string text(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string initials(std::string_view username, std::string_view fullName) {
  std::string out;
  // "Ann Maria Lee" gives AM, as the third word is not used; "Ann" alone with the user name bob
  // gives BO.
  auto w = words(fullName);
  if (w.size() >= 2) {
    out = std::string(firstChars(w[0], 1)) + std::string(firstChars(w[1], 1));
  } else {
    out = std::string(firstChars(username, 2));
  }
  return upperText(out);
}

nlohmann::json layoutKeys(const nlohmann::json& view) {
  nlohmann::json out = nlohmann::json::object();
  auto userIt = view.find("User");
  const bool signedIn = userIt != view.end() && userIt->is_object();

  out["Assets"] = signedIn ? std::string("/static") : text(view, "LoginPath") + "/a";
  out[signedIn ? "SignedIn" : "Public"] = true;
  const std::string theme = text(view, "Theme");
  if (theme == "light" || theme == "dark") out["ThemeSet"] = {{"Name", theme}};
  if (!signedIn) return out;

  const auto& user = *userIt;
  const std::string role = text(user, "Role"), username = text(user, "Username");
  const bool admin = role == "admin";
  out["Initials"] = initials(username, text(user, "FullName"));
  out["Themes"] = nlohmann::json::array();
  // No theme in the view counts as auto, so that button shows as pressed.
  const std::string current = theme.empty() ? "auto" : theme;
  for (auto name : themeNames) out["Themes"].push_back({{"Name", name}, {"Pressed", name == current}, {"PressedText", name == current ? "true" : "false"}});
  out[admin ? "Admin" : "NotAdmin"] = true;

  if (admin) {
    out["Context"] = {{"Label", "Server"}, {"Name", text(view, "Server")}};
  } else if (auto pkg = text(user, "PackageName"); !pkg.empty()) {
    out["Context"] = {{"Label", "Package"}, {"Name", pkg}};
  } else {
    out["Context"] = {{"Label", role}, {"Name", username}};
  }

  std::vector<std::string> domains;
  if (auto it = view.find("Domains"); it != view.end() && it->is_array())
    for (const auto& d : *it)
      if (d.is_string()) domains.push_back(d.get<std::string>());
  const std::string working = text(view, "Domain");
  if (domains.size() > 1) {
    nlohmann::json options = nlohmann::json::array();
    for (const auto& d : domains) options.push_back({{"Name", d}, {"Selected", d == working}});
    // All is true while no working domain is picked.
    out["DomainPicker"] = {{"Options", options}, {"All", working.empty()}};
  } else if (domains.size() == 1) {
    out["DomainChip"] = {{"Name", domains.front()}};
  }

  if (admin) {
    auto upd = view.find("Update");
    if (upd != view.end() && upd->is_object()) {
      out["Bell"] = {{"Title", "Velqor " + text(*upd, "Latest") + " is available"}, {"Dot", true}};
    } else {
      out["Bell"] = {{"Title", "Updates"}, {"Dot", false}};
    }
  }
  return out;
}

}  // namespace velqor::web
