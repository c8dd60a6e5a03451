// The pages that talk to the agent, served over real sockets while the
// stand-in agent misbehaves: no socket, too slow, garbage, a reply cut short.
// Every page answers within the agent client's time-out with its own message,
// nothing is left half-written, and the page works again as soon as the
// agent does.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "auth/auth.h"
#include "client/client.h"
#include "http/http.h"
#include "support/live.h"
#include "support/logcapture.h"
#include "store/store.h"
#include "support/sim.h"
#include "support/testdb.h"
#include "web/core/server.h"

using namespace velqor;
using namespace live;
using json = nlohmann::json;

namespace {

const std::string kPass = "correct horse battery";
constexpr auto kCallTimeout = 1s;
// Time-out plus room for a loaded machine.
constexpr auto kBound = 2500ms;

using Logs = testlog::LogCapture;

// The panel on a loopback port, its agent client bounded by kCallTimeout.
struct Live {
  testsim::SimProcess sim;
  Context ctx = Context::background();
  std::string dsn = testdb::createMigrated();
  std::shared_ptr<store::Store> st = store::New(store::Connect(ctx, dsn, 8));
  client::Client control{sim.socket};
  Logs logs;
  std::unique_ptr<web::Server> srv;
  std::unique_ptr<http::Server> hs;
  std::thread loop;
  int port = 0;

  explicit Live(bool socketMissing, std::chrono::milliseconds callTimeout = kCallTimeout) {
    auto socket = socketMissing ? sim.dir + "/gone.sock" : sim.socket;
    auto agent = std::make_shared<client::Client>(socket, client::Client::Options{callTimeout, kCallTimeout});
    web::Config cfg;
    cfg.Version = "v0.1.12";
    cfg.PanelDomain = "panel.example.test";
    srv = web::New(st, agent, nullptr, logs.logger, cfg);
    http::ServerConfig hc;
    hc.addr = "127.0.0.1:0";
    hc.handler = srv->handler();
    hc.log = &logs.logger;
    hs = std::make_unique<http::Server>(hc);
    hs->listen();
    port = hs->port();
    loop = std::thread([this] { hs->serve(); });
  }
  ~Live() {
    try {
      hs->shutdown(Context::background().withTimeout(5s));
    } catch (...) {
    }
    loop.join();
  }
  std::string user(const std::string& name, const std::string& role) {
    store::User u;
    u.Username = name;
    u.Email = name + "@x.test";
    u.PasswordHash = auth::HashPassword(kPass);
    u.Role = role;
    return st->CreateUser(ctx, u);
  }
  int64_t count(const std::string& sql) {
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    return tx.exec(sql)[0][0].as<int64_t>();
  }
};

struct Fault {
  std::string name;
  bool socketMissing;
  std::string control;  // sim.<control> with params and the faulty op
  json params;
};

// The faults, each put on one operation at a time.
const std::vector<Fault> kFaults = {
    {"socket missing", true, "", {}},
    {"slow past the time-out", false, "sim.slow", {{"ms", 2500}}},
    {"garbage", false, "sim.reply", {{"body", "<html>502 Bad Gateway</html>"}, {"content_type", "text/html"}}},
    {"closed before answering", false, "sim.cut", {{"bytes", 0}}},
    {"cut in the head", false, "sim.cut", {{"bytes", 30}}},
    {"cut in the body", false, "sim.cut", {{"bytes", 80}}},
};

void inject(Live& p, const Fault& f, const std::string& op) {
  if (f.control.empty()) return;
  auto params = f.params;
  params["op"] = op;
  p.control.Call(p.ctx, f.control, params);
}

void heal(Live& p) { p.control.Call(p.ctx, "sim.reset"); }

}  // namespace

// mail.status decides whether the forgotten-password pages exist: an agent
// that cannot say so hides them, and the sign-in page still answers.
TEST(AgentFaults, MailStatusHidesTheForgottenPasswordPages) {
  for (const auto& f : kFaults) {
    SCOPED_TRACE(f.name);
    Live p(f.socketMissing);
    inject(p, f, "mail.status");
    auto login = fetch(p.port, "GET", "/login");
    EXPECT_EQ(login.status, 200);
    EXPECT_NE(login.body.find("<h1>Sign in</h1>"), std::string::npos);
    EXPECT_EQ(login.body.find("/login/forgot"), std::string::npos);
    EXPECT_LT(login.took, kBound);
    auto forgot = fetch(p.port, "GET", "/login/forgot");
    EXPECT_EQ(forgot.status, 404);
    EXPECT_EQ(forgot.header("X-Accel-Redirect"), "@velqor_hidden");
    EXPECT_LT(forgot.took, kBound);
    if (f.socketMissing) continue;
    heal(p);
    EXPECT_NE(fetch(p.port, "GET", "/login").body.find("/login/forgot"), std::string::npos);
  }
}

// mail.send failing: the visitor sees the usual answer in time, the failure
// is logged, and no audit entry claims a mail went out. The stored link
// stays whole (a slow agent may still deliver it); the next request replaces
// it with a working one.
TEST(AgentFaults, MailSendFailureIsOnlyLogged) {
  for (const auto& f : kFaults) {
    if (f.socketMissing) continue;  // no mail.status either: the form is hidden (above)
    SCOPED_TRACE(f.name);
    Live p(false);
    auto uid = p.user("alice", "customer");
    inject(p, f, "mail.send");
    auto page = fetch(p.port, "GET", "/login/forgot");
    ASSERT_EQ(page.status, 200);
    auto form = formOf(page);
    auto sent = fetch(p.port, "POST", "/login/forgot", form.cookies, form.fields + "&login=alice");
    EXPECT_EQ(sent.status, 200);
    EXPECT_NE(sent.body.find("Check your e-mail"), std::string::npos);
    EXPECT_LT(sent.took, kBound);
    // The mail goes out after the answer: its failure comes as late as the
    // agent's time-out.
    EXPECT_TRUE(p.logs.waitFor("msg=\"password reset mail\" user=alice", kBound + 1s));
    EXPECT_EQ(p.count("SELECT count(*) FROM password_tokens WHERE used_at IS NULL"), 1);
    EXPECT_EQ(p.count("SELECT count(*) FROM audit_log WHERE action = 'password.reset_sent'"), 0);

    heal(p);
    form = formOf(fetch(p.port, "GET", "/login/forgot"));
    EXPECT_EQ(fetch(p.port, "POST", "/login/forgot", form.cookies, form.fields + "&login=alice").status, 200);
    // The mail goes out after the answer; its audit entry follows it.
    for (int i = 0; i < 100 && p.count("SELECT count(*) FROM audit_log WHERE action = 'password.reset_sent'") == 0; i++)
      std::this_thread::sleep_for(20ms);
    auto mail = p.control.Call(p.ctx, "sim.last", {{"op", "mail.send"}});
    std::smatch m;
    auto body = mail["payload"]["body"].get<std::string>();
    ASSERT_TRUE(std::regex_search(body, m, std::regex("/login/reset\\?t=([A-Za-z0-9_-]+)")));
    EXPECT_EQ(fetch(p.port, "GET", "/login/reset?t=" + m[1].str()).status, 200);
    EXPECT_EQ(p.count("SELECT count(*) FROM audit_log WHERE action = 'password.reset_sent' AND target_id = '" + uid +
                      "'"),
              1);
    EXPECT_EQ(p.count("SELECT count(*) FROM password_tokens WHERE used_at IS NULL"), 1);
  }
}

// The administrator's sign-in does not wait for the terminal reset: the
// redirect and the session come at once, the failure is only logged.
TEST(AgentFaults, AdminSignInDoesNotWaitForTheTerminalReset) {
  for (const auto& f : kFaults) {
    SCOPED_TRACE(f.name);
    // A hold far longer than a password check, even on a loaded machine, so
    // a sign-in that waited for the reset would show.
    Live p(f.socketMissing, 8s);
    auto uid = p.user("root1", "admin");
    Fault held = f;
    if (held.control == "sim.slow") held.params["ms"] = 20000;
    inject(p, held, "shell.reset");
    auto form = formOf(fetch(p.port, "GET", "/login"));
    auto in = fetch(p.port, "POST", "/login", form.cookies, form.fields + "&login=root1&password=" + kPass);
    EXPECT_EQ(in.status, 303);
    EXPECT_EQ(in.header("Location"), "/");
    EXPECT_LT(in.took, 5s);
    auto session = in.cookie("velqor_session");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(p.count("SELECT count(*) FROM sessions WHERE user_id = '" + uid + "'"), 1);
    EXPECT_EQ(fetch(p.port, "GET", "/", "velqor_session=" + session).status, 200);
    EXPECT_TRUE(p.logs.waitFor("msg=\"terminal reset at sign-in\"", 15s));
  }
}
