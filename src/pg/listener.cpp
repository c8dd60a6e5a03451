#include "pg/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <pqxx/pqxx>
#include <stop_token>
#include <thread>

#include "pg/pool.h"

namespace velqor::pg {

struct Listener::State {
  std::string dsn, name, channel;
  Hooks hooks;
  const log::Logger* log;
  std::once_flag started;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // written when the thread must stop
  int kick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // written when a caller found the connection broken
  // The socket while connected and listening, else -1; busy while a batch of
  // notifications is read and handled (see quiet()).
  std::atomic<int> fd{-1};
  std::atomic<bool> busy{false};
  // Notifications are read and handled under connMu, by the listener's
  // thread or by a caller of catchUp(): libpq's connection is not for two
  // threads at once. conn is set under it while connected; got is what the
  // receiver collected; broken says that a caller found the connection
  // broken (why), which the listener's thread then handles as its own
  // failure.
  std::mutex connMu;
  pqxx::connection* conn = nullptr;
  std::vector<std::string> got;
  bool broken = false;
  std::string brokenWhy;
  std::jthread thread;

  ~State() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
    if (wake >= 0) ::close(wake);
    if (kick >= 0) ::close(kick);
  }

  // Waits until fd is readable, a caller kicks, the timeout passes (-1:
  // none) or a stop is asked; false on the stop.
  bool wait(int sock, int timeoutMs) {
    pollfd p[3] = {{wake, POLLIN, 0}, {kick, POLLIN, 0}, {sock, POLLIN, 0}};
    int n = ::poll(p, sock >= 0 ? 3 : 2, timeoutMs);
    if (n < 0 && errno != EINTR) return false;
    if (p[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(kick, &v, sizeof v);
    }
    return !(p[0].revents & POLLIN);
  }

  // Under connMu: reads and handles what came in until nothing is left.
  // Throws when the connection broke (or the hook failed).
  void drain(pqxx::connection& c) {
    if (broken) throw pqxx::broken_connection(brokenWhy);
    busy = true;
    for (;;) {
      // Notifications that came in with a reply already sit in libpq's
      // buffer, where poll() cannot see them: collect first.
      c.get_notifs();  // runs the receiver; throws once the connection broke
      if (!c.is_open()) throw pqxx::broken_connection();
      if (got.empty()) break;
      auto batch = std::move(got);
      got.clear();
      hooks.changed(c, batch);  // what came in meanwhile is handled before the socket is trusted
    }
    busy = false;
  }

  struct Receiver : pqxx::notification_receiver {
    Receiver(pqxx::connection& c, const std::string& channel, std::vector<std::string>& got)
        : notification_receiver(c, channel), got(got) {}
    void operator()(const std::string& payload, int) override { got.push_back(payload); }
    std::vector<std::string>& got;
  };

  void run(std::stop_token stop) {
    std::stop_callback onStop(stop, [this] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
    auto backoff = std::chrono::milliseconds(100);
    bool down = false;  // a failure was logged and no recovery since
    while (!stop.stop_requested()) {
      try {
        pqxx::connection c(withApplicationName(dsn, name));
        got.clear();
        Receiver r(c, channel, got);  // LISTEN before ready's read: no write falls between
        // Callers let go of the connection before it closes (declared after
        // it, so it goes first).
        struct Detach {
          State* s;
          ~Detach() {
            std::lock_guard lk(s->connMu);
            s->conn = nullptr;
            s->fd = -1;
          }
        } detach{this};
        busy = true;
        hooks.ready(c);
        const int sock = c.sock();
        {
          std::lock_guard lk(connMu);
          broken = false;
          conn = &c;
          fd = sock;
        }
        if (down) log->info("database listener connected again", {{"channel", channel}});
        down = false;
        backoff = std::chrono::milliseconds(100);
        while (!stop.stop_requested()) {
          {
            std::lock_guard lk(connMu);
            drain(c);
          }
          if (!wait(sock, -1)) break;
        }
      } catch (const std::exception& e) {
        hooks.lost();
        if (!down)
          log->warn("database listener failed; reading from the database until it is back",
                    {{"channel", channel}, {"err", e}});
        down = true;
      }
      busy = false;
      if (stop.stop_requested() || !wait(-1, static_cast<int>(backoff.count()))) return;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
  }
};

Listener::Listener(std::string dsn, std::string name, std::string channel, Hooks hooks, const log::Logger& log)
    : st_(std::make_unique<State>()) {
  st_->dsn = std::move(dsn);
  st_->name = std::move(name);
  st_->channel = std::move(channel);
  st_->hooks = std::move(hooks);
  st_->log = &log;
}

Listener::~Listener() = default;

void Listener::start() {
  std::call_once(st_->started, [s = st_.get()] { s->thread = std::jthread([s](std::stop_token t) { s->run(t); }); });
}

bool Listener::quiet() const {
  int sock = st_->fd.load();
  if (sock < 0) return false;
  // The socket first, then busy: the thread marks itself busy before it
  // reads, so a notification is either still unread or seen as busy.
  pollfd p{sock, POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) return false;
  return !st_->busy.load() && st_->fd.load() == sock;
}

bool Listener::catchUp() {
  State& s = *st_;
  int sock = s.fd.load();
  if (sock < 0) return false;
  // Nothing unread and nothing being handled: the common case, one poll.
  pollfd p{sock, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0 && !s.busy.load()) return s.fd.load() == sock;
  // Else read it here, or wait for the batch the listener's thread handles.
  std::lock_guard lk(s.connMu);
  if (!s.conn || s.fd.load() != sock) return false;
  try {
    s.drain(*s.conn);
    return true;
  } catch (const std::exception& e) {
    // The listener's thread reports it and connects again; until then the
    // callers read the database. libpq may have closed the socket: nobody
    // polls its number any more.
    s.broken = true;
    s.brokenWhy = e.what();
    s.fd = -1;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s.kick, &one, sizeof one);
    return false;
  }
}

}  // namespace velqor::pg
