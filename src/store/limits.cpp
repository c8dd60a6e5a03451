#include "store/limits.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "store/sql.h"

namespace velqor::store {
namespace {

struct Limit {
  const char* count;  // counts the user's objects of the kind; $1 the user id
  const char* column;  // the packages column holding the maximum
  PackageField get;   // the same maximum in a Package
};

const std::map<std::string, Limit>& limitTable() {
  static const std::map<std::string, Limit> table = {
      {"domains",
       {"SELECT count(*) FROM domains WHERE user_id = $1::uuid AND parent_id IS NULL", "max_domains",
        &Package::MaxDomains}},
      {"subdomains",
       {"SELECT count(*) FROM domains WHERE user_id = $1::uuid AND parent_id IS NOT NULL", "max_subdomains",
        &Package::MaxSubdomains}},
      {"sites",
       {"SELECT count(*) FROM sites s JOIN domains d ON d.id = s.domain_id WHERE d.user_id = $1::uuid", "max_sites",
        &Package::MaxSites}},
      {"apps", {"SELECT count(*) FROM apps WHERE user_id = $1::uuid", "max_apps", &Package::MaxApps}},
      {"containers",
       {"SELECT count(*) FROM containers WHERE user_id = $1::uuid", "max_containers", &Package::MaxContainers}},
      {"mail_accounts",
       {"SELECT count(*) FROM mail_accounts a JOIN domains d ON d.id = a.domain_id WHERE d.user_id = $1::uuid",
        "max_email_accounts", &Package::MaxEmail}},
      {"ftp", {"SELECT count(*) FROM ftp_accounts WHERE user_id = $1::uuid", "max_ftp_accounts", &Package::MaxFTP}},
      {"mail_lists",
       {"SELECT count(*) FROM mail_lists l JOIN domains d ON d.id = l.domain_id WHERE d.user_id = $1::uuid",
        "max_email_lists", &Package::MaxEmailLists}},
      {"mail_aliases",
       {"SELECT count(*) FROM mail_aliases l JOIN domains d ON d.id = l.domain_id WHERE d.user_id = $1::uuid",
        "max_email_forwarders", &Package::MaxEmailForwarders}},
  };
  return table;
}

}  // namespace

ScopeCond scopeWhere(const std::string& column, int n, const User& viewer) {
  auto p = "$" + std::to_string(n) + "::uuid";
  if (viewer.Role == "admin") return {"TRUE", {}};
  if (viewer.Role == "reseller")
    return {"(" + column + " = " + p + " OR " + column + " IN (SELECT id FROM users WHERE parent_id = " + p + "))",
            {viewer.ID}};
  return {column + " = " + p, {viewer.ID}};
}

void addScope(sql::Where& w, const std::string& column, const User& viewer) {
  auto s = scopeWhere(column, static_cast<int>(w.params.size()) + 1, viewer);
  w.add(s.cond);
  for (auto& a : s.args) w.params.push_back(std::move(a));
}

void LimitsStore::checkLimit(Tx tx, const std::string& userID, const std::string& kind) {
  auto it = limitTable().find(kind);
  if (it == limitTable().end()) throw Error("unknown resource " + str::quote(kind));
  const Limit& l = it->second;

  auto owner = sql::lockOwner(tx, userID);
  if (!owner) return;
  auto r = sql::run1(tx, std::string("SELECT (SELECT ") + l.column + " FROM packages WHERE id = $2::uuid), (" +
                               l.count + ")",
                           userID, owner->packageID);
  int64_t limit = sql::int64(r[0]);
  int64_t count = sql::int64(r[1]);
  // A reseller's own objects must fit into what his customers' packages
  // leave of his. When that sum cannot be read the insert is refused: an
  // unknown hand-out must not count as none.
  if (owner->reseller) limit -= ResellerPoolStore::allocatedTo(tx, userID, l.get);
  if (count < limit) return;
  // What his customers were handed beyond his package leaves him none, not
  // a negative number of his own.
  throw Error(ErrLimit, str::format("%s (%lld of %lld)", kind.c_str(), static_cast<long long>(count),
                                    static_cast<long long>(std::max<int64_t>(limit, 0))));
}

}  // namespace velqor::store
