// velqor-web serve as a real process against a private PostgreSQL cluster
// and the stand-in agent, for the tests that stop, kill or starve it.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "auth/password.h"
#include "store/store.h"
#include "support/live.h"
#include "support/sim.h"

namespace live {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// velqor-web serve against the test's own cluster and the stand-in agent.
struct Serve {
  Cluster pgc;
  testsim::SimProcess sim;
  std::string key = sim.dir + "/master.key", log = sim.dir + "/serve.log";
  int port = freePort();
  pid_t pid = -1;
  std::vector<std::string> args;

  explicit Serve(std::vector<std::string> extra = {}) {
    pgc.psql("CREATE DATABASE panel");
    std::ofstream(key) << "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
    ::chmod(key.c_str(), 0600);
    auto dsn = pgc.dsn("panel");
    auto listen = "127.0.0.1:" + std::to_string(port);
    args = {"serve", "-db-dsn", dsn, "-socket", sim.socket, "-master-key", key, "-listen", listen};
    args.insert(args.end(), extra.begin(), extra.end());
    start();
  }
  ~Serve() { kill9(); }
  // Starts the process (again); its log file starts afresh, what an earlier
  // run wrote is kept in allLogs().
  void start() { pid = spawnPanel(args, log); }
  // Kills the process as a crash would: no handler runs.
  void kill9() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
      logs += slurp(log);
    }
  }
  // Everything the process wrote, over its restarts.
  std::string allLogs() { return logs + (pid > 0 ? slurp(log) : ""); }
  bool listening() {
    for (int i = 0; i < 500; i++) {
      if (int fd = dial(port); fd >= 0) return ::close(fd), true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool alive() { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  // The exit status, or -1 when the process did not end within the time.
  int wait(Clock::duration limit) {
    int status = 0;
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    return -1;
  }
  // A signed-in administrator's cookie; csrf, when given, gets the form
  // token of that session.
  std::string session(const std::string& password = "h", std::string* csrf = nullptr) {
    auto ctx = velqor::Context::background();
    auto st = velqor::store::New(velqor::store::Connect(ctx, pgc.dsn("panel"), 1));
    velqor::store::User u;
    u.Username = "root1";
    u.Email = "root1@x.test";
    u.PasswordHash = password == "h" ? "h" : velqor::auth::HashPassword(password);
    u.Role = "admin";
    auto uid = st->CreateUser(ctx, u);
    adminID = uid;
    auto tok = velqor::auth::NewToken();
    st->CreateSession(ctx, tok.hash, uid, {}, std::chrono::system_clock::now() + std::chrono::hours(1), "", "");
    if (csrf) *csrf = velqor::auth::CSRFToken(tok.hash);
    return "velqor_session=" + tok.text;
  }
  std::string adminID;
  // Many requests at once, so that the pool holds many connections.
  std::vector<int> burst(const std::string& target, const std::string& cookie, int n) {
    std::vector<std::future<int>> all;
    for (int i = 0; i < n; i++)
      all.push_back(std::async(std::launch::async, [&] { return fetch(port, "GET", target, cookie).status; }));
    std::vector<int> out;
    for (auto& f : all) out.push_back(f.get());
    return out;
  }

 private:
  std::string logs;
};

}  // namespace live
