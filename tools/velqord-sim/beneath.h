// File access confined beneath an account's home folder, for the file
// operations and both file streams. Every path is resolved by the kernel
// relative to an open folder with RESOLVE_BENEATH: a symbolic link (or "..",
// or an absolute path) that leads out of the home fails the open itself, so
// there is no window between a check and the open. Folders are opened as
// descriptors and the last element is acted on with the *at calls, which do
// not follow a link in that last element.
#pragma once

#include <string>

#include "sim.h"

namespace velqord_sim {

// An open descriptor, closed with the object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// The home folder of user (<root>/home/<user>), made when missing.
Fd openHome(Sim& s, const std::string& user);

// Opens rel beneath the folder dir (openat2 with RESOLVE_BENEATH and no
// magic links); mode is used with O_CREAT. Refusals: 403 for a path that
// leads out, 404 for a missing one, 400 for a folder where a file is meant.
Fd openBeneath(int dir, const std::string& rel, int flags, unsigned mode = 0);

// The folder that holds the last element of rel and that element's name;
// the name is never empty, ".", ".." or the home itself (400 "missing path").
// With make, missing folders on the way are made (each one beneath).
struct Leaf {
  Fd dir;
  std::string name;
};
Leaf openParent(int home, const std::string& rel, bool make = false);

// Removes name in dir; a folder with everything below it. Never follows a
// link: a link is removed itself.
void removeAt(int dir, const std::string& name);

// An errno of a file call as the agent's refusal ("<what>: <text>").
Refusal refusalOf(int err, const std::string& what);

}  // namespace velqord_sim
