// Serializer: one whole-configuration push of a kind at a time.
//
// Some agent operations take the complete configuration of an area at once
// (the panel's domain aliases, the mail server, the FTP logins, the catch-all
// web server, remote database access), built from what the store holds at
// that moment. Two such pushes that overlap can land in the wrong order and
// leave the agent with the older state. A pusher that reads the state and
// sends it inside run() for its kind cannot be overtaken: the push that reads
// last also lands last, so the newest state wins. Nothing about what is sent
// changes, and every caller still gets its own push's outcome.
//
// One Serializer lives on the Server; kinds are free texts, by convention the
// agent operation's name ("panel.domains.apply", "mail.sync", "ftp.sync").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace velqor {

class Serializer {
 public:
  // Holding a Turn means no other push of the kind runs; it ends when the
  // Turn is destroyed.
  class Turn {
   public:
    Turn(Turn&& o) noexcept : lane_(std::exchange(o.lane_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class Serializer;
    struct Lane;
    explicit Turn(Lane* l) : lane_(l) {}
    Lane* lane_;
  };

  Serializer();
  ~Serializer();
  Serializer(const Serializer&) = delete;
  Serializer& operator=(const Serializer&) = delete;

  // Waits until it is this caller's turn for the kind (in the order the
  // callers arrived), or throws the context's error (ErrCanceled,
  // ErrDeadlineExceeded) when ctx is done first; a caller that gives up
  // does not hold up those behind it.
  Turn enter(const Context& ctx, std::string_view kind);

  // Runs push during the caller's turn and returns what it returns; what it
  // throws passes through after the turn has ended.
  template <class F>
  decltype(auto) run(const Context& ctx, std::string_view kind, F&& push) {
    Turn turn = enter(ctx, kind);
    return std::forward<F>(push)();
  }

 private:
  std::mutex mu_;  // guards lanes_ (the map, not the lanes)
  std::map<std::string, std::unique_ptr<Turn::Lane>, std::less<>> lanes_;
};

}  // namespace velqor
