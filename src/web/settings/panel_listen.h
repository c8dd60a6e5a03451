// The address the panel's port answers on, chosen on the Settings page: every
// address of the server, or one address only. One address can only be
// chosen through a connection that arrived on it, so that nobody cuts
// himself off.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace velqor::web {

class Server;
class Page;

// The Settings page's "Panel address" card.
struct panelListenData {
  bool Ready = false;                // the agent can set the address (false when it cannot be asked)
  std::string IP;                    // the address answered on now; "" = every address
  std::vector<std::string> Choices;  // the addresses offered
  int Port = 0;                      // the panel port
};

panelListenData panelListen(const Server& s, const Context& ctx);

// POST /settings/panel-listen.
void settingsPanelListen(Page& p);

// A parsed address: 16 bytes, IPv4 as its IPv4-mapped IPv6 form.
struct ipAddr {
  unsigned char b[16]{};
  bool operator==(const ipAddr&) const = default;
  bool v4() const;
};
std::optional<ipAddr> parseAddr(const std::string& s);
// "an unknown address" when the parse failed, else the address in its usual
// text form (an IPv4-mapped IPv6 address written as IPv4).
std::string orUnknownAddr(const std::optional<ipAddr>& a);

}  // namespace velqor::web
