#include "store/sessions.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "pg/listener.h"
#include "store/sql.h"
#include "store/user_rows.h"
#include "store/values.h"

namespace velqor::store {

namespace {

constexpr size_t kUserAgentMax = 300;

constexpr const char* kSessionColumns =
    "s.token_hash, s.user_id::text, s.impersonation_stack::text[], s.created_at, s.expires_at";
constexpr pqxx::row::size_type kSessionCount = 5;
constexpr pqxx::row::size_type kUserCount = 25;  // userColumns()

Session scanSession(const pqxx::row& r) {
  Session s;
  s.TokenHash = sql::bytes(r[0]);
  s.UserID = sql::text(r[1]);
  s.ImpersonationStack = sql::parseArray(r[2]);
  s.CreatedAt = sql::timeOf(r[3]);
  s.ExpiresAt = sql::timeOf(r[4]);
  return s;
}

const std::string& signedInQuery() {
  static const std::string q =
      std::string("SELECT ") + kSessionColumns + ", u.id IS NOT NULL, " + userColumns("u", "p") +
      ", r.id IS NOT NULL, " + userColumns("r", "rp") +
      // One index probe into sites per own domain: a plain join lets the
      // planner hash every site of the server (2 ms a page at 10,000).
      ", ARRAY(SELECT d.name::text FROM domains d"
      " CROSS JOIN LATERAL (SELECT FROM sites st WHERE st.domain_id = d.id LIMIT 1) st"
      " WHERE d.user_id = s.user_id)"
      ", now()"  // the database's clock, for the copy kept in memory
      " FROM sessions s"
      " LEFT JOIN users u ON u.id = s.user_id LEFT JOIN packages p ON p.id = u.package_id"
      " LEFT JOIN users r ON r.id = s.impersonation_stack[1] LEFT JOIN packages rp ON rp.id = r.package_id"
      " WHERE s.token_hash = $1 AND s.expires_at > now()";
  return q;
}

// The index of the column after the site names: the database's now().
constexpr pqxx::row::size_type kSignedInCount = kSessionCount + 2 * (1 + kUserCount) + 1;

SignedIn scanSignedIn(const pqxx::row& row) {
  SignedIn out;
  out.Session = scanSession(row);
  constexpr pqxx::row::size_type user = kSessionCount, real = user + 1 + kUserCount;
  if (sql::boolean(row[user])) out.User = scanUser(row, user + 1);
  if (sql::boolean(row[real])) out.Real = scanUser(row, real + 1);
  // Sorted here: a thousand names sort in microseconds in memory, where
  // the database's sort cost a signed-in page about a millisecond.
  out.Domains = sql::parseArray(row[real + 1 + kUserCount]);
  std::sort(out.Domains.begin(), out.Domains.end());
  return out;
}

// What SignedInByHash keeps, in shards by the first byte of the hash so that
// requests of different sessions seldom meet on one lock.
constexpr size_t kShards = 16;
constexpr size_t kShardMax = 1024;  // sessions kept per shard; past it one makes room for the next
constexpr const char* kSignedInListener = "velqor_signed_in_listener";

}  // namespace

// Every change bumps gen and empties the shards; a read of the database that
// a change overtook (gen moved on while it ran) is not kept. Entries are
// trusted only while the listener follows the channel and has handled all
// that reached it.
struct SessionsStore::Cache {
  using Clock = std::chrono::steady_clock;
  struct Entry {
    SignedIn in;
    Clock::time_point until;  // the session's expiry, by the database's clock, on this one
  };
  struct Shard {
    std::shared_mutex mu;  // readers share it: one session's requests do not queue on each other
    std::unordered_map<std::string, Entry> m;
  };
  std::array<Shard, kShards> shards;
  std::atomic<uint64_t> gen{0};
  // The announcements the listener took last (transaction ids), for a
  // writer of this process that waits for its own.
  std::mutex seenMu;
  std::condition_variable seenCv;
  std::deque<std::string> seen;
  std::atomic<bool> live{false};
  std::mutex startMu;                      // guards the making of listener
  std::atomic<bool> started{false};        // listener is made
  std::unique_ptr<pg::Listener> listener;

  Shard& shard(const std::string& h) { return shards[h.empty() ? 0 : static_cast<uint8_t>(h[0]) % kShards]; }

  void clear() {
    gen.fetch_add(1);
    for (auto& s : shards) {
      std::lock_guard lk(s.mu);
      s.m.clear();
    }
  }

  void took(const std::vector<std::string>& payloads) {
    std::lock_guard lk(seenMu);
    for (const auto& p : payloads) seen.push_back(p);
    while (seen.size() > 1024) seen.pop_front();
    seenCv.notify_all();
  }

  // A change of this process (the notice of its transaction): what is kept
  // goes at once; then, for a short while at most, the writer waits until
  // its own listener has the announcement, which the listeners of the other
  // processes get at the same moment, so that the change holds there too by
  // the time its request answers.
  void changedHere(const std::string& notice) {
    clear();
    auto at = notice.find(kSignedInNotice);
    if (at == std::string::npos || !live.load()) return;
    std::string txid;
    for (size_t i = at + std::string_view(kSignedInNotice).size(); i < notice.size(); i++) {
      if (notice[i] >= '0' && notice[i] <= '9')
        txid += notice[i];
      else if (!txid.empty())
        break;
    }
    if (txid.empty()) return;
    std::unique_lock lk(seenMu);
    seenCv.wait_for(lk, std::chrono::milliseconds(100), [&] {
      return !live.load() || std::find(seen.begin(), seen.end(), txid) != seen.end();
    });
  }

  // What reached this process is handled first, on this thread if need be:
  // a change another process made before this request began holds here
  // once its announcement is on the listener's socket, without waiting for
  // the listener's thread to wake.
  bool trusted() const { return live.load() && started.load() && listener->catchUp(); }

  std::optional<SignedIn> get(const std::string& h) {
    if (!trusted()) return std::nullopt;
    auto& s = shard(h);
    std::shared_lock lk(s.mu);
    auto it = s.m.find(h);
    if (it == s.m.end() || Clock::now() >= it->second.until) return std::nullopt;  // put replaces an expired one
    return it->second.in;
  }

  void put(const std::string& h, const SignedIn& in, Clock::time_point until, uint64_t g) {
    auto& s = shard(h);
    std::lock_guard lk(s.mu);
    if (gen.load() != g || !live.load()) return;
    if (s.m.size() >= kShardMax) s.m.erase(s.m.begin());
    s.m.insert_or_assign(h, Entry{in, until});
  }

  void start(const std::string& dsn, const log::Logger& log) {
    if (started.load(std::memory_order_acquire)) return;
    std::lock_guard lk(startMu);
    if (listener) return;
    pg::Listener::Hooks hk;
    hk.ready = [this](pqxx::connection&) {
      clear();
      live = true;
    };
    hk.changed = [this](pqxx::connection&, const std::vector<std::string>& payloads) {
      clear();
      took(payloads);
    };
    hk.lost = [this] {
      live = false;
      clear();
      std::lock_guard lk(seenMu);
      seenCv.notify_all();
    };
    listener = std::make_unique<pg::Listener>(dsn, kSignedInListener, kSignedInChannel, std::move(hk), log);
    listener->start();
    started.store(true, std::memory_order_release);
  }
};

SessionsStore::SessionsStore() : signedIn_(std::make_unique<Cache>()) {}

SessionsStore::~SessionsStore() {
  // The listener's thread goes before what its hooks touch; the pool may
  // outlive the store.
  if (signedIn_) signedIn_->listener.reset();
  if (pool_) pool_->stopNotices();
}

void SessionsStore::watchSignedIn() {
  pool().onNotice(
      kSignedInNotice, [c = signedIn_.get()](const std::string& notice) { c->changedHere(notice); },
      "SET velqor.signed_in_notice = on");
}

bool SessionsStore::SignedInCached() const { return signedIn_->trusted(); }

void SessionsStore::CreateSession(const Context& ctx, const std::string& tokenHash, const std::string& userID,
                                  const std::vector<std::string>& stack, Time expires, const std::string& ip,
                                  const std::string& userAgent) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "INSERT INTO sessions (token_hash, user_id, impersonation_stack, expires_at, ip, user_agent) "
                    "VALUES ($1, $2::uuid, $3::uuid[], $4::timestamptz, $5::inet, $6)",
                    pqxx::binarystring(tokenHash), userID, sql::arrayLiteral(stack), sql::timeParam(expires),
                    sql::parseIP(ip), sql::cutUTF8(userAgent, kUserAgentMax));
  });
}

Session SessionsStore::SessionByHash(const Context& ctx, const std::string& tokenHash) {
  signedIn_->start(pool().dsn(), logger());
  if (auto in = signedIn_->get(tokenHash)) return std::move(in->Session);
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    return scanSession(sql::one(sql::run(tx, std::string("SELECT ") + kSessionColumns +
                                                 " FROM sessions s WHERE s.token_hash = $1 AND s.expires_at > now()",
                                             pqxx::binarystring(tokenHash))));
  });
}

SignedIn SessionsStore::SignedInByHash(const Context& ctx, const std::string& tokenHash) {
  signedIn_->start(pool().dsn(), logger());
  if (auto in = signedIn_->get(tokenHash)) return std::move(*in);
  const uint64_t g = signedIn_->gen.load();
  const auto before = Cache::Clock::now();
  Time dbNow;
  SignedIn in = pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    auto row = sql::one(sql::run(tx, signedInQuery(), pqxx::binarystring(tokenHash)));
    SignedIn out = scanSignedIn(row);
    dbNow = sql::timeOf(row[kSignedInCount]);
    return out;
  });
  // Measured from before the read, so the copy never outlives the row.
  signedIn_->put(tokenHash, in, before + (in.Session.ExpiresAt - dbNow), g);
  return in;
}


void SessionsStore::DeleteSession(const Context& ctx, const std::string& tokenHash) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "DELETE FROM sessions WHERE token_hash = $1", pqxx::binarystring(tokenHash));
  });
}

void SessionsStore::DeleteUserSessions(const Context& ctx, const std::string& userID) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "DELETE FROM sessions WHERE user_id = $1::uuid", userID);
  });
}

void SessionsStore::SwitchSession(const Context& ctx, const std::string& tokenHash, const std::string& userID,
                                  const std::vector<std::string>& stack) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "UPDATE sessions SET user_id = $2::uuid, impersonation_stack = $3::uuid[] WHERE token_hash = $1",
                    pqxx::binarystring(tokenHash), userID, sql::arrayLiteral(stack));
  });
}

void SessionsStore::PurgeExpiredSessions(const Context& ctx) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    sql::run0(tx, "DELETE FROM login_challenges WHERE expires_at < now()");
    sql::run0(tx, "DELETE FROM sessions WHERE expires_at < now()");
  });
}

}  // namespace velqor::store
