/*
 * Supplies the guards and small conversions that the own-account and second-factor handlers share.
 */
#include "auth/auth.h"
#include "web/account/account.h"
#include "web/core/page.h"
#include "web/signin/signin.h"

namespace velqor::web {

const store::User* own(Page& p) {
  if (p.who().Real) {
    p.fail("/account", "This cannot be changed while signed in as another user.");
    return nullptr;
  }
  // Points into the page's own context, so it must not be kept beyond the page.
  return &p.who().User;
}

bool confirmSecurityChange(Page& p, const store::User& u) {
  p.releaseDB();
  if (!verifyStored(p.form("current"), u.PasswordHash)) return false;
  if (!u.TOTPEnabled) return true;
  // Reached only after the password matched, so a wrong password never puts the code to the test;
  // a non-empty result means the code was accepted.
  return !checkSecondFactor(p.s, p.r, u.ID, p.form("code")).empty();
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
    return false;  // a stored value that does not read matches no password; the caller refuses
  }
}

std::string groupSecret(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); i += 4) {
    if (i) out += ' ';
    // substr stops at the end of the key, so "ABCDEFGHIJ" becomes "ABCD EFGH IJ".
    out += key.substr(i, 4);
  }
  return out;
}

recoveryCodes newRecoveryCodes() {
  recoveryCodes rc;
  rc.codes = auth::NewRecoveryCodes(10);
  // Keeps both lists in the same order: hashes[i] belongs to codes[i].
  for (const auto& c : rc.codes) rc.hashes.push_back(sha256(c));
  return rc;
}

}  // namespace velqor::web
