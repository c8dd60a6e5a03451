// The logged end of a failed undo (see saga.h).
#include "web/core/saga.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

namespace velqor::web {

void logUndoFailed(const Server& s, std::string_view what, const std::exception_ptr& pushErr,
                   const std::exception& undoErr) {
  s.logger().error("undo failed: store and host may disagree",
                   {{"what", what}, {"cause", pushErr}, {"err", undoErr}});
}

namespace {

// The kinds whose retry loop runs now.
struct pendingRetries {
  std::mutex mu;
  std::set<std::string> kinds;  // guarded by mu
};

}  // namespace

std::string pushOrRetry(const Server& s, const Context& ctx, const std::string& kind,
                        std::function<void(const Context&)> push) {
  try {
    push(ctx);
    return "";
  } catch (const std::exception& e) {
    s.logger().error("push after delete failed; retrying", {{"what", kind}, {"err", e}});
  }
  auto& pending = s.areaState<pendingRetries>();
  {
    std::lock_guard lk(pending.mu);
    if (!pending.kinds.insert(kind).second) return " The server still has it; retrying.";
  }
  s.background([&s, &pending, kind, push = std::move(push)](const Context& task) {
    auto wait = std::chrono::seconds(2);
    for (;;) {
      if (!task.sleep(wait)) break;
      try {
        push(task);
        s.logger().info("push after delete went through", {{"what", kind}});
        break;
      } catch (const std::exception& e) {
        s.logger().error("push after delete failed; retrying", {{"what", kind}, {"err", e}});
      }
      wait = std::min<std::chrono::seconds>(wait * 2, std::chrono::minutes(5));
    }
    std::lock_guard lk(pending.mu);
    pending.kinds.erase(kind);
  });
  return " The server still has it; retrying.";
}

}  // namespace velqor::web
