#include "auth/csrf.h"

#include "auth/internal.h"
#include "base/strings.h"

namespace velqor::auth {

namespace {
// Changing the label invalidates every token handed out before.
constexpr std::string_view kCSRFLabel = "velqor-csrf-v1";
static_assert(kCSRFLabel.size() == 14);
}  // namespace

std::string CSRFToken(std::string_view secret) { return str::base64URLEncode(detail::hmacSHA256(secret, kCSRFLabel)); }

bool CheckCSRF(std::string_view secret, std::string_view posted) {
  return detail::constantTimeEqual(CSRFToken(secret), posted);
}

}  // namespace velqor::auth
