#include "store/settings.h"

#include "store/sql.h"

namespace velqor::store {

std::optional<std::string> SettingsStore::Setting(const Context& ctx, const std::string& key) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) -> std::optional<std::string> {
    auto r = sql::run(tx, "SELECT value #>> '{}' FROM settings WHERE key = $1", key);
    if (r.empty()) return std::nullopt;
    return sql::text(r[0][0]);
  });
}

void SettingsStore::SetSetting(const Context& ctx, const std::string& key, const std::string& value) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "INSERT INTO settings (key, value) VALUES ($1, to_jsonb($2::text)) "
                    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()",
                    key, value);
  });
}

}  // namespace velqor::store
