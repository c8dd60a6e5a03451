// Mail as other areas switch it on: site creation and the mail-only domain
// form use enableMail.
#pragma once

#include <string>

#include "base/context.h"
#include "store/users.h"

namespace velqor::web {

class Server;
class Routes;

// The mail pages (handlers_mail.cpp).
void mailRoutes(Routes& m);

// Switches mail on for a newly created domain: stores the flag, pushes the
// mail configuration (undoing the flag when the push is refused), writes the
// domain's mail records and starts its mail certificate in the background.
// Returns the sentence to append to the caller's success message.
std::string enableMail(const Server& s, const Context& ctx, const std::string& domainID, const std::string& domain,
                       const store::User& owner);

}  // namespace velqor::web
