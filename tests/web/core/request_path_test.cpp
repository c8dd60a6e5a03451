// The request path: a request keeps one database connection for all its
// statements and gives it back while it waits on the agent.
#include <future>

#include "web/panel.h"
#include "client/client.h"

using namespace paneltest;
using namespace std::chrono_literals;

namespace {

struct RequestPath : Panel {};

// An agent whose mail is installed and whose sending takes a while.
struct SlowMailAgent : client::Daemon {
  std::chrono::milliseconds sendTime;
  explicit SlowMailAgent(std::chrono::milliseconds t) : sendTime(t) {}
  nlohmann::json Call(const Context& ctx, const std::string& op, const nlohmann::json&) override {
    if (op == "mail.status") return {{"installed", true}};
    if (op == "mail.send") ctx.sleep(sendTime);
    return nullptr;
  }
  std::unique_ptr<client::Reader> BackupFile(const Context&, const std::string&, const std::string&,
                                             const std::string&) override {
    throw Error("unused");
  }
  client::DownloadReply Download(const Context&, const client::Query&) override { throw Error("unused"); }
  std::unique_ptr<client::Reader> DumpDatabase(const Context&, const std::string&, const std::string&) override {
    throw Error("unused");
  }
  std::unique_ptr<client::Conn> Shell(const Context&, const std::string&) override { throw Error("unused"); }
  int64_t Upload(const Context&, const client::Query&, client::Reader&, int64_t) override { throw Error("unused"); }
};

std::string between(const std::string& s, const std::string& a, const std::string& b) {
  auto i = s.find(a);
  if (i == std::string::npos) return "";
  i += a.size();
  return s.substr(i, s.find(b, i) - i);
}

}  // namespace

TEST_F(RequestPath, AgentWaitDoesNotHoldTheDatabaseConnection) {
  // One connection in the pool: while the forgotten-password request waits
  // for the agent to send its mail, a signed-in page must still be served.
  auto one = store::New(store::Connect(ctx, dsn, 1));
  web::Config cfg;
  cfg.PanelDomain = "panel.example.com";
  auto s = web::New(one, std::make_shared<SlowMailAgent>(3000ms), nullptr, logs.logger, cfg);
  user("ann", "customer", {.password = "a long enough password"});
  auto tok = session(user("bob"));

  const std::string form(43, 'f');
  auto page = call(*s, "GET", "/login/forgot", "", {{"Cookie", "velqor_csrf=" + form}});
  ASSERT_EQ(page.code, 200) << page.body;
  auto challenge = between(page.body, "data-pow=\"", "\"");
  http::Values v;
  v.set("_csrf", form);
  v.set("pow", challenge);
  v.set("pow_n", testpow::solve(challenge));
  v.set("login", "ann");
  auto forgot = std::async(std::launch::async, [&] {
    return call(*s, "POST", "/login/forgot", v.encode(), {{"Cookie", "velqor_csrf=" + form}});
  });
  std::this_thread::sleep_for(500ms);  // the post is waiting on the agent by now
  auto start = std::chrono::steady_clock::now();
  auto account = with(tok, *s).get("/account");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(account.code, 200);
  EXPECT_LT(took, 1500ms) << "the signed-in page waited for the agent's mail";
  EXPECT_EQ(forgot.get().code, 200);
}
