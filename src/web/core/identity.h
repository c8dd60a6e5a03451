// The identity of one request, put there by the session or token wrapper,
// with what every signed-in page shows of it: the user's own domains and
// the working domain picked among them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "http/http.h"
#include "store/store.h"

namespace velqor::web {

class Server;

struct reqCtx {
  store::User User;
  std::optional<store::User> Real;  // present only while impersonating
  store::Session Session;            // empty on API requests
  std::optional<store::APIToken> Token;
  // The user's own domain names, sorted (the domain picker), when the session
  // read brought them; else the page reads them when it renders.
  std::vector<std::string> Domains;
  bool DomainsLoaded = false;
};

// The identity of the request, or nullptr on routes without a wrapper.
const reqCtx* ctxOf(const http::Request& r);

// The user's own domain names, sorted; empty when they cannot be read.
std::vector<std::string> ownDomains(const Server& s, const Context& ctx, const store::User& u);
// The working domain: the domain cookie when it names one of the request
// user's own domains, else "".
std::string workingDomain(const Server& s, http::Request& r);

}  // namespace velqor::web
