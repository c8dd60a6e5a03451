// The panel under each customer domain's own name: panel.<domain> on the
// panel's port, with its own certificate. Site and mail-domain creation call
// issuePanelCertFor, their removal dropPanelDomain; the renewal pass calls
// renewPanelCerts.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/panel_domains.h"

namespace velqor::web {

class Server;

inline constexpr int kDefaultPanelPort = 2006;
// Every agent call of one alias certificate shares this deadline.
inline constexpr std::chrono::minutes kPanelCertTimeout{5};

// The configured panel port, or 2006.
int panelPort(const Server& s);
// "panel." + domain + ":" + the panel port.
std::string panelHost(const Server& s, const std::string& domain);

// The top-level domains that get an alias, by name: every one without a
// domain named panel.<it>, except the one whose alias is the panel's own
// domain and those whose creation is on record but runs nowhere now
// (pendingCreations). Throws the store's error.
std::vector<store::PanelDomain> panelDomains(const Server& s, const Context& ctx);

// Sends the whole alias list (panel.domains.apply), one push at a time; does
// nothing without a web IPv4 address. Throws the store's or the agent's error.
void applyPanelDomains(const Server& s, const Context& ctx);

// Issues one alias's certificate, stores the outcome, pushes the list
// (unless the caller pushes it once for many) and writes the audit entry;
// returns the result line.
std::string issuePanelCert(const Server& s, const Context& ctx, store::PanelDomain d, bool push = true);

// After a domain was created: issues its alias's certificate in the
// background when it gets an alias; returns at once.
void issuePanelCertFor(const Server& s, const Context& ctx, const std::string& domain);

// After a domain was removed: in the background, removes its alias's
// certificate (never one that belongs to a site of that name, nor the
// panel's own) and pushes the list; returns at once.
void dropPanelDomain(const Server& s, const Context& ctx, const std::string& domain);

// The alias part of a renewal pass: issues what is due, then pushes the list.
std::vector<std::string> renewPanelCerts(const Server& s, const Context& ctx);

// Whether the renewal pass issues the alias's certificate now: never issued;
// active with a known end less than 30 days away; failed, with no attempt
// recorded or the last one at least 12 hours ago.
bool panelCertDue(const store::PanelDomain& d, std::chrono::system_clock::time_point now);

}  // namespace velqor::web
