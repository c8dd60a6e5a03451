/*
 * Reads and changes the address the panel's port answers on. For the page, the agent's current
 * address and the store's address list are merged into one set of choices, and a failure of either
 * is logged and leaves its part at the defaults. For a change, the chosen address must equal the
 * one in the request's X-Server-Addr header before the agent is asked to switch. Both sides go
 * through parseAddr, so they are compared as bytes and not as text.
 */
#include "web/settings/panel_listen.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "client/ops/ips.h"
#include "web/core/page.h"
#include "web/sites/panel_aliases.h"

namespace velqor::web {

bool ipAddr::v4() const {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, prefix, 12) == 0;
}

std::optional<ipAddr> parseAddr(const std::string& s) {
  ipAddr a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.b[10] = a.b[11] = 0xff;
    std::memcpy(a.b + 12, &v4, 4);
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.b) == 1) return a;
  return std::nullopt;
}

std::string orUnknownAddr(const std::optional<ipAddr>& a) {
  if (!a) return "an unknown address";
  // INET6_ADDRSTRLEN is the longer of the two text limits, so the buffer fits both families.
  char buf[INET6_ADDRSTRLEN];
  if (a->v4())
    inet_ntop(AF_INET, a->b + 12, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, a->b, buf, sizeof buf);
  return buf;
}

panelListenData panelListen(const Server& s, const Context& ctx) {
  panelListenData d;
  d.Port = panelPort(s);
  if (s.hasAgent()) {
    try {
      auto r = client::PanelListenGet(s.requireAgent(), ctx);
      d.Ready = r.Ready;
      d.IP = r.IP;
    } catch (const std::exception& e) {
      s.logger().warn("panel listen address", {{"err", e}});
    }
  }
  try {
    for (const auto& ip : s.store().ListIPs(ctx)) d.Choices.push_back(ip.Address);
  } catch (const std::exception& e) {
    s.logger().warn("list ips", {{"err", e}});
  }
  // The address in use may be absent from the store's list; without this the page would have no
  // choice to mark as selected.
  if (!d.IP.empty() && std::find(d.Choices.begin(), d.Choices.end(), d.IP) == d.Choices.end())
    d.Choices.push_back(d.IP);
  return d;
}

void settingsPanelListen(Page& p) {
  const std::string back = "/settings";
  const std::string x(str::trimSpace(p.form("ip")));
  // An empty value means every address; no connection is cut off by that, so the check is skipped.
  if (!x.empty()) {
    auto chosen = parseAddr(x);
    if (!chosen) {
      p.fail(back, "Not an address: " + x);
      return;
    }
    auto via = parseAddr(std::string(str::trimSpace(p.r.header.get("X-Server-Addr"))));
    // A missing or unreadable header refuses the change as well, and the message then says "an
    // unknown address".
    if (!via || !(*via == *chosen)) {
      p.fail(back, "You reached the panel through " + orUnknownAddr(via) + ", not " + x +
                       ": choosing it would cut you off. Open the panel through " + x + " first, then choose it.");
      return;
    }
  }
  const int port = panelPort(p.s);
  try {
    client::PanelListenSet(p.s.requireAgent(), p.ctx(), {.IP = x, .Port = port});
  } catch (const std::exception& e) {
    p.warn("panel address", e);
    p.fail(back, "The panel's address was not changed: " + daemonMessage(e));
    return;
  }
  p.audit("settings.panel_listen", "setting", "panel_listen", {{"ip", x}});
  if (x.empty())
    p.ok(back, "The panel now answers on every address of the server.");
  else
    p.ok(back, "The panel now answers only on " + x + ". Use an address that reaches it: https://" +
                   p.cfg().PanelDomain + ":" + std::to_string(port) + " must point there.");
}

}  // namespace velqor::web
