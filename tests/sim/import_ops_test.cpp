// The stand-in's DirectAdmin source: connecting, the inventory of the
// fixture folder and disconnecting, asked over its socket through the
// panel's typed operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "client/ops/databases.h"
#include "client/ops/import.h"
#include "client/ops/users.h"
#include "support/simclient.h"

using namespace velqor;
using json = nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// VELQOR_SOURCE is set by the build. Expected sizes and contents are read from this folder, while
// names, counts and hosts are written out in the tests and must change along with it.
const fs::path kFixture = fs::path(VELQOR_SOURCE) / "tests/fixtures/import-source";

class SimImport : public testsim::AgentTest {
 protected:
  client::ImportConnectRequest good{
      .Host = "da.example.test", .Port = 22, .User = "root", .Password = "fixture-source-pass"};
};

// Adds up regular files at every depth and leaves out the folders' own sizes. A missing folder
// throws, so a wrong path fails the test instead of counting as 0.
int64_t bytesUnder(const fs::path& dir) {
  int64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  return n;
}

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// text, not an error.
std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

TEST_F(SimImport, ConnectNeedsTheSourceAndItsPassword) {
  struct Case {
    std::string name;
    client::ImportConnectRequest req;
    int status;
    std::string text;
  };
  // Copies the good request before changing it, so one case's change does not reach the next.
  auto with = [&](auto change) {
    auto r = good;
    change(r);
    return r;
  };
  // Wrong credentials give 401, an address that does not answer 502, and a port of 0 is refused
  // with 400 as invalid input.
  const Case cases[] = {
      {"wrong password", with([](auto& r) { r.Password = "guess"; }), 401,
       "the source refused the user name or password"},
      {"wrong user", with([](auto& r) { r.User = "admin"; }), 401, "the source refused the user name or password"},
      {"other host", with([](auto& r) { r.Host = "other.example.test"; }), 502, "cannot reach other.example.test:22"},
      {"other port", with([](auto& r) { r.Port = 2222; }), 502, "cannot reach da.example.test:2222"},
      {"no port", with([](auto& r) { r.Port = 0; }), 400, "invalid port"},
  };
  for (const auto& c : cases) {
    // A refusal arrives as an exception, so reaching the line after the call means the connection
    // was wrongly accepted. An exception of another type is not caught here and fails the test.
    try {
      client::ImportConnect(agent, ctx, c.req);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const client::Error& e) {
      EXPECT_EQ(e.Status, c.status) << c.name;
      EXPECT_THAT(e.what(), HasSubstr(c.text)) << c.name;
    }
  }
  // No failed attempt may leave a job behind.
  EXPECT_EQ(control("state")["import_jobs"], json::object());
}

TEST_F(SimImport, ScanAnswersTheFixtureWithItsSizes) {
  auto conn = client::ImportConnect(agent, ctx, good);
  EXPECT_EQ(conn.Job, "da-1");
  EXPECT_EQ(conn.Fingerprint, "SHA256:Zq0Xh9QmV3c7LkP2tR8sW1yB4nE6uJ5aF0gD3hK7oMs");
  // Checks what went over the socket, so a renamed or dropped field in the typed request shows up
  // here.
  EXPECT_EQ(last("import.connect")["payload"],
            (json{{"host", "da.example.test"}, {"port", 22}, {"user", "root"}, {"password", "fixture-source-pass"}}));

  auto inv = client::ImportScan(agent, ctx, {.Job = conn.Job});
  // The scan's result can be empty, so it must be checked before it is dereferenced below.
  ASSERT_TRUE(inv);
  ASSERT_EQ(inv->Users.size(), 2u);
  const auto& ann = inv->Users[0];
  const auto& bob = inv->Users[1];
  EXPECT_EQ(ann.Name, "ann");
  EXPECT_EQ(ann.Package, "gold");
  EXPECT_EQ(ann.QuotaMB, 500);
  EXPECT_TRUE(ann.Hash.starts_with("$6$"));
  // An account without a usable hash comes through as an empty text and does not fail the scan.
  EXPECT_EQ(bob.Hash, "");
  EXPECT_EQ(bob.Creator, "reseller1");
  ASSERT_EQ(ann.Domains.size(), 2u);
  ASSERT_EQ(bob.Domains.size(), 1u);
  EXPECT_EQ(ann.Domains[1].Parent, "ann-shop.test");
  EXPECT_EQ(bob.Domains[0].ProxyPort, 3000);
  EXPECT_TRUE(ann.Domains[0].PHP);
  // Mailbox hashes: SHA-512 crypt, MD5 crypt, none.
  const auto& shop = ann.Domains[0];
  ASSERT_EQ(shop.Mailboxes.size(), 2u);
  EXPECT_TRUE(shop.Mailboxes[0].Hash.starts_with("$6$"));
  EXPECT_TRUE(shop.Mailboxes[1].Hash.starts_with("$1$"));
  EXPECT_EQ(bob.Domains[0].Mailboxes[0].Hash, "");
  // A forwarder to the bare account name.
  EXPECT_EQ(shop.Forwards[0].Local, "ann");
  EXPECT_THAT(shop.Forwards[0].To, ElementsAre("ann"));
  // The record kinds an import must sort out.
  std::set<std::string> kinds;
  for (const auto& r : shop.Records) kinds.insert(r.Type + " " + r.Name);
  for (const char* k : {"SOA @", "NS @", "MX @", "TXT @", "TXT _acme-challenge", "TXT default._domainkey"})
    EXPECT_TRUE(kinds.count(k)) << k;
  // Databases with the hosts of their users.
  ASSERT_EQ(inv->Databases.size(), 2u);
  EXPECT_EQ(inv->Databases[0].Password, "ShopDbPass2024xyz");
  // The hosts must keep their order; % is MySQL's wildcard for any host.
  EXPECT_THAT(inv->Databases[0].Users[0].Hosts, ElementsAre("localhost", "%"));
  EXPECT_THAT(inv->Databases[1].Users[0].Hosts, ElementsAre("localhost", "203.0.113.5"));
  EXPECT_EQ(inv->Databases[1].Password, "");

  // Sizes are the fixture's files, so they match what a copy brings over.
  EXPECT_EQ(ann.SystemMail, bytesUnder(kFixture / "home/ann/Maildir"));
  // Without this, an empty mail folder would let the comparison above pass as 0 equal to 0.
  EXPECT_GT(ann.SystemMail, 0);
  EXPECT_EQ(shop.WebBytes, bytesUnder(kFixture / "home/ann/domains/ann-shop.test/public_html"));
  EXPECT_EQ(shop.Mailboxes[0].Bytes, bytesUnder(kFixture / "home/ann/imap/ann-shop.test/info/Maildir"));
  // A database's size here is the length of its dump file, not the space its tables take on a
  // server.
  EXPECT_EQ(inv->Databases[1].Bytes, static_cast<int64_t>(fs::file_size(kFixture / "mysql/bob_app.sql")));
  auto sizes = inv->SourceSizes();
  EXPECT_EQ(sizes.DB, inv->Databases[0].Bytes + inv->Databases[1].Bytes);
  EXPECT_EQ(inv->StartPage, fileText(kFixture / "home/ann/domains/default/index.html"));
  EXPECT_EQ(inv->StartPageOf, "ann");
  EXPECT_THAT(inv->Addresses, ElementsAre("198.51.100.10", "2001:db8::10"));

  client::ImportClose(agent, ctx, {.Job = conn.Job});
  // Closing ends the job's id: a scan that worked a moment ago now gets 404.
  EXPECT_EQ(refused("import.scan", {{"job", conn.Job}}),
            (std::pair<int, std::string>{404, "velqord: no connection da-1 is open (HTTP 404)"}));
}

TEST_F(SimImport, AnInventoryThatDoesNotReadIsNoInventory) {
  auto conn = client::ImportConnect(agent, ctx, good);
  control("reply", {{"op", "import.scan"}, {"result", {{"users", {{{"name", "ann"}, {"quota_mb", "lots"}}}}}}});
  // A malformed answer yields an empty result, neither an exception nor a half-filled inventory.
  EXPECT_FALSE(client::ImportScan(agent, ctx, {.Job = conn.Job}));
}

// The copies of a run: the stand-in runs the panel's copy library against
// the fixture, into the homes of the accounts it made.
TEST_F(SimImport, CopyRunsTheTasksIntoTheHomes) {
  auto conn = client::ImportConnect(agent, ctx, good);
  auto ann = client::UserCreate(agent, ctx, {.Username = "ann", .Parent = "res"});
  // Only ann_shop is made. The task for bob_app therefore has no database to load into and must
  // fail.
  client::DBCreate(agent, ctx, {.Engine = "mysql", .Name = "ann_shop", .Password = "x"});
  // The delay holds the run back long enough for the checks below to see it under way.
  control("state", {{"import_copy_delay_ms", 1000}});
  using directadmin::Task;
  // Tasks 0, 1, 2 and 4, counted from 0, are plain successes. Task 3 names a database that was not
  // made, 5 a site folder from which nothing arrives, 6 a folder of bob's under the user ann, and
  // 7 an owner without an account here. The states and st.Tasks below follow this order, so a new
  // task shifts their indexes.
  std::vector<client::ImportCopyTask> tasks = {
      {.Task = {.Kind = "mail", .User = "ann", .Dest = "Maildir"}, .Owner = "ann", .Parent = "res"},
      {.Task = {.Kind = "mail", .User = "ann", .Domain = "ann-shop.test", .Local = "info",
                .Dest = "imap/ann-shop.test/info/Maildir", .Total = 900},
       .Owner = "ann", .Parent = "res"},
      {.Task = {.Kind = "mysql", .User = "ann", .DB = "ann_shop"}, .Owner = "ann", .Parent = "res"},
      {.Task = {.Kind = "mysql", .User = "ann", .DB = "bob_app"}, .Owner = "ann", .Parent = "res"},
      {.Task = {.Kind = "files", .User = "ann", .Source = "/home/ann/domains/ann-shop.test/public_html",
                .Dest = "domains/ann-shop.test/public_html"},
       .Owner = "ann", .Parent = "res"},
      {.Task = {.Kind = "files", .User = "ann", .Source = "/home/ann/domains/gone.test/public_html",
                .Dest = "domains/gone.test/public_html"},
       .Owner = "ann", .Parent = "res"},
      {.Task = {.Kind = "files", .User = "ann", .Source = "/home/bob/domains/bob-app.test/public_html",
                .Dest = "domains/bob-app.test/public_html"},
       .Owner = "ann", .Parent = "res"},
      {.Task = {.Kind = "mail", .User = "bob", .Dest = "Maildir"}, .Owner = "nobody", .Parent = ""},
  };
  client::ImportCopy(agent, ctx, {.Job = conn.Job, .Tasks = tasks});
  // The fields of the nested Task travel on one level with owner and parent, and those left unset,
  // such as db and source, are not sent.
  EXPECT_EQ(last("import.copy")["payload"]["tasks"][1],
            (json{{"kind", "mail"}, {"user", "ann"}, {"domain", "ann-shop.test"}, {"local", "info"},
                  {"dest", "imap/ann-shop.test/info/Maildir"}, {"total", 900}, {"owner", "ann"}, {"parent", "res"}}));
  // The copy call returns before the work is done; progress is learned by asking for the status.
  auto st = client::ImportStatus(agent, ctx, {.Job = conn.Job});
  EXPECT_TRUE(st.Running);
  ASSERT_EQ(st.Tasks.size(), tasks.size());
  // The first task may or may not have begun by now, but the second still has to wait behind it.
  EXPECT_THAT(st.Tasks[0].State, testing::AnyOf("waiting", "running"));
  EXPECT_EQ(st.Tasks[1].State, "waiting");
  // Before a task starts, its total is the figure the request gave, here 900.
  EXPECT_EQ(st.Tasks[1].Total, 900);
  // One copy of a job at a time.
  EXPECT_EQ(refused("import.copy", {{"job", conn.Job}, {"tasks", json::array()}}).first, 409);
  // Lifts the delay so that the rest of the run finishes quickly.
  control("state", {{"import_copy_delay_ms", 0}});
  // Asks up to 500 times, 20 ms apart, so a run that hangs fails the test after about ten seconds
  // instead of blocking it.
  for (int i = 0; i < 500 && st.Running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    st = client::ImportStatus(agent, ctx, {.Job = conn.Job});
  }
  ASSERT_FALSE(st.Running);
  std::vector<std::string> states;
  // Joins state and error into one text, so a single comparison covers the outcome and reason of
  // every task.
  for (const auto& t : st.Tasks) states.push_back(t.State + (t.Error.empty() ? "" : ": " + t.Error));
  // A failed task does not stop the run: task 3 fails and 4 and 5 still finish. The refused folder
  // of bob's shows that a files task is held to its own user's folders.
  EXPECT_THAT(states, ElementsAre("done", "done", "done", "failed: ERROR 1049 (42000): Unknown database 'bob_app'",
                                  "done", "done", R"(failed: folder "/home/bob/domains/bob-app.test/public_html")",
                                  "failed: no account nobody on this server"));

  auto home = fs::path(sim.root) / "home/ann";
  auto from = kFixture / "home/ann";
  EXPECT_EQ(fileText(home / "Maildir/cur/1765875600.M1P100.source,S=180:2,S"),
            fileText(from / "Maildir/cur/1765875600.M1P100.source,S=180:2,S"));
  // The mail server's own index files stay on the source.
  auto info = home / "imap/ann-shop.test/info/Maildir";
  // The uidlist is copied although its lock file and the index files are not.
  EXPECT_TRUE(fs::exists(info / "dovecot-uidlist"));
  EXPECT_TRUE(fs::exists(info / ".Sent/cur"));
  for (const char* f : {"dovecot.index", "dovecot.index.log", "maildirsize", "dovecot-uidlist.lock"})
    EXPECT_FALSE(fs::exists(info / f)) << f;
  EXPECT_EQ(st.Tasks[1].Files, 4);
  EXPECT_EQ(fileText(home / "domains/ann-shop.test/public_html/wp-config.php"),
            fileText(from / "domains/ann-shop.test/public_html/wp-config.php"));
  EXPECT_EQ(st.Tasks[4].Bytes, bytesUnder(from / "domains/ann-shop.test/public_html"));
  struct stat hs{};
  ASSERT_EQ(::stat((home / "domains/ann-shop.test/public_html/index.php").c_str(), &hs), 0);
  // Only root can give files to another user, so the owner is compared only when the test runs as
  // root.
  if (::geteuid() == 0) {
    EXPECT_EQ(hs.st_uid, static_cast<uid_t>(ann.UID));
  }
  // is_empty throws on a missing path, so this also proves that the target folder was made.
  EXPECT_TRUE(fs::is_empty(home / "domains/gone.test/public_html"));

  // The dump is loaded into the database the panel made.
  auto dump = fileText(kFixture / "mysql/ann_shop.sql");
  auto state = control("state");
  EXPECT_EQ(state["db_loads"]["mysql"]["ann_shop"],
            (json{{"bytes", dump.size()}, {"tables", {"orders", "products"}}}));
  EXPECT_EQ(fileText(fs::path(sim.root) / "db/mysql/ann_shop.dump"), dump);
  EXPECT_EQ(st.Tasks[2].Bytes, static_cast<int64_t>(dump.size()));
  // A missing mail folder exits with 0 and sends nothing, so an account without mail is no
  // failure. The quotes keep the shell from expanding the patterns, and 'dovecot.index*' also
  // covers dovecot.index.log.
  EXPECT_EQ(state["import_commands"][0],
            "test -d '/home/ann/Maildir' || exit 0; tar -C '/home/ann/Maildir' -cf - --exclude='dovecot.index*' "
            "--exclude='dovecot.list.index*' --exclude=maildirsize --exclude='dovecot-uidlist.lock' .");

  // A task the agent cannot read is refused with the whole copy.
  EXPECT_EQ(refused("import.copy", {{"job", conn.Job}, {"tasks", {{{"kind", 5}}}}}),
            (std::pair<int, std::string>{400, R"(velqord: task: "kind" is not a text (HTTP 400))"}));
}

}  // namespace
