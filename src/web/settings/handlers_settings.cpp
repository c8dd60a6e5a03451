// The administrators' settings page and its security card: the minimum
// password length and whether every account must use the second factor.
#include "base/strings.h"
#include "web/settings/settings.h"
#include "web/backups/backups.h"
#include "web/core/page.h"
#include "web/settings/panel_listen.h"
#include "web/updates/updates.h"

namespace velqor::web {

namespace {

// The bounds atoiRange is called with; the refusal message prints the same two constants, so
// changing them here keeps both in step.
constexpr int64_t kMinLength = 8, kMaxLength = 64;

// Filled by showSettings and turned into JSON by to_json; a new field reaches the page only when
// it is added there too.
struct settingsData {
  bool Require2FA = false;
  int64_t MinPassword = 0;
  bool AdminTOTP = false;
  panelListenData PanelListen;
  backupSettingsData Backup;
  nlohmann::json Update;  // the Updates card (web/updates)
};
// The json library finds this by argument-dependent lookup, so it has to stay in the namespace of
// settingsData.
void to_json(nlohmann::json& j, const settingsData& d) {
  j = {{"Require2FA", d.Require2FA}, {"MinPassword", d.MinPassword}, {"AdminTOTP", d.AdminTOTP},
       // The extra hint of the second-factor box (the template has no "and").
       {"EnrollHint", !d.Require2FA && !d.AdminTOTP}};
  const auto& l = d.PanelListen;
  // An explicit array keeps an empty list as [] in the JSON; a default json value would be null.
  auto choices = nlohmann::json::array();
  for (const auto& c : l.Choices) choices.push_back({{"Value", c}, {"Selected", c == l.IP}});
  j["Update"] = d.Update;
  j["PanelListen"] = {{"Ready", l.Ready}, {"IP", l.IP}, {"Choices", choices}, {"Port", l.Port}};
  j["Backup"] = d.Backup;
}

}  // namespace

void showSettings(Page& p, const std::string& backupKey) {
  settingsData d;
  try {
    // require2FA throws when the setting cannot be read. The page is then refused, because a box
    // shown unticked by guess could be saved back as the real rule.
    d.Require2FA = p.s.require2FA(p.ctx());
  } catch (const std::exception& e) {
    p.internal("settings page", e);
    return;
  }
  d.MinPassword = p.s.minPassword(p.ctx());
  d.AdminTOTP = p.who().User.TOTPEnabled;
  d.PanelListen = panelListen(p.s, p.ctx());
  d.Backup = backupSettings(p.s, p.ctx());
  // Set after backupSettings, whose result replaces the whole Backup struct and would wipe the
  // key.
  d.Backup.Key = backupKey;
  d.Update = updateCard(p.s, p.ctx());
  p.show("settings", "Settings", d);
}

namespace {

void settingsPage(Page& p) { showSettings(p); }

// Handles the length first, then the second-factor rule, each stored and audited on its own. A
// failure in the second part does not undo a length already saved.
void settingsSecurity(Page& p) {
  std::vector<std::string> done;
  // On failure this has already answered the request, so a caller that gets false must return
  // without writing anything else.
  auto store = [&](const std::string& key, const std::string& value) {
    try {
      p.st().SetSetting(p.ctx(), key, value);
      return true;
    } catch (const std::exception& e) {
      p.failed("/settings", "Could not save the setting.", "store setting", e);
      return false;
    }
  };

  const std::string length(str::trimSpace(p.form("min_password_length")));
  // An empty field means the length is left alone, not that it is refused.
  if (!length.empty()) {
    auto n = atoiRange(length, kMinLength, kMaxLength);
    if (!n) {
      p.fail("/settings", str::format("The minimum password length must be %d-%d characters.",
                                      static_cast<int>(kMinLength), static_cast<int>(kMaxLength)));
      return;
    }
    // An unchanged value writes neither the setting nor an audit entry: with 12 in force, posting
    // 12 adds nothing to done.
    if (*n != p.s.minPassword(p.ctx())) {
      if (!store("min_password_length", std::to_string(*n))) return;
      p.audit("settings.min_password_length", "setting", "min_password_length", {{"value", *n}});
      done.push_back(str::format("New passwords must now be at least %d characters; existing ones keep working.",
                                 static_cast<int>(*n)));
    }
  }

  // A field that is missing counts as off, as browsers do not send unticked boxes. A post without
  // it therefore switches the rule off when it is on.
  const bool want = !p.form("require_2fa").empty();
  bool current;
  try {
    current = p.s.require2FA(p.ctx());
  } catch (const std::exception&) {
    // Unknown current rule: nothing is changed blindly (the reader has logged it).
    p.fail("/settings", "Could not save the setting.");
    return;
  }
  if (want != current) {
    if (!store("require_2fa", want ? "true" : "false")) return;
    p.audit("settings.require_2fa", "setting", "require_2fa", {{"value", want}});
    done.push_back(want ? "Two-factor sign-in is now required for every account. Users without it can only reach "
                          "their account page until they set it up."
                        : "Two-factor sign-in is no longer required. Users who set it up keep it.");
  }

  // With both changed, the two sentences are joined into one message, the length first.
  p.ok("/settings", done.empty() ? "Nothing changed." : str::join(done, " "));
}

}  // namespace

void settingsRoutes(Routes& m) {
  m.page("GET /settings", {"admin"}, settingsPage);
  m.page("POST /settings/security", {"admin"}, settingsSecurity);
  m.page("POST /settings/panel-listen", {"admin"}, settingsPanelListen);
}

}  // namespace velqor::web
