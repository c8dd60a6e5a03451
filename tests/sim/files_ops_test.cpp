// The stand-in's file manager: every operation and both streams stay
// beneath the account's home folder, whatever links and archives lie there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/client.h"
#include "client/ops/files.h"
#include "support/simclient.h"

using namespace velqor;
using json = nlohmann::json;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// A zip archive of stored entries, built here byte by byte so that it can
// hold what no well-behaved tool writes.
class Zip {
 public:
  // A plain file, or a symbolic link to data when link.
  Zip& add(const std::string& name, const std::string& data, bool link = false) {
    uint32_t crc = crc32(data);
    std::string local;
    u32(local, 0x04034b50), u16(local, 20), u16(local, 0), u16(local, 0), u16(local, 0), u16(local, 0x21);
    u32(local, crc), u32(local, data.size()), u32(local, data.size()), u16(local, name.size()), u16(local, 0);
    std::string cd;
    u32(cd, 0x02014b50), u16(cd, 0x031e), u16(cd, 20), u16(cd, 0), u16(cd, 0), u16(cd, 0), u16(cd, 0x21);
    u32(cd, crc), u32(cd, data.size()), u32(cd, data.size()), u16(cd, name.size()), u16(cd, 0), u16(cd, 0);
    u16(cd, 0), u16(cd, 0), u32(cd, (link ? 0120777u : 0100644u) << 16), u32(cd, body_.size());
    body_ += local + name + data;
    central_ += cd + name;
    ++count_;
    return *this;
  }
  std::string bytes() const {
    std::string end;
    u32(end, 0x06054b50), u16(end, 0), u16(end, 0), u16(end, count_), u16(end, count_);
    u32(end, central_.size()), u32(end, body_.size()), u16(end, 0);
    return body_ + central_ + end;
  }

 private:
  static void u16(std::string& s, std::size_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
  }
  static void u32(std::string& s, std::size_t v) {
    u16(s, v & 0xffff);
    u16(s, (v >> 16) & 0xffff);
  }
  static uint32_t crc32(const std::string& d) {
    uint32_t c = 0xffffffff;
    for (unsigned char b : d) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0 - (c & 1)));
    }
    return ~c;
  }
  std::string body_, central_;
  int count_ = 0;
};

class SimFiles : public testsim::AgentTest {
 protected:
  fs::path root = fs::path(sim.root);
  fs::path home = root / "home" / "ann";
  fs::path outside = root / "outside";
  SimFiles() {
    fs::create_directories(home);
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "secret";
  }
  void put(const std::string& rel, const std::string& data) {
    fs::create_directories((home / rel).parent_path());
    std::ofstream(home / rel, std::ios::binary) << data;
  }
  static json op(json p) {
    p["username"] = "ann";
    p["parent"] = "";
    return p;
  }
  // The agent's status for op (0 when it went through).
  int status(const std::string& name, const json& p) { return refused(name, op(p)).first; }
  int download(const std::string& path) {
    try {
      auto d = agent.Download(ctx, {{"user", {"ann"}}, {"parent", {""}}, {"path", {path}}});
      client::readAll(*d.body);
      return 0;
    } catch (const std::exception& e) {
      auto* r = as<client::Error>(e);
      return r ? r->Status : -1;
    }
  }
  int upload(const std::string& path, const std::string& data, bool overwrite = false) {
    client::Query q{{"user", {"ann"}}, {"parent", {""}}, {"path", {path}}};
    if (overwrite) q["overwrite"] = {"1"};
    client::StringReader body(data);
    try {
      agent.Upload(ctx, q, body);
      return 0;
    } catch (const std::exception& e) {
      auto* r = as<client::Error>(e);
      return r ? r->Status : -1;
    }
  }
};

TEST_F(SimFiles, OperationsWorkInTheHome) {
  EXPECT_EQ(status("file.mkdir", {{"path", "d"}}), 0);
  EXPECT_EQ(status("file.write", {{"path", "d/a.txt"}, {"content", "hi"}}), 0);
  auto r = client::FileRead(agent, ctx, {.Username = "ann", .Path = "d/a.txt"});
  EXPECT_EQ(r.Content, "hi");
  auto l = client::FileList(agent, ctx, {.Username = "ann", .Path = "d"});
  ASSERT_EQ(l.Entries.size(), 1u);
  EXPECT_EQ(l.Entries[0].Name, "a.txt");
  EXPECT_EQ(l.Entries[0].Size, 2);
  EXPECT_EQ(l.Entries[0].Mode, "-rw-r--r--");
  EXPECT_EQ(status("file.rename", {{"from", "d/a.txt"}, {"to", "b.txt"}}), 0);
  EXPECT_TRUE(fs::exists(home / "b.txt"));
  EXPECT_EQ(status("file.rename", {{"from", "b.txt"}, {"to", "d"}}), 409);  // never replaces
  EXPECT_EQ(upload("up/x.bin", "xyz"), 0);
  EXPECT_EQ(upload("up/x.bin", "again"), 409);
  EXPECT_EQ(upload("up/x.bin", "again", true), 0);
  EXPECT_EQ(download("up/x.bin"), 0);
  EXPECT_EQ(status("file.remove", {{"path", "d"}, {"recursive", true}}), 0);
  EXPECT_FALSE(fs::exists(home / "d"));
  put("big.txt", std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(status("file.read", {{"path", "big.txt"}}), 413);
}

// A link inside the home that leads out, made by the test: no operation and
// no stream reads, writes or lists through it.
TEST_F(SimFiles, ALinkOutOfTheHomeLeadsNowhere) {
  fs::create_symlink(outside, home / "out");
  fs::create_symlink(outside / "secret.txt", home / "secret-link");
  fs::create_symlink("../../outside", home / "rel-out");
  for (std::string p : {"out", "rel-out"}) {
    EXPECT_EQ(status("file.list", {{"path", p}}), 403) << p;
    EXPECT_EQ(status("file.read", {{"path", p + "/secret.txt"}}), 403) << p;
    EXPECT_EQ(status("file.write", {{"path", p + "/new.txt"}, {"content", "x"}}), 403) << p;
    EXPECT_EQ(status("file.mkdir", {{"path", p + "/newdir"}}), 403) << p;
    EXPECT_EQ(status("file.remove", {{"path", p + "/secret.txt"}, {"recursive", true}}), 403) << p;
    EXPECT_EQ(status("file.rename", {{"from", p + "/secret.txt"}, {"to", "stolen.txt"}}), 403) << p;
    EXPECT_EQ(status("file.rename", {{"from", "x"}, {"to", p + "/x"}}), 403) << p;
    EXPECT_EQ(download(p + "/secret.txt"), 403) << p;
    EXPECT_EQ(upload(p + "/planted.txt", "x"), 403) << p;
  }
  EXPECT_EQ(status("file.read", {{"path", "secret-link"}}), 403);
  EXPECT_EQ(status("file.write", {{"path", "secret-link"}, {"content", "overwritten"}}), 403);
  EXPECT_EQ(download("secret-link"), 403);
  // An upload over the link replaces the link itself, never its target.
  EXPECT_EQ(upload("secret-link", "mine", true), 0);
  EXPECT_FALSE(fs::is_symlink(home / "secret-link"));
  // Removing the link folder removes the link, not what it points to.
  EXPECT_EQ(status("file.remove", {{"path", "out"}, {"recursive", true}}), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "out")));
  // Paths that climb out are refused by the operations; the streams read
  // them relative to the home.
  EXPECT_EQ(status("file.write", {{"path", "../outside/x"}, {"content", "x"}}), 403);
  EXPECT_EQ(download("../../outside/secret.txt"), 404);
  EXPECT_EQ(upload("../../outside/x", "x"), 0);
  EXPECT_TRUE(fs::exists(home / "outside" / "x"));
  std::ifstream in(outside / "secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
  EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "secret.txt");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST_F(SimFiles, HostileArchivesWriteNothingOutside) {
  struct Case {
    std::string name;
    Zip zip;
    int status;
  } cases[] = {
      {"dot-dot", Zip().add("ok.txt", "ok").add("../escaped.txt", "x"), 400},
      {"deep dot-dot", Zip().add("a/../../escaped.txt", "x"), 400},
      {"absolute", Zip().add(outside.string() + "/escaped.txt", "x"), 400},
  };
  for (auto& c : cases) {
    put("site.zip", c.zip.bytes());
    auto [st, text] = refused("file.unzip", op({{"path", "site.zip"}, {"dest", "."}}));
    EXPECT_EQ(st, c.status) << c.name << ": " << text;
    EXPECT_FALSE(fs::exists(home / "ok.txt")) << c.name << ": nothing is extracted from a refused archive";
  }
  // A link entry pointing out is not made, so the file after it cannot go
  // through it; a link the test made is not followed either.
  put("links.zip", Zip().add("out", outside.string(), true).add("out/planted.txt", "x").add("fine.txt", "f").bytes());
  auto [st, text] = refused("file.unzip", op({{"path", "links.zip"}, {"dest", "."}}));
  EXPECT_EQ(st, 0) << text;
  EXPECT_FALSE(fs::is_symlink(home / "out"));
  EXPECT_EQ(fs::status(home / "out").type(), fs::file_type::directory);
  fs::remove_all(home / "out");
  fs::create_symlink(outside, home / "out");
  put("through.zip", Zip().add("out/planted.txt", "x").bytes());
  EXPECT_EQ(status("file.unzip", {{"path", "through.zip"}, {"dest", "."}}), 403);
  EXPECT_EQ(status("file.unzip", {{"path", "out/../through.zip"}, {"dest", "out"}}), 403);
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
  EXPECT_FALSE(fs::exists(root / "escaped.txt"));
  EXPECT_FALSE(fs::exists(outside / "escaped.txt"));
  // A good archive extracts its files and counts them.
  put("good.zip", Zip().add("site/index.html", "<p>").add("site/a.css", "b{}").bytes());
  auto r = client::FileUnzip(agent, ctx, {.Username = "ann", .Path = "good.zip", .Dest = "."});
  EXPECT_EQ(r.Files, 2);
  std::ifstream in(home / "site" / "index.html");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<p>");
}

}  // namespace
