// Readers of the two security settings that the whole panel applies.
#include "auth/auth.h"
#include "web/core/server.h"

namespace velqor::web {

bool Server::require2FA(const Context& ctx) const {
  try {
    auto v = st->Setting(ctx, "require_2fa");
    return v && *v == "true";
  } catch (const std::exception& e) {
    log->error("read setting", {{"key", "require_2fa"}, {"err", e}});
    // Failing closed: a rule that cannot be read is not taken as "off".
    throw;
  }
}

int64_t Server::minPassword(const Context& ctx) const {
  try {
    auto v = st->Setting(ctx, "min_password_length");
    if (v)
      if (auto n = atoiRange(*v, 8, 64)) return *n;
  } catch (const std::exception& e) {
    log->error("read setting", {{"key", "min_password_length"}, {"err", e}});
  }
  return 12;
}

void Server::passwordPolicy(const Context& ctx, const std::string& password) const {
  auth::PasswordPolicyMin(password, static_cast<int>(minPassword(ctx)));
}

}  // namespace velqor::web
