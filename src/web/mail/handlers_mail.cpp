// The mail pages: the four tabs (mailboxes, forwarders, mailing lists, mail
// domains), mail switched on and off per domain, domains added for mail only
// and removed, mailboxes with quotas, passwords and automatic replies,
// forwarders and lists. The store holds the mail configuration; after every
// change the whole of it goes to the agent (syncMail), and a change the agent
// refuses is undone in the store and pushed once more. Deletions stay done.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/strings.h"
#include "client/ops/dns.h"
#include "client/ops/mail.h"
#include "mail/rules.h"
#include "mail/wire.h"
#include "validate/validate.h"
#include "web/mail/mail.h"
#include "web/dns/dns_ops.h"
#include "web/mail/maildns.h"
#include "web/mail/mailrules.h"
#include "web/core/owners.h"
#include "web/sites/panel_aliases.h"
#include "web/core/presence.h"
#include "web/core/saga.h"
#include "web/sites/sitepush.h"
#include "web/sites/sites.h"

namespace velqor::web {

namespace {

using json = nlohmann::json;

// With more mailboxes than this the agent is not asked, and the rows show dashes in place of
// figures.
constexpr size_t kMaxUsageAccounts = 500;
// The refusal text in mailAliasNew spells this number out, so the two change together.
constexpr int kMaxDestinations = 20;
constexpr int kMaxMembers = 1000;
// This and kMaxBody count characters, not bytes: codePoints does the counting.
constexpr int kMaxSubject = 200;
constexpr int kMaxBody = 5000;

const std::string kMailboxes = "/mail/mailboxes";
const std::string kForwarders = "/mail/forwarders";
const std::string kLists = "/mail/lists";
const std::string kDomains = "/mail/domains";
const std::string kLocalPartText = "The name before @ may use letters, digits and . _ + - (not at the start or end).";
const std::string kNoDomainText = "Choose a domain that has mail on.";

// What every mail tab renders.
struct mailData {
  // Also decides, through ShowAdd, whether the form for a new mail domain is shown.
  bool Installed = false;
  std::string Host;
  std::string Domain;  // the working domain; empty when none is picked
  // All is what the user may see, Domains is All cut down to the working domain, and Enabled is
  // the part of Domains with mail on. Each is built from the one before.
  std::vector<store::MailDomain> All, Domains, Enabled;
  // Filled for the domains tab only, with the owners who may have mail.
  std::vector<store::User> Owners;
  std::vector<store::MailAccount> Accounts;
  std::vector<store::MailAlias> Aliases;
  std::vector<store::MailList> Lists;
  // Set by showMailPassword alone, for the one answer that shows a password.
  std::optional<newMailPassword> NewPass;
  std::map<std::string, client::MailUsageEntry> Usage;  // empty: no figures
};

template <class T>
std::vector<T> inDomain(std::vector<T> rows, const std::string& domain) {
  // Without a working domain nothing is filtered: the rows of every domain stay.
  if (domain.empty()) return rows;
  std::erase_if(rows, [&](const T& r) { return r.Domain != domain; });
  return rows;
}

// A tab renders the domains and its own list: the lists of the other tabs
// (a thousand rows each, maybe) are not read for it.
mailData readMailData(Page& p, std::string_view tab) {
  // Each store read below passes an empty list as its fallback. Usage and NewPass are left unset
  // here; the callers that need them fill them in afterwards.
  mailData d;
  const auto& me = p.who().User;
  d.Installed = mailInstalled(p.s, p.ctx());
  d.Host = p.cfg().PanelDomain;
  d.Domain = workingDomain(p.s, p.r);
  d.All = p.bestEffort("list mail domains", [&] { return p.st().MailDomains(p.ctx(), me); },
                       std::vector<store::MailDomain>{});
  // With the working domain a.com out of a.com and b.com, Domains holds a.com alone. If mail is
  // off there, Enabled stays empty even when b.com has mail on, and the forms of the other tabs
  // have no domain to offer.
  for (const auto& m : d.All)
    if (d.Domain.empty() || m.Name == d.Domain) d.Domains.push_back(m);
  for (const auto& m : d.Domains)
    if (m.Enabled) d.Enabled.push_back(m);
  // The same mayMail test is made again by mailDomainNew when the form comes in, so the choice
  // offered and the choice accepted agree.
  if (tab == "domains")
    for (auto& o : owners(p))
      if (mayMail(o)) d.Owners.push_back(std::move(o));
  if (tab == "mailboxes")
    d.Accounts = inDomain(p.bestEffort("list mailboxes", [&] { return p.st().MailAccounts(p.ctx(), me); },
                                       std::vector<store::MailAccount>{}),
                          d.Domain);
  if (tab == "forwarders")
    d.Aliases = inDomain(p.bestEffort("list forwarders", [&] { return p.st().MailAliases(p.ctx(), me); },
                                      std::vector<store::MailAlias>{}),
                         d.Domain);
  if (tab == "lists")
    d.Lists = inDomain(p.bestEffort("list mailing lists", [&] { return p.st().MailLists(p.ctx(), me); },
                                    std::vector<store::MailList>{}),
                       d.Domain);
  return d;
}

// The mail each mailbox holds, from the agent; empty when it is not asked
// (no mailbox, more than 500, no mail server) or cannot say.
std::map<std::string, client::MailUsageEntry> mailUsage(const Server& s, const Context& ctx,
                                                        const std::vector<store::MailAccount>& accounts) {
  std::map<std::string, client::MailUsageEntry> out;
  if (accounts.empty() || accounts.size() > kMaxUsageAccounts || !mailInstalled(s, ctx)) return out;
  client::MailUsageRequest req;
  for (const auto& a : accounts) req.Accounts.push_back({a.Address(), a.Owner, a.OwnerParent, "", 0, std::nullopt});
  try {
    // Keyed by address because accountRow looks the figures up by the mailbox's address.
    for (auto& u : client::MailUsage(s.requireAgent(), ctx, req).Usage) out[u.Address] = u;
  } catch (const std::exception& e) {
    s.logger().warn("mail usage", {{"err", e}});
    // An empty map makes accountRow print dashes. A partly filled one would show the mailboxes it
    // lacks as holding 0.
    out.clear();
  }
  return out;
}

// A day as YYYY-MM-DD in b; empty for none.
std::string_view day(const std::optional<store::Time>& t, char (&b)[32]) {
  if (!t) return {};
  // Rounds down to the start of the UTC day, so any time within a day gives that day's date.
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(*t)};
  int n = std::snprintf(b, sizeof b, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  // The result points into b and holds only until b is written again.
  return std::string_view(b, static_cast<size_t>(n));
}

// The page's data as the templates of tab read it.
json view(Page& p, const mailData& d, std::string_view tab) {
  const auto& me = p.who().User;
  json j;
  j["Installed"] = d.Installed;
  j["Admin"] = me.Role == "admin";
  j["Host"] = d.Host;
  j["Domain"] = d.Domain;
  j["MinPassword"] = p.s.minPassword(p.ctx());

  json enabled = json::array(), programs = json::array();
  // Programs is filled for the mailboxes tab alone and pairs each domain that has mail on with its
  // mail server's name.
  for (const auto& m : d.Enabled) {
    enabled.push_back({{"ID", m.ID}, {"Name", m.Name}});
    if (tab == "mailboxes") programs.push_back({{"Name", m.Name}, {"Server", m.Host(d.Host)}});
  }
  j["AnyEnabled"] = !d.Enabled.empty();
  // A copy, taken before enabled is moved into j below. With no domain neither OneEnabled nor a
  // true ManyEnabled is set, with one only the first, with more only the second, so the template
  // can choose without comparing numbers.
  if (d.Enabled.size() == 1) j["OneEnabled"] = enabled[0];
  j["ManyEnabled"] = d.Enabled.size() > 1;
  j["Enabled"] = std::move(enabled);
  j["Programs"] = std::move(programs);
  j["OffText"] = d.Domain.empty() ? "No domain has mail on." : "Mail is off for " + d.Domain + ".";

  // The mailbox rows are set by fillAccounts.
  j["AnyAccounts"] = !d.Accounts.empty();

  json aliases = json::array();
  // The local part "*" stands for the catch-all forwarder, so it is spelled out: for example.com
  // the row reads "any other address @example.com".
  for (const auto& a : d.Aliases)
    aliases.push_back({{"ID", a.ID},
                       {"From", a.LocalPart == "*" ? "any other address @" + a.Domain : a.Address()},
                       {"To", str::join(a.Destinations, ", ")}});
  j["AnyAliases"] = !aliases.empty();
  j["Aliases"] = std::move(aliases);

  json lists = json::array();
  // Members are joined one per line, which listMembers splits again when the edited list is sent
  // back.
  for (const auto& l : d.Lists)
    lists.push_back({{"ID", l.ID},
                     {"Address", l.Address()},
                     {"Count", l.Members.size()},
                     {"MembersOnly", l.MembersOnly},
                     {"Members", str::join(l.Members, "\n")}});
  j["AnyLists"] = !lists.empty();
  j["Lists"] = std::move(lists);

  json domains = json::array();
  // Only the domains tab shows the rows; the others take the choice of
  // domains with mail on (Enabled).
  if (tab == "domains") {
    for (const auto& m : d.Domains) {
      // Anything but "active" counts as no certificate. DNSElsewhere and CanCert also require mail
      // to be on. CanRemove repeats the first two checks of mailDomainRemove, website and use;
      // sites on subdomains are looked for only when the removal is sent, so a row with CanRemove
      // can still be refused.
      bool active = m.CertStatus == "active";
      domains.push_back({{"ID", m.ID},
                         {"Name", m.Name},
                         {"Owner", m.Owner},
                         {"MailOnly", !m.HasSite},
                         {"On", m.Enabled},
                         {"DNSElsewhere", m.Enabled && !m.DNSManaged},
                         {"DNSManaged", m.DNSManaged},
                         {"ServerName", m.Host(d.Host)},
                         {"CertActive", active},
                         {"CertError", m.CertError},
                         {"CanCert", m.Enabled && !active},
                         {"CanRemove", !m.HasSite && m.InUse == 0},
                         {"Zone", true}});  // the removal's box: delete its zone too
    }
  }
  // False on the other tabs even when there are domains, as their rows were not built.
  j["AnyDomains"] = !domains.empty();
  j["Domains"] = std::move(domains);

  json owners = json::array();
  // The viewer is preselected if listed; refuseOn replaces the mark with the owner that was chosen
  // in the refused form.
  for (const auto& o : d.Owners)
    owners.push_back({{"ID", o.ID}, {"Username", o.Username}, {"Role", o.Role}, {"Selected", o.ID == me.ID}});
  j["Owners"] = owners;
  if (d.Owners.size() == 1) j["OneOwner"] = owners[0];
  j["ManyOwners"] = d.Owners.size() > 1;
  // refuseOn reads this key as well, to find out whether there is a form to put the refusal in.
  j["ShowAdd"] = d.Installed && !d.Owners.empty();
  if (d.NewPass) j["NewPass"] = *d.NewPass;
  return j;
}

// One mailbox row as the template reads it, told to out (the dictionary, or
// JSON for a row whose refused form replaces some of it with what was typed):
// out.text, out.flag and out.number with the template's names.
template <class Out>
void accountRow(Out& out, const mailData& d, const store::MailAccount& a) {
  // One buffer serves both dates, the quota and the message count in turn, so out.text must be
  // done with a value before the next one is written.
  char buf[32];
  const std::string address = a.Address();
  out.text("ID", a.ID);
  out.text("Address", address);
  out.text("Owner", a.Owner);
  out.flag("ReplyOn", a.Reply.On);   // the form's box (as typed after a refusal)
  out.flag("Replying", a.Reply.On);  // the badge: what is stored
  out.text("ReplySubject", a.Reply.Subject);
  // The form's field, with a default when no subject is stored. A refused automatic reply replaces
  // this name, while ReplySubject keeps the stored value.
  out.text("Subject", a.Reply.Subject.empty() ? std::string_view("Out of office") : std::string_view(a.Reply.Subject));
  out.text("Body", a.Reply.Body);
  out.text("From", day(a.Reply.From, buf));
  out.text("Until", day(a.Reply.Until, buf));
  out.number("QuotaMB", a.QuotaMB);
  // 0 means the mailbox has no limit of its own and is bounded by the owner's disk.
  if (a.QuotaMB == 0) {
    out.text("Quota", "owner's disk");
  } else {
    // Three bytes are kept back for the unit. A 64-bit number needs at most 20 characters, so the
    // remaining 29 suffice and the conversion cannot fail. 1024 gives "1024 MB", a view of 7
    // characters with no terminating zero.
    auto n = std::to_chars(buf, buf + sizeof buf - 3, a.QuotaMB).ptr;
    std::memcpy(n, " MB", 3);
    out.text("Quota", std::string_view(buf, static_cast<size_t>(n + 3 - buf)));
  }
  // No figures at all is shown differently from a mailbox that is empty.
  if (d.Usage.empty()) {
    out.text("Used", "-");
    out.text("Messages", "-");
    return;
  }
  // Here the agent has answered, so a mailbox it does not list is shown with 0 bytes and 0
  // messages.
  auto it = d.Usage.find(address);
  out.text("Used", humanBytes(it == d.Usage.end() ? 0 : it->second.Bytes));
  auto n = std::to_chars(buf, buf + sizeof buf, it == d.Usage.end() ? 0 : it->second.Messages).ptr;
  out.text("Messages", std::string_view(buf, static_cast<size_t>(n - buf)));
}

// accountRow's values as a JSON object.
struct JSONRow {
  json j = json::object();
  // Copies the text, since some of the values accountRow passes point into its reused buffer.
  void text(const char* name, std::string_view v) { j[name] = std::string(v); }
  void flag(const char* name, bool v) { j[name] = v; }
  void number(const char* name, int64_t v) { j[name] = v; }
};

// Gives refuseOn a row it can change; the dictionary rows of fillAccounts are written straight
// from the store's values.
json accountJSON(const mailData& d, const store::MailAccount& a) {
  JSONRow r;
  accountRow(r, d, a);
  // The move is written out because a member of a local object is not moved from on its own.
  return std::move(r.j);
}

// The mailbox rows (Accounts) set straight into the page's dictionary: a
// thousand rows through JSON cost more than rendering them. The row
// refused.ID, when given, is set from refused instead.
void fillAccounts(http::Templates::Dict& data, const mailData& d, const json* refused) {
  if (d.Accounts.empty()) return data.empty("Accounts");
  // Without a refused row the id is empty and the pointer test below keeps every mailbox on the
  // normal path.
  const std::string refusedID = refused ? refused->value("ID", "") : "";
  for (const auto& a : d.Accounts) {
    auto r = data.section("Accounts");
    // The refused object was made by accountRow too, so it carries all the names of a normal row
    // besides the typed values and the error.
    if (refused && a.ID == refusedID)
      r.json(*refused);
    else
      accountRow(r, d, a);
  }
}

// A tab rendered: the view of d, its mailbox rows set from d directly.
void renderTab(Page& p, const std::string& page, const std::string& title, const mailData& d, const json& j,
               int status = 200, const json* refused = nullptr) {
  p.render(page, title, j, [&](http::Templates::Dict& data) { fillAccounts(data, d, refused); }, status);
}

// The domain with that id among the effective user's mail domains.
std::optional<store::MailDomain> visibleMailDomain(Page& p, const std::string& id) {
  try {
    // Searching the user's own list is also the access check: the id of a domain outside it is
    // simply not found. A failed read gives nothing either, so callers treat both alike. Unlike
    // visibleMailAccount, this sends no answer itself.
    for (auto& m : p.st().MailDomains(p.ctx(), p.who().User))
      if (m.ID == id) return m;
  } catch (const std::exception& e) {
    p.warn("list mail domains", e);
  }
  return std::nullopt;
}

// A key that is absent or not a boolean counts as false. It uses find because the [] operator must
// not be used on a const object for a key that is not there.
bool truthy(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A refused form of a tab: the tab again (422) with the form as typed and
// the text under the field it is about, or above the form when it is about
// none. Row names the mailbox or list whose own form it was; empty for the
// tab's form of a new one; a mail domain's row is its removal form. values
// are the form's fields as the template reads them (for a row, they replace
// the row's stored values).
void refuseOn(Page& p, std::string_view tab, const std::string& title, const std::string& row, json values,
              const std::string& field, const std::string& msg) {
  // The tab is read anew, so the page shows what the store holds now, with only the refused form
  // as typed. The usage figures are not asked for, so the mailbox rows of a refusal show dashes.
  auto d = readMailData(p, tab);
  auto j = view(p, d, tab);
  const std::string page = "mail_" + std::string(tab);
  // A form the tab does not show now (no domain has mail on any more) has
  // nothing to show its text under: the tab says it.
  if (row.empty() && !truthy(j, tab == "domains" ? "ShowAdd" : "AnyEnabled")) return p.fail("/mail/" + std::string(tab), msg);
  if (row.empty()) {
    // The choices are lists outside Form, so the one picked has to be marked in them. The test for
    // the key lets a form without that field keep the marks view has set.
    if (values.contains("DomainID"))
      for (auto& e : j["Enabled"]) e["Selected"] = e["ID"] == values["DomainID"];
    if (values.contains("Owner"))
      for (auto& o : j["Owners"]) o["Selected"] = o["ID"] == values["Owner"];
    // values is moved away here, while refuseRow below still reads it. That works because this
    // branch needs an empty row and refuseRow runs only for a named one.
    j["Form"] = std::move(values);
    p.markField(page, j, field, msg, "Error");
  }
  // A row's own form: the row as typed, open, with the text.
  auto refuseRow = [&](json& r) {
    // Typed values win over stored ones of the same name. A quota of "abc" puts that text in
    // QuotaMB, and with the field "quota" the row also gets Open, Invalid_quota and the message as
    // FieldError.
    r.update(values);
    r["Open"] = true;
    if (field.empty()) {
      r["RowError"] = msg;
    } else {
      r["Invalid_" + field] = true;
      r["FieldError"] = msg;
    }
  };
  // Stays null unless the row is a mailbox; then no replacement is passed on and every mailbox row
  // comes from the store.
  json account;
  if (!row.empty()) {
    // The row may be of any of the three kinds, and all are searched. Since readMailData and view
    // fill only the lists of the tab at hand, the searches for the other kinds go through empty
    // lists.
    for (auto& r : j["Lists"])
      if (r["ID"] == row) refuseRow(r);
    for (auto& r : j["Domains"])
      if (r["ID"] == row) refuseRow(r);
    for (const auto& a : d.Accounts)
      if (a.ID == row) {
        // The mailbox rows are not in j, so the one concerned is built here and given to renderTab
        // separately.
        account = accountJSON(d, a);
        refuseRow(account);
      }
  }
  renderTab(p, page, title, d, j, 422, account.is_null() ? nullptr : &account);
}

// ---------------------------------------------------------------------------
// The tabs.

void mailRedirect(Page& p) {
  // A user without mail gets "not found" on each mail page, as if the section did not exist.
  if (!mayMail(p.who().User)) return p.notFound();
  p.redirect(kMailboxes);
}

// The tab and its title are template arguments so that each tab is a plain function of a Page,
// which is what the routes take.
template <const char* Tab, const char* Title>
void mailTab(Page& p) {
  if (!mayMail(p.who().User)) return p.notFound();
  auto d = readMailData(p, Tab);
  // The one place that asks the agent for usage. It must come before renderTab, which writes the
  // rows from d.
  if (std::string_view(Tab) == "mailboxes") d.Usage = mailUsage(p.s, p.ctx(), d.Accounts);
  renderTab(p, std::string("mail_") + Tab, Title, d, view(p, d, Tab));
}
// Named arrays because a string literal cannot be a template argument.
constexpr char tMailboxes[] = "mailboxes", nMailboxes[] = "Mailboxes";
constexpr char tForwarders[] = "forwarders", nForwarders[] = "Forwarders";
constexpr char tLists[] = "lists", nLists[] = "Mailing lists";
constexpr char tDomains[] = "domains", nDomains[] = "Mail domains";

// ---------------------------------------------------------------------------
// Mail domains.

void startMailCert(const Server& s, const store::MailDomain& d) {
  // The domain is copied into the job, which can outlive the request that started it. The server
  // is held by reference and has to outlive the job.
  s.background([&s, d](const Context& ctx) { issueMailCert(s, ctx, d); });
}

// Switches mail for one domain. The store is written first because syncMail sends what the store
// holds. DNS records and the certificate follow only once the agent has accepted the change, so a
// refused switch leaves them untouched.
void mailDomain(Page& p) {
  if (!mayMail(p.who().User)) return p.notFound();
  auto d = visibleMailDomain(p, p.pathValue("id"));
  if (!d) return p.notFound();
  bool on = !p.form("enabled").empty();
  // An unchanged switch ends here, before any push, DNS change or audit entry.
  if (on == d->Enabled) return p.ok(kDomains, "Nothing changed.");
  // Checked for switching on only: mail can be switched off without a mail server installed.
  if (on && !mailInstalled(p.s, p.ctx())) return p.fail(kDomains, "The mail server is not installed on this server.");
  try {
    p.st().SetMailEnabled(p.ctx(), d->ID, on);
  } catch (const std::exception& e) {
    return p.failed(kDomains, "Could not save.", "save mail switch", e);
  }
  // Declared out here because the push fills it and the DNS step after it needs the domain's
  // entry.
  std::map<std::string, std::string> dkim;
  try {
    web::pushOrUndo(
        p.s, p.ctx(), "mail switch", [&](const Context& c) { dkim = syncMail(p.s, c); },
        [&](const Context& u) {
          // d was read before the change, so d->Enabled is the old value. The store is put back
          // first, so that the sync after it sends the restored configuration.
          p.st().SetMailEnabled(u, d->ID, d->Enabled);
          syncMail(p.s, u);
        });
  } catch (const std::exception& e) {
    p.warn("mail switch", e);
    return p.fail(kDomains, "The mail server did not accept the change: " + daemonMessage(e));
  }
  // The switch has been accepted by now, so a DNS failure does not undo it; it is added to the
  // answer instead.
  std::string note;
  if (d->DNSManaged) {
    try {
      mailDNS(p.s, p.ctx(), d->Name, dkim[d->Name], on);
    } catch (const std::exception& e) {
      note = " The DNS records could not be updated: " + daemonMessage(e);
    }
  }
  // Runs in the background: the answer does not wait for the certificate, and its outcome is not
  // part of the message.
  if (on) startMailCert(p.s, *d);
  p.audit("mail.domain", "domain", d->ID, {{"domain", d->Name}, {"enabled", on}});
  if (on) return p.ok(kDomains, "Mail is on for " + d->Name + "." + note);
  p.ok(kDomains, "Mail is off for " + d->Name +
                     ". Mailboxes and forwarders are kept, and the mail in them stays in the owner's files." + note);
}

void mailDomainCert(Page& p) {
  auto d = visibleMailDomain(p, p.pathValue("id"));
  if (!d || !mayMail(p.who().User) || !d->Enabled) return p.notFound();
  // Unlike after the switch, the certificate is requested within the request, so the answer can
  // tell the result.
  auto text = issueMailCert(p.s, p.ctx(), *d);
  // Success is judged by the status stored now, not by the returned text, which is used only in
  // the failure message. d still holds the status from before the attempt.
  auto again = visibleMailDomain(p, d->ID);
  if (again && again->CertStatus == "active")
    return p.ok(kDomains, "The mail names of " + d->Name + " have their certificate: mail programs can use mail." +
                              d->Name + " now.");
  p.fail(kDomains, "No certificate for the mail names of " + d->Name + " yet: " + text);
}

void mailDomainNew(Page& p) {
  const auto& me = p.who().User;
  if (!mayMail(me)) return p.notFound();
  // Taken from the form before any cleaning, so a refusal shows exactly what was entered.
  json typed{{"Name", p.form("domain")}, {"Owner", p.form("owner")}, {"CreateZone", !p.form("create_zone").empty()}};
  auto refuse = [&](const std::string& field, const std::string& msg) {
    refuseOn(p, tDomains, nDomains, "", typed, field, msg);
  };
  if (!mailInstalled(p.s, p.ctx())) return p.fail(kDomains, "The mail server is not installed on this server.");
  // " Example.COM. " becomes "example.com". One final dot is dropped, as in a fully written DNS
  // name; a second one stays and is left to the validation.
  std::string name = str::toLower(str::trimSpace(p.form("domain")));
  if (!name.empty() && name.back() == '.') name.pop_back();
  // A name without a dot, such as "localhost", is refused whatever validate::Domain says of it.
  bool valid = name.find('.') != std::string::npos;
  try {
    validate::Domain(name);
  } catch (const std::exception&) {
    valid = false;  // the refusal below says what a domain name must be
  }
  if (!valid) return refuse("add-domain-name", "Enter a valid domain name, for example example.com.");
  if (me.Role != "admin" && reservedSiteName(p.s, name))
    return refuse("add-domain-name", "That domain cannot be added: the name belongs to this server.");

  // The owner is looked up among those the viewer may choose, so an id from outside that list is
  // refused like a missing one. The count covers the whole list and decides below whether there is
  // a field to mark.
  std::optional<store::User> owner;
  int mailOwners = 0;
  for (auto& o : owners(p)) {
    if (!mayMail(o)) continue;
    ++mailOwners;
    if (o.ID == p.form("owner")) owner = std::move(o);
  }
  // With one owner to choose there is no choice shown to mark.
  if (!owner) return refuse(mailOwners > 1 ? "add-domain-owner" : "", "Choose an owner whose package includes mail.");

  std::string id;
  try {
    id = p.st().AddDomain(p.ctx(), owner->ID, name);
  } catch (const std::exception& e) {
    // A package limit is about the owner's account, not one field, so its text goes above the
    // form.
    if (is(e, store::ErrLimit)) return refuse("", std::string("The owner's package limit is reached: ") + e.what());
    if (is(e, store::ErrExists)) {
      // The store's text starts with the general "exists" wording and a colon. That part is cut
      // off so that only the specific reason follows the sentence's own beginning; a text without
      // it is used whole.
      std::string detail = e.what();
      std::string prefix = std::string(store::ErrExists.text) + ": ";
      if (str::hasPrefix(detail, prefix)) detail = detail.substr(prefix.size());
      return refuse("add-domain-name", "That domain cannot be added: " + detail + ".");
    }
    p.log().error("add domain", {{"path", p.r.url.path}, {"err", e}});
    return refuse("", "Could not add the domain.");
  }
  std::string zoneNote;
  // A zone is made only when the box is ticked and the server has both a web address and a first
  // name server set. It comes before enableMail, which writes the mail records.
  if (!p.form("create_zone").empty() && !p.cfg().WebIPv4.empty() && !p.cfg().NS1.empty()) {
    try {
      client::DNSZoneCreate(p.agent(), p.ctx(), zoneParams(p.s, p.ctx(), name, false));
    } catch (const std::exception& e) {
      // A zone that is there already is what was wanted, so it gives no note. Other failures are
      // reported, but the domain stays added.
      if (!ops::zoneExists(e))
        zoneNote = " The DNS zone could not be created: " + daemonMessage(e);
    }
  }
  // enableMail reports its own failures as text, so the domain counts as added and is audited even
  // when mail could not be switched on.
  auto msg = enableMail(p.s, p.ctx(), id, name, *owner) + zoneNote;
  issuePanelCertFor(p.s, p.ctx(), name);
  p.audit("mail.domain_add", "domain", id, {{"domain", name}, {"owner", owner->Username}});
  p.ok(kDomains, name + " is added. " + msg + " The certificate of its mail names is requested now; it needs mail." +
                     name + " to point to this server.");
}

void mailDomainRemove(Page& p) {
  auto d = visibleMailDomain(p, p.pathValue("id"));
  if (!d || !mayMail(p.who().User)) return p.notFound();
  // The website and use checks come before the typed confirmation, as no typing could settle them.
  if (d->HasSite) return p.fail(kDomains, d->Name + " has a website: remove it under Sites instead.");
  if (d->InUse > 0) return p.fail(kDomains, "Delete the mailboxes, forwarders and lists of " + d->Name + " first.");
  // Removing the domain's row takes its subdomains' rows with it, whoever owns
  // their sites, and would leave those sites configured on the host.
  std::vector<std::string> below;
  // The leading dot matters: for example.com it finds shop.example.com but not myexample.com. If
  // the sites cannot be read, nothing is removed.
  try {
    for (const auto& s : p.st().ListSites(p.ctx(), store::Everyone()))
      if (str::hasSuffix(s.Domain, "." + d->Name)) below.push_back(s.Domain);
  } catch (const std::exception& e) {
    return p.failed(kDomains, "Could not remove the domain.", "list sites", e);
  }
  if (!below.empty())
    return p.fail(kDomains, d->Name + " holds the sites " + str::join(below, ", ") + ": remove them under Sites first.");
  // Compared exactly, without trimming or changing case. The removal form comes back with what was
  // typed and the state of its zone box.
  if (p.form("confirm") != d->Name)
    return refuseOn(p, tDomains, nDomains, d->ID, {{"Confirm", p.form("confirm")}, {"Zone", !p.form("zone").empty()}},
                    "rm", "Type the domain name to remove it.");
  // Done while the domain is still on record. A failure is only logged and does not hold up the
  // removal.
  if (d->Enabled && d->DNSManaged) {
    try {
      mailDNS(p.s, p.ctx(), d->Name, "", false);
    } catch (const std::exception& e) {
      p.warn("remove mail DNS records", e);
    }
  }
  // The turning point: before this a failure leaves the domain in place, after it the domain is
  // gone and later failures are only logged.
  try {
    p.st().DeleteDomain(p.ctx(), d->ID);
  } catch (const std::exception& e) {
    return p.failed(kDomains, "Could not remove the domain.", "remove domain", e);
  }
  dropPanelDomain(p.s, p.ctx(), d->Name);
  try {
    // Must follow the deletion, since the sync sends the mail domains the store still has.
    syncMail(p.s, p.ctx());
  } catch (const std::exception& e) {
    p.log().error("mail sync after removing a domain", {{"err", e}});
  }
  // The zone goes only when its box was ticked, and the zone of the server's base domain is kept
  // even then.
  if (!p.form("zone").empty() && d->Name != baseDomain(p.cfg())) {
    try {
      client::DNSZoneDelete(p.agent(), p.ctx(), {d->Name});
    } catch (const std::exception& e) {
      p.log().warn("delete zone", {{"domain", d->Name}, {"err", e}});
    }
  }
  p.audit("mail.domain_remove", "domain", d->ID, {{"domain", d->Name}});
  p.ok(kDomains, "Removed " + d->Name + ".");
}

// ---------------------------------------------------------------------------
// Mailboxes.

void showMailPassword(Page& p, const std::string& address, const std::string& password) {
  // Shows the password by rendering the page directly, not through a redirect. The store was given
  // only the hash, so a later page could not show it again.
  auto d = readMailData(p, "mailboxes");
  d.NewPass = newMailPassword{address, password};
  // Called before rendering, because this answer carries a password in clear text.
  p.noStore();
  renderTab(p, "mail_mailboxes", "Mailboxes", d, view(p, d, "mailboxes"));
}

size_t codePoints(std::string_view s) {
  // In UTF-8 every byte of a character after its first has the top bits 10, so counting the other
  // bytes counts characters. "é" is the bytes C3 A9 and counts as 1.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// A calendar day written YYYY-MM-DD, as midnight UTC.
std::optional<store::Time> readDay(const std::string& s) {
  // Static, so the pattern is compiled once and shared by later calls.
  static const re2::RE2 form(R"(^(\d{4})-(\d{2})-(\d{2})$)");
  int y = 0;
  unsigned m = 0, dd = 0;
  if (!re2::RE2::FullMatch(s, form, &y, &m, &dd)) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{dd}};
  // The pattern checks only the digits. 2026-02-30 passes it and is refused here, as no such day
  // exists.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

// Reply may be stored only while Problem is empty; Field then is empty too.
struct autoReplyResult {
  store::AutoReply Reply;
  std::string Problem;
  std::string Field;  // of the form's row fields: "subj", "body", "from", "until"
};
autoReplyResult readAutoReply(Page& p) {
  autoReplyResult out;
  auto& r = out.Reply;
  r.On = !p.form("on").empty();
  r.Subject = std::string(str::trimSpace(p.form("subject")));
  std::string body(str::trimSpace(p.form("body")));
  // Browsers send line breaks as CR LF. The CR of each pair is dropped, so "a\r\nb" is stored as
  // "a\nb" and counts as 3 characters, not 4. A CR on its own is kept.
  for (size_t i = 0; i < body.size(); ++i)
    if (!(body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) r.Body += body[i];
  // The dates are checked even when the reply is off, since they are saved with it all the same.
  // An empty date stays unset and means no bound on that side.
  for (auto [field, target] : {std::pair{"from", &r.From}, std::pair{"until", &r.Until}}) {
    std::string v(str::trimSpace(p.form(field)));
    if (v.empty()) continue;
    auto t = readDay(v);
    if (!t) {
      out.Problem = "The dates must be dates.";
      out.Field = field;
      return out;
    }
    *target = t;
  }
  // A reply that is off may have an empty subject or text; they are stored as they are, so the
  // limits below apply only to one that is on.
  if (!r.On) return out;
  auto n = codePoints(r.Subject);
  // The subject becomes a mail header, which a line break would end, so it is refused here. The
  // text below may have several lines.
  if (n < 1 || n > kMaxSubject || r.Subject.find_first_of("\r\n") != std::string::npos) {
    out.Problem = "The subject must be one line of 1-" + std::to_string(kMaxSubject) + " characters.";
    out.Field = "subj";
    return out;
  }
  n = codePoints(r.Body);
  if (n < 1 || n > kMaxBody) {
    out.Problem = "The text must be 1-" + std::to_string(kMaxBody) + " characters.";
    out.Field = "body";
    return out;
  }
  // Equal dates are accepted and give a reply for a single day.
  if (r.From && r.Until && *r.Until < *r.From) {
    out.Problem = "The last day is before the first day.";
    out.Field = "until";
  }
  return out;
}

// The domain of the form's domain_id among the viewer's domains with mail on.
std::optional<store::MailDomain> formMailDomain(Page& p) {
  // The id comes from the form, so it is looked up among the viewer's domains. A domain whose mail
  // was switched off after the form was shown is refused too.
  auto d = visibleMailDomain(p, p.form("domain_id"));
  if (!d || !d->Enabled) return std::nullopt;
  return d;
}

bool validLocal(const std::string& local, const std::string& domain) {
  try {
    // CheckAddress takes a whole address, so the local part is tested together with the domain it
    // will belong to.
    mail::CheckAddress(local + "@" + domain);
    return true;
  } catch (const std::exception&) {
    return false;  // the caller's refusal says what an address must be
  }
}

// Runs a push after a change; when the agent refuses it, undoes the change
// and pushes once more under a context the request's end does not stop, then
// gives the refusal's text for the user (else "").
// With a change on record (a creation), an undo that cannot run now stays
// in the journal, and the row stays out of every push until it ran.
template <class Undo>
std::string pushOrUndo(Page& p, Undo&& undo, Change* ch = nullptr) {
  // Sends the store's whole mail configuration, so the change must be in the store before this
  // function is called.
  auto push = [&](const Context& c) { syncMail(p.s, c); };
  // The undo has to come before the sync, or the refused configuration would be sent again.
  auto back = [&](const Context& u) {
    undo(u);
    syncMail(p.s, u);
  };
  try {
    // The web:: prefix is needed in both calls: without it the name would mean this function,
    // which hides the general one.
    if (ch)
      web::pushOrUndo(p.s, p.ctx(), *ch, push, back);
    else
      web::pushOrUndo(p.s, p.ctx(), "mail change", push, back);
    return "";
  } catch (const std::exception& e) {
    p.warn("mail change", e);
    return daemonMessage(e);
  }
}

// A deletion's push: its failure is logged and the deletion stands.
// A deletion's push: the deletion stands; when the push fails the answer
// says the server still has it, and the push is retried until it succeeds.
std::string pushAfterDelete(Page& p) {
  // The retried push can run after the request has ended, so it captures the server and not the
  // page.
  const Server& s = p.s;
  return pushOrRetry(s, p.ctx(), "mail.sync", [&s](const Context& c) { syncMail(s, c); });
}

}  // namespace

namespace {

// Checks the domain, address, quota and password in turn and stops at the first problem, before
// anything is stored. Then the row is added and pushed, and the page with the password is shown
// only once the agent has accepted it.
void mailAccountNew(Page& p) {
  if (!mayMail(p.who().User)) return p.notFound();
  // The password is left out on purpose: a refused form does not send it back.
  json typed{{"Local", p.form("local")}, {"DomainID", p.form("domain_id")}, {"Quota", p.form("quota")}};
  auto refuse = [&](const std::string& field, const std::string& msg) {
    refuseOn(p, tMailboxes, nMailboxes, "", typed, field, msg);
  };
  auto d = formMailDomain(p);
  if (!d) return refuse("box-domain", kNoDomainText);
  auto local = str::toLower(str::trimSpace(p.form("local")));
  // "*" is refused by name because it marks a catch-all forwarder, which a mailbox cannot be.
  if (local == "*" || !validLocal(local, d->Name)) return refuse("box-local", kLocalPartText);
  // Checked for the domain's owner, who need not be the viewer.
  auto quota = mailQuota(p.s, p.ctx(), d->UserID, p.form("quota"));
  if (!quota.Problem.empty()) return refuse("box-quota", quota.Problem);
  auto pw = mailPassword(p);
  if (!pw.Problem.empty()) return refuse("box-pw", pw.Problem);
  auto address = local + "@" + d->Name;
  std::string id;
  // The store gets this entry together with the new row, and ch takes it up below, so the creation
  // is on record before the push begins.
  auto start = mailboxCreation(address);
  try {
    id = p.st().AddMailAccount(p.ctx(), d->UserID, d->ID, local, pw.Hash, quota.MB, &start);
  } catch (const std::exception& e) {
    if (is(e, store::ErrLimit)) return refuse("", std::string("The owner's package limit is reached: ") + e.what());
    // Mailboxes and forwarders share their addresses, so the text names both.
    if (is(e, store::ErrExists)) return refuse("box-local", address + " exists already (as a mailbox or a forwarder).");
    p.log().error("add mailbox", {{"path", p.r.url.path}, {"err", e}});
    return refuse("", "Could not create the mailbox.");
  }
  Change ch(p.s, start);
  // Undoing a creation means deleting the row. Passing ch keeps that undo on record if it cannot
  // run at once.
  auto refused = pushOrUndo(p, [&](const Context& u) { p.st().DeleteMailAccount(u, id); }, &ch);
  if (!refused.empty()) return refuse("", "The mail server did not accept the mailbox: " + refused);
  p.audit("mail.account_create", "mail_account", id, {{"address", address}, {"quota_mb", quota.MB}});
  // Reached only after the push was accepted: a refusal returns earlier and leaves the record to
  // pushOrUndo.
  ch.end();
  showMailPassword(p, address, pw.Password);
}

// The mailbox of the path's {id} when the effective user may act on it.
std::optional<store::MailAccount> visibleMailAccount(Page& p) {
  // Sends the "not found" answer itself when it returns nothing, so callers just return. A mailbox
  // of another owner gets the same answer as one that does not exist.
  auto a = p.found("read mailbox", [&] { return p.st().MailAccountByID(p.ctx(), p.pathValue("id")); });
  const auto& me = p.who().User;
  if (!a || !mayMail(me) || !mayAccessOwner(p.s, p.ctx(), a->UserID, me)) {
    p.notFound();
    return std::nullopt;
  }
  return a;
}

// One route serves all actions on a mailbox. Each changes the store, pushes and then audits; a is
// read before the change, so it supplies the old values for the undo. An unknown action falls
// through to "not found".
void mailAccountAction(Page& p) {
  auto a = visibleMailAccount(p);
  if (!a) return;
  auto address = a->Address();
  auto action = p.pathValue("action");
  const std::string changeRefused = "The mail server did not accept the change: ";
  // A refusal about the row's own form, its fields as typed.
  auto refuse = [&](json typed, const std::string& field, const std::string& msg) {
    refuseOn(p, tMailboxes, nMailboxes, a->ID, std::move(typed), field, msg);
  };
  if (action == "quota") {
    auto quota = mailQuota(p.s, p.ctx(), a->UserID, p.form("quota"));
    // The quota goes back as the text typed, not as a number, because it may not be one.
    if (!quota.Problem.empty()) return refuse({{"QuotaMB", p.form("quota")}}, "quota", quota.Problem);
    try {
      p.st().SetMailQuota(p.ctx(), a->ID, quota.MB);
    } catch (const std::exception& e) {
      return p.failed(kMailboxes, "Could not save the quota.", "save mailbox quota", e);
    }
    // a->QuotaMB still is the quota from before the change.
    auto refused = pushOrUndo(p, [&](const Context& u) { p.st().SetMailQuota(u, a->ID, a->QuotaMB); });
    if (!refused.empty()) return p.fail(kMailboxes, changeRefused + refused);
    p.audit("mail.account_quota", "mail_account", a->ID, {{"address", address}, {"quota_mb", quota.MB}});
    return p.ok(kMailboxes, "Quota of " + address + " saved.");
  }
  if (action == "delete") {
    // The address must match exactly, in lower case and without spaces around it, since nothing is
    // trimmed here.
    if (p.form("confirm") != address)
      return refuse({{"Confirm", p.form("confirm")}}, "del", "Type the address to confirm the deletion.");
    try {
      p.st().DeleteMailAccount(p.ctx(), a->ID);
    } catch (const std::exception& e) {
      return p.failed(kMailboxes, "Could not delete the mailbox.", "delete mailbox", e);
    }
    // A failed push does not bring the mailbox back. still then holds the sentence for the user,
    // which is added to the answer.
    auto still = pushAfterDelete(p);
    p.audit("mail.account_delete", "mail_account", a->ID, {{"address", address}});
    return p.ok(kMailboxes, "Deleted " + address + ". Its mail stays in the owner's files under mail/" + a->Domain +
                                "/" + a->LocalPart + " until removed there." + still);
  }
  if (action == "password") {
    auto pw = mailPassword(p);
    if (!pw.Problem.empty()) return refuse(json::object(), "pw", pw.Problem);
    try {
      p.st().SetMailPassword(p.ctx(), a->ID, pw.Hash);
    } catch (const std::exception& e) {
      return p.failed(kMailboxes, "Could not save the password.", "save mailbox password", e);
    }
    // Puts the old hash back, so after a refused change the previous password stays valid.
    auto refused = pushOrUndo(p, [&](const Context& u) { p.st().SetMailPassword(u, a->ID, a->PasswordHash); });
    if (!refused.empty()) return p.fail(kMailboxes, changeRefused + refused);
    p.audit("mail.account_password", "mail_account", a->ID, {{"address", address}});
    return showMailPassword(p, address, pw.Password);
  }
  if (action == "autoreply") {
    auto r = readAutoReply(p);
    // The texts are taken from the form and not from r.Reply, so a date that could not be read is
    // still there to be corrected.
    json typed{{"ReplyOn", r.Reply.On},
               {"Subject", p.form("subject")},
               {"Body", p.form("body")},
               {"From", p.form("from")},
               {"Until", p.form("until")}};
    if (!r.Problem.empty()) return refuse(typed, r.Field, r.Problem);
    try {
      p.st().SetAutoReply(p.ctx(), a->ID, r.Reply);
    } catch (const std::exception& e) {
      return p.failed(kMailboxes, "Could not save the automatic reply.", "save automatic reply", e);
    }
    // The old reply is restored as a whole, with its switch, texts and dates.
    auto refused = pushOrUndo(p, [&](const Context& u) { p.st().SetAutoReply(u, a->ID, a->Reply); });
    // Returns to the row's form, where the quota and password actions show a plain failure, so the
    // typed reply text is not lost.
    if (!refused.empty()) return refuse(typed, "", changeRefused + refused);
    p.audit("mail.account_autoreply", "mail_account", a->ID, {{"address", address}, {"on", r.Reply.On}});
    if (r.Reply.On) return p.ok(kMailboxes, address + " answers automatically now, once a day to each sender.");
    return p.ok(kMailboxes, "The automatic reply of " + address + " is off.");
  }
  p.notFound();
}

// ---------------------------------------------------------------------------
// Forwarders and lists.

struct addressesResult {
  // After an invalid entry this holds the addresses read before it, so it is to be used only when
  // Problem is empty.
  std::vector<std::string> List;
  std::string Problem;
};
// Addresses one per entry, split at any of seps; lower-cased, each checked,
// repeats dropped (first ones keep their order), between 1 and max of them.
addressesResult readAddresses(const std::string& text, std::string_view seps, int max, const std::string& countText) {
  addressesResult out;
  std::set<std::string> seen;
  size_t i = 0;
  // The <= lets the entry after the last separator be read even when it is empty. With the text at
  // its end, j becomes the size and i one more than that, which ends the loop.
  while (i <= text.size()) {
    auto j = text.find_first_of(seps, i);
    if (j == std::string::npos) j = text.size();
    auto entry = str::toLower(str::trimSpace(std::string_view(text).substr(i, j - i)));
    i = j + 1;
    if (entry.empty()) continue;
    try {
      mail::CheckAddress(entry);
    } catch (const std::exception&) {  // the problem names the entry
      out.Problem = entry + " is not a valid address.";
      return out;
    }
    if (seen.insert(entry).second) out.List.push_back(entry);
  }
  // Counted after repeats are dropped, so 21 entries with one repeat still fit a limit of 20. A
  // text of separators alone gives none and is refused.
  if (out.List.empty() || static_cast<int>(out.List.size()) > max) out.Problem = countText;
  return out;
}

addressesResult listMembers(const std::string& text) {
  // Takes semicolons as separators too, which the destinations of a forwarder do not.
  return readAddresses(text, std::string_view("\n\r ,;"), kMaxMembers,
                       "Enter 1 to " + std::to_string(kMaxMembers) + " member addresses.");
}

void mailAliasNew(Page& p) {
  if (!mayMail(p.who().User)) return p.notFound();
  bool catchAll = !p.form("catchall").empty();
  json typed{{"Local", p.form("local")},
             {"DomainID", p.form("domain_id")},
             {"Catchall", catchAll},
             {"Destinations", p.form("destinations")}};
  auto refuse = [&](const std::string& field, const std::string& msg) {
    refuseOn(p, tForwarders, nForwarders, "", typed, field, msg);
  };
  auto d = formMailDomain(p);
  if (!d) return refuse("fw-domain", kNoDomainText);
  std::string local = str::toLower(str::trimSpace(p.form("local")));
  // For a catch-all the typed name is ignored and not checked. "*" is the mark the store keeps and
  // view turns back into words.
  if (catchAll)
    local = "*";
  else if (!validLocal(local, d->Name))
    return refuse("fw-local", kLocalPartText);
  auto dest = readAddresses(p.form("destinations"), std::string_view("\n\r ,"), kMaxDestinations,
                            "Enter 1 to 20 addresses to forward to.");
  if (!dest.Problem.empty()) return refuse("fw-dest", dest.Problem);
  std::string id;
  try {
    id = p.st().AddMailAlias(p.ctx(), d->UserID, d->ID, local, dest.List);
  } catch (const std::exception& e) {
    if (is(e, store::ErrLimit)) return refuse("", std::string("The owner's package limit is reached: ") + e.what());
    if (is(e, store::ErrExists)) return refuse("fw-local", "That address exists already (as a mailbox or a forwarder).");
    p.log().error("add forwarder", {{"path", p.r.url.path}, {"err", e}});
    return refuse("", "Could not create the forwarder.");
  }
  // A refused forwarder is deleted again, so the same form can be sent once more without meeting
  // its own address.
  auto refused = pushOrUndo(p, [&](const Context& u) { p.st().DeleteMailAlias(u, id); });
  if (!refused.empty()) return refuse("", "The mail server did not accept the forwarder: " + refused);
  // The same label serves the audit entry and the answer, so a catch-all does not appear there as
  // "*".
  auto label = catchAll ? "every other address @" + d->Name : local + "@" + d->Name;
  p.audit("mail.alias_create", "mail_alias", id, {{"source", label}, {"destinations", dest.List}});
  p.ok(kForwarders, "Mail to " + label + " goes to " + str::join(dest.List, ", ") + ".");
}

void mailAliasDelete(Page& p) {
  auto a = p.found("read forwarder", [&] { return p.st().MailAliasByID(p.ctx(), p.pathValue("id")); });
  const auto& me = p.who().User;
  // Missing, without mail and not accessible all give one answer, so the id of a foreign forwarder
  // tells nothing.
  if (!a || !mayMail(me) || !mayAccessOwner(p.s, p.ctx(), a->UserID, me)) return p.notFound();
  try {
    p.st().DeleteMailAlias(p.ctx(), a->ID);
  } catch (const std::exception& e) {
    return p.failed(kForwarders, "Could not delete the forwarder.", "delete forwarder", e);
  }
  auto still = pushAfterDelete(p);
  // a is the copy read before the deletion, so the address is still at hand.
  p.audit("mail.alias_delete", "mail_alias", a->ID, {{"source", a->Address()}});
  p.ok(kForwarders, "Deleted the forwarder of " + a->Address() + "." + still);
}

void mailListNew(Page& p) {
  if (!mayMail(p.who().User)) return p.notFound();
  bool only = !p.form("members_only").empty();
  json typed{{"Local", p.form("local")}, {"DomainID", p.form("domain_id")}, {"Members", p.form("members")},
             {"MembersOnly", only}};
  auto refuse = [&](const std::string& field, const std::string& msg) {
    refuseOn(p, tLists, nLists, "", typed, field, msg);
  };
  auto d = formMailDomain(p);
  if (!d) return refuse("list-domain", kNoDomainText);
  std::string local = str::toLower(str::trimSpace(p.form("local")));
  // A list has no catch-all form, so its local part is checked every time.
  if (!validLocal(local, d->Name)) return refuse("list-local", kLocalPartText);
  auto members = listMembers(p.form("members"));
  if (!members.Problem.empty()) return refuse("list-members", members.Problem);
  std::string id;
  try {
    id = p.st().AddMailList(p.ctx(), d->UserID, d->ID, local, members.List, only);
  } catch (const std::exception& e) {
    if (is(e, store::ErrLimit)) return refuse("", std::string("The owner's package limit is reached: ") + e.what());
    if (is(e, store::ErrExists))
      return refuse("list-local", "That address exists already (as a mailbox, a forwarder or a list).");
    p.log().error("add mailing list", {{"path", p.r.url.path}, {"err", e}});
    return refuse("", "Could not create the list.");
  }
  // Deletes the new list again if the agent refuses it; the form then comes back with the members
  // as typed.
  auto refused = pushOrUndo(p, [&](const Context& u) { p.st().DeleteMailList(u, id); });
  if (!refused.empty()) return refuse("", "The mail server did not accept the list: " + refused);
  auto address = local + "@" + d->Name;
  p.audit("mail.list_create", "mail_list", id,
          {{"address", address}, {"members", members.List.size()}, {"members_only", only}});
  p.ok(kLists, "Mail to " + address + " goes to " + std::to_string(members.List.size()) + " members.");
}

void mailListAction(Page& p) {
  auto l = p.found("read mailing list", [&] { return p.st().MailListByID(p.ctx(), p.pathValue("id")); });
  const auto& me = p.who().User;
  // Checked before the action is looked at, so deleting and updating follow the same access rule.
  if (!l || !mayMail(me) || !mayAccessOwner(p.s, p.ctx(), l->UserID, me)) return p.notFound();
  auto address = l->Address();
  auto action = p.pathValue("action");
  if (action == "delete") {
    try {
      p.st().DeleteMailList(p.ctx(), l->ID);
    } catch (const std::exception& e) {
      return p.failed(kLists, "Could not delete the list.", "delete mailing list", e);
    }
    auto still = pushAfterDelete(p);
    p.audit("mail.list_delete", "mail_list", l->ID, {{"address", address}});
    return p.ok(kLists, "Deleted the list " + address + "." + still);
  }
  // An update changes the members and who may write; the address of a list stays as it was
  // created.
  if (action == "update") {
    bool only = !p.form("members_only").empty();
    json typed{{"Members", p.form("members")}, {"MembersOnly", only}};
    auto members = listMembers(p.form("members"));
    if (!members.Problem.empty()) return refuseOn(p, tLists, nLists, l->ID, typed, "members", members.Problem);
    try {
      // The typed members replace the whole stored list, so an address missing from the form is
      // removed.
      p.st().UpdateMailList(p.ctx(), l->ID, members.List, only);
    } catch (const std::exception& e) {
      return p.failed(kLists, "Could not save the list.", "save mailing list", e);
    }
    // Members and setting were saved together and are put back together, from the list as read
    // before the change.
    auto refused = pushOrUndo(p, [&](const Context& u) { p.st().UpdateMailList(u, l->ID, l->Members, l->MembersOnly); });
    if (!refused.empty())
      return refuseOn(p, tLists, nLists, l->ID, typed, "", "The mail server did not accept the list: " + refused);
    p.audit("mail.list_update", "mail_list", l->ID,
            {{"address", address}, {"members", members.List.size()}, {"members_only", only}});
    return p.ok(kLists, "Saved the list " + address + ".");
  }
  p.notFound();
}

}  // namespace

// Switches mail on for a domain and gives back the sentence to show the user. Failures of the
// store, the agent and DNS are caught and turned into text, so a caller that has just added the
// domain can go on and append the result to its own message.
std::string enableMail(const Server& s, const Context& ctx, const std::string& domainID, const std::string& domain,
                       const store::User& owner) {
  if (!mayMail(owner)) return "Mail was not switched on: the owner's package has no mail.";
  // Mail belongs to top-level domains: a subdomain's switch would say "on"
  // while no mail domain exists.
  try {
    bool topLevel = false;
    for (const auto& m : s.store().MailDomains(ctx, owner)) topLevel = topLevel || m.ID == domainID;
    if (!topLevel)
      return "Mail was not switched on: " + domain +
             " is a subdomain; mail is switched on for the domain above it on the Mail domains tab.";
  } catch (const std::exception& e) {
    s.logger().error("list mail domains", {{"err", e}});
    return "Mail could not be switched on.";
  }
  try {
    // Stored before the push, because syncMail sends only what the store says.
    s.store().SetMailEnabled(ctx, domainID, true);
  } catch (const std::exception& e) {
    s.logger().error("switch mail on", {{"err", e}});
    return "Mail could not be switched on.";
  }
  // Filled by the push and read by mailDNS below, hence outside both.
  std::map<std::string, std::string> dkim;
  try {
    web::pushOrUndo(
        s, ctx, "switch mail on", [&](const Context& c) { dkim = syncMail(s, c); },
        [&](const Context& u) { s.store().SetMailEnabled(u, domainID, false); });
  } catch (const std::exception& e) {
    s.logger().warn("switch mail on", {{"err", e}});
    return "Mail could not be switched on: " + daemonMessage(e);
  }
  std::string msg = "Mail is on.";
  try {
    // Mail already works for the agent at this point, so a DNS failure is added to the message and
    // the switch stays on.
    mailDNS(s, ctx, domain, dkim[domain], true);
  } catch (const std::exception& e) {
    msg += " Its DNS records could not be written: " + daemonMessage(e);
  }
  try {
    // Read again after the switch, so the certificate job gets the domain as stored now, with mail
    // on. A failed read costs only the certificate request: the message still says that mail is
    // on.
    for (const auto& m : s.store().MailDomains(ctx, store::Everyone()))
      if (m.ID == domainID) startMailCert(s, m);
  } catch (const std::exception& e) {
    s.logger().warn("list mail domains", {{"err", e}});
  }
  return msg;
}

// The names in braces are the ones the handlers ask pathValue for, so renaming one here means
// renaming it there.
void mailRoutes(Routes& m) {
  m.page("GET /mail", mailRedirect);
  m.page("GET /mail/mailboxes", mailTab<tMailboxes, nMailboxes>);
  m.page("GET /mail/forwarders", mailTab<tForwarders, nForwarders>);
  m.page("GET /mail/lists", mailTab<tLists, nLists>);
  m.page("GET /mail/domains", mailTab<tDomains, nDomains>);
  m.page("POST /mail/domains/new", mailDomainNew);
  m.page("POST /mail/domains/{id}", mailDomain);
  m.page("POST /mail/domains/{id}/cert", mailDomainCert);
  m.page("POST /mail/domains/{id}/remove", mailDomainRemove);
  m.page("POST /mail/accounts/new", mailAccountNew);
  m.page("POST /mail/accounts/{id}/{action}", mailAccountAction);
  m.page("POST /mail/aliases/new", mailAliasNew);
  m.page("POST /mail/aliases/{id}/delete", mailAliasDelete);
  m.page("POST /mail/lists/new", mailListNew);
  m.page("POST /mail/lists/{id}/{action}", mailListAction);
}

}  // namespace velqor::web
