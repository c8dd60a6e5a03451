// The setup checklist of the administrators' dashboard: what the server still
// needs from the outside world (the base domain's zone, its delegation, the
// panel domain's address, the mail address's reverse name, a real panel
// certificate), with buttons for what the panel can fix itself. The DNS
// facts come from public resolvers and are cached for 10 minutes.
#pragma once

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "lookup/lookup.h"
#include "web/core/server.h"

namespace velqor::web {

class Routes;

// The checklist's buttons (administrators).
void setupRoutes(Routes& m);

// One line of the administrators' setup checklist.
struct setupItem {
  std::string Title{};   // what is checked
  std::string Text{};    // the finding and what to do
  bool OK = false;       // the point is in order
  std::string Action{};  // the path its button posts to; "" = no button
  std::string Verb{};    // the button's label
  std::string Value{};   // sent with the button as the form field value, when set
};

// The public DNS checks of the checklist, cached (one per server, Server::areaState).
struct dnsCheck {
  std::mutex mu;  // guards at and items; never held during a lookup
  Time at{};      // the last completed check; zero = never, or reset
  std::vector<setupItem> items;
};

// How long the public DNS answers are kept, and how long one check may take.
inline constexpr std::chrono::minutes kDNSCheckTTL{10};
inline constexpr std::chrono::seconds kDNSCheckTimeout{6};

// The checklist, in order: base domain, the public DNS items (cached), the
// panel certificate.
std::vector<setupItem> setupItems(const Server& s, const Context& ctx);
// The public DNS items for base domain base (name servers, the panel
// domain's address, the mail address's reverse name).
std::vector<setupItem> publicChecks(const Server& s, const Context& ctx, const std::string& base);
// The reverse-DNS item of address ip against host, the name the mail server
// greets with.
setupItem reverseDNSItem(const Context& ctx, lookup::Lookups& l, const std::string& ip, const std::string& host);
// A failed lookup as the checklist words it.
std::string dnsErr(const std::exception& e);
// Whether the two lists hold the same texts, in any order.
bool sameSet(std::vector<std::string> a, std::vector<std::string> b);
// The next dashboard view checks the public DNS again.
void resetDNSChecks(const Server& s);

}  // namespace velqor::web
