#include "web/core/presence.h"

#include "client/ops/ftp.h"
#include "client/ops/mail.h"
#include "web/core/server.h"

namespace velqor::web {

namespace {

Context asking(const Context& ctx) { return ctx.deadline() ? ctx : ctx.withTimeout(kPresenceJobTimeout); }

}  // namespace

mailServerState mailServer(const Server& s, const Context& ctx) {
  mailServerState st;
  try {
    if (!s.hasAgent()) return st;
    auto reply = client::MailStatus(s.requireAgent(), asking(ctx));
    st.Installed = reply.Installed;
    st.Hostname = reply.Hostname;
  } catch (const std::exception& e) {
    // No answer or a refusal: no mail server and no name. An answer that
    // does not read counts as no mail server, under the panel's name.
    s.logger().warn("mail status", {{"err", e}});
    if (!is(e, client::ErrInvalidResponse)) return st;
  }
  if (st.Hostname.empty()) st.Hostname = s.config().PanelDomain;
  return st;
}

bool mailInstalled(const Server& s, const Context& ctx) { return mailServer(s, ctx).Installed; }

bool ftpInstalled(const Server& s, const Context& ctx) {
  try {
    return s.hasAgent() && client::FTPStatus(s.requireAgent(), asking(ctx)).Installed;
  } catch (const std::exception& e) {
    // No answer, a refusal or a reply that does not read: no FTP server.
    s.logger().warn("ftp status", {{"err", e}});
    return false;
  }
}

bool mayMail(const store::User& u) { return u.Role != "customer" || u.Caps.Mail; }
bool mayFTP(const store::User& u) { return u.Role != "customer" || u.Caps.FTP; }

}  // namespace velqor::web
