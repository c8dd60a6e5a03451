// Running a copy task on the receiving host: the dump into the loader, or a
// tar of the source folder into the owner's home.
#include "directadmin/copy.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <vector>

#include "base/strings.h"

namespace velqor::directadmin {

const Sentinel ErrUnexpectedEnd{"unexpected end of archive"};

std::size_t StringReader::read(char* buf, std::size_t n) {
  n = std::min(n, s_.size() - pos_);
  std::memcpy(buf, s_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::size_t counter::read(char* buf, std::size_t n) {
  auto got = r_.read(buf, n);
  p_.Bytes += static_cast<int64_t>(got);
  return got;
}

namespace {

[[noreturn]] void failed(const std::string& what, int err) { throw Error(what + ": " + std::strerror(err)); }

// An open descriptor, closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's error (0: none).
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r < 0 ? errno : 0;
  }

 private:
  int fd_;
};

// Opens rel beneath dir: the kernel refuses any resolution that leaves dir,
// through "..", an absolute path or a symbolic link. Returns -1 with errno.
int openat2Beneath(int dir, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  return static_cast<int>(fd);
}

Fd openBeneath(int dir, const std::string& rel, int flags) {
  int fd = openat2Beneath(dir, rel, flags);
  if (fd < 0) failed(rel, errno);
  return Fd(fd);
}

// A folder of dir (never through a link in its last element), readable, so
// that its mode can be set on the descriptor rather than through a name a
// tenant could swap for a link.
Fd openFolder(int dir, const std::string& rel) { return openBeneath(dir, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW); }

// Removes name in dir, a folder with everything below it; a link is removed
// itself, never followed.
void removeAll(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return;
    failed(name, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) failed(name, errno);
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int err = errno;
      ::close(fd);
      failed(name, err);
    }
    std::vector<std::string> names;
    while (auto* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    try {
      for (const auto& n : names) removeAll(::dirfd(d), n);
    } catch (...) {
      ::closedir(d);
      throw;
    }
    ::closedir(d);
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) failed(name, errno);
    return;
  }
  if (::unlinkat(dir, name.c_str(), 0) < 0 && errno != ENOENT) failed(name, errno);
}

// The folder part and the last element of a cleaned relative name.
std::pair<std::string, std::string> splitName(const std::string& name) {
  auto slash = name.rfind('/');
  if (slash == std::string::npos) return {".", name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// A name for a file being written beside its final path; hidden, random.
std::string tempName() {
  unsigned char b[8];
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) throw Error("no random bytes for a temporary name");
  return ".velqor-extract-" + str::hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// The tar reader's source: chunks of the stream; what went wrong is kept so
// that a failure of the stream is reported as itself.
struct Source {
  explicit Source(Reader& r) : in(r) {}
  Reader& in;
  std::vector<char> buf = std::vector<char>(64 * 1024);
  bool ended = false;
  std::exception_ptr error;
};

la_ssize_t readChunk(archive* a, void* data, const void** out) {
  auto* s = static_cast<Source*>(data);
  try {
    auto n = s->in.read(s->buf.data(), s->buf.size());
    if (n == 0) s->ended = true;
    *out = s->buf.data();
    return static_cast<la_ssize_t>(n);
  } catch (...) {
    s->error = std::current_exception();
    archive_set_error(a, EIO, "the stream failed");
    return -1;
  }
}

class Extraction {
 public:
  Extraction(int root, uid_t uid, gid_t gid, Progress& p) : root_(root), uid_(uid), gid_(gid), p_(p) {}

  void entry(archive* a, archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    std::string_view name = raw ? raw : "";
    if (str::hasPrefix(name, "./")) name.remove_prefix(2);
    std::string clean = str::cleanPath(name);
    if (clean == "." || clean == ".." || str::hasPrefix(clean, "../") || str::hasPrefix(clean, "/")) return;
    auto [folder, leaf] = splitName(clean);
    ensure(folder);
    // A hard link reads as a regular file of no data: test it first.
    if (archive_entry_hardlink(e)) {
      ++p_.Skipped;
      return;
    }
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        file(a, e, folder, leaf);
        break;
      case AE_IFLNK:
        link(e, folder, leaf);
        break;
      case AE_IFDIR: {
        ensure(clean);
        Fd d = openFolder(root_, clean);
        if (::fchmod(d.get(), (archive_entry_perm(e) & 0777) | 0700) < 0) failed(clean, errno);
        break;
      }
      default:
        ++p_.Skipped;
    }
  }

 private:
  // Makes every element of folder a folder, from the top; something else in
  // the way is removed. Folders made get mode 0755 and the home's owner.
  void ensure(const std::string& folder) {
    if (made_.count(folder)) return;
    std::string path;
    for (auto part : str::split(folder, "/")) {
      std::string parent = path.empty() ? "." : path;
      path = path.empty() ? std::string(part) : path + "/" + std::string(part);
      if (made_.count(path)) continue;
      Fd at = openBeneath(root_, parent, O_PATH | O_DIRECTORY);
      std::string seg(part);
      struct stat st{};
      bool missing = false;
      if (::fstatat(at.get(), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno != ENOENT) failed(path, errno);
        missing = true;
      } else if (!S_ISDIR(st.st_mode)) {
        removeAll(at.get(), seg);
        missing = true;
      }
      if (missing) {
        if (::mkdirat(at.get(), seg.c_str(), 0755) < 0) failed(path, errno);
        Fd d = openFolder(at.get(), seg);
        if (::fchmod(d.get(), 0755) < 0 || ::fchown(d.get(), uid_, gid_) < 0) failed(path, errno);
      }
      made_.insert(path);
    }
  }

  // A regular file is written as a new file beside the path and renamed over
  // it: whatever was at the path (a file hard-linked to one outside the home
  // included) is replaced, never written through.
  void file(archive* a, archive_entry* e, const std::string& folder, const std::string& leaf) {
    Fd at = openBeneath(root_, folder, O_PATH | O_DIRECTORY);
    struct stat st{};
    if (::fstatat(at.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      removeAll(at.get(), leaf);
    std::string tmp = tempName();
    Fd f(::openat(at.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.get() < 0) failed(folder + "/" + leaf, errno);
    try {
      char buf[64 * 1024];
      for (;;) {
        la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n < 0) throw ArchiveFailure{};
        if (n == 0) break;
        for (la_ssize_t off = 0; off < n;) {
          auto w = ::write(f.get(), buf + off, static_cast<std::size_t>(n - off));
          if (w < 0) {
            if (errno == EINTR) continue;
            failed(leaf, errno);
          }
          off += w;
        }
        p_.Bytes += n;
      }
      if (::fchown(f.get(), uid_, gid_) < 0 || ::fchmod(f.get(), archive_entry_perm(e) & 0777) < 0)
        failed(leaf, errno);
      timespec times[2] = {{archive_entry_mtime(e), archive_entry_mtime_nsec(e)},
                           {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
      ::futimens(f.get(), times);  // a file without its old time is still the file
      if (int err = f.close()) failed(leaf, err);
      if (::renameat(at.get(), tmp.c_str(), at.get(), leaf.c_str()) < 0) failed(leaf, errno);
    } catch (...) {
      ::unlinkat(at.get(), tmp.c_str(), 0);
      throw;
    }
    ++p_.Files;
  }

  // A link whose target stays inside the folder replaces what is at the path.
  void link(archive_entry* e, const std::string& folder, const std::string& leaf) {
    const char* t = archive_entry_symlink(e);
    std::string target = t ? t : "";
    std::string joined = str::cleanPath(folder + "/" + target);
    if (target.empty() || target[0] == '/' || joined == ".." || str::hasPrefix(joined, "../")) {
      ++p_.Skipped;
      return;
    }
    Fd at = openBeneath(root_, folder, O_PATH | O_DIRECTORY);
    try {
      removeAll(at.get(), leaf);
    } catch (const Error&) {
      // symlinkat below reports what is in the way
    }
    if (::symlinkat(target.c_str(), at.get(), leaf.c_str()) < 0) failed(leaf, errno);
    if (::fchownat(at.get(), leaf.c_str(), uid_, gid_, AT_SYMLINK_NOFOLLOW) < 0) failed(leaf, errno);
  }

 public:
  // A failure of libarchive; the caller turns it into the right error.
  struct ArchiveFailure {};

 private:
  int root_;
  uid_t uid_;
  gid_t gid_;
  Progress& p_;
  std::set<std::string> made_{"."};
};

}  // namespace

void Extract(Reader& in, int dir, uid_t uid, gid_t gid, Progress& p) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) throw Error("no memory for the archive reader");
  // Plain tar only, no filters: the source sends "tar -cf -"; an empty
  // stream (a source folder that does not exist) is an empty archive.
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  Source src(in);
  // What a failure of libarchive means: the stream's own failure, a cut
  // archive, or a damaged one.
  auto failure = [&]() -> Error {
    if (src.error) std::rethrow_exception(src.error);
    std::string msg = archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable archive";
    if (src.ended && msg.find("runcated") != std::string::npos) return Error(ErrUnexpectedEnd, msg);
    return Error("archive: " + msg);
  };
  if (archive_read_open(a.get(), &src, nullptr, readChunk, nullptr) != ARCHIVE_OK) throw failure();
  Extraction x(dir, uid, gid, p);
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return;
    if (r < ARCHIVE_WARN) throw failure();
    try {
      x.entry(a.get(), e);
    } catch (const Extraction::ArchiveFailure&) {
      throw failure();
    }
  }
}

void Task::Run(const Context& ctx, Remote& remote, const std::string& home, const SQLLoader& load,
               Progress& p) const {
  Check();
  if (Kind == "mysql") {
    remote.Stream(ctx,
                  "mysqldump --defaults-extra-file=/usr/local/directadmin/conf/my.cnf --single-transaction --quick "
                  "--routines --triggers --events --hex-blob --default-character-set=utf8mb4 '" +
                      DB + "'",
                  [&](Reader& r) {
                    counter c(r, p);
                    load(ctx, DB, c);
                  });
    return;
  }
  std::string source = Source, excludes;
  if (Kind == "mail") {
    source = Local.empty() ? "/home/" + User + "/Maildir" : "/home/" + User + "/imap/" + Domain + "/" + Local + "/Maildir";
    excludes =
        "--exclude='dovecot.index*' --exclude='dovecot.list.index*' --exclude=maildirsize "
        "--exclude='dovecot-uidlist.lock' ";
  }
  Fd h(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (h.get() < 0) failed(home, errno);
  struct stat st{};
  if (::fstat(h.get(), &st) < 0) failed(home, errno);
  if (st.st_uid < 1000) throw Error("the tenant's home is not theirs");
  // The destination's folders, made one after another inside the home.
  std::string dest = str::cleanPath(Dest);
  auto parts = str::split(dest, "/");
  std::string path;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string parent = path.empty() ? "." : path;
    path = path.empty() ? std::string(parts[i]) : path + "/" + std::string(parts[i]);
    Fd at = openBeneath(h.get(), parent, O_PATH | O_DIRECTORY);
    std::string seg(parts[i]);
    if (::mkdirat(at.get(), seg.c_str(), 0700) < 0) {
      if (errno == EEXIST) continue;  // an existing folder is left as it is
      failed(path, errno);
    }
    mode_t mode = Kind == "mail" ? 0700 : (i + 1 == parts.size() ? 0755 : 0751);
    Fd d = openFolder(at.get(), seg);
    if (::fchmod(d.get(), mode) < 0 || ::fchown(d.get(), st.st_uid, st.st_gid) < 0) failed(path, errno);
  }
  Fd into = openBeneath(h.get(), dest, O_PATH | O_DIRECTORY);
  remote.Stream(ctx, "test -d '" + source + "' || exit 0; tar -C '" + source + "' -cf - " + excludes + ".",
                [&](Reader& r) {
                  try {
                    Extract(r, into.get(), st.st_uid, st.st_gid, p);
                  } catch (const Error& e) {
                    // A cut archive is the end of what the source sent.
                    if (!is(e, ErrUnexpectedEnd)) throw;
                  }
                });
}

}  // namespace velqor::directadmin
