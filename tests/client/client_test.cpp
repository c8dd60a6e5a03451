// The agent client against the stand-in agent over a real Unix socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "client/client.h"
#include "support/simclient.h"
#include "support/thrown.h"

using namespace velqor;
using client::Client;
using json = nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Instructions to the stand-in go through the client under test.
class ClientTest : public testsim::AgentTest {};

using testsupport::thrown;

// Keeps the exception alive after the catch, so that one failure can be asked several questions:
// its sentinel, its refusal and its text. A null result means that f returned normally.
template <class F>
std::exception_ptr capture(F&& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The agent's refusal inside e (nullptr when e is none). The pointer lives as
// long as e does.
const client::Error* refusal(const std::exception_ptr& e) {
  // rethrow_exception must not be given a null pointer, so the case without an exception is
  // answered first.
  if (!e) return nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return as<client::Error>(x);
  }
}

// The status of the refusal f throws; -1 for anything else.
template <class F>
int refusedWith(F&& f) {
  // The exception is held in a local because r points into it. With refusal(capture(f)) in one
  // expression, r would outlive the exception it refers to.
  auto e = capture(f);
  auto r = refusal(e);
  return r ? r->Status : -1;
}

// Deterministic bytes made on the fly, with a running FNV-1a digest.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void add(const char* p, std::size_t n) {
    // The cast matters where char is signed: a byte such as 0xff would be widened to all ones and
    // change the upper bits too. The result depends on the order of the bytes but not on how they
    // are cut into blocks, so sender and receiver may use different buffer sizes.
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  }
};

// A body of any size that takes no memory, as each byte is computed when it is asked for. It can
// be read once; the digest covers what has been handed out so far, so compare it only after the
// whole body was read.
class PatternReader : public client::Reader {
 public:
  explicit PatternReader(int64_t size) : left_(size) {}
  std::size_t read(char* buf, std::size_t n) override {
    // The last block is cut to what is left. After that k is 0, which tells the reader's user that
    // the body has ended.
    std::size_t k = static_cast<std::size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    for (std::size_t i = 0; i < k; ++i) {
      // Each step mixes the state by shifts and exclusive ors, and only its lowest byte is used.
      // The state must never start at zero, since these steps would then give zero forever.
      x_ ^= x_ << 13, x_ ^= x_ >> 7, x_ ^= x_ << 17;
      buf[i] = static_cast<char>(x_);
    }
    left_ -= static_cast<int64_t>(k);
    digest.add(buf, k);
    return k;
  }
  Digest digest;

 private:
  int64_t left_;
  uint64_t x_ = 88172645463325252ull;
};

// Looks up one line of the process status, such as VmRSS:, and returns its number in KiB. The key
// includes the colon; stol skips the blanks after it and stops before the unit. A missing line
// gives -1.
long statusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// Starts a fresh peak: the highest resident size from here on is VmHWM.
long resetPeak() {
  // Writing 5 here makes Linux set the peak back to the current resident size. The stream is a
  // temporary, so it is closed and the write has gone out before the status is read.
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusKB("VmRSS:");
}

}  // namespace

TEST_F(ClientTest, CallSendsPayloadOrEmptyObject) {
  // Without payload: exactly "{}" as JSON; the reply's keys match in any case.
  auto ping = agent.Call(ctx, "system.ping");
  EXPECT_EQ(client::get<std::string>(ping, "Version"), "0.1.0-sim");
  auto rec = last("system.ping");
  EXPECT_EQ(rec["raw"], "{}");
  EXPECT_EQ(rec["content_type"], "application/json");
  // A Unix socket has no host name of its own, so the request carries a fixed one.
  EXPECT_EQ(rec["host"], "velqord");

  json mail{{"domain", "example.test"}, {"to", "ann@example.test"}, {"subject", "Welcome"}, {"body", "Hello"}};
  agent.Call(ctx, "mail.send", mail);
  EXPECT_EQ(last("mail.send")["payload"], mail);
  EXPECT_EQ(control("state")["outbox"].back()["to"], "ann@example.test");

  // An operation name goes into the path as it is.
  EXPECT_THAT(thrown([&] { agent.Call(ctx, "no.such op"); }),
              HasSubstr("unknown operation \"no.such op\" (HTTP 404)"));
  // One that makes no valid URL is refused before anything is sent.
  auto bad = capture([&] { agent.Call(ctx, "mail.send\n"); });
  EXPECT_THAT(thrown([&] { std::rethrow_exception(bad); }), HasSubstr("invalid control character in URL"));
  // A caller can thus tell a bad operation name from an agent that cannot be reached.
  EXPECT_FALSE(is(bad, client::ErrUnreachable));
}

TEST_F(ClientTest, RefusalsCarryStatusAndMessage) {
  struct Case {
    int status;
    std::string message;
  } cases[] = {{409, "file exists"}, {503, "no mail system is installed"}, {500, ""}, {400, "bad \"login\""}};
  for (const auto& c : cases) {
    control("fail", {{"op", "shell.reset"}, {"status", c.status}, {"message", c.message}});
    auto e = capture([&] { agent.Call(ctx, "shell.reset", {{"login", "bob"}}); });
    auto r = refusal(e);
    ASSERT_NE(r, nullptr) << c.status;
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Message, c.message);
    // The message is put in as it is, also when empty: the row with 500 gives two blanks before
    // the bracket.
    EXPECT_EQ(std::string(r->what()), "velqord: " + c.message + " (HTTP " + std::to_string(c.status) + ")");
  }
  // The envelope decides, not the status: a refusal sent with 200 is one,
  // and success sent with 500 is success (with no result).
  control("reply", {{"op", "quota.status"}, {"status", 200}, {"body", R"({"ok":false,"error":"no quotas"})"}});
  // The exception gets a name of its own because r points into it and is used further down.
  auto e1 = capture([&] { agent.Call(ctx, "quota.status"); });
  auto r = refusal(e1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Status, 200);
  control("reply", {{"op", "quota.status"}, {"status", 500}, {"body", R"({"ok":true})"}});
  EXPECT_TRUE(agent.Call(ctx, "quota.status").is_null());
  // Refusals of the stand-in's own operations.
  EXPECT_EQ(refusedWith([&] { agent.Call(ctx, "mail.send", {{"domain", "a.test"}}); }), 400);
}

TEST_F(ClientTest, RepliesThatAreNotTheEnvelope) {
  const std::string invalid = "velqord returned an invalid response";
  // The body counts, not the status: most rows are sent with 200 and still refused. For the cap, a
  // pad of the full size pushes the reply over it once the envelope is added, while 64 bytes less
  // leave room for the envelope.
  struct Case {
    const char* name;
    json reply;
    bool valid;
  } cases[] = {
      {"html page", {{"status", 502}, {"body", "<html>Bad gateway</html>"}, {"content_type", "text/html"}}, false},
      {"empty body", {{"status", 200}, {"body", ""}}, false},
      {"a list", {{"status", 200}, {"body", "[1,2]"}}, false},
      {"ok as text", {{"status", 200}, {"body", R"({"ok":"true","result":1})"}}, false},
      {"cut JSON", {{"status", 200}, {"body", R"({"ok":true,"result":{"a":)"}}, false},
      {"over the cap", {{"result", 1}, {"pad", client::kMaxCallReply}}, false},
      {"just under the cap", {{"result", 1}, {"pad", client::kMaxCallReply - 64}}, true},
  };
  for (const auto& c : cases) {
    json instr = c.reply;
    instr["op"] = "system.ping";
    control("reply", instr);
    auto e = capture([&] { agent.Call(ctx, "system.ping"); });
    if (c.valid) {
      EXPECT_EQ(e, nullptr) << c.name;
      continue;
    }
    EXPECT_TRUE(is(e, client::ErrInvalidResponse)) << c.name;
    // The text is the same for every bad reply and repeats nothing of what was received.
    EXPECT_EQ(thrown([&] { std::rethrow_exception(e); }), invalid) << c.name;
  }
}

// Every kind of exchange fails at once, after telling the request's server
// that it waits on a peer (the server hands the request's place to another).
TEST_F(ClientTest, MissingSocketFailsEveryOperationAtOnce) {
  Client gone(sim.dir + "/missing.sock");
  client::StringReader body("x");
  struct Counted : Waiting {
    std::atomic<int> n{0};
    void leave() override { n++; }
  };
  auto waits = std::make_shared<Counted>();
  // Values are found by their type, so the counter is stored as a Waiting; stored as a Counted it
  // would not be found under the base type. The local ctx hides the fixture's, hence this->ctx.
  auto ctx = this->ctx.withValue(std::static_pointer_cast<Waiting>(waits));
  // Each row pairs an operation with the request its error must name. The parameters appear sorted
  // by name, whatever order they were given in, and a download without any still ends in a
  // question mark.
  std::vector<std::pair<std::string, std::function<void()>>> ops = {
      {"Post \"http://velqord/v1/op/system.ping\"", [&] { gone.Call(ctx, "system.ping"); }},
      {"Post \"http://velqord/v1/file/upload?path=a&user=bob\"",
       [&] { gone.Upload(ctx, {{"user", {"bob"}}, {"path", {"a"}}}, body); }},
      {"Get \"http://velqord/v1/file/download?\"", [&] { gone.Download(ctx, {}); }},
      {"Get \"http://velqord/v1/db/dump?engine=mysql&name=shop\"", [&] { gone.DumpDatabase(ctx, "mysql", "shop"); }},
      {"Get \"http://velqord/v1/backup/file?file=f&owner=bob&snapshot=s\"", [&] { gone.BackupFile(ctx, "s", "bob", "f"); }},
      {"Post \"http://velqord/v1/shell?login=bob\"", [&] { gone.Shell(ctx, "bob"); }},
  };
  for (const auto& [req, op] : ops) {
    auto start = Clock::now();
    // The counter runs on through all rows, so each one is checked for a rise of exactly one.
    int before = waits->n;
    auto e = capture(op);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(waits->n, before + 1) << req;
    EXPECT_TRUE(is(e, client::ErrUnreachable));
    EXPECT_EQ(thrown([&] { std::rethrow_exception(e); }),
              "cannot reach velqord: " + req + ": dial unix " + sim.dir +
                  "/missing.sock: connect: no such file or directory");
  }
}

TEST_F(ClientTest, SlowAnswerEndsAtTheDeadline) {
  control("slow", {{"op", "system.ping"}, {"ms", 3000}});
  // This client has a limit of 300 ms of its own, so it gives up even though the caller's context
  // sets no such limit.
  Client shortLimit(sim.socket, Client::Options{std::chrono::milliseconds(300), client::kConnectTimeout});
  struct Case {
    const char* name;
    std::function<void()> call;
    const Sentinel& why;
  };
  // Declared outside the table because the lambda refers to it and runs only later, in the loop.
  auto cancelled = ctx.withCancel();
  std::vector<Case> cases = {
      {"caller's deadline", [&] { agent.Call(ctx.withTimeout(std::chrono::milliseconds(300)), "system.ping"); },
       ErrDeadlineExceeded},
      {"client's own time limit", [&] { shortLimit.Call(ctx, "system.ping"); }, ErrDeadlineExceeded},
      {"cancellation",
       [&] {
         // A jthread is joined when the lambda is left, also by the exception the call is expected
         // to throw. A plain std::thread still joinable at that point would end the program.
         std::jthread t([&] {
           std::this_thread::sleep_for(std::chrono::milliseconds(300));
           cancelled.cancel();
         });
         agent.Call(cancelled, "system.ping");
       },
       ErrCanceled},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto e = capture(c.call);
    auto took = Clock::now() - start;
    // All three ways give up after 300 ms. The lower bound shows that the call did wait, the upper
    // one that it did not stay for the answer due after 3000 ms.
    EXPECT_GE(took, std::chrono::milliseconds(250)) << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << c.name;
    EXPECT_TRUE(is(e, client::ErrUnreachable)) << c.name;
    // One error answers to two sentinels: that the agent was not reached, and why.
    EXPECT_TRUE(is(e, c.why)) << c.name;
    EXPECT_THAT(thrown([&] { std::rethrow_exception(e); }),
                StartsWith("cannot reach velqord: Post \"http://velqord/v1/op/system.ping\": "))
        << c.name;
  }
  // The connections given up are not reused: the next call is answered.
  control("slow", {{"op", "system.ping"}, {"clear", true}});
  // On a reused connection the late answer to an earlier call could be taken for the answer to
  // this one.
  EXPECT_EQ(client::get<std::string>(agent.Call(ctx, "system.ping"), "version"), "0.1.0-sim");
}

TEST_F(ClientTest, ConcurrentCallsShareThePool) {
  std::atomic<int> failures{0};
  {
    // The threads live in an inner block: leaving it joins them all, so the count is final when it
    // is compared. Together they make 16 * 25 = 400 calls.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          try {
            auto r = agent.Call(ctx, "disk.usage", {{"username", "u" + std::to_string(t)}});
            // The default of -1 makes a reply without the member count as a failure, while a true
            // 0 passes.
            if (client::get<int64_t>(r, "Bytes", -1) != 0) ++failures;
          } catch (...) {
            // An exception that left the thread's function would end the whole test program, so it
            // is counted instead.
            ++failures;
          }
        }
      });
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ClientTest, LargeUploadAndDownloadStreamInFlatMemory) {
  const int64_t size = 50ll << 20;
  const client::Query where{{"user", {"bob"}}, {"path", {"big/data.bin"}}};

  // Taken right before the transfer, so that the difference to the later peak is what the transfer
  // itself added.
  long before = resetPeak();
  PatternReader src(size);
  EXPECT_EQ(agent.Upload(ctx, where, src), size);  // length unknown: sent chunked
  long uploadPeak = statusKB("VmHWM:") - before;
  EXPECT_EQ(last("file.upload")["transfer"], "chunked");

  Digest stored;
  {
    std::ifstream f(sim.root + "/home/bob/big/data.bin", std::ios::binary);
    // Read back in blocks of 64 KiB. A read that reaches the end early fails but may still have
    // brought bytes, so the loop goes on while gcount is not zero.
    std::vector<char> b(1 << 16);
    while (f.read(b.data(), b.size()) || f.gcount()) stored.add(b.data(), static_cast<std::size_t>(f.gcount()));
  }
  EXPECT_EQ(stored.h, src.digest.h);

  // Without a new start the upload's peak would still stand and the download would be measured
  // against it.
  before = resetPeak();
  auto d = agent.Download(ctx, {{"user", {"bob"}}, {"path", {"big/data.bin"}}});
  EXPECT_EQ(d.length, size);
  Digest got;
  int64_t n = 0;
  std::vector<char> b(1 << 16);
  while (std::size_t k = d.body->read(b.data(), b.size())) got.add(b.data(), k), n += static_cast<int64_t>(k);
  // The stream is given up before the peak is read; the peak itself keeps the highest size reached
  // while it was open.
  d.body.reset();
  long downloadPeak = statusKB("VmHWM:") - before;
  EXPECT_EQ(n, size);
  EXPECT_EQ(got.h, src.digest.h);

  // Neither direction holds the file: the peak stays a few MiB above where it started.
  EXPECT_LT(uploadPeak, 8 << 10) << "upload peak grew by " << uploadPeak << " KiB";
  // The limit is 8 << 10 = 8192 KiB, that is 8 MiB. Holding the file of 50 MiB in memory would add
  // about 51200 KiB.
  EXPECT_LT(downloadPeak, 8 << 10) << "download peak grew by " << downloadPeak << " KiB";
  std::printf("resident %ld KiB; peak growth: upload %ld KiB, download %ld KiB for %lld MiB\n", before, uploadPeak,
              downloadPeak, static_cast<long long>(size >> 20));
}

TEST_F(ClientTest, UploadRefusals) {
  const client::Query where{{"user", {"bob"}}, {"path", {"a.txt"}}};
  client::StringReader first("first");
  // With the length given, the body is sent with a declared length and not in chunks.
  EXPECT_EQ(agent.Upload(ctx, where, first, 5), 5);
  EXPECT_EQ(last("file.upload")["transfer"], "length");

  // An existing target is refused with 409; with overwrite it is replaced.
  client::StringReader again("second");
  auto e2 = capture([&] { agent.Upload(ctx, where, again); });
  auto r = refusal(e2);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Status, 409);
  client::StringReader third("third!");
  // A copy, because the plain query is used again at the end of the test.
  auto overwrite = where;
  overwrite["overwrite"] = {"1"};
  EXPECT_EQ(agent.Upload(ctx, overwrite, third), 6);

  // A refusal sent before the body is through wins over the broken write.
  control("fail", {{"op", "file.upload"}, {"status", 507}, {"message", "disk full"}});
  // 32 MiB is far more than a socket takes in at once, so the client is still writing when the
  // refusal comes.
  PatternReader big(32 << 20);
  auto e3 = capture([&] { agent.Upload(ctx, {{"user", {"bob"}}, {"path", {"b.bin"}}}, big); });
  r = refusal(e3);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->what()), "velqord: disk full (HTTP 507)");
  // The instruction stays in force until it is cleared and would also refuse the uploads that
  // follow.
  control("fail", {{"op", "file.upload"}, {"clear", true}});

  // A body shorter than declared is not sent as if complete.
  client::StringReader shortBody("abc");
  // Ten bytes are declared but the reader ends after three. The upload must fail as a broken
  // exchange, and no partial file may be left under the target name.
  EXPECT_TRUE(is(capture([&] { agent.Upload(ctx, {{"user", {"bob"}}, {"path", {"c"}}}, shortBody, 10); }),
                 client::ErrUnreachable));
  EXPECT_FALSE(fs::exists(sim.root + "/home/bob/c"));

  // ok true without result is a success of size 0, whatever the status.
  control("reply", {{"op", "file.upload"}, {"status", 500}, {"body", R"({"ok":true})"}});
  client::StringReader any("x");
  EXPECT_EQ(agent.Upload(ctx, where, any), 0);
}

TEST_F(ClientTest, DownloadStreamsAndTheirRefusals) {
  fs::create_directories(sim.root + "/backups/snap1/bob/docs");
  std::ofstream(sim.root + "/backups/snap1/bob/docs/a.txt") << "from the backup";
  fs::create_directories(sim.root + "/home/bob");
  fs::create_symlink("/etc", sim.root + "/home/bob/etc");
  std::ofstream(sim.root + "/secret") << "outside the home folder";

  EXPECT_EQ(client::readAll(*agent.BackupFile(ctx, "snap1", "bob", "docs/a.txt")), "from the backup");
  auto dump = agent.DumpDatabase(ctx, "mysql", "bob_shop");
  EXPECT_THAT(client::readAll(*dump), StartsWith("-- mysql dump of database bob_shop"));
  auto rec = last("db.dump");
  EXPECT_EQ(rec["query"], (json{{"engine", "mysql"}, {"name", "bob_shop"}}));

  // The statuses differ by cause: a path that climbs out with .. is answered as not found, while
  // one that leaves through a symbolic link is forbidden.
  struct Case {
    const char* name;
    std::function<void()> call;
    int status;
  } cases[] = {
      {"missing file", [&] { agent.Download(ctx, {{"user", {"bob"}}, {"path", {"nope"}}}); }, 404},
      {"climbing out", [&] { agent.Download(ctx, {{"user", {"bob"}}, {"path", {"../../secret"}}}); }, 404},
      {"symbolic link out", [&] { agent.Download(ctx, {{"user", {"bob"}}, {"path", {"etc/hostname"}}}); }, 403},
      {"missing backup file", [&] { agent.BackupFile(ctx, "snap1", "bob", "docs/b.txt"); }, 404},
      {"engine not installed", [&] { agent.DumpDatabase(ctx, "oracle", "x"); }, 404},
  };
  for (const auto& c : cases) {
    auto e4 = capture(c.call);
    auto r = refusal(e4);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name << ": " << r->what();
  }

  // A stream ends with the caller's context, also with bytes still waiting.
  PatternReader four(4 << 20);
  agent.Upload(ctx, {{"user", {"bob"}}, {"path", {"four.bin"}}}, four);
  // Only the download hangs on this context; the upload before it used the fixture's own and
  // cannot be touched by the cancel.
  auto cancellable = ctx.withCancel();
  auto d = agent.Download(cancellable, {{"user", {"bob"}}, {"path", {"four.bin"}}});
  char b[4096];
  // Only 4096 bytes of the 4 MiB are read, so plenty is left when the cancel comes. The next read
  // must report the cancel and not hand out more data.
  EXPECT_GT(d.body->read(b, sizeof b), 0u);
  cancellable.cancel();
  EXPECT_TRUE(is(capture([&] { d.body->read(b, sizeof b); }), ErrCanceled));

  // A stream that does not get 200 never hands out a stream, also when its
  // error reply claims success.
  control("reply", {{"op", "file.download"}, {"status", 500}, {"body", R"({"ok":true})"}});
  auto e5 = capture([&] { agent.Download(ctx, {{"user", {"bob"}}, {"path", {"x"}}}); });
  auto r = refusal(e5);
  ASSERT_NE(r, nullptr);
  // The body claims success, so the status is all the error has to report.
  EXPECT_EQ(r->Status, 500);
  control("reply", {{"op", "file.download"}, {"status", 404}, {"body", "not found"}});
  EXPECT_TRUE(
      is(capture([&] { agent.Download(ctx, {{"user", {"bob"}}, {"path", {"x"}}}); }), client::ErrInvalidResponse));
}

TEST_F(ClientTest, ShellUpgradeHandsOverTheConnection) {
  // The greeting comes in the same write as the 101 head: the client has
  // already read it when it hands the connection over.
  control("state", {{"shell_greeting", "ready\n"}, {"shell_echo", true}});
  auto conn = agent.Shell(ctx, "admin");
  auto rec = last("shell");
  EXPECT_EQ(rec["query"]["login"], "admin");
  // One read may return only part of the greeting, so the loop collects until all 6 bytes of
  // "ready\n" are there. The echoed "ls -l\n" below is 6 bytes long as well.
  std::string got;
  char b[64];
  while (got.size() < 6) got.append(b, conn->read(b, sizeof b));
  EXPECT_EQ(got, "ready\n");

  conn->write("ls -l\n");
  got.clear();
  while (got.size() < 6) got.append(b, conn->read(b, sizeof b));
  EXPECT_EQ(got, "ls -l\n");
  conn->closeWrite();
  EXPECT_EQ(conn->read(b, sizeof b), 0u);

  // Handed to an event loop: the descriptor and the bytes not yet read.
  auto second = agent.Shell(ctx, "admin");
  // After the release the descriptor belongs to the caller, who closes it at the end.
  auto rel = second->release();
  ASSERT_GE(rel.fd, 0);
  // These bytes came in with the reply's head and were already taken from the socket, so they go
  // before anything read from the descriptor; starting with a read could wait for bytes that will
  // not come again.
  std::string pending = rel.pending;
  while (pending.size() < 6) {
    ssize_t k = ::read(rel.fd, b, sizeof b);
    ASSERT_GT(k, 0);
    pending.append(b, static_cast<std::size_t>(k));
  }
  EXPECT_EQ(pending, "ready\n");
  ::close(rel.fd);
}

TEST_F(ClientTest, ShellUpgradeRefused) {
  struct Case {
    const char* name;
    json instruction;
    int status;  // 0: not a refusal
    const Sentinel* err;
  } cases[] = {
      {"refused", {{"op", "shell"}, {"status", 403}, {"message", "the terminal is switched off"}}, 403, nullptr},
      {"200 instead of 101", {{"op", "shell"}, {"status", 200}, {"body", R"({"ok":false,"error":"no"})"}}, 200,
       nullptr},
      {"101 without switching", {{"op", "shell"}, {"status", 101}}, 0, &client::ErrNotHandedOver},
  };
  for (const auto& c : cases) {
    // Instructions stay in force, so the one from the row before is removed first.
    control("reset");
    control(c.instruction.contains("message") ? "fail" : "reply", c.instruction);
    auto e = capture([&] { agent.Shell(ctx, "admin"); });
    ASSERT_NE(e, nullptr) << c.name;
    // Status 0 marks the row that ends in a sentinel and not in a refusal: the 101 came, but the
    // connection was not switched.
    if (c.status) {
      auto r = refusal(e);
      ASSERT_NE(r, nullptr) << c.name;
      EXPECT_EQ(r->Status, c.status) << c.name << ": " << r->what();
    } else {
      EXPECT_TRUE(is(e, *c.err)) << c.name;
      EXPECT_EQ(thrown([&] { std::rethrow_exception(e); }), "velqord did not hand over the connection");
    }
  }
  // Without a login the stand-in itself refuses.
  control("reset");
  EXPECT_EQ(refusedWith([&] { agent.Shell(ctx, ""); }), 400);
}

TEST(ClientQuery, EncodedSortedAndFormEscaped) {
  // Names come out sorted, while the values under one name keep their order, so list gives 2
  // before 1. A name without values adds nothing. A blank becomes a plus sign, and é is escaped
  // byte by byte as %C3%A9.
  client::Query q{{"path", {"a b/c&d=é"}}, {"overwrite", {"1"}}, {"list", {"2", "1"}}, {"empty", {}}};
  EXPECT_EQ(client::encodeQuery(q), "list=2&list=1&overwrite=1&path=a+b%2Fc%26d%3D%C3%A9");
  EXPECT_EQ(client::encodeQuery({}), "");
}

TEST(ClientReply, MembersMatchWithoutRegardToCase) {
  // ip and IP are both present with different values, so a lookup that ignored case from the start
  // could return the wrong one.
  auto reply = json::parse(R"({"enabled":true,"Hostname":"mail.a.test","ip":"","IP":"10.0.0.1","cores":"8"})");
  EXPECT_TRUE(client::get<bool>(reply, "Enabled"));
  EXPECT_EQ(client::get<std::string>(reply, "hostname"), "mail.a.test");
  EXPECT_EQ(client::get<std::string>(reply, "IP"), "10.0.0.1");  // the exact name first
  EXPECT_EQ(client::get<std::string>(reply, "ip"), "");
  // The reply holds "8" as text. It is not converted; a value of another type gives the default,
  // just as a missing one does.
  EXPECT_EQ(client::get<int>(reply, "Cores", -1), -1);  // of another type
  EXPECT_EQ(client::get<int>(reply, "Missing", 7), 7);
  // Looking up a member in something that is not an object gives a null pointer and does not
  // throw.
  EXPECT_EQ(client::member(json::array(), "x"), nullptr);
}
