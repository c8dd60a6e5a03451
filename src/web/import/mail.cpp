// The import of one domain's mail: see steps.h.
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "auth/password.h"
#include "base/strings.h"
#include "mail/rules.h"
#include "web/core/server.h"
#include "web/import/steps.h"
#include "web/mail/mail.h"
#include "web/mail/maildns.h"

namespace velqor::web {

namespace {

// A forwarder's destinations here at most.
constexpr std::size_t kMaxDestinations = 20;

// The mail task of a mailbox: local "" is the account's own system mailbox,
// which lands under its own name.
da::Task mailTask(const da::User& u, const std::string& domain, const std::string& local, int64_t total) {
  // For user bob on example.com, local "" gives Dest "mail/example.com/bob/Maildir" with Domain
  // and Local both empty, while local "info" gives "mail/example.com/info/Maildir" with both set.
  return {.Kind = "mail",
          .User = u.Name,
          .Domain = local.empty() ? "" : domain,
          .Local = local,
          .Dest = "mail/" + domain + "/" + (local.empty() ? u.Name : local) + "/Maildir",
          .Total = total};
}

}  // namespace

// Turns mail on, stores the mailboxes, then the forwarders, then syncs the mail server once. The
// returned tasks are copies still to be run; the list is empty when mail could not be turned on or
// the sync failed, so no mail of this domain is copied then.
std::vector<da::Task> importMail(const Server& s, const Context& ctx, const std::string& domainID,
                                 const std::string& ownMailbox, const store::User& owner, const da::User& u,
                                 const da::Domain& d, const importOptions& o) {
  auto& imp = importSession(s);
  const std::string& domain = d.Name;
  // Success is recognised only by the start of the returned text, so that wording and this test
  // must change together; any other text is logged as the failure.
  if (auto on = enableMail(s, ctx, domainID, domain, owner); !str::hasPrefix(on, "Mail is on")) {
    imp.add(s.now(), "fail", "%s: %s", domain.c_str(), on.c_str());
    return {};
  }

  // Local parts that have a mailbox after this run; the forwarder loop skips them.
  std::set<std::string> present;
  // Stores one mailbox; whether it is there now (made or found).
  auto make = [&](const std::string& local, const std::string& sourceHash, int64_t quotaMB) {
    const std::string address = local + "@" + domain;
    std::string hash = sourceHash, password;
    // A hash the sign-in cannot check is replaced by that of a generated password. Otherwise
    // password stays empty, which later means there is nothing to list.
    if (!RE2::FullMatch(sourceHash, auth::CryptHashPattern())) {
      try {
        password = auth::GeneratePasswordString(16);
        hash = auth::BcryptHash(password, 11);
      } catch (const std::exception& e) {
        s.logger().error("import mailbox password", {{"address", address}, {"err", e}});
        return false;
      }
    }
    try {
      s.store().AddMailAccount(ctx, owner.ID, domainID, local, hash, quotaMB);
    } catch (const std::exception& e) {
      if (!is(e, store::ErrExists)) {
        imp.add(s.now(), "fail", "%s: the mailbox could not be made: %s", address.c_str(), e.what());
        return false;
      }
      // Returning here keeps a password generated above off the list, since the existing mailbox
      // never received it.
      imp.add(s.now(), "info", "%s: exists already; it is used.", address.c_str());
      present.insert(local);
      return true;
    }
    if (!password.empty()) imp.password(address, password);
    present.insert(local);
    return true;
  };

  std::vector<da::Task> tasks;
  int mailboxes = 0, forwarders = 0;
  for (const auto& m : d.Mailboxes) {
    if (!make(m.Local, m.Hash, m.QuotaMB)) continue;
    mailboxes++;
    if (o.CopyMail) tasks.push_back(mailTask(u, domain, m.Local, m.Bytes));
  }
  // make comes last because it writes to the store: it must run only for the domain that holds the
  // account's own address.
  if (!ownMailbox.empty() && ownMailbox == u.Name + "@" + domain && make(u.Name, u.Hash, 0)) {
    imp.add(s.now(), "info", "%s: the mailbox of the DirectAdmin account itself (it signed in as %s there; here as %s).",
            ownMailbox.c_str(), str::quote(u.Name).c_str(), ownMailbox.c_str());
    mailboxes++;
    if (o.CopyMail) tasks.push_back(mailTask(u, domain, "", u.SystemMail));
  }

  for (const auto& f : d.Forwards) {
    if (present.count(f.Local)) continue;
    std::vector<std::string> to;
    for (auto dest : f.To) {
      if (dest.find('@') == std::string::npos) {
        if (dest != u.Name || ownMailbox.empty()) {
          imp.add(s.now(), "warn", "%s@%s: the destination %s (a system account) is left out.", f.Local.c_str(),
                  domain.c_str(), str::quote(dest).c_str());
          continue;
        }
        dest = ownMailbox;
      }
      try {
        mail::CheckAddress(dest);
      } catch (const std::exception&) {
        continue;
      }
      if (std::find(to.begin(), to.end(), dest) == to.end()) to.push_back(dest);
    }
    // Cut after duplicates are gone: of 25 distinct destinations the first 20 in source order
    // stay.
    if (to.size() > kMaxDestinations) to.resize(kMaxDestinations);
    if (to.empty()) continue;
    try {
      s.store().AddMailAlias(ctx, owner.ID, domainID, f.Local, to);
      forwarders++;
    } catch (const std::exception& e) {
      // A forwarder left by an earlier run is neither a failure nor counted.
      if (!is(e, store::ErrExists))
        imp.add(s.now(), "fail", "%s@%s: the forwarder could not be made: %s", f.Local.c_str(), domain.c_str(),
                e.what());
    }
  }

  // Runs after all the rows are stored, so one sync covers them; on failure the rows stay stored.
  try {
    syncMail(s, ctx);
  } catch (const std::exception& e) {
    imp.add(s.now(), "fail", "%s: the mail server did not take the mailboxes: %s", domain.c_str(),
            daemonMessage(e).c_str());
    return {};
  }
  imp.add(s.now(), "ok", "%s: mail on, %d mailboxes, %d forwarders.", domain.c_str(), mailboxes, forwarders);
  return tasks;
}

}  // namespace velqor::web
