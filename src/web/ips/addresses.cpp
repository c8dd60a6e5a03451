// The server's addresses as the panel starts: an empty address table is
// filled from the command-line settings.
#include "web/core/server.h"

namespace velqor::web {

void Server::SeedAddresses(const Context& ctx) const {
  st->SeedIPs(ctx, cfg.WebIPv4, cfg.WebIPv6, cfg.MailIPv4, "", {cfg.NS1IP, cfg.NS2IP});
}

}  // namespace velqor::web
