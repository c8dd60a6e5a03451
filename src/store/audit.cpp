#include "store/audit.h"

#include <algorithm>
#include <limits>

#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {

namespace {

constexpr const char* kAuditColumns =
    "SELECT a.at, COALESCE(u1.username::text, ''), COALESCE(u2.username::text, ''), a.action, "
    "a.target_type || ' ' || a.target_id, a.details::text, COALESCE(host(a.ip), '')";
constexpr const char* kAuditJoins =
    " FROM audit_log a LEFT JOIN users u1 ON u1.id = a.actor_id LEFT JOIN users u2 ON u2.id = a.effective_user_id";
const std::string kAuditSelect = std::string(kAuditColumns) + kAuditJoins;

std::vector<AuditRow> scanRows(const pqxx::result& res) {
  std::vector<AuditRow> out;
  out.reserve(res.size());
  for (const auto& r : res) {
    AuditRow a;
    a.At = sql::timeOf(r[0]);
    a.Actor = sql::text(r[1]);
    a.Effective = sql::text(r[2]);
    a.Action = sql::text(r[3]);
    a.Target = sql::text(r[4]);
    a.Details = sql::text(r[5]);
    a.IP = sql::text(r[6]);
    out.push_back(std::move(a));
  }
  return out;
}

// A reseller sees the entries that ran as his own account or as one of his
// customers. Written as one condition on the joined account, that scope
// makes the planner walk the log newest first, which reads most of a large
// log when his accounts hold few of its entries; so a reseller's statements
// read each account of his scope through the effective-user index on its own
// (`a.effective_user_id = s.id` below, s ranging over his accounts) and
// merge what they find.
struct Selection {
  sql::Where w;
  std::string reseller;  // the reseller's placeholder; "" for the other roles
};

// The statement over each account of a reseller's scope: inner reads one
// account s.
std::string perAccount(const std::string& select, const std::string& inner, const std::string& reseller) {
  return select + " FROM users s CROSS JOIN LATERAL (" + inner + ") x WHERE s.id = " + reseller +
         "::uuid OR s.parent_id = " + reseller + "::uuid";
}

// The scope and the filter's conditions, in this order.
Selection auditWhere(const User& viewer, const AuditFilter& f) {
  Selection sel;
  auto& w = sel.w;
  if (viewer.Role == "customer") {
    w.add("a.effective_user_id = " + w.arg(viewer.ID) + "::uuid");
  } else if (viewer.Role == "reseller") {
    sel.reseller = w.arg(viewer.ID);
    w.add("a.effective_user_id = s.id");
  }
  if (!f.Search.empty()) {
    auto p = w.arg(likePattern(f.Search));
    w.add("(u1.username::text ILIKE " + p + " OR u2.username::text ILIKE " + p + " OR a.action ILIKE " + p +
          " OR (a.target_type || ' ' || a.target_id) ILIKE " + p + " OR COALESCE(host(a.ip), '') ILIKE " + p + ")");
  }
  if (!f.Category.empty()) w.add("split_part(a.action, '.', 1) = " + w.arg(f.Category));
  if (!f.User.empty()) {
    auto p = w.arg(f.User);
    w.add("(u1.username = " + p + "::citext OR u2.username = " + p + "::citext)");
  }
  if (f.From != Time{}) w.add("a.at >= " + w.arg(sql::timeParam(f.From)) + "::timestamptz");
  if (f.To != Time{}) w.add("a.at < " + w.arg(sql::timeParam(f.To)) + "::timestamptz");
  return sel;
}

// The ids of the selection from `from`, newest first, under lim and off
// (placeholders among sel's parameters): for a reseller the newest lim+off
// of each of his accounts, merged.
std::string newestIDs(const Selection& sel, const std::string& from, const std::string& lim, const std::string& off) {
  const auto& w = sel.w;
  if (sel.reseller.empty()) return "SELECT a.id" + from + w.clause() + " ORDER BY a.id DESC LIMIT " + lim + " OFFSET " + off;
  return perAccount("SELECT x.id", "SELECT a.id" + from + w.clause() + " ORDER BY a.id DESC LIMIT " + lim + "::bigint + " + off + "::bigint",
                    sel.reseller) +
         " ORDER BY x.id DESC LIMIT " + lim + " OFFSET " + off;
}

std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

void AuditStore::AddAudit(const Context& ctx, const AuditEntry& e) {
  auto details = e.Details.is_null() ? std::string("{}") : e.Details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "INSERT INTO audit_log (actor_id, effective_user_id, impersonation_stack, action, target_type, "
                    "target_id, ip, details) VALUES ($1::uuid, $2::uuid, $3::uuid[], $4, $5, $6, $7::inet, $8::jsonb)",
                    nullIfEmpty(e.ActorID), nullIfEmpty(e.EffectiveID), sql::arrayLiteral(e.Stack), e.Action,
                    e.TargetType, e.TargetID, sql::parseIP(e.IP), details);
  });
}

Page<AuditRow> AuditStore::ListAuditPage(const Context& ctx, const User& viewer, const AuditFilter& f,
                                         int64_t limit, int64_t offset) {
  auto sel = auditWhere(viewer, f);
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    Page<AuditRow> page;
    const auto& w = sel.w;
    // The joins only matter to conditions on the user names (the search,
    // the user filter): they never change the number of entries, and
    // without them a count by scope or category is read from an index alone.
    const bool names = !f.Search.empty() || !f.User.empty();
    const std::string from = names ? kAuditJoins : " FROM audit_log a";
    const std::string count =
        sel.reseller.empty()
            ? "SELECT count(*)" + from + w.clause()
            : perAccount("SELECT COALESCE(sum(x.n), 0)::bigint", "SELECT count(*) AS n" + from + w.clause(), sel.reseller);
    page.total = sql::run(tx, count, w).at(0).at(0).as<int64_t>();
    auto pw = w;
    const auto lim = pw.arg(std::to_string(limit)), off = pw.arg(std::to_string(offset));
    // Walking the log newest first stops early when the selection is dense;
    // when few entries match (a category a customer never used) that walk
    // would read the whole log, so the few are gathered by the indexes of
    // the conditions and sorted instead.
    constexpr int64_t kFew = 5000;
    std::string q;
    if (!sel.reseller.empty())
      q = "WITH p AS (" + newestIDs(sel, from, lim, off) + ") " + kAuditSelect +
          " WHERE a.id IN (SELECT id FROM p) ORDER BY a.id DESC";
    else if (page.total <= kFew)
      q = "WITH m AS MATERIALIZED (SELECT a.id" + from + w.clause() + "), p AS (SELECT id FROM m ORDER BY id DESC LIMIT " +
          lim + " OFFSET " + off + ") " + kAuditSelect + " WHERE a.id IN (SELECT id FROM p) ORDER BY a.id DESC";
    else
      q = kAuditSelect + w.clause() + " ORDER BY a.id DESC LIMIT " + lim + " OFFSET " + off;
    page.items = scanRows(sql::run(tx, q, pw));
    return page;
  });
}

std::vector<std::string> AuditStore::AuditCategories(const Context& ctx, const User& viewer) {
  // Every audit page asks this, and the whole log may hold millions of
  // entries: the categories are found by stepping through the category
  // index, one probe per category of the log, and for a scoped viewer each
  // is kept when an entry of his scope has it (one more probe). The result
  // is the sorted distinct list of the scope, as a DISTINCT over it gives.
  constexpr const char* kAll =
      "WITH RECURSIVE c(c) AS ((SELECT split_part(action, '.', 1) FROM audit_log ORDER BY 1 LIMIT 1) "
      "UNION ALL SELECT (SELECT split_part(action, '.', 1) FROM audit_log "
      "WHERE split_part(action, '.', 1) > c.c ORDER BY 1 LIMIT 1) FROM c WHERE c.c IS NOT NULL) "
      "SELECT c FROM c WHERE c IS NOT NULL";
  std::string q = kAll;
  if (viewer.Role == "customer" || viewer.Role == "reseller") {
    // The viewer's scope, written as the accounts the entries ran as (for a
    // reseller one probe per account of his scope, as the other reads do).
    const std::string probe = "EXISTS (SELECT 1 FROM audit_log a WHERE split_part(a.action, '.', 1) = c.c AND ";
    q += viewer.Role == "customer"
             ? " AND " + probe + "a.effective_user_id = $1::uuid)"
             : " AND EXISTS (SELECT 1 FROM users s WHERE (s.id = $1::uuid OR s.parent_id = $1::uuid) AND " + probe +
                   "a.effective_user_id = s.id))";
  }
  q += " ORDER BY 1";
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    std::vector<std::string> out;
    auto res = viewer.Role == "customer" || viewer.Role == "reseller" ? sql::run(tx, q, viewer.ID) : sql::run(tx, q);
    for (const auto& r : res) out.push_back(sql::text(r[0]));
    return out;
  });
}

int64_t AuditStore::EachAudit(const Context& ctx, const User& viewer, const AuditFilter& f, int64_t limit,
                              int64_t batch, const std::function<bool(const std::vector<AuditRow>&)>& each) {
  auto sel = auditWhere(viewer, f);
  auto& w = sel.w;
  // Each batch continues below the last id handed over (the order of the
  // list), so every batch is one short index walk however far the export
  // has got, and entries written meanwhile stay out.
  auto below = w.arg(std::nullopt);
  w.add("a.id < " + below + "::bigint");
  const auto lim = w.arg(std::nullopt), off = w.arg("0");
  const auto q = "WITH p AS (" + newestIDs(sel, kAuditJoins, lim, off) + ") " + kAuditColumns + ", a.id" + kAuditJoins +
                 " WHERE a.id IN (SELECT id FROM p) ORDER BY a.id DESC";
  const size_t belowAt = w.params.size() - 3, limAt = w.params.size() - 2;
  int64_t sent = 0, last = std::numeric_limits<int64_t>::max();
  while (sent < limit) {
    const int64_t n = std::min(batch, limit - sent);
    w.params[belowAt] = std::to_string(last);
    w.params[limAt] = std::to_string(n);
    auto rows = pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
      auto res = sql::run(tx, q, w);
      if (!res.empty()) last = res[res.size() - 1][7].as<int64_t>();
      return scanRows(res);
    });
    sent += static_cast<int64_t>(rows.size());
    if (rows.empty() || !each(rows) || static_cast<int64_t>(rows.size()) < n) break;
  }
  return sent;
}

std::vector<AuditRow> AuditStore::ListAudit(const Context& ctx, const User& viewer, int64_t n) {
  auto sel = auditWhere(viewer, {});
  auto& w = sel.w;
  const auto lim = w.arg(std::to_string(n)), off = w.arg("0");
  const auto q = "WITH p AS (" + newestIDs(sel, " FROM audit_log a", lim, off) + ") " + kAuditSelect +
                 " WHERE a.id IN (SELECT id FROM p) ORDER BY a.id DESC";
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) { return scanRows(sql::run(tx, q, w)); });
}

}  // namespace velqor::store
