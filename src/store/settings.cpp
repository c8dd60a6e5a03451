#include "store/settings.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "pg/listener.h"
#include "store/sql.h"

namespace velqor::store {

namespace {

constexpr const char* kReadOne = "SELECT value #>> '{}' FROM settings WHERE key = $1";
constexpr const char* kReadAll = "SELECT key, value #>> '{}' FROM settings";

// How the listener's connection shows in pg_stat_activity.
constexpr const char* kListenerName = "velqor_settings_listener";

using Values = std::map<std::string, std::string, std::less<>>;

}  // namespace

// The settings in memory and the listener that keeps them current. values is
// set only while the listener is connected and LISTENing and has read the
// table after it began to listen, so no write is missed; every write of this
// process bumps gen, and a read of the table that such a write overtook is
// made again.
struct SettingsStore::Cache {
  std::shared_mutex mu;  // every page reads under it: readers share it
  std::optional<Values> values;
  uint64_t gen = 0;
  std::unique_ptr<pg::Listener> listener;  // under mu; made at the first read
  std::atomic<bool> started{false};        // listener is made

  std::optional<std::optional<std::string>> get(const std::string& key) {
    std::shared_lock lk(mu);
    if (!values) return std::nullopt;
    auto it = values->find(key);
    if (it == values->end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  void wrote(const std::string& key, const std::string& value) {
    std::lock_guard lk(mu);
    gen++;
    if (values) (*values)[key] = value;
  }

  void drop() {
    std::lock_guard lk(mu);
    gen++;
    values.reset();
  }

  // Reads the whole table until no write of this process overtook the read.
  void load(pqxx::connection& c) {
    for (;;) {
      uint64_t g;
      {
        std::lock_guard lk(mu);
        g = gen;
      }
      Values fresh;
      {
        pqxx::nontransaction tx(c);
        for (const auto& r : sql::run(tx, kReadAll)) fresh[sql::text(r[0])] = sql::text(r[1]);
      }
      std::lock_guard lk(mu);
      if (gen == g) {
        values = std::move(fresh);
        return;
      }
    }
  }

  void start(const std::string& dsn, const log::Logger& log) {
    if (started.load(std::memory_order_acquire)) return;
    std::lock_guard lk(mu);
    if (listener) return;
    pg::Listener::Hooks h;
    h.ready = [this](pqxx::connection& c) { load(c); };
    // Another writer's change: read the table again. Until that read is
    // done, the values held stay in use (this process's own writes are
    // already in them), so a change does not send every page's reads to the
    // database at once.
    h.changed = [this](pqxx::connection& c, const std::vector<std::string>&) { load(c); };
    // Answered from the database until the listener is back.
    h.lost = [this] { drop(); };
    listener = std::make_unique<pg::Listener>(dsn, kListenerName, kSettingsChannel, std::move(h), log);
    listener->start();
    started.store(true, std::memory_order_release);
  }

  ~Cache() {
    // The listener's thread goes before the values it writes.
    std::unique_ptr<pg::Listener> l;
    {
      std::lock_guard lk(mu);
      l = std::move(listener);
    }
  }
};

SettingsStore::SettingsStore() : cache_(std::make_unique<Cache>()) {}

SettingsStore::~SettingsStore() = default;

std::optional<std::string> SettingsStore::Setting(const Context& ctx, const std::string& key) {
  cache_->start(pool().dsn(), logger());
  if (auto v = cache_->get(key)) return *v;
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) -> std::optional<std::string> {
    auto r = sql::run(tx, kReadOne, key);
    if (r.empty()) return std::nullopt;
    return sql::text(r[0][0]);
  });
}

void SettingsStore::SetSetting(const Context& ctx, const std::string& key, const std::string& value) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run(tx,
             "WITH w AS (INSERT INTO settings (key, value) VALUES ($1, to_jsonb($2::text)) "
             "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = now() RETURNING key) "
             "SELECT pg_notify('" + std::string(kSettingsChannel) + "', key) FROM w",
             key, value);
  });
  cache_->wrote(key, value);
}

bool SettingsStore::SettingsCached() const {
  std::lock_guard lk(cache_->mu);
  return cache_->values.has_value();
}

}  // namespace velqor::store
