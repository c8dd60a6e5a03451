// Running copy tasks into a home folder: the commands sent to the source,
// the folders made, the files written and what an archive may not do.
// Archives are built here with libarchive; owners are set, so the tests
// that write need root (they are skipped otherwise).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "directadmin/copy.h"
#include "support/thrown.h"

using namespace velqor;
using namespace velqor::directadmin;
using testsupport::thrown;

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUID = 1500;
constexpr gid_t kGID = 1600;

// One archive entry.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data{};     // a regular file's bytes
  std::string target{};   // a link's target (a hard link's: the name it links to)
  mode_t perm = 0644;
};

std::string tarOf(const std::vector<Entry>& entries) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* d, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(d)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> x(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(x.get(), e.name.c_str());
    archive_entry_set_filetype(x.get(), e.type);
    archive_entry_set_perm(x.get(), e.perm);
    archive_entry_set_mtime(x.get(), 1700000000, 0);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(x.get(), e.target.c_str());
    if (e.type == AE_IFREG && !e.target.empty()) archive_entry_set_hardlink(x.get(), e.target.c_str());
    if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(x.get(), makedev(1, 3));
    archive_entry_set_size(x.get(), static_cast<la_int64_t>(e.data.size()));
    EXPECT_EQ(archive_write_header(a.get(), x.get()), ARCHIVE_OK) << e.name << archive_error_string(a.get());
    if (!e.data.empty()) archive_write_data(a.get(), e.data.data(), e.data.size());
  }
  archive_write_close(a.get());
  return out;
}

// A source that answers each command with the bytes given for it.
struct FakeSource : Remote {
  std::map<std::string, std::string> out;
  std::vector<std::string> ran;
  std::string Output(const Context&, const std::string& command, std::size_t) override {
    throw Error("not here: " + command);
  }
  void Stream(const Context&, const std::string& command, const std::function<void(Reader&)>& consume) override {
    ran.push_back(command);
    auto it = out.find(command);
    if (it == out.end()) throw Error("exit status 2");
    StringReader r(it->second);
    consume(r);
  }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

struct stat lstatOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class Copy : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to an account needs root";
    char tmpl[] = "/tmp/velqor-da-test.XXXXXX";
    top = ::mkdtemp(tmpl);
    home = top / "home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kUID, kGID), 0);
    outside = top / "outside";
    fs::create_directories(outside);
  }
  void TearDown() override {
    std::error_code ec;
    if (!top.empty()) fs::remove_all(top, ec);
  }

  // Extracts an archive into the folder rel of the home.
  std::string extract(const std::string& tar, const std::string& rel = "") {
    int fd = ::open((home / rel).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    StringReader r(tar);
    auto err = thrown([&] { Extract(r, fd, kUID, kGID, progress); });
    ::close(fd);
    return err;
  }

  std::string run(const Task& t) {
    return thrown([&] {
      t.Run(Context::background(), source, home.string(),
            [&](const Context&, const std::string& db, Reader& sql) {
              char buf[7];  // small reads: the counter adds every chunk
              std::string got;
              while (auto n = sql.read(buf, sizeof buf)) got.append(buf, n);
              loaded[db] = got;
            },
            progress);
    });
  }

  static std::string tarCommand(const std::string& folder, const std::string& excludes = "") {
    return "test -d '" + folder + "' || exit 0; tar -C '" + folder + "' -cf - " + excludes + ".";
  }
  static constexpr const char* kMailExcludes =
      "--exclude='dovecot.index*' --exclude='dovecot.list.index*' --exclude=maildirsize "
      "--exclude='dovecot-uidlist.lock' ";

  fs::path top, home, outside;
  FakeSource source;
  Progress progress;
  std::map<std::string, std::string> loaded;
};

TEST_F(Copy, OwnMailboxComesFromTheHomesMaildir) {
  source.out[tarCommand("/home/ann/Maildir", kMailExcludes)] =
      tarOf({{"./", AE_IFDIR, "", "", 0755}, {"./cur/", AE_IFDIR, "", "", 0700}, {"./cur/1.msg:2,S", AE_IFREG, "hello"}});
  EXPECT_EQ(run({.Kind = "mail", .User = "ann", .Dest = "Maildir"}), "");
  ASSERT_EQ(source.ran.size(), 1u);
  EXPECT_EQ(readFile(home / "Maildir/cur/1.msg:2,S"), "hello");
  auto st = lstatOf(home / "Maildir");
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, kUID);
  EXPECT_EQ(st.st_gid, kGID);
  st = lstatOf(home / "Maildir/cur/1.msg:2,S");
  EXPECT_EQ(st.st_uid, kUID);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(progress.Files, 1);
  EXPECT_EQ(progress.Bytes, 5);
}

TEST_F(Copy, MailboxFoldersAndFilesFolders) {
  source.out[tarCommand("/home/ann/imap/a.test/info/Maildir", kMailExcludes)] = tarOf({{"./new/m", AE_IFREG, "x"}});
  EXPECT_EQ(run({.Kind = "mail", .User = "ann", .Domain = "a.test", .Local = "info", .Dest = "imap/a.test/info/Maildir"}),
            "");
  for (const char* f : {"imap", "imap/a.test", "imap/a.test/info", "imap/a.test/info/Maildir"})
    EXPECT_EQ(lstatOf(home / f).st_mode & 07777, 0700u) << f;
  EXPECT_EQ(readFile(home / "imap/a.test/info/Maildir/new/m"), "x");

  // A folder that exists is left as it is; new ones get 0751, the last 0755.
  fs::create_directory(home / "domains");
  ::chmod((home / "domains").c_str(), 0711);
  source.out[tarCommand("/home/ann/domains/a.test/public_html")] = tarOf({{"index.html", AE_IFREG, "<h1>"}});
  EXPECT_EQ(run({.Kind = "files", .User = "ann", .Source = "/home/ann/domains/a.test/public_html",
                 .Dest = "domains/a.test/public_html"}),
            "");
  EXPECT_EQ(lstatOf(home / "domains").st_mode & 07777, 0711u);
  EXPECT_EQ(lstatOf(home / "domains").st_uid, 0u);
  EXPECT_EQ(lstatOf(home / "domains/a.test").st_mode & 07777, 0751u);
  EXPECT_EQ(lstatOf(home / "domains/a.test").st_uid, kUID);
  EXPECT_EQ(lstatOf(home / "domains/a.test/public_html").st_mode & 07777, 0755u);
  EXPECT_EQ(readFile(home / "domains/a.test/public_html/index.html"), "<h1>");
}

TEST_F(Copy, DatabaseDumpGoesToTheLoader) {
  const std::string cmd =
      "mysqldump --defaults-extra-file=/usr/local/directadmin/conf/my.cnf --single-transaction --quick --routines "
      "--triggers --events --hex-blob --default-character-set=utf8mb4 'ann_shop'";
  source.out[cmd] = "CREATE TABLE `t` (id int);\nINSERT INTO `t` VALUES (1);\n";
  EXPECT_EQ(run({.Kind = "mysql", .User = "ann", .DB = "ann_shop"}), "");
  EXPECT_EQ(loaded["ann_shop"], source.out[cmd]);
  EXPECT_EQ(progress.Bytes, static_cast<int64_t>(source.out[cmd].size()));
  // The dump's own failure is the task's.
  EXPECT_EQ(run({.Kind = "mysql", .User = "ann", .DB = "ann_other"}), "exit status 2");
}

TEST_F(Copy, RefusedBeforeAnythingRuns) {
  EXPECT_EQ(run({.Kind = "files", .User = "ann", .Source = "/home/bob/x", .Dest = "x"}), R"(folder "/home/bob/x")");
  EXPECT_EQ(run({.Kind = "files", .User = "ann", .Source = "/home/ann/x", .Dest = "a/../../x"}),
            R"(destination "a/../../x")");
  EXPECT_TRUE(source.ran.empty());
  // A home that is not the tenant's (root's, or a system account's).
  for (uid_t uid : {0u, 999u}) {
    ASSERT_EQ(::chown(home.c_str(), uid, 0), 0);
    EXPECT_EQ(run({.Kind = "files", .User = "ann", .Source = "/home/ann/x", .Dest = "x"}),
              "the tenant's home is not theirs");
  }
  EXPECT_TRUE(source.ran.empty());
  EXPECT_FALSE(fs::exists(home / "x"));
  fs::remove_all(home);
  EXPECT_NE(run({.Kind = "files", .User = "ann", .Source = "/home/ann/x", .Dest = "x"}), "");
}

TEST_F(Copy, MissingSourceAndCutArchive) {
  // A source folder that does not exist sends nothing: done, nothing copied.
  source.out[tarCommand("/home/ann/gone")] = "";
  EXPECT_EQ(run({.Kind = "files", .User = "ann", .Source = "/home/ann/gone", .Dest = "gone"}), "");
  EXPECT_TRUE(fs::is_empty(home / "gone"));
  EXPECT_EQ(progress.Files, 0);

  // An archive cut in the middle keeps what came before the cut.
  auto whole = tarOf({{"a", AE_IFREG, std::string(3000, 'a')}, {"b", AE_IFREG, std::string(3000, 'b')}});
  source.out[tarCommand("/home/ann/cut")] = whole.substr(0, 4200);
  EXPECT_EQ(run({.Kind = "files", .User = "ann", .Source = "/home/ann/cut", .Dest = "cut"}), "");
  EXPECT_EQ(readFile(home / "cut/a"), std::string(3000, 'a'));
  EXPECT_FALSE(fs::exists(home / "cut/b"));
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "cut"), fs::directory_iterator()), 1);

  // Something that is no archive at all is an error.
  source.out[tarCommand("/home/ann/junk")] = std::string(2048, 'j');
  EXPECT_NE(run({.Kind = "files", .User = "ann", .Source = "/home/ann/junk", .Dest = "junk"}), "");
}

TEST_F(Copy, RunningAgainOverwritesAndKeepsWhatIsOnlyHere) {
  auto cmd = tarCommand("/home/ann/Maildir", kMailExcludes);
  source.out[cmd] = tarOf({{"cur/1", AE_IFREG, "first"}});
  EXPECT_EQ(run({.Kind = "mail", .User = "ann", .Dest = "Maildir"}), "");
  writeFile(home / "Maildir/cur/arrived-here", "new mail");
  source.out[cmd] = tarOf({{"cur/1", AE_IFREG, "second"}});
  EXPECT_EQ(run({.Kind = "mail", .User = "ann", .Dest = "Maildir"}), "");
  EXPECT_EQ(readFile(home / "Maildir/cur/1"), "second");
  EXPECT_EQ(readFile(home / "Maildir/cur/arrived-here"), "new mail");
}

// The tenant hard-links a file of another owner into his home and waits for
// the copy to write there: the copy replaces the link with a new file and
// the other file keeps its bytes, owner and mode.
TEST_F(Copy, AHardLinkInTheHomeIsReplacedNotWrittenThrough) {
  auto secret = outside / "shadow";
  writeFile(secret, "root's secret");
  ::chmod(secret.c_str(), 0600);
  fs::create_directories(home / "site");
  ASSERT_EQ(::link(secret.c_str(), (home / "site/index.html").c_str()), 0);
  EXPECT_EQ(extract(tarOf({{"index.html", AE_IFREG, "<h1>mine</h1>", "", 0666}}), "site"), "");
  EXPECT_EQ(readFile(secret), "root's secret");
  auto st = lstatOf(secret);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(readFile(home / "site/index.html"), "<h1>mine</h1>");
  st = lstatOf(home / "site/index.html");
  EXPECT_EQ(st.st_uid, kUID);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// What the tenant put in the way: a link where a file or a folder comes, a
// folder where a file comes, a file where a folder comes.
TEST_F(Copy, WhatIsInTheWayIsReplaced) {
  auto passwd = outside / "passwd";
  writeFile(passwd, "root:x:0:0");
  fs::create_symlink(passwd, home / "file-link");
  fs::create_symlink(outside, home / "dir-link");
  fs::create_directories(home / "was-folder/deep");
  writeFile(home / "was-folder/deep/x", "x");
  writeFile(home / "was-file", "x");
  EXPECT_EQ(extract(tarOf({{"file-link", AE_IFREG, "a"},
                           {"dir-link/passwd", AE_IFREG, "b"},
                           {"was-folder", AE_IFREG, "c"},
                           {"was-file/inner", AE_IFREG, "d"}})),
            "");
  EXPECT_EQ(readFile(passwd), "root:x:0:0");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home / "file-link")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home / "dir-link")));
  EXPECT_EQ(readFile(home / "dir-link/passwd"), "b");
  EXPECT_EQ(lstatOf(home / "dir-link").st_uid, kUID);
  EXPECT_EQ(lstatOf(home / "dir-link").st_mode & 07777, 0755u);
  EXPECT_EQ(readFile(home / "was-folder"), "c");
  EXPECT_EQ(readFile(home / "was-file/inner"), "d");
  EXPECT_EQ(progress.Files, 4);
}

TEST_F(Copy, HostileArchivesStayInside) {
  auto before = lstatOf(outside);
  auto tar = tarOf({
      {"../escape", AE_IFREG, "1"},
      {"/abs-escape", AE_IFREG, "2"},
      {"a/../../escape2", AE_IFREG, "3"},
      {"./..", AE_IFDIR},
      {"up", AE_IFLNK, "", "../outside"},
      {"deep/up", AE_IFLNK, "", "../../outside/x"},
      {"abs", AE_IFLNK, "", "/etc/passwd"},
      {"empty-link", AE_IFLNK, "", ""},
      {"hard", AE_IFREG, "", "../outside/target"},
      {"hard-in", AE_IFREG, "", "deep/ok"},
      {"null", AE_IFCHR},
      {"disk", AE_IFBLK},
      {"pipe", AE_IFIFO},
      {"deep/ok", AE_IFREG, "fine"},
      {"deep/sideways", AE_IFLNK, "", "../deep/ok"},
      {"setuid", AE_IFREG, "#!/bin/sh", "", 04755},
      {"locked", AE_IFDIR, "", "", 0500},
  });
  EXPECT_EQ(extract(tar, ""), "");
  // Nothing appeared beside the home or in the folder outside.
  std::set<std::string> atTop;
  for (const auto& e : fs::directory_iterator(top)) atTop.insert(e.path().filename());
  EXPECT_EQ(atTop, (std::set<std::string>{"home", "outside"}));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(lstatOf(outside).st_mtime, before.st_mtime);
  // Passed over and counted: the four links that lead out or nowhere, both
  // hard links, the two devices and the pipe. Names that climb out are not counted.
  EXPECT_EQ(progress.Skipped, 9);
  std::set<std::string> inHome;
  for (const auto& e : fs::recursive_directory_iterator(home)) inHome.insert(e.path().lexically_relative(home));
  EXPECT_EQ(inHome, (std::set<std::string>{"deep", "deep/ok", "deep/sideways", "setuid", "locked"}));
  EXPECT_EQ(fs::read_symlink(home / "deep/sideways"), "../deep/ok");
  EXPECT_EQ(lstatOf(home / "deep/sideways").st_uid, kUID);
  EXPECT_EQ(lstatOf(home / "setuid").st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(home / "locked").st_mode & 07777, 0700u);
  EXPECT_EQ(progress.Files, 2);
}

TEST_F(Copy, AFailingStreamIsTheResult) {
  struct Broken : Reader {
    std::size_t read(char*, std::size_t) override { throw Error("connection reset"); }
  } broken;
  int fd = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(thrown([&] { Extract(broken, fd, kUID, kGID, progress); }), "connection reset");
  ::close(fd);
}

}  // namespace
