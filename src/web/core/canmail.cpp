// Whether the panel can send mail now (the sign-in page offers the
// forgotten-password link only then).
#include "web/core/server.h"

namespace velqor::web {

bool Server::canMail(const Context& ctx) const {
  if (cfg.PanelDomain.empty() || !mail) return false;
  try {
    return mail->Ready(ctx);
  } catch (const std::exception& e) {
    log->warn("mail ready", {{"err", e}});  // the page goes without the link
    return false;
  }
}

}  // namespace velqor::web
