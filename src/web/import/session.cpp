// The import's session: see session.h.
#include "web/import/session.h"

#include <cstdarg>
#include <cstdio>

#include "web/core/server.h"

namespace velqor::web {

// Drops only the session's reference to the inventory; a worker that holds its own copy of the
// pointer can still read it.
void importState::reset() {
  Job.clear();
  Host.clear();
  Fingerprint.clear();
  Inv.reset();
  Running = false;
  Finished = false;
  Log.clear();
  Tasks.clear();
  // The passwords in clear go with the connection they were made for.
  Passwords.clear();
}

importState& importSession(const Server& s) { return s.areaState<importState>(); }

void importState::add(Time at, const char* level, const char* fmt, ...) {
  // The first vsnprintf measures and the second writes. A va_list cannot be walked twice, hence
  // the copy. For "%s: %d" with "ab" and 5 it measures 5, and the second call gets 6 to fit the
  // terminator. An encoding error or empty result gives an empty text. The lock is taken only
  // after formatting.
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  std::lock_guard lk(mu);
  Log.push_back({at, level, std::move(text)});
}

void importState::password(std::string account, std::string pw) {
  std::lock_guard lk(mu);
  Passwords.push_back({std::move(account), std::move(pw)});
}

std::vector<store::User> importAccounts(const Server& s, const Context& ctx) {
  try {
    return s.store().ListUsers(ctx, store::Everyone());
  } catch (const std::exception& e) {
    s.logger().warn("import accounts", {{"err", e}});
    return {};
  }
}

std::vector<store::User> resellers(const std::vector<store::User>& accounts) {
  std::vector<store::User> out;
  // An absent home folder and an empty one both rule a reseller out.
  for (const auto& u : accounts)
    if (u.Role == "reseller" && u.HomeDir && !u.HomeDir->empty()) out.push_back(u);
  return out;
}

}  // namespace velqor::web
