/*
 * Turns a layoutView into the names the page template reads. fillLayout writes the plain values
 * first, then asks deriveLayout for whatever needs a decision, and returns early for a signed-out
 * viewer, so navigation, domain picker and bell are set only for a signed-in one. deriveLayout
 * works on the view alone. updateNoticeFor instead reads state shared between requests, under its
 * mutex, and hands back a copy.
 */
#include "web/core/layout.h"

#include <array>
#include <nlohmann/json.hpp>

#include "web/core/nav.h"
#include "web/core/server.h"
#include "web/core/text.h"

namespace velqor::web {

namespace {

// The buttons appear in this order; deriveLayout also takes "auto" for an empty theme.
const std::array<std::string_view, 3> themeNames = {"auto", "light", "dark"};

// Serves both the User and the Real section, so the template finds the same names in either. A
// field reaches the template only when it is listed here.
void fillUser(http::Templates::Dict d, const store::User& u) {
  d.text("ID", u.ID);
  d.text("Username", u.Username);
  d.text("Email", u.Email);
  d.text("FullName", u.FullName);
  d.text("Role", u.Role);
  d.text("PackageName", u.PackageName);
  d.flag("IsActive", u.IsActive);
  d.flag("TOTPEnabled", u.TOTPEnabled);
  d.text("Theme", u.Theme);
}

}  // namespace

std::string initials(std::string_view username, std::string_view fullName) {
  std::string out;
  auto w = words(fullName);
  if (w.size() >= 2) {
    out = std::string(firstChars(w[0], 1)) + std::string(firstChars(w[1], 1));
  } else {
    // A full name of one word is not used at all: user "root7" named "Madonna" gets "RO", while
    // "Ann Marie Lee" gets "AM".
    out = std::string(firstChars(username, 2));
  }
  return upperText(out);
}

layoutDerived deriveLayout(const layoutView& v) {
  layoutDerived out;
  out.SignedIn = v.User != nullptr;
  // For LoginPath "/x" this gives "/x/a", the prefix under which anonymousAllowed lets the sign-in
  // assets through without a session.
  out.Assets = out.SignedIn ? std::string("/static") : std::string(v.LoginPath) + "/a";
  if (v.Theme == "light" || v.Theme == "dark") out.ThemeSet = std::string(v.Theme);
  // The user is dereferenced below; a signed-out view keeps the defaults, so no picker, chip or
  // bell.
  if (!out.SignedIn) return out;

  const auto& u = *v.User;
  out.Admin = u.Role == "admin";
  out.Initials = initials(u.Username, u.FullName);
  // An empty theme presses the "auto" button; a value outside themeNames presses none.
  const std::string_view current = v.Theme.empty() ? std::string_view("auto") : v.Theme;
  for (auto name : themeNames) out.Themes.push_back({name, name == current});
  if (out.Admin) {
    out.ContextLabel = "Server";
    out.ContextName = std::string(v.Server);
  } else if (!u.PackageName.empty()) {
    out.ContextLabel = "Package";
    out.ContextName = u.PackageName;
  } else {
    out.ContextLabel = u.Role;
    out.ContextName = u.Username;
  }
  // A null list counts as no domains, which leaves both Picker and Chip unset.
  const size_t domains = v.Domains ? v.Domains->size() : 0;
  if (domains > 1) {
    out.Picker = true;
    out.All = v.Domain.empty();
  } else if (domains == 1) {
    out.Chip = v.Domains->front();
  }
  if (out.Admin) {
    out.Bell = true;
    out.BellDot = v.Update.has_value();
    out.BellTitle = v.Update ? "Velqor " + v.Update->Latest + " is available" : "Updates";
  }
  return out;
}

void fillLayout(http::Templates::Dict& d, const layoutView& v, const nlohmann::json& data,
                const std::function<void(http::Templates::Dict&)>* more) {
  d.text("Title", v.Title);
  // The callback needs a section to write into, so it runs only when data is an object, and after
  // the object's own values are in place.
  if (more && data.is_object()) {
    auto sd = d.section("Data");
    sd.json(data);
    (*more)(sd);
  } else {
    d.json("Data", data);
  }
  d.flag("Impersonating", v.Real != nullptr);
  d.text("CSRF", v.CSRF);
  d.text("Path", v.Path);
  d.text("LoginPath", v.LoginPath);
  d.text("Domain", v.Domain);
  d.text("Version", v.Version);
  d.text("Server", v.Server);
  d.number("MinPassword", v.MinPassword);
  d.text("Theme", v.Theme);
  auto crumbs = breadcrumbs(v.Path, v.Title);
  // No breadcrumbs element at all on a page without them (an empty
  // navigation landmark only confuses screen readers).
  d.flag("HasCrumbs", !crumbs.empty());
  // Each call of section adds one more entry. Here and Linked are opposites because the template
  // cannot negate a flag.
  for (const auto& c : crumbs) {
    auto s = d.section("Crumbs");
    s.text("Name", c.Name);
    s.text("Link", c.Link);
    s.flag("Here", c.Link.empty());
    s.flag("Linked", !c.Link.empty());
  }
  if (v.User) fillUser(d.section("User"), *v.User);
  if (v.Real) fillUser(d.section("Real"), *v.Real);
  if (v.Flash) {
    auto f = d.section("Flash");
    f.text("Kind", v.Flash->Kind);
    f.text("Text", v.Flash->Text);
    // A refusal is announced at once; a confirmation waits its turn.
    f.text("Role", v.Flash->Kind == "error" ? "alert" : "status");
  }
  if (v.Update) {
    auto u = d.section("Update");
    u.text("Current", v.Update->Current);
    u.text("Latest", v.Update->Latest);
  }

  const auto k = deriveLayout(v);
  d.text("Assets", k.Assets);
  d.flag(k.SignedIn ? "SignedIn" : "Public", true);
  if (!k.ThemeSet.empty()) d.section("ThemeSet").text("Name", k.ThemeSet);
  // SignedIn means that v.User is not null, which the navigation call below relies on.
  if (!k.SignedIn) return;

  for (const auto& g : nav(v.User->Role, v.User->Caps, v.Path)) {
    auto s = d.section("Nav");
    s.text("Name", g.Name);
    s.text("Icon", g.Icon);
    s.text("Href", g.Href);
    s.flag("On", g.On);
    s.flag("Sub", g.Sub());
    // These two split On: an active group is either open, when it has a submenu, or itself the
    // current entry.
    s.flag("Open", g.On && g.Sub());
    s.flag("Current", g.On && !g.Sub());
    for (const auto& l : g.Links) {
      auto ls = s.section("Links");
      ls.text("Name", l.Name);
      ls.text("Href", l.Href);
      ls.flag("On", l.On);
      ls.flag("LinkOn", l.On);
    }
  }
  d.text("Initials", k.Initials);
  for (const auto& t : k.Themes) {
    auto s = d.section("Themes");
    s.text("Name", t.Name);
    s.flag("Pressed", t.Pressed);
    s.text("PressedText", t.Pressed ? "true" : "false");
  }
  d.flag(k.Admin ? "Admin" : "NotAdmin", true);
  if (!k.ContextName.empty()) {
    auto c = d.section("Context");
    c.text("Label", k.ContextLabel);
    c.text("Name", k.ContextName);
  }
  if (k.Picker) {
    auto p = d.section("DomainPicker");
    // Picker is set only for two or more domains, so the pointer is not null here.
    for (const auto& name : *v.Domains) {
      auto o = p.section("Options");
      o.text("Name", name);
      o.flag("Selected", name == v.Domain);
    }
    p.flag("All", k.All);
  } else if (!k.Chip.empty()) {
    d.section("DomainChip").text("Name", k.Chip);
  }
  if (k.Bell) {
    auto b = d.section("Bell");
    b.text("Title", k.BellTitle);
    b.flag("Dot", k.BellDot);
  }
}

// The role is tested before the lock, so other viewers do not touch the mutex. The strings are
// copied while it is held, and a later check can overwrite the state without changing a notice
// already handed out.
std::optional<updateNotice> updateNoticeFor(const Server& s, const std::string& role) {
  if (role != "admin") return std::nullopt;
  auto& upd = s.areaState<updateState>();
  std::lock_guard lk(upd.mu);
  if (!upd.Available) return std::nullopt;
  return updateNotice{upd.Current, upd.Latest};
}

}  // namespace velqor::web
