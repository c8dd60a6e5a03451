// The whole mail configuration to the agent, and the webmail sites after it.
#include <set>

#include "client/ops/mail.h"
#include "mail/wire.h"
#include "web/dns/dns_ops.h"
#include "web/mail/mail.h"
#include "web/mail/maildns.h"
#include "web/core/presence.h"
#include "web/core/saga.h"
#include "web/core/server.h"
#include "web/sites/sitepush.h"
#include "web/signin/signin.h"

namespace velqor::web {

namespace {

// The configuration as the store holds it now.
mail::State mailState(const Server& s, const Context& ctx) {
  auto& st = s.store();
  auto admin = store::Everyone();
  mail::State state;
  state.Domains = st.AllMailDomains(ctx);
  auto accounts = st.MailAccounts(ctx, admin);
  auto aliases = st.MailAliases(ctx, admin);
  auto lists = st.MailLists(ctx, admin);
  state.Customers = st.MailCustomers(ctx);

  std::set<std::string> on(state.Domains.begin(), state.Domains.end());
  auto sender = mailSenderDomain(s, ctx);
  if (!sender.empty() && !on.count(sender)) state.SignOnly = {sender};

  // A mailbox whose creation was refused, or cut off, never goes live.
  auto pending = pendingCreations(s, ctx, "mail_account");
  for (const auto& a : accounts) {
    if (!on.count(a.Domain) || pending.count(a.ID)) continue;
    const auto& r = a.Reply;
    state.Accounts.push_back({a.Address(), a.Owner, a.OwnerParent, a.PasswordHash, a.QuotaMB,
                              mail::mailReply(r.On, r.Subject, r.Body, r.From, r.Until)});
  }
  for (const auto& a : aliases)
    if (on.count(a.Domain)) state.Aliases.push_back({a.Address(), a.Destinations});
  for (const auto& l : lists)
    if (on.count(l.Domain)) state.Lists.push_back({l.Address(), l.Members, l.MembersOnly});
  return state;
}

// A mailbox creation cut off by a crash, or whose undo failed: the
// password was shown to nobody, so the mailbox goes again.
std::string resumeMailboxCreate(const Server& s, const Context& ctx, const store::JournalEntry& e, JournalPass& pass) {
  s.store().DeleteMailAccount(ctx, e.ObjectID);
  pass.push("mail.sync", [&s](const Context& c) { syncMailQuietly(s, c); });
  return "undone";
}

// A push after a deletion that the process's end cut off: pushed now.
std::string resumeMailPush(const Server& s, const Context& ctx, const store::JournalEntry&, JournalPass&) {
  if (mailInstalled(s, ctx)) syncMail(s, ctx);
  return "finished";
}

const bool kResumes =
    registerChange("mail.account_create", resumeMailboxCreate) && registerChange("mail.sync", resumeMailPush);

}  // namespace

store::JournalStart mailboxCreation(const std::string& address) {
  return {"mail.account_create", "mail_account", "mail.sync", {{"address", address}}};
}

std::map<std::string, std::string> syncMail(const Server& s, const Context& ctx) {
  // Changes that wait for a push share the next one: the state is read and
  // written out once, when its turn comes, however many wait.
  return s.pushes().share(ctx, "mail.sync", [&] {
    auto dkim = ops::mailSync(s.requireAgent(), ctx, mailState(s, ctx));
    try {
      applyWebmail(s, ctx);
    } catch (const std::exception& e) {
      s.logger().warn("webmail servers", {{"err", e}});
    }
    return dkim;
  });
}

void syncMailQuietly(const Server& s, const Context& ctx) {
  if (!mailInstalled(s, ctx)) return;
  try {
    syncMail(s, ctx);
  } catch (const std::exception& e) {
    s.logger().warn("mail sync", {{"err", e}});
  }
}

void applyWebmail(const Server& s, const Context& ctx) {
  std::vector<store::MailDomain> on;
  for (auto& d : s.store().MailDomains(ctx, store::Everyone()))
    if (d.Enabled) on.push_back(std::move(d));
  // Every domain's addresses in one read, not one read per domain.
  std::vector<std::string> ids;
  for (const auto& d : on) ids.push_back(d.ID);
  std::map<std::string, std::optional<store::ListenAddrs>> addrs;
  try {
    addrs = s.store().SitesIPs(ctx, ids);
  } catch (const std::exception& e) {
    s.logger().warn("site addresses", {{"err", e}});
  }
  std::vector<client::WebmailSite> sites;
  for (const auto& d : on) {
    auto it = addrs.find(d.ID);
    sites.push_back({d.Name, listenList(it == addrs.end() ? std::nullopt : it->second, s.config())});
  }
  client::WebmailApply(s.requireAgent(), ctx, {.Sites = sites});
}

}  // namespace velqor::web
