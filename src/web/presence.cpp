/*
 * Asks the agent whether the mail and FTP servers are installed, and checks whether an account may
 * use them. Both questions go through status, which throws without an agent, and flag, which reads
 * the boolean in the answer. A call that throws is caught and counts as not installed, so callers
 * need no handling of their own for it.
 */
#include "web/presence.h"

#include "client/client.h"
#include "web/server.h"

namespace velqor::web {

namespace {

// The agent's answer to a status question under the short deadline; throws
// what the call throws.
nlohmann::json status(const Server& s, const Context& ctx, const char* op) {
  if (!s.agent()) throw Error("no agent");
  return s.agent()->Call(ctx.withTimeout(kPresenceTimeout), op, nlohmann::json::object());
}

// A boolean member; nullopt when the reply does not read.
std::optional<bool> flag(const nlohmann::json& reply, const char* key) {
  auto m = client::member(reply, key);
  if (m && m->is_boolean()) return m->get<bool>();
  // A missing or null member counts as false; only a value of another type gives nullopt.
  if (!m || m->is_null()) return false;
  return std::nullopt;
}

}  // namespace

mailServerState mailServer(const Server& s, const Context& ctx) {
  nlohmann::json reply;
  try {
    reply = status(s, ctx, "mail.status");
  } catch (const std::exception&) {
    return {};
  }
  mailServerState st;
  auto installed = flag(reply, "installed");
  auto host = client::member(reply, "hostname");
  // The reply is taken as a whole: a hostname of the wrong type discards installed too.
  if (installed && (!host || host->is_null() || host->is_string()) && (reply.is_object() || reply.is_null())) {
    st.Installed = *installed;
    if (host && host->is_string()) st.Hostname = host->get<std::string>();
  }
  if (st.Hostname.empty()) st.Hostname = s.config().PanelDomain;
  return st;
}

bool mailInstalled(const Server& s, const Context& ctx) { return mailServer(s, ctx).Installed; }

bool ftpInstalled(const Server& s, const Context& ctx) {
  try {
    auto reply = status(s, ctx, "ftp.status");
    if (!reply.is_object() && !reply.is_null()) return false;
    return flag(reply, "installed").value_or(false);
  } catch (const std::exception&) {
    return false;
  }
}

bool mayMail(const store::User& u) { return u.Role != "customer" || u.Caps.Mail; }
bool mayFTP(const store::User& u) { return u.Role != "customer" || u.Caps.FTP; }

}  // namespace velqor::web
