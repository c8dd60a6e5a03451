#include "auth/limiter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace velqor::auth {

Limiter::Limiter(std::string resetFile, NowFn nowFn) : ResetFile(std::move(resetFile)), now(std::move(nowFn)) {
  if (!now) now = [] { return Clock::now(); };
}

const std::deque<Limiter::Clock::time_point>* Limiter::prune(const std::string& key) {
  auto it = failures.find(key);
  if (it == failures.end()) return nullptr;
  auto cutoff = now() - window;
  auto& list = it->second;
  std::erase_if(list, [&](Clock::time_point t) { return t <= cutoff; });
  if (list.empty()) {
    failures.erase(it);
    return nullptr;
  }
  return &list;
}

void Limiter::sweep() {
  auto t = now();
  if (t >= lastSweep && t - lastSweep < std::chrono::minutes(1)) return;
  lastSweep = t;
  auto cutoff = t - window;
  std::erase_if(failures, [&](const auto& entry) { return entry.second.empty() || entry.second.back() <= cutoff; });
}

bool Limiter::Blocked(const std::string& key) {
  std::lock_guard lock(mu);
  applyResets();
  sweep();
  auto list = prune(key);
  return list && list->size() >= max;
}

void Limiter::Fail(const std::string& key) {
  std::lock_guard lock(mu);
  sweep();
  prune(key);
  failures[key].push_back(now());
}

std::optional<Limiter::Attempt> Limiter::Reserve(std::vector<std::string> keys) {
  std::lock_guard lock(mu);
  applyResets();
  sweep();
  for (const auto& key : keys) {
    auto list = prune(key);
    if (list && list->size() >= max) return std::nullopt;
  }
  Attempt a{std::move(keys), now()};
  for (const auto& key : a.keys) failures[key].push_back(a.at);
  return a;
}

void Limiter::Withdraw(const Attempt& a) {
  std::lock_guard lock(mu);
  for (const auto& key : a.keys) {
    auto it = failures.find(key);
    if (it == failures.end()) continue;
    auto& list = it->second;
    // The newest equal instant: later failures are appended after it.
    for (auto i = list.rbegin(); i != list.rend(); ++i) {
      if (*i == a.at) {
        list.erase(std::next(i).base());
        break;
      }
    }
    if (list.empty()) failures.erase(it);
  }
}

size_t Limiter::Keys() {
  std::lock_guard lock(mu);
  return failures.size();
}

void Limiter::Reset(const std::string& key) {
  std::lock_guard lock(mu);
  failures.erase(key);
}

namespace {

// The whole content of a regular file; false for anything else. The file is
// opened without blocking, so a FIFO or a device at the path cannot stall the
// limiter (and every sign-in with it).
bool readRegularFile(const std::string& path, struct stat& st, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

void Limiter::applyResets() {
  if (ResetFile.empty()) return;
  struct stat st {};
  if (::stat(ResetFile.c_str(), &st) != 0) return;
  if (resetApplied && st.st_mtim.tv_sec == resetModSec && st.st_mtim.tv_nsec == resetModNsec) return;
  std::string text;
  struct stat opened {};
  if (!readRegularFile(ResetFile, opened, text)) return;
  std::vector<std::pair<std::string, int64_t>> entries;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return;
    for (auto& [k, v] : j.items()) {
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        entries.emplace_back(k, v.get<int64_t>());
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
        entries.emplace_back(k, static_cast<int64_t>(v.get<uint64_t>()));
      } else {
        return;  // not an object of integers: tried again at the next check
      }
    }
  } catch (const nlohmann::json::exception&) {
    return;
  }
  // The modification time of the file that was read (it may have been
  // replaced between stat and open).
  resetApplied = true;
  resetModSec = opened.st_mtim.tv_sec;
  resetModNsec = opened.st_mtim.tv_nsec;
  for (const auto& [key, ms] : entries) {
    auto it = failures.find(key);
    if (it == failures.end()) continue;
    // Failures strictly after ms + 1 millisecond stay. Compared in
    // nanoseconds since the epoch, wide enough for any 64-bit value.
    __int128 limit = (static_cast<__int128>(ms) + 1) * 1000000;
    auto& list = it->second;
    std::erase_if(list, [&](Clock::time_point t) {
      return static_cast<__int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) <=
             limit;
    });
    if (list.empty()) failures.erase(it);
  }
}

}  // namespace velqor::auth
