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
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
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

  // run() for a push that reads the whole state when its turn comes, so one
  // push serves every caller whose change was stored before it began.
  // Callers that arrive while a push of the kind runs (or waits for its
  // turn) do not each queue a push of their own: they wait together, and
  // the first of them runs the next push for all once the turn comes; its
  // state is read after every one of them arrived. Each caller gets that
  // push's result (a copy) or its exception. So a burst of changes costs
  // the push under way plus one more, one payload at a time, whatever the
  // number waiting. A caller whose context ends stops waiting with the
  // context's error; the push it joined goes on for the others, and when
  // the one who was to run it gives up, the others start over.
  template <class F>
  auto share(const Context& ctx, std::string_view kind, F&& push) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      shared(ctx, kind, [&]() -> std::shared_ptr<const void> {
        push();
        return nullptr;
      });
    } else {
      auto r = shared(ctx, kind, [&]() -> std::shared_ptr<const void> { return std::make_shared<const R>(push()); });
      return R(*std::static_pointer_cast<const R>(r));
    }
  }

 private:
  struct Batch;
  std::shared_ptr<const void> shared(const Context& ctx, std::string_view kind,
                                     const std::function<std::shared_ptr<const void>()>& push);
  // Later callers no longer join b (when it is still the kind's open batch).
  void close(std::string_view kind, const std::shared_ptr<Batch>& b);

  std::mutex mu_;  // guards lanes_ and open_ (the maps, not what they point to)
  std::map<std::string, std::unique_ptr<Turn::Lane>, std::less<>> lanes_;
  // Per kind, the push that callers join until it takes its turn.
  std::map<std::string, std::shared_ptr<Batch>, std::less<>> open_;
};

}  // namespace velqor
