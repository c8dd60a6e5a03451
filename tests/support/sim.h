// The stand-in agent velqord-sim as a child process on a socket in a fresh
// folder; it dies with the test process.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsim {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The stand-in's binary: $VELQOR_BUILD_DIR/velqord-sim, else the build's own path.
inline std::string simBinary() {
  const char* build = std::getenv("VELQOR_BUILD_DIR");
  return build ? std::string(build) + "/velqord-sim" : VELQORD_SIM;
}

// velqord-sim as a child process on a socket in a fresh folder.
class SimProcess {
 public:
  SimProcess() {
    char tmpl[] = "/tmp/velqor-client-test.XXXXXX";
    dir = mkdtemp(tmpl);
    socket = dir + "/agent.sock";
    root = dir + "/root";
    dnsFile = dir + "/dns.addr";
    mongoFile = dir + "/mongo.addr";
    std::string bin = simBinary();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // no stray stand-ins when a test dies
      execl(bin.c_str(), bin.c_str(), "-socket", socket.c_str(), "-root", root.c_str(), "-dns", "127.0.0.1:0",
            "-dns-addr-file", dnsFile.c_str(), "-mongo", "127.0.0.1:0", "-mongo-addr-file", mongoFile.c_str(),
            nullptr);
      _exit(127);
    }
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!accepting()) {
      if (Clock::now() > until) throw std::runtime_error("velqord-sim did not start: " + bin);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (!fs::exists(dnsFile)) {
      if (Clock::now() > until) throw std::runtime_error("velqord-sim did not start its name server: " + bin);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (!fs::exists(mongoFile)) {
      if (Clock::now() > until) throw std::runtime_error("velqord-sim did not start its MongoDB server: " + bin);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(dnsFile);
    std::getline(in, dns);
    std::ifstream min(mongoFile);
    std::getline(min, mongo);
  }
  ~SimProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string dir, socket, root;
  // The stand-in's process id (tests read its memory figures).
  pid_t pid() const { return pid_; }
  // The stand-in's name server on loopback ("127.0.0.1:port"): the only
  // resolver a test may point the panel's public DNS checks at.
  std::string dns;
  // The stand-in's MongoDB server on loopback ("127.0.0.1:port").
  std::string mongo;

 private:
  bool accepting() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  std::string dnsFile, mongoFile;
  pid_t pid_;
};

}  // namespace testsim
