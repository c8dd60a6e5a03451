// The file manager's operations on a real folder per account,
// <root>/home/<username>/, every path confined beneath it (beneath.h).
// Payloads carry `username` and `parent`; the stand-in keys the home on the
// user name alone, as the agent does.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "base/strings.h"
#include "beneath.h"

namespace velqord_sim {

namespace {

constexpr long long kMaxEdit = 1 << 20;  // file.read serves files up to this size

// Builds the ten-character mode of a listing: one type letter, then nine permission letters. Only
// those nine bits are shown, so setuid, setgid and sticky leave no mark.
std::string modeString(mode_t m) {
  std::string s;
  s += S_ISDIR(m) ? 'd' : S_ISLNK(m) ? 'L' : '-';
  const char* rwx = "rwxrwxrwx";
  // The mask starts at the owner's read bit and moves right one bit per letter, so i = 0 tests
  // 0400 and i = 8 tests 0001; a plain file with 0644 reads "-rw-r--r--".
  for (int i = 0; i < 9; ++i) s += (m & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

// Works in UTC, which is what the fixed "Z" promises: 0 gives "1970-01-01T00:00:00Z".
std::string rfc3339(time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A missing key gives an empty string instead of a refusal, which suits optional paths and the
// wording of errors; required values go through need().
std::string pathOf(const json& p, const char* key = "path") { return p.value(key, std::string()); }

// Serialising a string throws when its bytes are not UTF-8, so whatever passes here can also be
// sent in a JSON answer.
bool validUTF8(const std::string& s) {
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::exception&) {
    return false;  // the answer is "not text"
  }
}

json fileList(Sim& s, const json& p) {
  auto home = openHome(s, need(p, "username"));
  auto rel = pathOf(p);
  // An empty path lists the home itself.
  auto dir = openBeneath(home.get(), rel.empty() ? "." : rel, O_RDONLY | O_DIRECTORY);
  DIR* d = ::fdopendir(dir.get());
  if (!d) throw refusalOf(errno, rel);
  // From here the stream owns the descriptor and closedir() closes it. Releasing only after
  // fdopendir() has succeeded keeps the descriptor closed exactly once on either path.
  dir.release();
  json entries = json::array();
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    // Links are described themselves, not their targets: a dangling link is still listed, and a
    // link to a folder has "dir" false.
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) continue;  // gone meanwhile
    entries.push_back({{"name", n},
                       {"dir", S_ISDIR(st.st_mode)},
                       {"link", S_ISLNK(st.st_mode)},
                       {"size", static_cast<long long>(st.st_size)},
                       {"mod_time", rfc3339(st.st_mtime)},
                       {"mode", modeString(st.st_mode)}});
  }
  ::closedir(d);
  // Folders first, then by name, as the agent lists them.
  std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    // When just one of the two is a folder, it goes first. Names compare by byte, so "Z" comes
    // before "a".
    if (a["dir"] != b["dir"]) return a["dir"].get<bool>();
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  return {{"entries", entries}};
}

json fileMkdir(Sim& s, const json& p) {
  auto home = openHome(s, need(p, "username"));
  auto leaf = openParent(home.get(), need(p, "path"));
  // An existing name is refused, not treated as success.
  if (::mkdirat(leaf.dir.get(), leaf.name.c_str(), 0755) < 0) throw refusalOf(errno, pathOf(p));
  return nullptr;
}

json fileRead(Sim& s, const json& p) {
  auto home = openHome(s, need(p, "username"));
  auto f = openBeneath(home.get(), need(p, "path"), O_RDONLY);
  struct stat st{};
  // The checks look at the open descriptor, not the path, so they concern the very file that is
  // read below.
  if (::fstat(f.get(), &st) < 0) throw refusalOf(errno, pathOf(p));
  if (S_ISDIR(st.st_mode)) throw Refusal{400, pathOf(p) + ": is a directory"};
  if (!S_ISREG(st.st_mode)) throw Refusal{400, pathOf(p) + ": not a regular file"};
  // A file of exactly 1048576 bytes still passes.
  if (st.st_size > kMaxEdit) throw Refusal{413, pathOf(p) + ": file is too large to edit"};
  std::string content;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(f.get(), buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
  if (n < 0) throw refusalOf(errno, pathOf(p));
  if (!validUTF8(content)) throw Refusal{415, pathOf(p) + ": not a text file"};
  return {{"content", content}};
}

// write() may take fewer bytes than offered, so the loop resumes at the offset reached: if 4 of 10
// bytes go out, the next call offers the remaining 6. Empty data makes no call at all.
void writeAll(int fd, const std::string& data, const std::string& what) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // Interrupted before anything was written, so the same piece is tried again.
      if (errno == EINTR) continue;
      throw refusalOf(errno, what);
    }
    off += static_cast<std::size_t>(n);
  }
}

json fileWrite(Sim& s, const json& p) {
  auto home = openHome(s, need(p, "username"));
  auto rel = need(p, "path");
  auto leaf = openParent(home.get(), rel);
  // The whole path again, beneath the home: a link in the last element that
  // leads out is refused too.
  auto f = openBeneath(home.get(), rel, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!p.contains("content") || !p["content"].is_string()) throw Refusal{400, "missing content"};
  writeAll(f.get(), p["content"].get<std::string>(), rel);
  return nullptr;
}

json fileRemove(Sim& s, const json& p) {
  auto home = openHome(s, need(p, "username"));
  auto leaf = openParent(home.get(), need(p, "path"));
  // Without "recursive" a file or link is unlinked, and only the answer "is a directory" leads to
  // the second attempt, which removes a folder only if it is empty.
  if (!p.value("recursive", false)) {
    if (::unlinkat(leaf.dir.get(), leaf.name.c_str(), 0) < 0 &&
        (errno != EISDIR || ::unlinkat(leaf.dir.get(), leaf.name.c_str(), AT_REMOVEDIR) < 0))
      throw refusalOf(errno, pathOf(p));
    return nullptr;
  }
  removeAt(leaf.dir.get(), leaf.name);
  return nullptr;
}

json fileRename(Sim& s, const json& p) {
  auto home = openHome(s, need(p, "username"));
  auto from = openParent(home.get(), need(p, "from"));
  auto to = openParent(home.get(), need(p, "to"));
  // An existing target makes the call fail instead of being overwritten; the kernel checks and
  // moves in one step.
  if (::renameat2(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(), RENAME_NOREPLACE) < 0)
    throw refusalOf(errno, pathOf(p, "to"));
  return nullptr;
}

// One archive over an open zip file; freed with the object.
struct Archive {
  archive* a = archive_read_new();
  // The descriptor stays the caller's: freeing the archive does not close it, which lets fileUnzip
  // read the same file twice.
  explicit Archive(int fd) {
    archive_read_support_format_zip(a);
    if (archive_read_open_fd(a, fd, 64 * 1024) != ARCHIVE_OK) throw Refusal{400, "not a zip file"};
  }
  ~Archive() { archive_read_free(a); }
  // A copy would free the same handle a second time.
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  // The next entry, nullptr at the end.
  archive_entry* next() {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return nullptr;
    // Entries that come with a mere warning are still handed out; only worse results end the
    // reading.
    if (r < ARCHIVE_WARN) throw Refusal{400, std::string("broken zip file: ") + archive_error_string(a)};
    return e;
  }
};

// Whether the entry's name stays inside the folder it is extracted to.
bool safeEntryName(const std::string& name) {
  if (name.empty() || name.starts_with("/") || name.find('\0') != std::string::npos) return false;
  // Any ".." element is refused, even in "a/../b", which would stay inside; a name such as "a..b"
  // passes.
  for (auto part : velqor::str::split(name, "/"))
    if (part == "..") return false;
  // A name that cleans down to the folder itself is refused.
  return velqor::str::cleanPath("/" + name) != "/";
}

json fileUnzip(Sim& s, const json& p) {
  auto home = openHome(s, need(p, "username"));
  auto zipPath = need(p, "path");
  auto dest = pathOf(p, "dest");
  auto zip = openBeneath(home.get(), zipPath, O_RDONLY);
  struct stat st{};
  if (::fstat(zip.get(), &st) < 0 || !S_ISREG(st.st_mode)) throw Refusal{400, zipPath + ": not a file"};
  // First every name: an archive with an entry that would land outside its
  // folder is refused before anything is written.
  {
    Archive a(zip.get());
    while (auto* e = a.next()) {
      std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
      if (!safeEntryName(name)) throw Refusal{400, "unsafe entry in the zip file: " + velqor::str::quote(name)};
    }
  }
  // Both passes share one file offset, and the first has moved it, so the second must start again
  // from the beginning.
  if (::lseek(zip.get(), 0, SEEK_SET) < 0) throw refusalOf(errno, zipPath);
  auto destDir = openBeneath(home.get(), dest.empty() ? "." : dest, O_PATH | O_DIRECTORY);
  Archive a(zip.get());
  long long files = 0;
  while (auto* e = a.next()) {
    // The added slash roots the name for cleaning and is then cut off, leaving a path relative to
    // the destination: "docs/a.txt" stays "docs/a.txt".
    std::string name = velqor::str::cleanPath(std::string("/") + archive_entry_pathname(e)).substr(1);
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      // The call works on the parent of the name it gets, so "img" is passed as "img/x" to have
      // img itself made; no x is created.
      openParent(destDir.get(), name + "/x", true);
      continue;
    }
    // Links and devices are not made: only folders and plain files.
    if (type != AE_IFREG) continue;
    // A zip may hold a file without an entry for its folder, so the folders above it are made
    // here.
    auto leaf = openParent(destDir.get(), name, true);
    auto out = openBeneath(destDir.get(), name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const void* buf;
    size_t size;
    la_int64_t off;
    int r;
    while ((r = archive_read_data_block(a.a, &buf, &size, &off)) == ARCHIVE_OK)
      writeAll(out.get(), std::string(static_cast<const char*>(buf), size), name);
    // The loop also ends on errors; only the end-of-entry result means the file came out whole.
    if (r != ARCHIVE_EOF) throw Refusal{400, std::string("broken zip file: ") + archive_error_string(a.a)};
    ++files;
  }
  return {{"files", files}};
}

}  // namespace

// Nothing is kept in the state, as these operations work directly on the disk.
json filesState() { return json::object(); }

const std::map<std::string, Handler>& filesOperations() {
  static const auto table = operationTable<Handler>({
      {"file.list", fileList},
      {"file.mkdir", fileMkdir},
      {"file.read", fileRead},
      {"file.write", fileWrite},
      {"file.remove", fileRemove},
      {"file.rename", fileRename},
      {"file.unzip", fileUnzip},
  });
  return table;
}

}  // namespace velqord_sim
