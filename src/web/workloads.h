// Runtime apps and containers as the agent receives them, and their sealed
// environments: shared by the app and container pages, the JSON API and the
// re-apply job.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace velqor::web {

class Server;
class Page;

// The environment sealed for the row labelled label ("apps:" + id); "" for
// an empty map, which is stored as no value. Throws when sealing fails.
std::string sealEnv(const Server& s, const runtime::Env& env, const std::string& label);
// The environment of a stored value; none when there is no value or it
// cannot be opened or decoded (that counts as no variables).
std::optional<runtime::Env> openEnv(const Server& s, const std::string& sealed, const std::string& label);

// The stored environment of an app or container; none when it cannot be
// read, opened or decoded.
std::optional<runtime::Env> appEnvMap(const Server& s, const Context& ctx, const store::App& a);
std::optional<runtime::Env> containerEnvMap(const Server& s, const Context& ctx, const store::Container& c);

// Sends the whole definition to the agent (app.apply, container.apply) with
// the owner's user name and reseller. env none is sent as null. Throws the
// agent's failure; nothing is stored or logged.
void applyApp(const Server& s, const Context& ctx, const std::optional<runtime::Env>& env, const store::User& owner,
              const store::App& a);
void applyContainer(const Server& s, const Context& ctx, const std::optional<runtime::Env>& env,
                    const store::User& owner, const store::Container& c);

// The owner of a stored app or container; the 404 page when it cannot be read.
std::optional<store::User> ownerOrNotFound(Page& p, const std::string& userID);

// Whether one of the owner's sites is served by the object (served says which
// site); when the sites cannot be listed none is found (logged).
bool siteUses(Page& p, const std::string& ownerID, const std::function<bool(const store::Site&)>& served);

}  // namespace velqor::web
