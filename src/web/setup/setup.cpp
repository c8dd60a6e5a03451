/*
 * Builds the setup checklist and handles the buttons on its items. setupItems puts together the
 * base domain state, the public DNS checks and the panel certificate. The DNS part is slow, so it
 * is kept in a dnsCheck shared by all requests and renewed after kDNSCheckTTL or once
 * resetDNSChecks has cleared its time. An item that is not OK can carry an Action, a Verb and
 * sometimes a Value, which lead to one of the POST handlers at the end. These do the work and go
 * back to "/", where the list is built again.
 */
#include "web/setup/setup.h"

#include <algorithm>
#include <memory>

#include "base/strings.h"
#include "client/ops/mail.h"
#include "client/ops/sites.h"
#include "validate/validate.h"
#include "web/dns/dns_zones.h"
#include "web/core/page.h"
#include "web/sites/panel_aliases.h"
#include "web/core/presence.h"
#include "web/sites/renewals.h"

namespace velqor::web {

namespace {

// Must stay equal to the recheck path registered in setupRoutes.
const char* kRecheck = "/setup/recheck";

// A host name as the checks compare it: lower case, one trailing dot removed.
std::string plainName(std::string n) {
  n = str::toLower(n);
  // "NS1.Example.com." becomes "ns1.example.com"; without this, a fully qualified DNS answer would
  // not equal the name it is compared with.
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

// The configured name servers, each only when set.
std::vector<std::string> nameServers(const Config& cfg) {
  std::vector<std::string> out;
  // Goes over pointers so that the strings are not copied into the list.
  for (const auto* n : {&cfg.NS1, &cfg.NS2})
    if (!n->empty()) out.push_back(*n);
  return out;
}

// Starts as a failed item with a "Check again" button; just the success path sets OK and clears
// the button. Every other return keeps it.
setupItem nameServerItem(const Server& s, const Context& ctx, lookup::Lookups& l, const std::string& b) {
  const auto& cfg = s.config();
  setupItem it{.Title = "Name servers of " + b, .Action = kRecheck, .Verb = "Check again"};
  auto expected = nameServers(cfg);
  if (expected.empty()) {
    it.Text = "The panel has no name servers configured (-ns1, -ns2): " + b +
              " cannot be delegated to this server until they are.";
    return it;
  }
  const std::string names = str::join(expected, " and ");
  std::string glue;
  // Glue is needed only for name servers inside the domain itself. The added dot makes the suffix
  // match whole labels: for example.com, ns1.example.com matches and ns1.myexample.com does not.
  for (const auto& n : expected)
    if (str::hasSuffix(n, "." + b))
      glue += str::format(" %s → %s;", n.c_str(), (n == cfg.NS2 ? cfg.NS2IP : cfg.NS1IP).c_str());
  std::string advice = "At the registrar of " + b + ", set its name servers to " + names;
  // Each glue entry ends in ";", so the last character is cut off before the sentence goes on. The
  // check for empty also keeps size() - 1 from wrapping around.
  if (!glue.empty()) advice += " and add the glue records (host name → address):" + glue.substr(0, glue.size() - 1);
  advice += ". Changes can take a few hours to be seen everywhere.";

  std::vector<std::string> found;
  try {
    for (const auto& n : l.LookupNS(ctx, b)) found.push_back(plainName(n));
  } catch (const std::exception& e) {
    it.Text = "The public DNS cannot resolve " + b + " (" + dnsErr(e) + "). " + advice;
    return it;
  }
  // sameSet sorts its own copies; this sort gives the names a steady order in the message below.
  std::sort(found.begin(), found.end());
  // The sets must match exactly: one additional name server at the registrar, or one missing,
  // leaves the item open.
  if (sameSet(found, expected)) {
    it.OK = true;
    it.Action.clear();
    it.Verb.clear();
    it.Text = "Delegated to " + names + ".";
    return it;
  }
  it.Text = b + " uses " + str::join(found, ", ") + ", not this server. " + advice +
            " Until then, the records made here are not seen by others.";
  return it;
}

setupItem panelAddressItem(const Server& s, const Context& ctx, lookup::Lookups& l, const std::string& p) {
  const auto& cfg = s.config();
  setupItem it{.Title = "Address of " + p, .Action = kRecheck, .Verb = "Check again"};
  std::vector<std::string> found;
  try {
    found = l.LookupHost(ctx, p);
  } catch (const std::exception& e) {
    it.Text = "The public DNS does not know " + p + " (" + dnsErr(e) + ").";
    // While the name does not resolve, the admin still needs a way in, so the address with port
    // and sign-in path is offered instead.
    if (!cfg.WebIPv4.empty())
      it.Text += " Use the panel by its address (https://" + cfg.WebIPv4 + ":" + std::to_string(panelPort(s)) +
                 cfg.LoginPath + ") until the name servers work.";
    return it;
  }
  if (cfg.WebIPv4.empty()) {
    it.Text = p + " points to " + str::join(found, ", ") +
              "; the panel has no web address configured (-web-ipv4) to compare with.";
    return it;
  }
  // One matching address is enough; further addresses of the name do not fail the check.
  if (std::find(found.begin(), found.end(), cfg.WebIPv4) != found.end()) {
    it.OK = true;
    it.Action.clear();
    it.Verb.clear();
    it.Text = "Points to " + cfg.WebIPv4 + ".";
    return it;
  }
  it.Text = p + " points to " + str::join(found, ", ") + ", not to " + cfg.WebIPv4 + ".";
  return it;
}

}  // namespace

// Turns a lookup failure into a short phrase for the item texts. Errors of other types, and DNS
// errors that fit none of the cases, keep their own text.
std::string dnsErr(const std::exception& e) {
  const auto* d = dynamic_cast<const lookup::DNSError*>(&e);
  if (!d) return e.what();
  if (d->IsNotFound) return "no such domain";
  if (d->IsTimeout) return "no answer";
  if (d->Reason.find(lookup::kServerMisbehaving) != std::string::npos)
    return "SERVFAIL: the name servers it is delegated to do not answer for it";
  return e.what();
}

// Takes copies, so sorting leaves the callers' order alone. Duplicates count: {a, a, b} and {a, b}
// are different.
bool sameSet(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Three outcomes besides success: no reverse name, a reverse name that leads back to this address
// and could become the greeting, or names that are of no use here. The second changes the button
// from a recheck to a change of the mail server's name.
setupItem reverseDNSItem(const Context& ctx, lookup::Lookups& l, const std::string& ip, const std::string& host) {
  setupItem it{.Title = "Reverse DNS of " + ip, .Action = kRecheck, .Verb = "Check again"};
  std::vector<std::string> names;
  try {
    for (const auto& n : l.LookupAddr(ctx, ip)) names.push_back(plainName(n));
  } catch (const std::exception&) {
    names.clear();  // no answer is no reverse name: the item tells the admin
  }
  if (names.empty()) {
    it.Text = ip + " has no reverse DNS (PTR). Ask the provider of the server to set it to " + host +
              ": without it, many mail servers refuse or junk mail from here.";
    return it;
  }
  if (std::find(names.begin(), names.end(), host) != names.end()) {
    it.OK = true;
    it.Action.clear();
    it.Verb.clear();
    it.Text = "Resolves to " + host + ", the name the mail server greets with.";
    return it;
  }
  for (const auto& n : names) {
    std::vector<std::string> addrs;
    try {
      addrs = l.LookupHost(ctx, n);
    } catch (const std::exception&) {
      continue;  // a name that does not resolve does not point here
    }
    if (std::find(addrs.begin(), addrs.end(), ip) == addrs.end()) continue;
    // setupMailNamePost makes the same check, so a name failing it would give a button that is
    // always refused.
    try {
      validate::Domain(n);
    } catch (const std::exception&) {
      continue;  // not a host name, so no greeting to use
    }
    it.Text = ip + " resolves back to " + n + ", which points here, but the mail server greets with " + host +
              ". Mail servers trust a greeting that matches the reverse DNS.";
    it.Action = "/setup/mail-name";
    it.Verb = "Greet with " + n;
    // The name the button posts as "value", which setupMailNamePost reads.
    it.Value = n;
    return it;
  }
  it.Text = ip + " resolves back to " + str::join(names, ", ") + ". Ask the provider of the server to set it to " +
            host + ", the name the mail server greets with.";
  return it;
}

// Runs the lookups one after the other on a shared resolver, each only when its setting is
// present.
std::vector<setupItem> publicChecks(const Server& s, const Context& ctx, const std::string& base) {
  const auto& cfg = s.config();
  lookup::Resolver resolver(cfg.DNSResolvers);
  std::vector<setupItem> out;
  if (!base.empty()) out.push_back(nameServerItem(s, ctx, resolver, base));
  if (!cfg.PanelDomain.empty()) out.push_back(panelAddressItem(s, ctx, resolver, cfg.PanelDomain));
  // Once ctx is done, the reverse check is left out: reverseDNSItem takes a failed lookup for a
  // missing PTR and would report a timeout as a fault of the provider. It is tested again after
  // mailServer, which may use up the remaining time.
  if (!cfg.MailIPv4.empty() && !cfg.PanelDomain.empty() && !ctx.done()) {
    auto mail = mailServer(s, ctx);
    if (mail.Installed && !ctx.done()) out.push_back(reverseDNSItem(ctx, resolver, cfg.MailIPv4, mail.Hostname));
  }
  return out;
}

void resetDNSChecks(const Server& s) {
  auto& c = s.areaState<dnsCheck>();
  std::lock_guard lock(c.mu);
  // Only the time is cleared. The old items stay, but setupItems treats a zero time as expired and
  // replaces them.
  c.at = Time{};
}

// The order is fixed: panel domain, public DNS, certificate. Failed reads of the setting or the
// certificate are logged and do not stop the list.
std::vector<setupItem> setupItems(const Server& s, const Context& ctx) {
  const auto& cfg = s.config();
  std::vector<setupItem> out;
  const std::string b = baseDomain(cfg);
  if (!b.empty()) {
    std::string state;
    try {
      state = s.store().Setting(ctx, "setup_base_domain").value_or("");
    } catch (const std::exception& e) {
      s.logger().warn("read setting", {{"key", "setup_base_domain"}, {"err", e}});
    }
    // The setting holds either "done" or the text to show the admin, so any other non-empty value
    // is displayed as it is.
    setupItem it{.Title = "Panel domain " + b, .OK = state == "done"};
    if (it.OK) {
      it.Text = "Its DNS zone (with " + cfg.PanelDomain +
                " and the name servers) is served here. Its site and mail: make a reseller with " + b +
                " as its domain; the server's records stay locked for it.";
    } else {
      it.Text = state.empty() ? b + " is not set up yet." : state;
      it.Action = "/setup/base-domain";
      it.Verb = "Set up " + b;
    }
    out.push_back(std::move(it));
  }

  auto& cache = s.areaState<dnsCheck>();
  std::vector<setupItem> items;
  Time at;
  {
    // The lock covers just the copy. The lookups below run without it, so a slow DNS server does
    // not hold up other requests; two requests may then both look up, and the later one to finish
    // wins.
    std::lock_guard lock(cache.mu);
    items = cache.items;
    at = cache.at;
  }
  // A zero time means never checked or reset by resetDNSChecks.
  if (at == Time{} || s.now() - at >= kDNSCheckTTL) {
    items = publicChecks(s, ctx.withTimeout(kDNSCheckTimeout), b);
    std::lock_guard lock(cache.mu);
    cache.items = items;
    // Takes the clock after the lookups, so their duration does not shorten the time the result is
    // kept.
    cache.at = s.now();
  }
  out.insert(out.end(), items.begin(), items.end());

  if (!cfg.PanelDomain.empty()) {
    setupItem it{.Title = "Panel certificate", .Text = "Issued by Let's Encrypt and renewed by the panel.", .OK = true};
    if (s.hasAgent()) {
      try {
        auto info = client::SSLInfo(s.requireAgent(), ctx, {.Domain = cfg.PanelDomain});
        // A self-signed certificate names itself as issuer, so an issuer equal to the panel's
        // domain marks the temporary one. setupPanelCertPost uses the same test.
        if (info.Present && info.Info.Issuer == cfg.PanelDomain) {
          it.OK = false;
          it.Text = "Temporary (self-signed): browsers warn. Let's Encrypt can issue the real one once " +
                    cfg.PanelDomain + " points to " + cfg.WebIPv4 +
                    " in the public DNS; the panel tries by itself every 12 hours.";
          it.Action = "/setup/panel-cert";
          it.Verb = "Get the certificate now";
        }
      } catch (const std::exception& e) {
        s.logger().warn("panel certificate", {{"err", e}});
      }
    }
    out.push_back(std::move(it));
  }
  return out;
}

namespace {

// SetupBaseDomain returns only a message, so success is decided by reading the stored state again.
// If that read fails, state stays empty and the answer is shown as a failure.
void setupBaseDomainPost(Page& p) {
  auto msg = SetupBaseDomain(p.s, p.ctx(), true);
  std::string state;
  try {
    state = p.st().Setting(p.ctx(), "setup_base_domain").value_or("");
  } catch (const std::exception& e) {
    p.warn("read setting", e);
  }
  if (state != "done") {
    p.fail("/", msg);
    return;
  }
  // The domain's records may have just changed, so the next view must not show cached results.
  resetDNSChecks(p.s);
  p.ok("/", msg);
}

// The panel certificate now: the retry clock is forgotten, so the renewal
// tries at once; the flash says whether the temporary certificate is still there.
void setupPanelCertPost(Page& p) {
  const auto& panel = p.cfg().PanelDomain;
  if (panel.empty()) {
    p.redirect("/");
    return;
  }
  forgetPanelAttempt(p.s, panel);
  auto line = renewPanel(p.s, p.ctx());
  // Stays false when the certificate cannot be read: the failure message is kept for a temporary
  // certificate that was really seen.
  bool temporary = false;
  try {
    auto info = sslInfo(p.s, p.ctx(), panel);
    temporary = info.Present && info.Info.Issuer == panel;
  } catch (const std::exception& e) {
    p.warn("panel certificate", e);
  }
  if (temporary) {
    p.fail("/", "Let's Encrypt could not issue the certificate yet: " + panel + " must point to " + p.cfg().WebIPv4 +
                    " in the public DNS, and port 80 must be reachable.");
    return;
  }
  // An empty line from renewPanel gets a general sentence instead.
  p.ok("/", (line.empty() ? "The certificate is in place." : line) + " Reload the page.");
}

// Does no lookup itself; the page it redirects to finds the cache expired and runs the checks.
void setupRecheckPost(Page& p) {
  resetDNSChecks(p.s);
  p.redirect("/");
}

void setupMailNamePost(Page& p) {
  // Lower case, because reverseDNSItem compares the greeting exactly with names that plainName has
  // lowered.
  const std::string n = str::toLower(str::trimSpace(p.form("value")));
  try {
    validate::Domain(n);
  } catch (const std::exception&) {  // the refusal names the value
    p.fail("/", "Not a host name: " + n);
    return;
  }
  // The cached reverse DNS item names the old greeting, so it has to be dropped. This comes before
  // the agent call, so a failed change also leads to a new check.
  resetDNSChecks(p.s);
  try {
    client::MailHostnameSet(p.s.requireAgent(), p.ctx(), {.Name = n});
  } catch (const std::exception& e) {
    p.warn("mail server name", e);
    p.fail("/", "The mail server name was not changed: " + daemonMessage(e));
    return;
  }
  // Reached only after the agent accepted the name, so refused and failed changes leave no audit
  // entry.
  p.audit("mail.hostname.set", "mail", n);
  p.ok("/", "The mail server now greets with " + n + ".");
}

}  // namespace

// The paths here are the ones the items carry in Action; renaming one means changing both places.
void setupRoutes(Routes& m) {
  m.page("POST /setup/base-domain", {"admin"}, setupBaseDomainPost);
  m.page("POST /setup/panel-cert", {"admin"}, setupPanelCertPost);
  m.page("POST /setup/recheck", {"admin"}, setupRecheckPost);
  m.page("POST /setup/mail-name", {"admin"}, setupMailNamePost);
}

}  // namespace velqor::web
