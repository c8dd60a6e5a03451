/*
 * Creates, reads, changes and deletes domains, the sites on them and their certificate rows. Reads
 * of whole sites share one column list, which scanSite takes apart by position, and the lists are
 * narrowed to what the viewer may see. AddSite and AddDomain each run in one transaction that
 * calls relatives first: it takes a lock held until the transaction ends, so its answer about
 * related names still holds when the new row is inserted. Limits are checked between those two
 * steps.
 */
#include "store/sites.h"

#include "store/journal.h"
#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {
namespace {

// The domain joined with its site, owner, reseller, app, container, own
// address and newest certificate row; 24 columns in the order of Site.
#define SITE_COLUMNS                                                                                                \
  "SELECT d.id::text, d.user_id::text, u.username::text, COALESCE(pu.username::text, ''), d.name::text, "          \
  "s.kind::text, COALESCE(s.php_version, ''), s.proxy_host, COALESCE(s.proxy_port, 0), COALESCE(a.name, ''), "     \
  "COALESCE(c.name, ''), d.docroot, s.enabled, s.www, s.force_https, COALESCE(cert.status, ''), "                  \
  "COALESCE(cert.provider, ''), COALESCE(cert.last_error, ''), cert.last_attempt, cert.expires_at, d.created_at, " \
  "s.suspended, COALESCE(d.ip_id::text, ''), "                                                                     \
  "COALESCE(host(ip.address), (SELECT host(address) FROM ips WHERE is_default AND family(address) = 4 AND use_web), " \
  "'') "
// The inner join on sites leaves out a domain without a site, such as one made by AddDomain. The
// lateral subquery yields at most one certificate row, so no domain appears twice, and ON true
// keeps a domain that has none.
#define SITE_JOINS                                                                                      \
  "JOIN sites s ON s.domain_id = d.id "                                                                 \
  "JOIN users u ON u.id = d.user_id "                                                                   \
  "LEFT JOIN users pu ON pu.id = u.parent_id "                                                          \
  "LEFT JOIN apps a ON a.id = s.app_id "                                                                \
  "LEFT JOIN containers c ON c.id = s.container_id "                                                    \
  "LEFT JOIN ips ip ON ip.id = d.ip_id "                                                                \
  "LEFT JOIN LATERAL (SELECT status, provider, last_error, last_attempt, expires_at FROM ssl_certs "     \
  "WHERE domain_id = d.id ORDER BY created_at DESC LIMIT 1) cert ON true"

// The two parts are macros so that they join as literals here, while ListSitesPage can put a
// further column and its own FROM between them.
constexpr const char* kSiteSelect = SITE_COLUMNS "FROM domains d " SITE_JOINS;
// The rows of kSiteSelect without the columns: its inner joins (the other
// joins keep every row), and the owner for searches.
constexpr const char* kSiteMatches =
    " FROM domains d JOIN sites s ON s.domain_id = d.id JOIN users u ON u.id = d.user_id";

// Names are stored in lower case, so their bytes sort them; a citext
// comparison lowers both sides at every step and costs a large list
// several milliseconds.
constexpr const char* kSiteOrder = " ORDER BY d.name::text COLLATE \"C\"";

// Reads columns 0 to 23 strictly in the order of SITE_COLUMNS. A column added or moved there must
// be added or moved here as well, and the index 24 in ListSitesPage shifts with it. Columns after
// these are ignored, which lets that query append its total.
Site scanSite(const pqxx::row& r) {
  Site s;
  int i = 0;
  s.DomainID = sql::text(r[i++]);
  s.OwnerID = sql::text(r[i++]);
  s.Owner = sql::text(r[i++]);
  s.OwnerParent = sql::text(r[i++]);
  s.Domain = sql::text(r[i++]);
  s.Kind = sql::text(r[i++]);
  s.PHPVersion = sql::text(r[i++]);
  s.ProxyHost = sql::text(r[i++]);
  // 0 stands for a port that is NULL in the table; AddSite stores 0 as NULL in turn.
  s.ProxyPort = sql::int64(r[i++]);
  s.AppName = sql::text(r[i++]);
  s.ContainerName = sql::text(r[i++]);
  s.Docroot = sql::text(r[i++]);
  s.Enabled = sql::boolean(r[i++]);
  s.WWW = sql::boolean(r[i++]);
  s.ForceHTTPS = sql::boolean(r[i++]);
  s.CertStatus = sql::text(r[i++]);
  s.CertProvider = sql::text(r[i++]);
  s.CertError = sql::text(r[i++]);
  // Both certificate times are NULL when the domain has no certificate row; the text columns are
  // empty then.
  s.CertAttempt = sql::optTime(r[i++]);
  s.CertExpiry = sql::optTime(r[i++]);
  s.CreatedAt = sql::timeOf(r[i++]);
  s.Suspended = sql::boolean(r[i++]);
  s.IPID = sql::text(r[i++]);
  // The domain's own address, else the default IPv4 address if it is enabled for web use, else
  // empty. IPID is empty in both latter cases, which tells a fallback from an assigned address.
  s.IPAddress = sql::text(r[i++]);
  return s;
}

// Serialises the creation of domain names across accounts (transaction-scoped).
constexpr const char* kDomainLock = "SELECT pg_advisory_xact_lock(7771002)";

// Lets an unset text be stored as NULL instead of an empty string; for the PHP version,
// SITE_COLUMNS turns it back into empty text on reading.
std::optional<std::string> emptyNull(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::vector<Site> SitesStore::ListSites(const Context& ctx, const User& viewer) {
  return sql::scopedList(pool(), ctx, viewer, kSiteSelect, "d.user_id", kSiteOrder, scanSite);
}

// Counts the rows ListSites would return, without its optional joins.
int64_t SitesStore::CountSites(const Context& ctx, const User& viewer) {
  return sql::scopedCount(pool(), ctx, viewer, kSiteMatches, "d.user_id");
}

Page<Site> SitesStore::ListSitesPage(const Context& ctx, const User& viewer, const std::string& search,
                                    int64_t limit, int64_t offset) {
  sql::Where w;
  addScope(w, "d.user_id", viewer);
  if (!search.empty()) {
    // The pattern is bound once and its placeholder used three times, so a search finds a site by
    // domain, owner or kind.
    auto p = w.arg(likePattern(search));
    w.add("(d.name::text ILIKE " + p + " OR u.username::text ILIKE " + p + " OR s.kind::text ILIKE " + p + ")");
  }
  // The page's ids are cut first, with the count of all matches beside
  // them, so that the owner, certificate and address joins touch only the
  // rows shown: one statement for a page that has rows.
  auto pw = w;
  // Limit and offset are bound in the copy only. The separate count further down runs with w,
  // whose parameters must match a statement that has neither.
  auto lo = pw.limitOffset(limit, offset);
  // The window count is taken before LIMIT applies: with 130 matches, limit 50 and offset 100, the
  // 30 rows returned each carry a total of 130. The order is given twice, inside to choose the
  // page and outside because the joins need not keep it.
  const std::string q = SITE_COLUMNS ", pick.total FROM (SELECT d.id, count(*) OVER () AS total" +
                        std::string(kSiteMatches) + w.clause() + kSiteOrder + lo + ") pick " +
                        "JOIN domains d ON d.id = pick.id " SITE_JOINS + kSiteOrder;
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    Page<Site> page;
    auto rows = sql::run(tx, q, pw);
    page.items.reserve(rows.size());
    for (const auto& r : rows) page.items.push_back(scanSite(r));
    if (!rows.empty()) {
      // Column 24 is pick.total, the first one after those scanSite reads. An empty result at
      // offset 0 means that nothing matches, so only a later offset needs the second statement.
      page.total = sql::int64(rows[0][24]);
    } else if (offset > 0) {
      // Past the last page the window has no row to ride on.
      page.total = sql::int64(sql::run1(tx, "SELECT count(*)" + std::string(kSiteMatches) + w.clause(), w)[0]);
    }
    return page;
  });
}

std::vector<std::string> SitesStore::OwnSiteDomains(const Context& ctx, const std::string& ownerID) {
  // Other text would make the uuid cast fail in the database; here it simply owns no sites.
  if (!isUUID(ownerID)) return {};
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    std::vector<std::string> out;
    for (const auto& r : sql::run(tx, "SELECT d.name::text FROM domains d JOIN sites s ON s.domain_id = d.id "
                                        "WHERE d.user_id = $1::uuid ORDER BY d.name::text COLLATE \"C\"",
                                        ownerID))
      out.push_back(sql::text(r[0]));
    return out;
  });
}

Site SitesStore::SiteByDomainID(const Context& ctx, const std::string& domainID) {
  return sql::byID(pool(), ctx, domainID, kSiteSelect, "d.id", scanSite);
}

// Finds the owner's nearest domain above name, and whether another account holds a domain above or
// below it. For a.b.example.com, with example.com and b.example.com both owned, the longer one is
// the parent. The leading dot is compared too, so myexample.com is not taken for a part of
// example.com. An identical name matches neither test; the insert's unique constraint has to catch
// it.
SitesStore::Relatives SitesStore::relatives(Tx tx, const std::string& ownerID,
                                            const std::string& name) {
  // Without the lock, two accounts adding example.com and a.example.com at the same moment would
  // each miss the other's uncommitted row. It is released when tx ends, so the insert must happen
  // in the same transaction.
  sql::run(tx, kDomainLock);
  // Suffixes are compared with right(), not LIKE: '_' may be part of a name.
  auto r = sql::run1(tx, 
      "SELECT (SELECT id::text FROM domains WHERE user_id = $1::uuid "
      "        AND right(lower($2), length(name::text) + 1) = '.' || lower(name::text) "
      "        ORDER BY length(name::text) DESC LIMIT 1), "
      "EXISTS (SELECT 1 FROM domains WHERE user_id <> $1::uuid "
      "        AND (right(lower($2), length(name::text) + 1) = '.' || lower(name::text) "
      "             OR right(lower(name::text), length($2) + 1) = '.' || lower($2)))",
      ownerID, name);
  return {sql::optText(r[0]), sql::boolean(r[1])};
}

std::string SitesStore::AddSite(const Context& ctx, const NewSite& s, JournalStart* journal) {
  return pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto rel = relatives(tx, s.UserID, s.Domain);
    if (rel.foreign) throw Error(ErrExists, "it is part of a domain of another account");
    // A name below one of the owner's own domains counts against the subdomain limit, any other
    // against the domain limit. The sites limit applies to both.
    LimitsStore::checkLimit(tx, s.UserID, rel.parent ? "subdomains" : "domains");
    LimitsStore::checkLimit(tx, s.UserID, "sites");
    IPsStore::checkIPForOwner(tx, s.UserID, s.IPID);
    std::string id;
    try {
      id = sql::text(sql::run1(tx, "INSERT INTO domains (user_id, name, docroot, parent_id, ip_id) "
                                     "VALUES ($1::uuid, $2::citext, $3, $4::uuid, $5::uuid) RETURNING id::text",
                                     s.UserID, s.Domain, s.Docroot, rel.parent, s.IPID)[0]);
    } catch (const pqxx::sql_error& e) {
      // Reached when the very same name exists, under whichever account. PostgreSQL refuses
      // further statements in a transaction after an error, so both branches have to leave it.
      if (isUnique(e)) throw Error(ErrExists, "domain");
      throw;
    }
    // Runs in the domain's transaction, so a failure here, for example an unknown kind, also takes
    // back the domain row. An empty proxy host becomes the loopback address.
    sql::run(tx, "INSERT INTO sites (domain_id, kind, php_version, proxy_host, proxy_port, app_id, container_id, www) "
                   "VALUES ($1::uuid, $2::site_kind, $3, $4, $5, $6::uuid, $7::uuid, $8)",
                   id, s.Kind, emptyNull(s.PHPVersion), s.ProxyHost.empty() ? std::string("127.0.0.1") : s.ProxyHost,
                   s.ProxyPort ? std::optional<int64_t>(s.ProxyPort) : std::nullopt, s.AppID, s.ContainerID, s.WWW);
    // Written with the same tx, so that the journal and the new site are committed together or not
    // at all.
    JournalStore::journalCreation(tx, journal, id);
    return id;
  });
}

std::string SitesStore::AddDomain(const Context& ctx, const std::string& ownerID, const std::string& name) {
  return pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto rel = relatives(tx, ownerID, name);
    // Unlike AddSite, which links the new name to its parent, this refuses a name below the
    // owner's own domain. The insert can therefore leave parent_id out.
    if (rel.parent) throw Error(ErrExists, "a subdomain of one of the owner's domains");
    if (rel.foreign) throw Error(ErrExists, "it is part of a domain of another account");
    LimitsStore::checkLimit(tx, ownerID, "domains");
    try {
      return sql::text(sql::run1(tx, "INSERT INTO domains (user_id, name) VALUES ($1::uuid, $2::citext) "
                                       "RETURNING id::text",
                                       ownerID, name)[0]);
    } catch (const pqxx::sql_error& e) {
      if (isUnique(e)) throw Error(ErrExists, "the domain exists");
      throw;
    }
  });
}

bool SitesStore::PublicHTMLTaken(const Context& ctx, const std::string& ownerID) {
  // Only static and PHP sites occupy the directory; a site of another kind with the same docroot
  // does not count.
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    return sql::boolean(sql::run1(tx, "SELECT EXISTS (SELECT 1 FROM domains d JOIN sites s ON s.domain_id = d.id "
                                        "WHERE d.user_id = $1::uuid AND d.docroot = 'public_html' "
                                        "AND s.kind IN ('static', 'php'))",
                                        ownerID)[0]);
  });
}

std::optional<std::pair<int64_t, int64_t>> SitesStore::PortBlock(const Context& ctx, const std::string& ownerID) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) -> std::optional<std::pair<int64_t, int64_t>> {
    auto r = sql::one(sql::run(tx, "SELECT port_base, port_count FROM users WHERE id = $1::uuid", ownerID));
    auto base = sql::optInt64(r[0]);
    auto count = sql::optInt64(r[1]);
    // A block needs both values and at least one port: base 20000 with count 50 is returned as
    // that pair, while a count of 0 or a NULL in either column gives nullopt.
    if (!base || !count || *count < 1) return std::nullopt;
    return std::pair{*base, *count};
  });
}

// An id without a site changes no row and raises no error, so the caller does not learn of it.
// SetSiteWWW behaves the same way.
void SitesStore::SetForceHTTPS(const Context& ctx, const std::string& domainID, bool on) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run(tx, "UPDATE sites SET force_https = $2, updated_at = now() WHERE domain_id = $1::uuid", domainID, on);
  });
}

void SitesStore::SetSiteWWW(const Context& ctx, const std::string& domainID, bool on) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run(tx, "UPDATE sites SET www = $2, updated_at = now() WHERE domain_id = $1::uuid", domainID, on);
  });
}

// Names only the domains row; what happens to rows that refer to it is decided by the schema.
// Deleting an id that is already gone is no error.
void SitesStore::DeleteDomain(const Context& ctx, const std::string& domainID) {
  pg::autocommit(pool(), ctx,
               [&](pqxx::transaction_base& tx) { sql::run(tx, "DELETE FROM domains WHERE id = $1::uuid", domainID); });
}

void SitesStore::UpsertCert(const Context& ctx, const std::string& domainID, const std::string& provider,
                            const std::string& method, const std::vector<std::string>& names,
                            const std::string& certPath, const std::string& keyPath, const std::string& status,
                            const std::string& lastError,
                            const std::optional<Time>& issued,
                            const std::optional<Time>& expiry) {
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Replaces whatever certificate rows the domain had, so no history is kept. Delete and insert
    // share one transaction: other connections never see the domain without its certificate in
    // between, and a failed insert leaves the old row in place.
    sql::run(tx, "DELETE FROM ssl_certs WHERE domain_id = $1::uuid", domainID);
    sql::run(tx, "INSERT INTO ssl_certs (domain_id, provider, method, names, cert_path, key_path, issued_at, "
                   "expires_at, status, last_error, last_attempt) VALUES ($1::uuid, $2, $3, $4::text[], $5, $6, "
                   "$7::timestamptz, $8::timestamptz, $9, $10, now())",
                   domainID, provider, emptyNull(method), sql::arrayLiteral(names), certPath, keyPath,
                   sql::optTimeParam(issued), sql::optTimeParam(expiry), status, lastError);
  });
}

void SitesStore::RecordRenewal(const Context& ctx, const std::string& domainID, const std::string& status,
                               const std::string& lastError,
                               const std::optional<Time>& expiry) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // An expiry marks a successful renewal. Without one, a certificate valid until 1 March keeps
    // that date and its issue time, and only status, error and attempt time change. With 30 May
    // given, expires_at becomes 30 May and issued_at the current time. A domain without a
    // certificate row is left as it is, since nothing is inserted.
    sql::run(tx, "UPDATE ssl_certs SET status = $2, last_error = $3, last_attempt = now(), "
                   "expires_at = COALESCE($4::timestamptz, expires_at), "
                   "issued_at = CASE WHEN $4::timestamptz IS NULL THEN issued_at ELSE now() END "
                   "WHERE domain_id = $1::uuid",
                   domainID, status, lastError, sql::optTimeParam(expiry));
  });
}

// Maps each visible domain name to its owner's id. There is no join on sites, so domains without a
// site are included, unlike in ListSites.
std::map<std::string, std::string> SitesStore::DomainOwners(const Context& ctx, const User& viewer) {
  sql::Where w;
  addScope(w, "d.user_id", viewer);
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    std::map<std::string, std::string> out;
    for (const auto& r : sql::run(tx, "SELECT d.name::text, d.user_id::text FROM domains d" + w.clause(), w))
      out[sql::text(r[0])] = sql::text(r[1]);
    return out;
  });
}

std::string SitesStore::DomainIDByName(const Context& ctx, const std::string& name) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The citext cast makes the match ignore letter case. Only the full name matches; a subdomain
    // does not lead to its parent.
    return sql::text(sql::one(sql::run(tx, "SELECT id::text FROM domains WHERE name = $1::citext", name))[0]);
  });
}

}  // namespace velqor::store
