#include "store/settings.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "store/sql.h"

namespace velqor::store {

namespace {

constexpr const char* kReadOne = "SELECT value #>> '{}' FROM settings WHERE key = $1";
constexpr const char* kReadAll = "SELECT key, value #>> '{}' FROM settings";

// How the listener's connection shows in pg_stat_activity.
constexpr const char* kListenerName = "velqor_settings_listener";

using Values = std::map<std::string, std::string, std::less<>>;

}  // namespace

// The settings in memory and the thread that keeps them current. values is
// set only while the listener is connected and LISTENing and has read the
// table after it began to listen, so no write is missed; every write of this
// process bumps gen, and a read of the table that such a write overtook is
// made again.
struct SettingsStore::Cache {
  std::mutex mu;
  std::optional<Values> values;
  uint64_t gen = 0;
  bool started = false;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // written when the listener must stop
  std::jthread listener;

  ~Cache() {
    if (listener.joinable()) {
      listener.request_stop();
      listener.join();
    }
    if (wake >= 0) ::close(wake);
  }

  std::optional<std::optional<std::string>> get(const std::string& key) {
    std::lock_guard lk(mu);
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

  // Waits until fd is readable, the timeout passes (-1: none) or a stop is
  // asked; false on the stop.
  bool wait(int fd, int timeoutMs) {
    pollfd p[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
    int n = ::poll(p, fd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0 && errno != EINTR) return false;
    return !(p[0].revents & POLLIN);
  }

  struct Receiver : pqxx::notification_receiver {
    Receiver(pqxx::connection& c, bool& changed) : notification_receiver(c, kSettingsChannel), changed(changed) {}
    void operator()(const std::string&, int) override { changed = true; }
    bool& changed;
  };

  void run(std::stop_token st, std::string dsn) {
    std::stop_callback onStop(st, [this] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
    auto backoff = std::chrono::milliseconds(100);
    while (!st.stop_requested()) {
      try {
        pqxx::connection c(dsn + " application_name=" + kListenerName);
        bool changed = false;
        Receiver r(c, changed);  // LISTEN before the read: no write falls between
        load(c);
        backoff = std::chrono::milliseconds(100);
        while (!st.stop_requested()) {
          // Notifications that came in with the read's reply already sit in
          // libpq's buffer, where poll() cannot see them: collect first.
          c.get_notifs();  // runs the receiver; throws once the connection broke
          if (!c.is_open()) throw pqxx::broken_connection();
          if (changed) {
            // Another writer's change: read the table again. Until that read
            // is done, the values held stay in use (this process's own writes
            // are already in them), so a change does not send every page's
            // reads to the database at once.
            changed = false;
            load(c);
            continue;
          }
          if (!wait(c.sock(), -1)) return;
        }
      } catch (const std::exception&) {
        // The connection or a read failed: answer from the database until
        // the listener is back.
        drop();
      }
      if (!wait(-1, static_cast<int>(backoff.count()))) return;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
  }
};

SettingsStore::SettingsStore() : cache_(std::make_unique<Cache>()) {}

SettingsStore::~SettingsStore() = default;

std::optional<std::string> SettingsStore::Setting(const Context& ctx, const std::string& key) {
  {
    std::lock_guard lk(cache_->mu);
    if (!cache_->started) {
      cache_->started = true;
      cache_->listener = std::jthread([c = cache_.get(), dsn = pool().dsn()](std::stop_token st) { c->run(st, dsn); });
    }
  }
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
