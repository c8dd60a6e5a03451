// Whether the panel can send mail now (the sign-in page offers the
// forgotten-password link only then).
#include "web/core/server.h"
#include "web/signin/signin.h"

namespace velqor::web {

bool canMail(const Server& s, const Context& ctx) {
  if (s.config().PanelDomain.empty() || !s.mail) return false;
  try {
    return s.mail->Ready(ctx);
  } catch (const std::exception& e) {
    s.logger().warn("mail ready", {{"err", e}});  // the page goes without the link
    return false;
  }
}

}  // namespace velqor::web
