// Ports and services (administrators only): whether every service the server
// offers works from the outside, and the control of the host's services.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/ops/ports.h"

namespace velqor::web {

class Routes;

// The ports page, the service control and a unit's status page (handlers_ports.cpp).
void portsRoutes(Routes& m);

// The rules of which service may be controlled how (portcheck.cpp).
namespace portcheck {
// Whether the panel may do action (start, stop, restart, status) to unit:
// only the controllable units and PHP-FPM units; the units the panel needs to
// stay reachable may be restarted but never started or stopped.
bool ServiceAllowed(const std::string& unit, const std::string& action);
// Whether some firewall entry ("22", "8000-8100", white space allowed) admits
// port; entries that do not read are skipped.
bool Opens(const std::vector<std::string>& entries, int64_t port);
}  // namespace portcheck

// A listener as the page names it: its address (in brackets when it holds a
// colon) and, when known, its program in parentheses.
std::string listenLabel(const client::PortListener& l);
// Whether the text is a loopback IP address.
bool isLocal(const std::string& addr);

}  // namespace velqor::web
