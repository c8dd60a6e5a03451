// Record family: mail domains, mailboxes with their automatic replies,
// forwarders and mailing lists. One address of a domain is exactly one of a
// mailbox, a forwarder or a list. Its statements are methods of Store
// (store.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/base.h"
#include "store/users.h"

namespace velqor::store {

// A top-level domain seen as a mail domain.
struct MailDomain {
  std::string ID;
  std::string Name;
  std::string UserID;
  std::string Owner;
  bool Enabled = false;
  bool DNSManaged = false;
  std::string CertStatus;  // "", "active" or "failed"
  std::string CertError;
  std::optional<Time> CertAttempt;
  std::optional<Time> CertExpiry;
  bool HasSite = false;
  int64_t InUse = 0;  // mailboxes, forwarders and lists together

  // "mail." and the domain once its mail certificate is active, else fallback.
  std::string Host(const std::string& fallback) const;
};

// A mailbox's automatic reply. The dates are calendar days (a time of day
// given with them is not kept; they are read as midnight UTC).
struct AutoReply {
  bool On = false;
  std::string Subject;
  std::string Body;
  std::optional<Time> From;
  std::optional<Time> Until;
};

struct MailAccount {
  std::string ID;
  std::string DomainID;
  std::string Domain;
  std::string LocalPart;
  std::string UserID;
  std::string Owner;
  std::string OwnerParent;
  std::string PasswordHash;  // bcrypt
  int64_t QuotaMB = 0;       // 0: no quota of its own
  Time CreatedAt{};
  AutoReply Reply;

  std::string Address() const { return LocalPart + "@" + Domain; }
};

// A forwarder; the local part "*" is the catch-all.
struct MailAlias {
  std::string ID;
  std::string DomainID;
  std::string Domain;
  std::string LocalPart;
  std::string UserID;
  std::string Owner;
  std::vector<std::string> Destinations;

  std::string Address() const { return (LocalPart == "*" ? "" : LocalPart) + "@" + Domain; }
};

struct MailList {
  std::string ID;
  std::string DomainID;
  std::string Domain;
  std::string LocalPart;
  std::string UserID;
  std::string Owner;
  std::vector<std::string> Members;
  bool MembersOnly = false;

  std::string Address() const { return LocalPart + "@" + Domain; }
};

class MailStore : public virtual StoreBase {
 public:
  // Lists in the viewer's scope, tested on the domain's owner.
  std::vector<MailDomain> MailDomains(const Context& ctx, const User& viewer);
  std::vector<MailAccount> MailAccounts(const Context& ctx, const User& viewer);
  std::vector<MailAlias> MailAliases(const Context& ctx, const User& viewer);
  std::vector<MailList> MailLists(const Context& ctx, const User& viewer);
  // Lookups by id; not scoped, the callers check visibility.
  MailAccount MailAccountByID(const Context& ctx, const std::string& id);
  MailAlias MailAliasByID(const Context& ctx, const std::string& id);
  MailList MailListByID(const Context& ctx, const std::string& id);

  // An absent expiry keeps the stored one; the attempt time becomes now.
  void SetMailCert(const Context& ctx, const std::string& domainID, const std::string& status,
                   const std::string& error, const std::optional<Time>& expiry);
  void SetMailEnabled(const Context& ctx, const std::string& domainID, bool on);

  // The adders: ownerID is the domain's owner, whose package limit counts.
  // A mailbox's journal entry, when given, is written in its transaction.
  std::string AddMailAccount(const Context& ctx, const std::string& ownerID, const std::string& domainID,
                             const std::string& localPart, const std::string& passwordHash, int64_t quotaMB,
                             JournalStart* journal = nullptr);
  std::string AddMailAlias(const Context& ctx, const std::string& ownerID, const std::string& domainID,
                           const std::string& localPart, const std::vector<std::string>& destinations);
  std::string AddMailList(const Context& ctx, const std::string& ownerID, const std::string& domainID,
                          const std::string& localPart, const std::vector<std::string>& members, bool membersOnly);

  void SetMailPassword(const Context& ctx, const std::string& id, const std::string& passwordHash);
  void SetMailQuota(const Context& ctx, const std::string& id, int64_t quotaMB);
  void SetAutoReply(const Context& ctx, const std::string& id, const AutoReply& reply);
  void DeleteMailAccount(const Context& ctx, const std::string& id);
  void DeleteMailAlias(const Context& ctx, const std::string& id);
  void UpdateMailList(const Context& ctx, const std::string& id, const std::vector<std::string>& members,
                      bool membersOnly);
  void DeleteMailList(const Context& ctx, const std::string& id);

  // For the configuration push: every mail-enabled top-level domain by name,
  // and every customer with a home directory → his mail domains (possibly none).
  std::vector<std::string> AllMailDomains(const Context& ctx);
  std::map<std::string, std::vector<std::string>> MailCustomers(const Context& ctx);

  // Is localPart of the domain a mailbox, forwarder or list already?
  static bool addressTaken(Tx tx, const std::string& domainID, const std::string& localPart);
};

}  // namespace velqor::store
