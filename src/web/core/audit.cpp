// The audit writer: one entry per change made through a request.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "web/core/server.h"

namespace velqor::web {

void Server::audit(http::Request& r, const std::string& action, const std::string& targetType,
                   const std::string& targetID, nlohmann::json* details) const {
  store::AuditEntry e;
  e.Action = action;
  e.TargetType = targetType;
  e.TargetID = targetID;
  e.IP = clientIP(r);
  nlohmann::json local = nlohmann::json::object();
  if (auto rc = ctxOf(r)) {
    e.EffectiveID = rc->User.ID;
    e.ActorID = rc->Real ? rc->Real->ID : rc->User.ID;
    e.Stack = rc->Session.ImpersonationStack;
    if (rc->Token) {
      // The caller's own map gets the token's name, as the caller may rely on.
      if (!details) details = &local;
      if (!details->is_object()) *details = nlohmann::json::object();
      (*details)["api_token"] = rc->Token->Name;
    }
  }
  if (details && details->is_object()) e.Details = *details;
  try {
    // Written even when the client has gone or the request's deadline passed.
    st->AddAudit(r.context().detached(), e);
  } catch (const std::exception& err) {
    log->error("audit write failed", {{"action", action}, {"err", err}});
  }
}

void Server::auditAs(http::Request& r, const std::string& userID, const std::string& action,
                     const std::string& targetType, const std::string& targetID, const nlohmann::json* details) const {
  store::AuditEntry e;
  e.ActorID = e.EffectiveID = userID;
  e.Action = action;
  e.TargetType = targetType;
  e.TargetID = targetID;
  e.IP = clientIP(r);
  if (details && details->is_object()) e.Details = *details;
  try {
    st->AddAudit(r.context().detached(), e);
  } catch (const std::exception& err) {
    log->error("audit write failed", {{"action", action}, {"err", err}});
  }
}

void Server::auditSystem(const std::string& action, const std::string& targetID, nlohmann::json details) const {
  store::AuditEntry e;
  e.Action = action;
  e.TargetType = "domain";
  e.TargetID = std::string(str::trimSpace(targetID));
  if (details.is_object()) e.Details = std::move(details);
  try {
    st->AddAudit(Context::background(), e);
  } catch (const std::exception& err) {
    // Background work has nobody to tell but the log.
    log->error("audit write failed", {{"action", action}, {"err", err}});
  }
}

}  // namespace velqor::web
