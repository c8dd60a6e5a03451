// The administrators' settings page and its security card: the minimum
// password length and whether every account must use the second factor.
#include "base/strings.h"
#include "web/server.h"

namespace velqor::web {

namespace {
// These limits both bound the parse and fill the refusal message, so the two cannot drift apart.
constexpr int64_t kMinLength = 8, kMaxLength = 64;
}

// The role check sits inside authed, so a request passes authed first. The page and its POST share
// the one wrapper, which keeps the form and the change behind the same rule.
void Server::settingsRoutes(http::ServeMux& m) {
  auto admin = [this](http::Handler h) { return authed(role({"admin"}, std::move(h))); };
  m.handle("GET /settings", admin(bind(&Server::settingsPage)));
  m.handle("POST /settings/security", admin(bind(&Server::settingsSecurity)));
}

// Throws when the second-factor rule cannot be read.
nlohmann::json Server::settingsPageData(http::Request& r) const {
  const auto& ctx = r.context();
  // May be null; AdminTOTP below tests it first and is then false.
  auto rc = ctxOf(r);
  return {
      {"Require2FA", require2FA(ctx)},
      {"MinPassword", minPassword(ctx)},
      {"AdminTOTP", rc && rc->User.TOTPEnabled},
  };
}

void Server::settingsPage(http::ResponseWriter& w, http::Request& r) const {
  view v;
  v.Title = "Settings";
  // Every read that can throw runs before render, so a failure answers with a plain 500 and not
  // with a half-written page.
  try {
    v.Data = settingsPageData(r);
    // The extra hint of the second-factor box (the template has no "and").
    v.Data["EnrollHint"] = !v.Data["Require2FA"].get<bool>() && !v.Data["AdminTOTP"].get<bool>();
  } catch (const std::exception&) {
    http::error(w, "internal error", 500);  // the reader has logged it
    return;
  }
  render(w, r, "settings", std::move(v));
}

void Server::settingsSecurity(http::ResponseWriter& w, http::Request& r) const {
  const auto& ctx = r.context();
  std::vector<std::string> done;
  // On failure store has already answered the request, so a caller that gets false must return and
  // send nothing more.
  auto store = [&](const std::string& key, const std::string& value) {
    try {
      st->SetSetting(ctx, key, value);
      return true;
    } catch (const std::exception& e) {
      log->error("store setting", {{"err", e}});
      fail(w, r, "/settings", "Could not save the setting.");
      return false;
    }
  };

  const std::string length(str::trimSpace(r.postFormValue("min_password_length")));
  // A blank field leaves the length as it is and is not an error.
  if (!length.empty()) {
    // A value outside the limits, such as 7 or 65, gives an empty n and stops the request before
    // anything is stored.
    auto n = atoiRange(length, kMinLength, kMaxLength);
    if (!n) {
      fail(w, r, "/settings",
           str::format("The minimum password length must be %d-%d characters.", static_cast<int>(kMinLength), static_cast<int>(kMaxLength)));
      return;
    }
    // Sending the form again with the same number writes no setting and no audit entry, and done
    // stays empty.
    if (*n != minPassword(ctx)) {
      if (!store("min_password_length", std::to_string(*n))) return;
      nlohmann::json d = {{"value", *n}};
      audit(r, "settings.min_password_length", "setting", "min_password_length", &d);
      done.push_back(
          str::format("New passwords must now be at least %d characters; existing ones keep working.", static_cast<int>(*n)));
    }
  }

  // A browser sends a checkbox only when it is ticked, so the field's presence is the value. A
  // POST without the field asks for the rule to be switched off.
  const bool want = !r.postFormValue("require_2fa").empty();
  bool current;
  try {
    current = require2FA(ctx);
  } catch (const std::exception&) {
    // Unknown current rule: nothing is changed blindly (the reader has logged it).
    fail(w, r, "/settings", "Could not save the setting.");
    return;
  }
  if (want != current) {
    if (!store("require_2fa", want ? "true" : "false")) return;
    nlohmann::json d = {{"value", want}};
    audit(r, "settings.require_2fa", "setting", "require_2fa", &d);
    done.push_back(want ? "Two-factor sign-in is now required for every account. Users without it can only reach "
                          "their account page until they set it up."
                        : "Two-factor sign-in is no longer required. Users who set it up keep it.");
  }

  // done holds up to two messages, one for each rule that changed.
  ok(w, r, "/settings", done.empty() ? "Nothing changed." : str::join(done, " "));
}

}  // namespace velqor::web
