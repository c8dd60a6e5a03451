/*
 * Turns stored account values into text for display, checks passwords against their stored hashes
 * and makes recovery codes. The functions are independent of each other and keep no state between
 * calls.
 */
#include <utility>

#include "auth/auth.h"
#include "web/account.h"
#include "web/server.h"

namespace velqor::web {

std::string device(std::string_view ua) {
  // The first match wins, so the order matters: Edge and Opera also send "Chrome/" and "Safari/",
  // and Chrome also sends "Safari/".
  static const std::pair<const char*, const char*> browsers[] = {
      {"Edg/", "Edge"}, {"OPR/", "Opera"}, {"Firefox/", "Firefox"},
      {"Chrome/", "Chrome"}, {"Safari/", "Safari"}, {"curl/", "curl"},
  };
  // Android comes before Linux and iPhone before Mac OS X, because their agents usually contain
  // the later marker too.
  static const std::pair<const char*, const char*> systems[] = {
      {"Android", "Android"}, {"iPhone", "iPhone"}, {"iPad", "iPad"},
      {"Windows", "Windows"}, {"Mac OS X", "macOS"}, {"Linux", "Linux"},
  };
  std::string label = "Browser";
  for (const auto& [marker, name] : browsers)
    if (ua.find(marker) != std::string_view::npos) {
      label = name;
      break;
    }
  for (const auto& [marker, name] : systems)
    if (ua.find(marker) != std::string_view::npos) return label + " on " + name;
  return label;
}

std::string themeLabel(std::string_view theme) {
  if (theme == "light") return "Light";
  if (theme == "dark") return "Dark";
  return "Automatic (as set on the computer or phone)";
}

bool verifyStored(std::string_view password, std::string_view stored) {
  try {
    return auth::VerifyPassword(password, stored);
  } catch (const std::exception&) {
    // A stored value that cannot be read counts as a wrong password.
    return false;
  }
}

std::string groupSecret(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); i += 4) {
    // The blank goes before every group but the first, so "ABCDEFGH" gives "ABCD EFGH" with none
    // at the end.
    if (i) out += ' ';
    out += key.substr(i, 4);
  }
  return out;
}

recoveryCodes newRecoveryCodes() {
  recoveryCodes rc;
  rc.codes = auth::NewRecoveryCodes(10);
  for (const auto& c : rc.codes) rc.hashes.push_back(sha256(c));
  return rc;
}

}  // namespace velqor::web
