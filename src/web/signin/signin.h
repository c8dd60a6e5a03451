// What the sign-in and password-link pages share: the pre-sign-in form token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velqor::web {

class Page;

inline constexpr const char* kBadForm = "invalid or missing CSRF token; reload the page and try again";

// The form token of pages reached without a session, kept in a cookie (made
// when missing).
std::string preCSRF(Page& p);
// Parses the form and checks its token against the cookie and the origin;
// answers 400 or 403 itself and returns nothing then.
std::optional<std::string> checkPreCSRF(Page& p);
// The answer to a form whose token or origin does not match: the error page
// with kBadForm, 403.
void refuseForm(Page& p);
// The static files the sign-in page may load before a session exists.
bool isLoginAsset(std::string_view name);

}  // namespace velqor::web
