// The server's IP addresses (administrators only): the table with roles,
// the shared default per family, addresses dedicated to one customer and a
// reverse name kept as a note; detection of the host's addresses; and after
// every change the catch-all of the front web server, so that every address
// answers unknown host names with nothing.
#include <map>
#include <set>

#include "base/strings.h"
#include "client/ops/ips.h"
#include "web/ips/ips.h"
#include "web/core/page.h"

namespace velqor::web {

// Callers must tell the two empty answers apart: nullopt means the host could not be asked, while
// an empty list means it was asked and reported no address.
std::optional<std::vector<store::DetectedIP>> detectAddresses(const Server& s, const Context& ctx) {
  if (!s.hasAgent()) return std::nullopt;
  try {
    std::vector<store::DetectedIP> out;
    for (const auto& a : client::SystemIPs(s.requireAgent(), ctx).Addresses) out.push_back({a.Address, a.Interface});
    return out;
  } catch (const std::exception& e) {
    s.logger().warn("detect addresses", {{"err", e}});
    return std::nullopt;
  }
}

void syncCatchAll(const Server& s, const Context& ctx) {
  auto& agent = s.requireAgent();
  // The table is read inside the pushed function, not before it. A push that had to wait for
  // another one therefore sends the table as it is at its own turn, not an older list.
  s.pushes().run(ctx, "nginx.catchall", [&] {
    client::NginxCatchallRequest req;
    // Sorts each address into the list of its family by the V6 flag; the text of the address is
    // not examined.
    for (const auto& ip : s.store().ListIPs(ctx)) (ip.V6 ? req.IPv6 : req.IPv4).push_back(ip.Address);
    if (!s.config().WebIPv4.empty()) req.SkipHTTPS = {s.config().WebIPv4};
    client::NginxCatchall(agent, ctx, req);
  });
}

// With a sentinel of "already exists", the text "already exists: name in use" becomes "Name in
// use." and the bare sentinel becomes the general sentence. An empty detail after the prefix also
// gives the general sentence. A text without the prefix is kept whole and only gets its capital
// and full stop.
std::string conflictText(const std::string& text) {
  const std::string sentinel = store::ErrExists.text;
  std::string rest = text;
  bool removed = false;
  if (str::hasPrefix(rest, sentinel + ": ")) {
    rest = rest.substr(sentinel.size() + 2);
    removed = true;
  }
  if (rest.empty() || (!removed && rest == sentinel)) return "That change is not possible.";
  // Only an ASCII small letter is raised; a detail that starts with a digit or any other character
  // stays as it is.
  if (rest[0] >= 'a' && rest[0] <= 'z') rest[0] = static_cast<char>(rest[0] - 'a' + 'A');
  return rest + ".";
}

std::string conflictText(const std::exception& e) { return conflictText(std::string(e.what())); }

namespace {

const std::string kBack = "/ips";

nlohmann::json ipJSON(const store::IP& ip) {
  return {{"ID", ip.ID},
       {"Address", ip.Address},
       {"V6", ip.V6},
       {"Interface", ip.Interface},
       {"IsDefault", ip.IsDefault},
       {"UseWeb", ip.UseWeb},
       {"UseDNS", ip.UseDNS},
       {"UseMail", ip.UseMail},
       {"DedicatedTo", ip.DedicatedTo},
       {"DedicatedName", ip.DedicatedName},
       {"PTR", ip.PTR},
       {"Domains", ip.Domains}};
}

// The page's data: the table, the customers an address may be dedicated to,
// and the addresses the host no longer has.
struct ipsData {
  // An address has an entry in Missing only when the host lacks it, and the page tests for the
  // key, not the value.
  std::vector<store::IP> IPs;
  std::vector<store::User> Customers;
  std::map<std::string, bool> Missing;
};

// Adds what the page needs ready-made to the plain fields. MayDefault is true only for an address
// that is shared and not yet the default, so one dedicated to a customer gives false. Domains of
// 0, 1 and 2 read "0 sites", "1 site" and "2 sites".
void to_json(nlohmann::json& j, const ipsData& d) {
  auto list = nlohmann::json::array();
  for (const auto& ip : d.IPs) {
    nlohmann::json x = ipJSON(ip);
    x["Missing"] = d.Missing.count(ip.Address) > 0;
    x["Shared"] = ip.DedicatedTo.empty();
    x["MayDefault"] = !ip.IsDefault && ip.DedicatedTo.empty();
    x["NotDefault"] = !ip.IsDefault;
    x["Sites"] = ip.Domains == 1 ? "1 site" : std::to_string(ip.Domains) + " sites";
    auto owners = nlohmann::json::array();
    // Every address carries its own copy of the customer list, since Selected differs from one
    // address to the next. For a shared address no customer is selected.
    for (const auto& u : d.Customers)
      owners.push_back({{"ID", u.ID}, {"Username", u.Username}, {"Selected", u.ID == ip.DedicatedTo}});
    x["Owners"] = owners;
    list.push_back(std::move(x));
  }
  j = {{"IPs", list}, {"Any", !d.IPs.empty()}};
}

// Each source of the page may fail by itself. An unreadable table shows as an empty list, and the
// page is still drawn.
void ipsList(Page& p) {
  ipsData d;
  try {
    d.IPs = p.st().ListIPs(p.ctx());
  } catch (const std::exception& e) {
    p.log().error("list ips", {{"err", e}});
  }
  // When detection fails, no address is marked missing. Treating the failure as an empty list
  // would mark the whole table as gone.
  if (auto found = detectAddresses(p.s, p.ctx())) {
    std::set<std::string> here;
    for (const auto& a : *found) here.insert(a.Address);
    for (const auto& ip : d.IPs)
      if (!here.count(ip.Address)) d.Missing[ip.Address] = true;
  }
  p.bestEffort("list customers", [&] {
    for (auto& u : p.st().ListUsers(p.ctx(), p.who().User))
      if (u.Role == "customer") d.Customers.push_back(std::move(u));
  });
  p.show("ips", "IP addresses", d);
}

// Pushes the catch-all and answers: the change itself is stored either way.
void ipsChanged(Page& p, const std::string& msg) {
  try {
    syncCatchAll(p.s, p.ctx());
  } catch (const std::exception& e) {
    p.warn("ip change push", e);
    p.fail(kBack, msg + " The web server could not be updated: " + daemonMessage(e));
    return;
  }
  p.ok(kBack, msg);
}

// Detects first and stores second, so a failed detection leaves the table untouched. The catch-all
// is pushed even when nothing was added, which makes this also a way to send the current table
// again.
void ipsDetect(Page& p) {
  auto found = detectAddresses(p.s, p.ctx());
  if (!found) {
    p.fail(kBack, "The server could not list its addresses.");
    return;
  }
  int64_t added = 0;
  try {
    added = p.st().SyncIPs(p.ctx(), *found);
  } catch (const std::exception& e) {
    p.failed(kBack, "Could not save the addresses.", "sync ips", e);
    return;
  }
  p.audit("ip.detect", "ip", "", {{"added", added}});
  // The verb follows the count: 1 gives "1 new address was added." and 3 gives "3 new addresses
  // were added.", each followed by the hint about use.
  ipsChanged(p, added == 0 ? "No new addresses found."
                           : std::to_string(added) + (added == 1 ? " new address was" : " new addresses were") +
                                 " added. Choose what they are used for.");
}

// The path's address id; anything but a UUID is answered with the 404 page.
std::optional<std::string> ipParam(Page& p) {
  auto id = p.pathValue("id");
  // On nullopt the 404 has already been sent, so a caller must return without answering again.
  if (!store::isUUID(id)) {
    p.notFound();
    return std::nullopt;
  }
  return id;
}

// Runs one change of the table; false when it failed and was answered.
template <class F>
bool ipChange(Page& p, const std::string& fallback, F&& change) {
  // Turns the store's error into one answer: an unknown id becomes the 404 page, a conflict shows
  // its own detail, and the rest shows the fallback. Callers audit and push only after true, so a
  // refused change leaves neither an audit entry nor a push.
  try {
    change();
    return true;
  } catch (const std::exception& e) {
    if (is(e, store::ErrNotFound))
      p.notFound();
    else if (is(e, store::ErrExists))
      p.fail(kBack, conflictText(e));
    else
      p.failed(kBack, fallback, "ip change", e);
    return false;
  }
}

void ipRoles(Page& p) {
  auto id = ipParam(p);
  if (!id) return;
  // A browser does not send an unticked box, so an absent field means false. All three roles and
  // the note are written on each save, and a post that leaves one out switches that role off.
  bool web = !p.form("web").empty(), dns = !p.form("dns").empty(), mail = !p.form("mail").empty();
  if (!ipChange(p, "Could not save the address.", [&] { p.st().UpdateIP(p.ctx(), *id, web, dns, mail, p.form("ptr")); }))
    return;
  p.audit("ip.update", "ip", *id);
  ipsChanged(p, "Saved.");
}

void ipDefault(Page& p) {
  auto id = ipParam(p);
  if (!id) return;
  if (!ipChange(p, "Could not change the default address.", [&] { p.st().SetDefaultIP(p.ctx(), *id); })) return;
  p.audit("ip.default", "ip", *id);
  ipsChanged(p, "This is now the shared default address. Existing sites keep their address; new sites get this one.");
}

void ipDedicate(Page& p) {
  auto id = ipParam(p);
  if (!id) return;
  const std::string user = p.form("user");
  // An empty choice becomes nullopt, which makes the address shared again; a chosen customer's id
  // is passed on as the new owner.
  std::optional<std::string> owner;
  if (!user.empty()) owner = user;
  if (!ipChange(p, "Could not change who the address belongs to.",
                [&] { p.st().DedicateIP(p.ctx(), *id, owner); }))
    return;
  p.audit("ip.dedicate", "ip", *id, {{"user", user}});
  ipsChanged(p, owner ? "The address now belongs to one customer." : "The address is shared again.");
}

void ipDelete(Page& p) {
  auto id = ipParam(p);
  if (!id) return;
  // The row is gone before ipsChanged reads the table, so the pushed catch-all no longer lists
  // this address.
  if (!ipChange(p, "Could not remove the address.", [&] { p.st().DeleteIP(p.ctx(), *id); })) return;
  p.audit("ip.delete", "ip", *id);
  ipsChanged(p, "Removed from the list. The address itself stays on the server.");
}

}  // namespace

void ipRoutes(Routes& m) {
  // Each route names the admin role itself, so a route added here needs its own role list as well.
  m.page("GET /ips", {"admin"}, ipsList);
  m.page("POST /ips/detect", {"admin"}, ipsDetect);
  m.page("POST /ips/{id}/roles", {"admin"}, ipRoles);
  m.page("POST /ips/{id}/default", {"admin"}, ipDefault);
  m.page("POST /ips/{id}/dedicate", {"admin"}, ipDedicate);
  m.page("POST /ips/{id}/delete", {"admin"}, ipDelete);
}

}  // namespace velqor::web
