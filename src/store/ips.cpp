/*
 * Manages the server's addresses: which services use them, which are the shared defaults, which
 * belong to one customer, and which addresses a site listens on. SeedIPs and SyncIPs fill the
 * table, and the admin-style updates lock the address row before testing its state. Binding a site
 * takes a weaker lock on the same row through checkIPForOwner, which conflicts with those FOR
 * UPDATE locks, so a dedication or deletion and a binding see each other's outcome. The listen
 * addresses are worked out by listenIPs for one site and by a single query in SitesIPs for many;
 * the two must be changed together.
 */
#include "store/ips.h"

#include "base/strings.h"
#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {

namespace {

// host() drops the prefix length from the inet value. The LEFT JOIN keeps addresses that are
// dedicated to nobody, and the subselect counts the domains bound to the address. scanIP reads
// these columns by position.
constexpr const char* kIPSelect =
    "SELECT i.id::text, host(i.address), family(i.address) = 6, i.interface, i.is_default, i.use_web, i.use_dns, "
    "i.use_mail, COALESCE(i.dedicated_to::text, ''), COALESCE(u.username::text, ''), i.ptr, "
    "(SELECT count(*) FROM domains d WHERE d.ip_id = i.id) "
    "FROM ips i LEFT JOIN users u ON u.id = i.dedicated_to";
// Sorting by family first puts the IPv4 addresses before the IPv6 ones, each group in numeric
// order.
constexpr const char* kIPOrder = " ORDER BY family(i.address), i.address";

IP scanIP(const pqxx::row& r) {
  IP ip;
  ip.ID = sql::text(r[0]);
  ip.Address = sql::text(r[1]);
  ip.V6 = sql::boolean(r[2]);
  ip.Interface = sql::text(r[3]);
  ip.IsDefault = sql::boolean(r[4]);
  ip.UseWeb = sql::boolean(r[5]);
  ip.UseDNS = sql::boolean(r[6]);
  ip.UseMail = sql::boolean(r[7]);
  ip.DedicatedTo = sql::text(r[8]);
  ip.DedicatedName = sql::text(r[9]);
  ip.PTR = sql::text(r[10]);
  ip.Domains = sql::int64(r[11]);
  return ip;
}

std::vector<IP> scanIPs(const pqxx::result& res) {
  std::vector<IP> out;
  out.reserve(res.size());
  for (const auto& r : res) out.push_back(scanIP(r));
  return out;
}

constexpr size_t kPTRMax = 253;  // bytes of a DNS name

}  // namespace

std::vector<IP> IPsStore::ListIPs(const Context& ctx) {
  return pg::autocommit(pool(), ctx,
                      [&](pqxx::transaction_base& tx) { return scanIPs(sql::run(tx, std::string(kIPSelect) + kIPOrder)); });
}

std::vector<IP> IPsStore::IPsForOwner(const Context& ctx, const std::string& userID) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // An owner is offered the undedicated web addresses and his own; those of other customers are
    // left out.
    return scanIPs(sql::run(tx, std::string(kIPSelect) +
                                      " WHERE i.use_web AND (i.dedicated_to IS NULL OR i.dedicated_to = $1::uuid)" +
                                      kIPOrder,
                                  userID));
  });
}

IP IPsStore::IPByID(const Context& ctx, const std::string& id) {
  try {
    return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
      return scanIP(sql::one(sql::run(tx, std::string(kIPSelect) + " WHERE i.id = $1::uuid", id)));
    });
  } catch (const pqxx::sql_error& e) {
    // A text the server refuses as a UUID names no address.
    if (pg::sqlstate(e) == "22P02") throw Error(ErrNotFound);
    throw;
  }
}

void IPsStore::SeedIPs(const Context& ctx, const std::string& webV4, const std::string& webV6,
                       const std::string& mailV4, const std::string& mail2, const std::vector<std::string>& nameServers) {
  // One entry per role, not per address: the same text may appear several times with different
  // flags, and the insert below merges them.
  struct Seed {
    std::string text;
    bool def, web, dns, mail;
  };
  std::vector<Seed> seeds = {{webV4, true, true, false, false}, {webV6, true, true, false, false}};
  for (const auto& ns : nameServers) seeds.push_back({ns, false, false, true, false});
  seeds.push_back({mailV4, false, false, false, true});
  seeds.push_back({mail2, false, false, false, true});
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Seeding happens on an empty table only, so later calls do not bring back deleted addresses
    // or changed flags.
    if (sql::run1(tx, "SELECT count(*) FROM ips")[0].as<int64_t>() > 0) return;
    for (const auto& s : seeds) {
      auto addr = sql::parseIP(s.text);
      // An unset or unparsable setting is skipped and the other seeds still go in.
      if (s.text.empty() || !addr) continue;
      // The flags are joined with OR, so a later role never clears an earlier one. A web address
      // that is also a name server is inserted as default and web, then meets the conflict and
      // ends as default, web and DNS.
      sql::run0(tx, "INSERT INTO ips (address, is_default, use_web, use_dns, use_mail) "
                      "VALUES ($1::inet, $2, $3, $4, $5) ON CONFLICT (address) DO UPDATE SET "
                      "is_default = ips.is_default OR EXCLUDED.is_default, use_web = ips.use_web OR EXCLUDED.use_web, "
                      "use_dns = ips.use_dns OR EXCLUDED.use_dns, use_mail = ips.use_mail OR EXCLUDED.use_mail",
                      *addr, s.def, s.web, s.dns, s.mail);
    }
  });
}

// Returns the number of rows inserted: of three detected addresses, one new, one known and one
// unparsable, the result is 1.
int64_t IPsStore::SyncIPs(const Context& ctx, const std::vector<DetectedIP>& detected) {
  return pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    int64_t added = 0;
    for (const auto& d : detected) {
      auto addr = sql::parseIP(d.Address);
      if (!addr) continue;
      // A newly found address starts with use_web off, so it is not offered to sites until someone
      // enables it. On a conflict DO NOTHING makes RETURNING give no row, which is how new and
      // known addresses are told apart below.
      auto r = sql::run(tx, "INSERT INTO ips (address, interface, use_web) VALUES ($1::inet, $2, false) "
                              "ON CONFLICT (address) DO NOTHING RETURNING id::text",
                              *addr, d.Interface);
      if (!r.empty()) {
        added++;
        continue;
      }
      // A known address gets its interface filled in only while that is blank; a recorded one is
      // kept, even if it differs from the detected one.
      sql::run0(tx, "UPDATE ips SET interface = $2 WHERE address = $1::inet AND interface = ''", *addr, d.Interface);
    }
    return added;
  });
}

void IPsStore::UpdateIP(const Context& ctx, const std::string& id, bool web, bool dns, bool mail,
                        const std::string& ptr) {
  std::string name(str::trimSpace(ptr));
  // Whitespace at the ends has been trimmed, so this refuses it inside the name. An empty name
  // passes and clears the stored one.
  if (name.size() > kPTRMax || name.find_first_of(" \t\r\n") != std::string::npos)
    throw Error(ErrExists, "PTR name");
  auto n = pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // On the right-hand side is_default is the stored value: a default address keeps use_web even
    // when web is false, because the lookup of the defaults in listenIPs requires both flags.
    return sql::run0(tx, "UPDATE ips SET use_web = $2 OR is_default, use_dns = $3, use_mail = $4, ptr = $5 "
                      "WHERE id = $1::uuid",
                      id, web, dns, mail, name)
        .affected_rows();
  });
  // Zero updated rows is the sole sign that the id does not exist.
  if (n == 0) throw Error(ErrNotFound);
}

void IPsStore::SetDefaultIP(const Context& ctx, const std::string& id) {
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The family decides which default is replaced: a new IPv4 default leaves the IPv6 one alone.
    // The lock keeps the address from being dedicated between the test and the updates.
    auto row = sql::one(sql::run(tx, 
        "SELECT family(address), dedicated_to IS NOT NULL FROM ips WHERE id = $1::uuid FOR UPDATE", id));
    if (sql::boolean(row[1])) throw Error(ErrExists, "a dedicated address cannot be the shared default");
    // Clear first, so that the one-default-per-family index never sees two.
    sql::run0(tx, "UPDATE ips SET is_default = false WHERE is_default AND family(address) = $1 AND id <> $2::uuid",
                    sql::int64(row[0]), id);
    // Web use is switched on too, since a default without it would not be found by listenIPs.
    sql::run0(tx, "UPDATE ips SET is_default = true, use_web = true WHERE id = $1::uuid", id);
  });
}

void IPsStore::DedicateIP(const Context& ctx, const std::string& id, const std::optional<std::string>& userID) {
  // A posted owner that is no user id names no user.
  if (userID && !isUUID(*userID)) throw Error(ErrNotFound);
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto row = sql::one(sql::run(tx, "SELECT is_default FROM ips WHERE id = $1::uuid FOR UPDATE", id));
    // Without a user the dedication is lifted; the sites bound to the address and its service
    // flags stay as they are.
    if (!userID) {
      sql::run0(tx, "UPDATE ips SET dedicated_to = NULL WHERE id = $1::uuid", id);
      return;
    }
    // Sites without a binding of their own fall back to the default, so it has to remain open to
    // every customer.
    if (sql::boolean(row[0])) throw Error(ErrExists, "the shared default address cannot be dedicated");
    // Counted after the lock: a domain bound meanwhile holds a key-share
    // lock on the row, so the lock waited for it and it is seen here.
    auto others = sql::run1(tx, "SELECT count(*) FROM domains WHERE ip_id = $1::uuid AND user_id <> $2::uuid", id,
                                  *userID)[0]
                      .as<int64_t>();
    // Sites of the new owner himself are not counted: three of his on this address give 0, one of
    // anybody else's gives 1 and stops the dedication.
    if (others > 0) throw Error(ErrExists, "sites of other customers use this address");
    // Only a customer's account can own an address.
    auto role = sql::run(tx, "SELECT role::text FROM users WHERE id = $1::uuid", *userID);
    if (role.empty() || sql::text(role[0][0]) != "customer") throw Error(ErrNotFound);
    sql::run0(tx, "UPDATE ips SET dedicated_to = $2::uuid, use_web = true WHERE id = $1::uuid", id, *userID);
  });
}

void IPsStore::DeleteIP(const Context& ctx, const std::string& id) {
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The lock waits for a binding in progress, whose domain is then included in the count below;
    // a binding that starts later waits in checkIPForOwner and finds no row once the delete has
    // committed.
    auto row = sql::one(sql::run(tx, "SELECT is_default FROM ips WHERE id = $1::uuid FOR UPDATE", id));
    // Sites that rely on the shared default would be left without an address of that family, so
    // another default has to be set first.
    if (sql::boolean(row[0])) throw Error(ErrExists, "choose another default first");
    auto bound = sql::run1(tx, "SELECT count(*) FROM domains WHERE ip_id = $1::uuid", id)[0].as<int64_t>();
    if (bound > 0) throw Error(ErrExists, "sites are bound to this address");
    sql::run0(tx, "DELETE FROM ips WHERE id = $1::uuid", id);
  });
}

void IPsStore::checkIPForOwner(Tx tx, const std::string& ownerID,
                               const std::optional<std::string>& ipID) {
  // No address means the shared defaults, which need no permission.
  if (!ipID) return;
  // A malformed id names no address; refusing it here also keeps the
  // caller's transaction usable.
  bool ok = false;
  if (isUUID(*ipID)) {
    // FOR KEY SHARE waits for a dedication in progress (which locks the row
    // FOR UPDATE) and reads its outcome; a dedication that starts later waits
    // for this transaction and then sees the domain bound here.
    auto r = sql::run(tx, 
        "SELECT use_web AND family(address) = 4 AND (dedicated_to IS NULL OR dedicated_to = $2::uuid) "
        "FROM ips WHERE id = $1::uuid FOR KEY SHARE",
        *ipID, ownerID);
    // An unknown id gives no row; an IPv6 address, one without web use or one dedicated to
    // somebody else gives false. All of these end in the same error.
    ok = !r.empty() && sql::boolean(r[0][0]);
  }
  if (!ok) throw Error(ErrExists, "this address is not available for the site");
}

ListenAddrs IPsStore::listenIPs(Tx tx, const std::string& ownerID,
                                const std::optional<std::string>& ipID) {
  if (ipID) {
    if (!isUUID(*ipID)) throw Error(ErrNotFound, "IPv4 address");
    auto r = sql::run(tx, 
        "SELECT host(address), dedicated_to IS NOT NULL AND dedicated_to <> $2::uuid, "
        "dedicated_to IS NULL AND is_default FROM ips WHERE id = $1::uuid AND family(address) = 4",
        *ipID, ownerID);
    if (r.empty()) throw Error(ErrNotFound, "IPv4 address");
    if (sql::boolean(r[0][1])) throw Error(ErrExists, "address belongs to another customer");
    // The shared default skips this block and is treated like no binding, so that the site also
    // gets the default IPv6 address.
    if (!sql::boolean(r[0][2])) {
      ListenAddrs out;
      out.V4 = sql::text(r[0][0]);
      // A site on an address of its own is paired with an IPv6 address dedicated to its owner, the
      // lowest if there are several. If he has none, V6 stays empty and the shared IPv6 address is
      // not used instead.
      auto v6 = sql::run(tx, "SELECT host(address) FROM ips WHERE family(address) = 6 AND use_web AND "
                               "dedicated_to = $1::uuid ORDER BY address LIMIT 1",
                               ownerID);
      if (!v6.empty()) out.V6 = sql::text(v6[0][0]);
      return out;
    }
  }
  // A scalar subselect fails if it yields two rows, so this relies on there being at most one
  // default per family, which SetDefaultIP maintains.
  auto r = sql::run1(tx, 
      "SELECT (SELECT host(address) FROM ips WHERE is_default AND use_web AND family(address) = 4), "
      "(SELECT host(address) FROM ips WHERE is_default AND use_web AND family(address) = 6)");
  return ListenAddrs{sql::text(r[0]), sql::text(r[1])};
}

ListenAddrs IPsStore::SiteIPs(const Context& ctx, const std::string& domainID) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto d = sql::one(sql::run(tx, "SELECT ip_id::text, user_id::text FROM domains WHERE id = $1::uuid", domainID));
    return listenIPs(tx, sql::text(d[1]), sql::optText(d[0]));
  });
}

std::map<std::string, std::optional<ListenAddrs>> IPsStore::SitesIPs(const Context& ctx,
                                                                   const std::vector<std::string>& domainIDs) {
  std::map<std::string, std::optional<ListenAddrs>> out;
  std::vector<std::string> ids;
  // One malformed id would make the cast of the whole array fail, so such ids are dropped and get
  // no entry in the result.
  for (const auto& id : domainIDs)
    if (isUUID(id)) ids.push_back(id);
  if (ids.empty()) return out;
  // The rule of listenIPs, row by row: a bound IPv4 address that is not the
  // shared default gives itself and the owner's own IPv6 web address; no
  // binding, or the shared default, gives the default addresses.
  static const std::string q =
      "SELECT d.id::text, d.ip_id IS NOT NULL, ip.id IS NOT NULL, COALESCE(host(ip.address), ''), "
      "COALESCE(ip.dedicated_to IS NOT NULL AND ip.dedicated_to <> d.user_id, false), "
      "COALESCE(ip.dedicated_to IS NULL AND ip.is_default, false), "
      "COALESCE((SELECT host(address) FROM ips WHERE family(address) = 6 AND use_web AND dedicated_to = d.user_id "
      "ORDER BY address LIMIT 1), ''), "
      "COALESCE((SELECT host(address) FROM ips WHERE is_default AND use_web AND family(address) = 4), ''), "
      "COALESCE((SELECT host(address) FROM ips WHERE is_default AND use_web AND family(address) = 6), '') "
      "FROM domains d LEFT JOIN ips ip ON ip.id = d.ip_id AND family(ip.address) = 4 "
      "WHERE d.id = ANY($1::uuid[])";
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    for (const auto& r : sql::run(tx, q, sql::arrayLiteral(ids))) {
      // Creating the slot before the tests separates two cases for the caller: a key holding
      // nullopt is a site whose binding is refused, a missing key is a domain that was not found.
      auto& slot = out[sql::text(r[0])];
      // The join accepts IPv4 rows only, so a domain bound to an IPv6 address has bound true and
      // found false, which matches the ErrNotFound of listenIPs.
      bool bound = sql::boolean(r[1]), found = sql::boolean(r[2]), foreign = sql::boolean(r[4]),
           shared = sql::boolean(r[5]);
      if (bound && (!found || foreign)) continue;  // nullopt, as the refusal of listenIPs
      if (bound && !shared)
        slot = ListenAddrs{sql::text(r[3]), sql::text(r[6])};
      else
        slot = ListenAddrs{sql::text(r[7]), sql::text(r[8])};
    }
    return out;
  });
}

ListenAddrs IPsStore::ListenIPs(const Context& ctx, const std::string& ownerID,
                                const std::optional<std::string>& ipID) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) { return listenIPs(tx, ownerID, ipID); });
}

void IPsStore::SetDomainIP(const Context& ctx, const std::string& domainID, const std::optional<std::string>& ipID) {
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Locking the domain keeps its owner from changing between the permission check and the
    // update.
    auto d = sql::one(sql::run(tx, "SELECT user_id::text FROM domains WHERE id = $1::uuid FOR UPDATE", domainID));
    checkIPForOwner(tx, sql::text(d[0]), ipID);
    // Without an ipID the column is set to null, which returns the site to the shared defaults.
    sql::run0(tx, "UPDATE domains SET ip_id = $2::uuid, updated_at = now() WHERE id = $1::uuid", domainID, ipID);
  });
}

}  // namespace velqor::store
