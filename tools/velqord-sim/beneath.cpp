// File access confined beneath a home folder (see beneath.h).
#include "beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/strings.h"

namespace velqord_sim {

// Turns a path from a request into an open folder and a last name, so that files are reached
// through descriptors and not through path strings. The home is opened first, and the folders
// beneath it are resolved from that descriptor by the kernel. Failed system calls are thrown as a
// Refusal made from errno. Descriptors are owned by Fd, whose move assignment closes the one it
// held; the walk that makes missing folders relies on this to let go of each folder as it steps
// down.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Refusal refusalOf(int err, const std::string& what) {
  switch (err) {
    // EXDEV is the kernel's answer when a path would leave the folder under RESOLVE_BENEATH.
    case EXDEV:
    case ELOOP:
      return {403, what + ": path leads outside the home folder"};
    case ENOENT:
      return {404, what + ": no such file or directory"};
    case EEXIST:
    case ENOTEMPTY:
      return {409, what + ": already exists"};
    case EISDIR:
      return {400, what + ": is a directory"};
    case ENOTDIR:
      return {400, what + ": not a directory"};
    case EACCES:
    case EPERM:
      return {403, what + ": permission denied"};
    case ENOSPC:
    case EDQUOT:
      return {507, what + ": no space left"};
    default:
      return {500, what + ": " + std::strerror(err)};
  }
}

Fd openHome(Sim& s, const std::string& user) {
  // The name becomes part of a path here, so it is checked before anything is created.
  checkName("user", user);
  auto home = s.root / "home" / user;
  std::filesystem::create_directories(home);
  int fd = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw refusalOf(errno, "home folder");
  return Fd(fd);
}

Fd openBeneath(int dir, const std::string& rel, int flags, unsigned mode) {
  // c_str() ends at the first NUL, so the kernel would open a shorter path than the one given.
  if (rel.find('\0') != std::string::npos) throw Refusal{400, "invalid path"};
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // openat2 fails with EINVAL when a mode is given without a flag that creates.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  // The kernel returns EAGAIN when a rename or mount elsewhere disturbs the lookup of ".."; trying
  // again is the expected response.
  do {
    fd = ::syscall(SYS_openat2, dir, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  if (fd < 0) throw refusalOf(errno, rel);
  return Fd(static_cast<int>(fd));
}

Leaf openParent(int home, const std::string& rel, bool make) {
  // The panel sends cleaned relative paths; anything else is refused here
  // rather than interpreted.
  auto clean = velqor::str::cleanPath("/" + rel);
  if (clean == "/") throw Refusal{400, "missing path"};
  // "a/b/c.txt" is cleaned to "/a/b/c.txt", giving dir "a/b" and name "c.txt"; "f" gives an empty
  // dir.
  auto slash = clean.rfind('/');
  std::string dir = clean.substr(1, slash == 0 ? 0 : slash - 1);
  std::string name = clean.substr(slash + 1);
  // Cleaning has already folded ".." away, so the raw path is searched; "a..b" passes.
  if (rel.starts_with("/") || rel.find("..") != std::string::npos) {
    for (auto part : velqor::str::split(rel, "/"))
      if (part == "..") throw Refusal{403, rel + ": path leads outside the home folder"};
  }
  if (make && !dir.empty()) {
    // A duplicate, because at is closed at each step and the caller keeps home.
    Fd at(::dup(home));
    for (auto part : velqor::str::split(dir, "/")) {
      std::string p(part);
      // An existing entry is fine here; if it is not a folder, the open below refuses it.
      if (::mkdirat(at.get(), p.c_str(), 0755) < 0 && errno != EEXIST) throw refusalOf(errno, dir);
      at = openBeneath(at.get(), p, O_PATH | O_DIRECTORY);
    }
    return {std::move(at), name};
  }
  return {openBeneath(home, dir.empty() ? "." : dir, O_PATH | O_DIRECTORY), name};
}

void removeAt(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) throw refusalOf(errno, name);
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw refusalOf(errno, name);
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      throw refusalOf(errno, name);
    }
    // Names are gathered before anything is deleted, since removing entries during readdir can
    // disturb the listing.
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    try {
      for (const auto& n : names) removeAt(::dirfd(d), n);
    } catch (...) {
      ::closedir(d);
      throw;
    }
    ::closedir(d);
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) < 0) throw refusalOf(errno, name);
    return;
  }
  if (::unlinkat(dir, name.c_str(), 0) < 0) throw refusalOf(errno, name);
}

}  // namespace velqord_sim
