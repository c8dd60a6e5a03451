// The server's own addresses: what the address page and the start-up share
// with the rest of the panel.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/ips.h"

namespace velqor::web {

class Server;
class Routes;

// The address pages (handlers_ips.cpp).
void ipRoutes(Routes& m);

// Fills an empty address table from the command-line settings (serve, at
// the start).
void SeedAddresses(const Server& s, const Context& ctx);

// The addresses configured on the host (agent op system.ips); nullopt when
// the agent failed or its answer did not read.
std::optional<std::vector<store::DetectedIP>> detectAddresses(const Server& s, const Context& ctx);

// Tells the front web server every address of the table, so that each one
// answers unknown host names with nothing (nginx.catchall), one push at a
// time: the push that reads the table last lands last. Throws the store's or
// the agent's error.
void syncCatchAll(const Server& s, const Context& ctx);

// A refusal of the address table (already exists: <detail>) as a sentence:
// the detail with a capital first letter and a full stop.
std::string conflictText(const std::exception& e);
std::string conflictText(const std::string& text);

}  // namespace velqor::web
