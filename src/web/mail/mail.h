// Mail as other areas switch it on: site creation and the mail-only domain
// form use enableMail.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "store/journal.h"
#include "store/users.h"

namespace velqor::web {

class Server;
class Routes;
class Page;

// The mail pages (handlers_mail.cpp).
void mailRoutes(Routes& m);

// Switches mail on for a newly created domain: stores the flag, pushes the
// mail configuration (undoing the flag when the push is refused), writes the
// domain's mail records and starts its mail certificate in the background.
// Returns the sentence to append to the caller's success message.
std::string enableMail(const Server& s, const Context& ctx, const std::string& domainID, const std::string& domain,
                       const store::User& owner);

// The journal entry of a new mailbox, written with its row (AddMailAccount),
// so that a mailbox cut off or refused, whose undo cannot run now, stays out of
// every push until the journal pass ran.
store::JournalStart mailboxCreation(const std::string& address);

}  // namespace velqor::web
