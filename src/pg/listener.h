// A database connection of its own that follows one NOTIFY channel, for a
// cache in memory that must see every write of every process on the
// database. Includes no libpqxx.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"

namespace pqxx {
class connect_direct;
template <typename CONNECTPOLICY>
class basic_connection_base;
using connection = basic_connection_base<connect_direct>;
}  // namespace pqxx

namespace velqor::pg {

// Connects, LISTENs on the channel, then calls ready (the follower reads what
// it keeps there: a write after the LISTEN cannot be missed), then changed
// after every batch of notifications. When the connection fails it calls
// lost (the follower stops trusting what it keeps) and connects again after
// a pause that grows from 0.1 s to 5 s. A failure is logged once, as a
// warning, and the recovery once; a listener that cannot connect is never
// silent. The hooks run on the listener's thread; an exception from ready or
// changed counts as a failure of the connection.
class Listener {
 public:
  struct Hooks {
    std::function<void(pqxx::connection&)> ready;
    std::function<void(pqxx::connection&, const std::vector<std::string>& payloads)> changed;
    std::function<void()> lost;
  };
  // name: the application_name the connection shows in pg_stat_activity.
  Listener(std::string dsn, std::string name, std::string channel, Hooks hooks, const log::Logger& log);
  ~Listener();  // stops the thread
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts the thread (once; later calls do nothing).
  void start();
  // Whether every notification that has reached this process is handled:
  // connected and listening, nothing unread on the socket, nothing being
  // handled. A poll without waiting; safe from any thread.
  bool quiet() const;
  // The same question, answered on the calling thread: what sits unread on
  // the socket is read and handled here and now (changed runs on this
  // thread, under the lock that the listener's thread takes for the same),
  // and a batch the listener's thread is handling is waited for. So when it
  // returns true, every notification that reached this process before the
  // call is handled. Costs one poll without waiting while nothing came in.
  // False while not connected and listening (or when the connection broke
  // just now: the listener's thread then connects again).
  bool catchUp();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace velqor::pg
