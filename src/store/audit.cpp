#include "store/audit.h"

#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {

namespace {

constexpr const char* kAuditSelect =
    "SELECT a.at, COALESCE(u1.username::text, ''), COALESCE(u2.username::text, ''), a.action, "
    "a.target_type || ' ' || a.target_id, a.details::text, COALESCE(host(a.ip), '') "
    "FROM audit_log a LEFT JOIN users u1 ON u1.id = a.actor_id LEFT JOIN users u2 ON u2.id = a.effective_user_id";
constexpr const char* kAuditJoins =
    " FROM audit_log a LEFT JOIN users u1 ON u1.id = a.actor_id LEFT JOIN users u2 ON u2.id = a.effective_user_id";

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

void auditScope(const User& viewer, sql::Where& w) {
  if (viewer.Role == "customer") {
    w.add("a.effective_user_id = " + w.arg(viewer.ID) + "::uuid");
  } else if (viewer.Role == "reseller") {
    auto id = w.arg(viewer.ID);
    w.add("(a.effective_user_id = " + id + "::uuid OR u2.parent_id = " + id + "::uuid)");
  }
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
  sql::Where w;
  auditScope(viewer, w);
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
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    Page<AuditRow> page;
    page.total = sql::run(tx, std::string("SELECT count(*)") + kAuditJoins + w.clause(), w).at(0).at(0).as<int64_t>();
    auto pw = w;
    auto lo = pw.limitOffset(limit, offset);
    page.items = scanRows(sql::run(tx, kAuditSelect + w.clause() + " ORDER BY a.id DESC" + lo, pw));
    return page;
  });
}

std::vector<std::string> AuditStore::AuditCategories(const Context& ctx, const User& viewer) {
  sql::Where w;
  auditScope(viewer, w);
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    std::vector<std::string> out;
    for (const auto& r : sql::run(tx,
                                   "SELECT DISTINCT split_part(a.action, '.', 1) AS c FROM audit_log a "
                                   "LEFT JOIN users u2 ON u2.id = a.effective_user_id" +
                                       w.clause() + " ORDER BY c",
                                   w))
      out.push_back(sql::text(r[0]));
    return out;
  });
}

std::vector<AuditRow> AuditStore::ListAudit(const Context& ctx, const User& viewer, int64_t n) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    std::string q = kAuditSelect;
    std::string order = " ORDER BY a.id DESC LIMIT $1";
    if (viewer.Role == "customer")
      return scanRows(sql::run(tx, q + " WHERE a.effective_user_id = $2::uuid" + order, n, viewer.ID));
    if (viewer.Role == "reseller")
      return scanRows(sql::run(tx, 
          q + " WHERE a.effective_user_id = $2::uuid OR u2.parent_id = $2::uuid" + order, n, viewer.ID));
    return scanRows(sql::run(tx, q + order, n));
  });
}

}  // namespace velqor::store
