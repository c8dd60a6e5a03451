// Dumps over real sockets: the panel's HTTP server in front, the stand-in
// behind. A dump that breaks half-way must reach the browser as a broken
// transfer, and a large one passes through without being held in memory.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "http/testserver.h"
#include "web/databases/databases.h"
#include "web/panel.h"

using namespace paneltest;
using velqor::http::testing::TestServer;

namespace {

// Resident kilobytes of a process (VmRSS).
long rssKB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string key;
  long v = 0;
  std::string unit;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> v;
      return v;
    }
    std::getline(in, unit);
  }
  return 0;
}

// What a browser receives for one request: every byte until the server
// closes the connection.
struct Received {
  std::string head;   // status line and headers
  int64_t bytes = 0;  // after the head
  std::string tail;   // the last bytes
};

Received fetch(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  Received r;
  std::string start;
  std::vector<char> buf(1 << 16);
  bool inBody = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("no end of the answer");
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::string_view got(buf.data(), static_cast<size_t>(n));
    if (!inBody) {
      start.append(got);
      auto end = start.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      r.head = start.substr(0, end);
      got = std::string_view(start).substr(end + 4);
      inBody = true;
      r.bytes += static_cast<int64_t>(got.size());
      r.tail = std::string(got.substr(got.size() > 16 ? got.size() - 16 : 0));
      continue;
    }
    r.bytes += n;
    r.tail = (r.tail + std::string(got.substr(got.size() > 16 ? got.size() - 16 : 0)));
    if (r.tail.size() > 16) r.tail = r.tail.substr(r.tail.size() - 16);
  }
  ::close(fd);
  return r;
}

struct DumpStream : Panel {
  web::Server& srv = start(agentConfig(), {.agent = true, .box = true});
  TestServer http{srv.handler()};
  std::string alice = customer("alice");
  std::string id;

  DumpStream() {
    exec("UPDATE packages SET db_engines = '{mysql}', max_mysql_dbs = 5");
    auto res = web::createDatabase(srv, ctx,
                                   {.Owner = st->UserByID(ctx, alice), .Engine = "mysql", .Suffix = "shop",
                                    .Installed = {"mysql"}, .Allowed = {"mysql"}, .Password = ""});
    EXPECT_EQ(res.Problem, "");
    id = res.ID;
  }
  // The stand-in's dump of alice_shop: a file of size bytes (sparse: zeros).
  void dumpFile(int64_t size) {
    auto dir = sim.process().root + "/db/mysql";
    std::filesystem::create_directories(dir);
    int fd = ::open((dir + "/alice_shop.dump").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  std::string request() {
    auto token = tokenOf(alice);
    auto body = "_csrf=" + csrf(token);
    return "POST /databases/" + id + "/backup HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http.port()) +
           "\r\nCookie: velqor_session=" + token +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
};

TEST_F(DumpStream, WholeOrVisiblyBroken) {
  const int64_t size = 4 << 20;
  dumpFile(size);
  auto whole = fetch(http.port(), request());
  EXPECT_TRUE(whole.head.starts_with("HTTP/1.1 200")) << whole.head;
  EXPECT_NE(whole.head.find("Transfer-Encoding: chunked"), std::string::npos) << whole.head;
  EXPECT_GT(whole.bytes, size);  // the data and the chunk sizes
  EXPECT_TRUE(whole.tail.ends_with("\r\n0\r\n\r\n"));

  // The agent's stream breaks after a megabyte: the browser gets the start,
  // then the connection ends without the last chunk.
  sim.ctl("cut", {{"op", "db.dump"}, {"bytes", 1 << 20}});
  auto cut = fetch(http.port(), request());
  EXPECT_TRUE(cut.head.starts_with("HTTP/1.1 200")) << cut.head;
  EXPECT_LT(cut.bytes, size);
  EXPECT_FALSE(cut.tail.ends_with("0\r\n\r\n"));
  EXPECT_EQ(cut.tail.find("internal error"), std::string::npos);
  EXPECT_TRUE(logs.has("dump cut short"));
  // The download is audited whatever became of it.
  EXPECT_EQ(audits("database.backup").size(), 2u);
}

// Neither the panel nor the stand-in holds the dump: both stay within a few
// megabytes of where they started while 200 MB pass.
TEST_F(DumpStream, LargeDumpPassesWithoutBeingHeld) {
  const int64_t size = int64_t(200) << 20;
  dumpFile(size);
  fetch(http.port(), request());  // warm: connections, buffers, first allocations
  const auto simPID = std::to_string(sim.process().pid());
  const long panel0 = rssKB("self"), sim0 = rssKB(simPID);
  std::atomic<bool> done{false};
  long panelMax = panel0, simMax = sim0;
  std::thread watch([&] {
    while (!done) {
      panelMax = std::max(panelMax, rssKB("self"));
      simMax = std::max(simMax, rssKB(simPID));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = fetch(http.port(), request());
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  watch.join();
  EXPECT_GT(r.bytes, size);
  EXPECT_TRUE(r.tail.ends_with("\r\n0\r\n\r\n"));
  const long panelGrowth = (panelMax - panel0) / 1024, simGrowth = (simMax - sim0) / 1024;
  std::printf("200 MB dump in %.2f s: panel resident %ld -> %ld MB (+%ld), stand-in %ld -> %ld MB (+%ld)\n", secs,
              panel0 / 1024, panelMax / 1024, panelGrowth, sim0 / 1024, simMax / 1024, simGrowth);
  EXPECT_LE(panelGrowth, 16);
  EXPECT_LE(simGrowth, 16);
}

}  // namespace
