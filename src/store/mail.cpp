/*
 * Stores mail domains, mailboxes, forwarders and mailing lists, and answers the queries about
 * them. Reads pair a fixed SELECT with a scan function that takes its columns by position, so the
 * two must change together. The three adders run in one transaction each: prepareAdd takes the
 * owner's lock and checks limit, domain and address, then the row is inserted. The setters and
 * deletes are single statements by id, and an id that matches no row changes nothing without an
 * error. Mail domains are rows of the domains table without a parent.
 */
#include "store/mail.h"

#include "store/journal.h"
#include "store/limits.h"
#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {
namespace {

// Not complete by itself: it reads used.n, so the caller must append a join named used, as
// MailDomains does. The LEFT JOIN on sites keeps domains without a site, and COALESCE turns a
// missing count into 0.
constexpr const char* kDomainColumns =
    "SELECT d.id::text, d.name::text, d.user_id::text, u.username::text, d.mail_enabled, d.dns_managed, "
    "d.mail_cert_status, d.mail_cert_error, d.mail_cert_attempt, d.mail_cert_expires, s.domain_id IS NOT NULL, "
    "COALESCE(used.n, 0) "
    "FROM domains d JOIN users u ON u.id = d.user_id LEFT JOIN sites s ON s.domain_id = d.id ";

// The second join on users is a LEFT JOIN so that mailboxes whose owner has no parent account stay
// in the result, with an empty parent name.
constexpr const char* kAccountSelect =
    "SELECT a.id::text, a.domain_id::text, d.name::text, a.local_part, d.user_id::text, u.username::text, "
    "COALESCE(pu.username::text, ''), a.password_hash, a.quota_mb, a.created_at, a.reply_on, a.reply_subject, "
    "a.reply_body, a.reply_from, a.reply_until "
    "FROM mail_accounts a JOIN domains d ON d.id = a.domain_id JOIN users u ON u.id = d.user_id "
    "LEFT JOIN users pu ON pu.id = u.parent_id";

// Forwarders and lists both use the alias l, which byAddress("l") and the "l.id" lookups below
// rely on.
constexpr const char* kAliasSelect =
    "SELECT l.id::text, l.domain_id::text, d.name::text, l.local_part, d.user_id::text, u.username::text, "
    "l.destinations FROM mail_aliases l JOIN domains d ON d.id = l.domain_id JOIN users u ON u.id = d.user_id";

constexpr const char* kListSelect =
    "SELECT l.id::text, l.domain_id::text, d.name::text, l.local_part, d.user_id::text, u.username::text, "
    "l.members, l.members_only FROM mail_lists l JOIN domains d ON d.id = l.domain_id "
    "JOIN users u ON u.id = d.user_id";

// Names are stored in lower case: their bytes sort them, where a citext
// comparison would lower both sides at every step of a long sort.
constexpr const char* kByName = " ORDER BY d.name::text COLLATE \"C\"";
std::string byAddress(const char* table) {
  return std::string(kByName) + ", " + table + ".local_part COLLATE \"C\"";
}

// Each r[i++] takes the next column of kDomainColumns. A column added in the middle of that SELECT
// needs its line at the same place here, or every later field shifts by one.
MailDomain scanMailDomain(const pqxx::row& r) {
  MailDomain m;
  int i = 0;
  m.ID = sql::text(r[i++]);
  m.Name = sql::text(r[i++]);
  m.UserID = sql::text(r[i++]);
  m.Owner = sql::text(r[i++]);
  m.Enabled = sql::boolean(r[i++]);
  m.DNSManaged = sql::boolean(r[i++]);
  m.CertStatus = sql::text(r[i++]);
  m.CertError = sql::text(r[i++]);
  m.CertAttempt = sql::optTime(r[i++]);
  m.CertExpiry = sql::optTime(r[i++]);
  m.HasSite = sql::boolean(r[i++]);
  // The sum over all three kinds: 3 mailboxes, 2 forwarders and 1 list give 6.
  m.InUse = sql::int64(r[i++]);
  return m;
}

// Follows the column order of kAccountSelect. The two reply dates are optional, since a reply may
// have no start or no end.
MailAccount scanMailAccount(const pqxx::row& r) {
  MailAccount a;
  int i = 0;
  a.ID = sql::text(r[i++]);
  a.DomainID = sql::text(r[i++]);
  a.Domain = sql::text(r[i++]);
  a.LocalPart = sql::text(r[i++]);
  a.UserID = sql::text(r[i++]);
  a.Owner = sql::text(r[i++]);
  a.OwnerParent = sql::text(r[i++]);
  a.PasswordHash = sql::text(r[i++]);
  a.QuotaMB = sql::int64(r[i++]);
  a.CreatedAt = sql::timeOf(r[i++]);
  a.Reply.On = sql::boolean(r[i++]);
  a.Reply.Subject = sql::text(r[i++]);
  a.Reply.Body = sql::text(r[i++]);
  a.Reply.From = sql::optTime(r[i++]);
  a.Reply.Until = sql::optTime(r[i++]);
  return a;
}

// Destinations arrive as one PostgreSQL array value and are split into strings by parseArray; the
// adder does the reverse with arrayLiteral.
MailAlias scanMailAlias(const pqxx::row& r) {
  MailAlias a;
  a.ID = sql::text(r[0]);
  a.DomainID = sql::text(r[1]);
  a.Domain = sql::text(r[2]);
  a.LocalPart = sql::text(r[3]);
  a.UserID = sql::text(r[4]);
  a.Owner = sql::text(r[5]);
  a.Destinations = sql::parseArray(r[6]);
  return a;
}

MailList scanMailList(const pqxx::row& r) {
  MailList l;
  l.ID = sql::text(r[0]);
  l.DomainID = sql::text(r[1]);
  l.Domain = sql::text(r[2]);
  l.LocalPart = sql::text(r[3]);
  l.UserID = sql::text(r[4]);
  l.Owner = sql::text(r[5]);
  l.Members = sql::parseArray(r[6]);
  l.MembersOnly = sql::boolean(r[7]);
  return l;
}

// The common first steps of the three adders, inside their transaction:
// the owner's limit (and row lock), then the domain and the address.
void prepareAdd(pqxx::transaction_base& tx, const std::string& ownerID, const std::string& domainID,
                const std::string& localPart, const char* kind) {
  // Must come first: checkLimit locks the owner's row until the transaction ends, so a second
  // addition for the same owner waits here and makes its checks after the first has finished. kind
  // has to be a key of the limit table, as an unknown one throws.
  LimitsStore::checkLimit(tx, ownerID, kind);
  // The owner's lock orders the additions of one domain only when the
  // domain is his: another owner's domain is not found.
  auto r = sql::run(tx, "SELECT 1 FROM domains WHERE id = $1::uuid AND user_id = $2::uuid", domainID, ownerID);
  // A domain of another owner gives the same answer as one that does not exist.
  if (r.empty()) throw Error(ErrNotFound, "domain");
  // An address may be a mailbox, a forwarder or a list, but not two of them. A unique index covers
  // a single table, so this check is what keeps the three apart.
  if (MailStore::addressTaken(tx, domainID, localPart)) throw Error(ErrExists, "the address is used");
}

}  // namespace

std::string MailDomain::Host(const std::string& fallback) const {
  return CertStatus == "active" ? "mail." + Name : fallback;
}

// The condition built in w goes into the query twice, inside the counting subquery and on the
// outer rows. This works because both places call the domains table d, and because numbered
// parameters can be repeated: for a customer, $1 appears twice but is bound once. UNION ALL has to
// stay, since a plain UNION would fold a domain's many rows into one and spoil the count.
std::vector<MailDomain> MailStore::MailDomains(const Context& ctx, const User& viewer) {
  sql::Where w;
  w.add("d.parent_id IS NULL");
  // Comes after the parent condition, which has no parameter, so the viewer's id becomes $1. For
  // an admin the condition is TRUE and nothing is bound.
  addScope(w, "d.user_id", viewer);
  // The mailboxes, forwarders and lists of the domains in view are counted
  // in one pass over those domains' rows, not one count per domain.
  const std::string q = std::string(kDomainColumns) +
                        "LEFT JOIN (SELECT m.domain_id, count(*) AS n FROM (SELECT domain_id FROM mail_accounts "
                        "UNION ALL SELECT domain_id FROM mail_aliases UNION ALL SELECT domain_id FROM mail_lists) m "
                        "WHERE m.domain_id IN (SELECT d.id FROM domains d" +
                        w.clause() + ") GROUP BY m.domain_id) used ON used.domain_id = d.id" + w.clause() + kByName;
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    std::vector<MailDomain> out;
    auto rows = sql::run(tx, q, w);
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(scanMailDomain(r));
    return out;
  });
}

// Scope goes by the owner of the domain, since the mailbox row itself names no user. The forwarder
// and list queries below work the same way.
std::vector<MailAccount> MailStore::MailAccounts(const Context& ctx, const User& viewer) {
  return sql::scopedList(pool(), ctx, viewer, kAccountSelect, "d.user_id", byAddress("a"),
                         scanMailAccount);
}

std::vector<MailAlias> MailStore::MailAliases(const Context& ctx, const User& viewer) {
  return sql::scopedList(pool(), ctx, viewer, kAliasSelect, "d.user_id", byAddress("l"), scanMailAlias);
}

std::vector<MailList> MailStore::MailLists(const Context& ctx, const User& viewer) {
  return sql::scopedList(pool(), ctx, viewer, kListSelect, "d.user_id", byAddress("l"), scanMailList);
}

// Shares its SELECT and scan function with MailAccounts, so a mailbox has the same fields whether
// it is listed or looked up.
MailAccount MailStore::MailAccountByID(const Context& ctx, const std::string& id) {
  return sql::byID(pool(), ctx, id, kAccountSelect, "a.id", scanMailAccount);
}

MailAlias MailStore::MailAliasByID(const Context& ctx, const std::string& id) {
  return sql::byID(pool(), ctx, id, kAliasSelect, "l.id", scanMailAlias);
}

MailList MailStore::MailListByID(const Context& ctx, const std::string& id) {
  return sql::byID(pool(), ctx, id, kListSelect, "l.id", scanMailList);
}

void MailStore::SetMailCert(const Context& ctx, const std::string& domainID, const std::string& status,
                            const std::string& error, const std::optional<Time>& expiry) {
  // The attempt time is set on every call, but a missing expiry keeps the stored one. A failed
  // renewal can thus record its error without losing the expiry of the earlier certificate;
  // equally, this method cannot clear an expiry.
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run(tx, "UPDATE domains SET mail_cert_status = $2, mail_cert_error = $3, mail_cert_attempt = now(), "
                   "mail_cert_expires = COALESCE($4::timestamptz, mail_cert_expires) WHERE id = $1::uuid",
                   domainID, status, error, sql::optTimeParam(expiry));
  });
}

// Only the flag changes; mailboxes, forwarders and lists keep their rows. AllMailDomains and
// MailCustomers leave the domain out while it is off.
void MailStore::SetMailEnabled(const Context& ctx, const std::string& domainID, bool on) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run(tx, "UPDATE domains SET mail_enabled = $2, updated_at = now() WHERE id = $1::uuid", domainID, on);
  });
}

// Takes the caller's transaction, so that in prepareAdd it runs under the owner's lock and the
// answer still holds at the insert.
bool MailStore::addressTaken(Tx tx, const std::string& domainID, const std::string& localPart) {
  return sql::boolean(sql::run1(tx, 
      "SELECT EXISTS (SELECT 1 FROM mail_accounts WHERE domain_id = $1::uuid AND local_part = $2) "
      "OR EXISTS (SELECT 1 FROM mail_aliases WHERE domain_id = $1::uuid AND local_part = $2) "
      "OR EXISTS (SELECT 1 FROM mail_lists WHERE domain_id = $1::uuid AND local_part = $2)",
      domainID, localPart)[0]);
}

std::string MailStore::AddMailAccount(const Context& ctx, const std::string& ownerID, const std::string& domainID,
                                      const std::string& localPart, const std::string& passwordHash,
                                      int64_t quotaMB, JournalStart* journal) {
  return pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    prepareAdd(tx, ownerID, domainID, localPart, "mail_accounts");
    std::string id;
    // The id is declared outside the try block because the journal entry needs it after the
    // insert.
    try {
      id = sql::text(sql::run1(tx, "INSERT INTO mail_accounts (domain_id, local_part, password_hash, quota_mb) "
                                     "VALUES ($1::uuid, $2, $3, $4) RETURNING id::text",
                                     domainID, localPart, passwordHash, quotaMB)[0]);
    } catch (const pqxx::sql_error& e) {
      // PostgreSQL refuses further statements in a transaction after an error, so both branches
      // throw and leave the transaction to be rolled back. Only a duplicate gets its own message;
      // other errors pass through unchanged.
      if (isUnique(e)) throw Error(ErrExists, "the mailbox exists");
      throw;
    }
    // In the same transaction as the insert: if writing the entry fails, the mailbox is not
    // created either. A null journal writes no entry.
    JournalStore::journalCreation(tx, journal, id);
    return id;
  });
}

std::string MailStore::AddMailAlias(const Context& ctx, const std::string& ownerID, const std::string& domainID,
                                    const std::string& localPart, const std::vector<std::string>& destinations) {
  return pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The same checks as for a mailbox, but counted against the forwarder limit. No journal entry
    // is written for a forwarder.
    prepareAdd(tx, ownerID, domainID, localPart, "mail_aliases");
    try {
      return sql::text(sql::run1(tx, "INSERT INTO mail_aliases (domain_id, local_part, destinations) "
                                       "VALUES ($1::uuid, $2, $3::text[]) RETURNING id::text",
                                       domainID, localPart, sql::arrayLiteral(destinations))[0]);
    } catch (const pqxx::sql_error& e) {
      if (isUnique(e)) throw Error(ErrExists, "the forwarder exists");
      throw;
    }
  });
}

std::string MailStore::AddMailList(const Context& ctx, const std::string& ownerID, const std::string& domainID,
                                   const std::string& localPart, const std::vector<std::string>& members,
                                   bool membersOnly) {
  return pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Lists have their own limit, yet share the address space with mailboxes and forwarders.
    prepareAdd(tx, ownerID, domainID, localPart, "mail_lists");
    return sql::text(sql::run1(tx, "INSERT INTO mail_lists (domain_id, local_part, members, members_only) "
                                     "VALUES ($1::uuid, $2, $3::text[], $4) RETURNING id::text",
                                     domainID, localPart, sql::arrayLiteral(members), membersOnly)[0]);
  });
}

void MailStore::SetMailPassword(const Context& ctx, const std::string& id, const std::string& passwordHash) {
  // The value is stored as given, so the caller must pass a finished hash and not the password.
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run(tx, "UPDATE mail_accounts SET password_hash = $2, updated_at = now() WHERE id = $1::uuid", id,
                   passwordHash);
  });
}

void MailStore::SetMailQuota(const Context& ctx, const std::string& id, int64_t quotaMB) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run(tx, "UPDATE mail_accounts SET quota_mb = $2, updated_at = now() WHERE id = $1::uuid", id, quotaMB);
  });
}

// Writes all five reply fields at once, so a caller changing one must pass the current values of
// the others. Unlike the certificate expiry, a date left unset is not kept from before.
void MailStore::SetAutoReply(const Context& ctx, const std::string& id, const AutoReply& reply) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Calendar days: the UTC day of the given instants.
    sql::run(tx, "UPDATE mail_accounts SET reply_on = $2, reply_subject = $3, reply_body = $4, "
                   "reply_from = ($5::timestamptz AT TIME ZONE 'UTC')::date, "
                   "reply_until = ($6::timestamptz AT TIME ZONE 'UTC')::date, updated_at = now() WHERE id = $1::uuid",
                   id, reply.On, reply.Subject, reply.Body, sql::optTimeParam(reply.From), sql::optTimeParam(reply.Until));
  });
}

// Limits and address checks count the rows themselves, so the delete frees both the address and a
// place in the owner's package.
void MailStore::DeleteMailAccount(const Context& ctx, const std::string& id) {
  pg::autocommit(pool(), ctx,
               [&](pqxx::transaction_base& tx) { sql::run(tx, "DELETE FROM mail_accounts WHERE id = $1::uuid", id); });
}

void MailStore::DeleteMailAlias(const Context& ctx, const std::string& id) {
  pg::autocommit(pool(), ctx,
               [&](pqxx::transaction_base& tx) { sql::run(tx, "DELETE FROM mail_aliases WHERE id = $1::uuid", id); });
}

// Replaces the whole member list. To add one member the caller passes the old ones too, and of two
// overlapping updates the later one stands.
void MailStore::UpdateMailList(const Context& ctx, const std::string& id, const std::vector<std::string>& members,
                               bool membersOnly) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run(tx, "UPDATE mail_lists SET members = $2::text[], members_only = $3, updated_at = now() "
                   "WHERE id = $1::uuid",
                   id, sql::arrayLiteral(members), membersOnly);
  });
}

void MailStore::DeleteMailList(const Context& ctx, const std::string& id) {
  pg::autocommit(pool(), ctx,
               [&](pqxx::transaction_base& tx) { sql::run(tx, "DELETE FROM mail_lists WHERE id = $1::uuid", id); });
}

// Covers domains of every owner, whatever his role, while MailCustomers looks only at customers
// with a home directory.
std::vector<std::string> MailStore::AllMailDomains(const Context& ctx) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    std::vector<std::string> out;
    for (const auto& r :
         sql::run(tx, "SELECT name::text FROM domains WHERE mail_enabled AND parent_id IS NULL ORDER BY name"))
      out.push_back(sql::text(r[0]));
    return out;
  });
}

std::map<std::string, std::vector<std::string>> MailStore::MailCustomers(const Context& ctx) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    std::map<std::string, std::vector<std::string>> out;
    // The domain conditions stand in the join and not in WHERE, so a customer without an enabled
    // mail domain still yields one row, with a null name. In WHERE they would drop him.
    for (const auto& r : sql::run(tx, "SELECT u.username::text, d.name::text FROM users u "
                                 "LEFT JOIN domains d ON d.user_id = u.id AND d.mail_enabled AND d.parent_id IS NULL "
                                 "WHERE u.role = 'customer' AND u.home_dir IS NOT NULL "
                                 "ORDER BY u.username, d.name")) {
      // The lookup creates the entry before the null test, which gives such a customer an empty
      // list. A customer with two domains has two rows, and both names land in the same list in
      // name order.
      auto& domains = out[sql::text(r[0])];
      if (!r[1].is_null()) domains.push_back(sql::text(r[1]));
    }
    return out;
  });
}

}  // namespace velqor::store
