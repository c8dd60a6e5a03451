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
  // The socket while connected and listening, else -1; busy while a batch of
  // notifications is read and handled (see quiet()).
  std::atomic<int> fd{-1};
  std::atomic<bool> busy{false};
  std::jthread thread;

  ~State() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
    if (wake >= 0) ::close(wake);
  }

  // Waits until fd is readable, the timeout passes (-1: none) or a stop is
  // asked; false on the stop.
  bool wait(int sock, int timeoutMs) {
    pollfd p[2] = {{wake, POLLIN, 0}, {sock, POLLIN, 0}};
    int n = ::poll(p, sock >= 0 ? 2 : 1, timeoutMs);
    if (n < 0 && errno != EINTR) return false;
    return !(p[0].revents & POLLIN);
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
        std::vector<std::string> got;
        Receiver r(c, channel, got);  // LISTEN before ready's read: no write falls between
        busy = true;
        hooks.ready(c);
        fd = c.sock();
        if (down) log->info("database listener connected again", {{"channel", channel}});
        down = false;
        backoff = std::chrono::milliseconds(100);
        while (!stop.stop_requested()) {
          busy = true;
          // Notifications that came in with a reply already sit in libpq's
          // buffer, where poll() cannot see them: collect first.
          c.get_notifs();  // runs the receiver; throws once the connection broke
          if (!c.is_open()) throw pqxx::broken_connection();
          if (!got.empty()) {
            auto batch = std::move(got);
            got.clear();
            hooks.changed(c, batch);
            continue;  // what came in meanwhile is handled before the socket is trusted
          }
          busy = false;
          if (!wait(c.sock(), -1)) break;
        }
        fd = -1;
      } catch (const std::exception& e) {
        fd = -1;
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

}  // namespace velqor::pg
