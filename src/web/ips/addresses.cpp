// The server's addresses as the panel starts: an empty address table is
// filled from the command-line settings.
#include "web/core/server.h"
#include "web/ips/ips.h"

namespace velqor::web {

void SeedAddresses(const Server& s, const Context& ctx) {
  const auto& cfg = s.config();
  s.store().SeedIPs(ctx, cfg.WebIPv4, cfg.WebIPv6, cfg.MailIPv4, "", {cfg.NS1IP, cfg.NS2IP});
}

}  // namespace velqor::web
