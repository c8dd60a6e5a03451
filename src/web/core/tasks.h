// Short tasks that requests start and do not wait for. They run under a
// context of their own that the server cancels when it goes, and the server
// waits for them before its members go.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "web/core/server.h"

namespace velqor::web {

struct Server::taskGroup {
  explicit taskGroup(const log::Logger& l) : log(l) {}
  const log::Logger& log;
  Context ctx = Context::background().withCancel();
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  ~taskGroup() {
    ctx.cancel();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running == 0; });
  }

  void go(std::function<void(const Context&)> fn) {
    {
      std::lock_guard lk(mu);
      running++;
    }
    try {
      std::thread([this, fn = std::move(fn)] {
        try {
          fn(ctx);
        } catch (...) {
          // Nobody waits for the task's answer: its failure is said here.
          log.error("background task", {{"err", std::current_exception()}});
        }
        done();
      }).detach();
    } catch (...) {
      // No thread: nothing will count the task out, and the server's stop
      // would wait for it for ever.
      done();
      throw;
    }
  }

 private:
  void done() {
    std::lock_guard lk(mu);
    running--;
    cv.notify_all();
  }
};

}  // namespace velqor::web
