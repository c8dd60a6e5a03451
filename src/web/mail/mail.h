// Mail as other areas switch it on: site creation and the mail-only domain
// form use enableMail.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "store/users.h"

namespace velqor::web {

class Server;
class Routes;
class Page;
class Change;

// The mail pages (handlers_mail.cpp).
void mailRoutes(Routes& m);

// Switches mail on for a newly created domain: stores the flag, pushes the
// mail configuration (undoing the flag when the push is refused), writes the
// domain's mail records and starts its mail certificate in the background.
// Returns the sentence to append to the caller's success message.
std::string enableMail(const Server& s, const Context& ctx, const std::string& domainID, const std::string& domain,
                       const store::User& owner);

// Puts a new mailbox (row id, address) on record before its push, so that a
// refused mailbox whose undo cannot run now stays out of every push until the
// journal pass ran. False when the record cannot be written: the row is gone
// again and the failure logged, and the caller answers "could not create".
bool recordMailboxCreation(Page& p, std::optional<Change>& ch, const std::string& id, const std::string& address);

}  // namespace velqor::web
