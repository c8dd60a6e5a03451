// CSRF tokens of signed-in pages: derived from the session's token hash, so
// the same on every page of one session, different between sessions, and
// gone with the session. Nothing is stored.
#pragma once

#include <string>
#include <string_view>

namespace velqor::auth {

// base64url (no padding) of HMAC-SHA256 keyed with the session's token hash
// over a fixed label.
std::string CSRFToken(std::string_view secret);
// Does the posted token equal CSRFToken(secret)? Compared in constant time.
bool CheckCSRF(std::string_view secret, std::string_view posted);

}  // namespace velqor::auth
