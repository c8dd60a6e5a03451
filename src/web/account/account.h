// Small helpers of the own-account and password pages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velqor::store {
struct User;
}

namespace velqor::web {

class Page;
class Routes;

// The own-account page (handlers_account.cpp) and the working domain's
// picker (handlers_context.cpp).
void accountRoutes(Routes& m);
void contextRoutes(Routes& m);

// The own user, or nullptr after answering with a refusal while acting as
// another user (what is one's own is changed only as oneself).
const store::User* own(Page& p);
// The second factor's routes of the account page (handlers_twofactor.cpp).
void twoFactorAccountRoutes(Routes& m);
// Checks the current password and, when the second factor is on, a code.
bool confirmSecurityChange(Page& p, const store::User& u);

// How the account page names a theme value.
std::string themeLabel(std::string_view theme);
// Does the password match the stored hash? A hash of no supported form
// matches nothing.
bool verifyStored(std::string_view password, std::string_view stored);
// The key in groups of four characters from the left, joined by blanks.
std::string groupSecret(std::string_view key);

// Fresh recovery codes as shown once, and the SHA-256 of each (stored).
struct recoveryCodes {
  std::vector<std::string> codes, hashes;
};
recoveryCodes newRecoveryCodes();

}  // namespace velqor::web
