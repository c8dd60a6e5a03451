// A database that fails is not a visitor without a session or token: the
// hidden mode still answers its 404, but the failure is logged; a token or
// session that is merely missing is not.
#include "web/panel.h"

using namespace paneltest;

namespace {

struct Failures : Panel {
  const std::string L = "/w7r4t0v5z6";
  std::unique_ptr<web::Server> hiddenServer() {
    web::Config cfg;
    cfg.LoginPath = L;
    return server(cfg);
  }
  void exec(const std::string& sql) { testdb::exec(dsn, sql); }
};

TEST_F(Failures, HiddenModeLogsAFailedReadOfTokenOrSession) {
  auto s = hiddenServer();
  auto alive = session(user("alice"));
  const std::string token = "vqr_" + std::string(43, 't');
  st->AddAPIToken(ctx, user("dora"), "ci", "read", sha(token), std::nullopt);

  struct Case {
    std::string what, table, target, header, value, logged;  // table: renamed away during the call
  };
  const Case cases[] = {
      {"unknown session", "", "/", "Cookie", "velqor_session=nonsense", ""},
      {"unknown token", "", "/api/v1/sites", "Authorization", "Bearer vqr_" + std::string(43, 'x'), ""},
      {"session table gone", "sessions", "/", "Cookie", "velqor_session=" + alive,
       "level=ERROR msg=\"read session\" path=/"},
      {"token table gone", "api_tokens", "/api/v1/sites", "Authorization", "Bearer " + token,
       "level=ERROR msg=\"read API token\" path=/api/v1/sites"},
  };
  for (const auto& c : cases) {
    logs.lines.clear();
    if (!c.table.empty()) exec("ALTER TABLE " + c.table + " RENAME TO " + c.table + "_away");
    auto r = call(*s, "GET", c.target, "", {{c.header, c.value}});
    if (!c.table.empty()) exec("ALTER TABLE " + c.table + "_away RENAME TO " + c.table);
    EXPECT_EQ(r.code, 404) << c.what;
    EXPECT_EQ(r.header.get("X-Accel-Redirect"), "@velqor_hidden") << c.what;
    if (c.logged.empty()) {
      EXPECT_FALSE(logs.has("read session")) << c.what;
      EXPECT_FALSE(logs.has("read API token")) << c.what;
    } else {
      EXPECT_TRUE(logs.has(c.logged)) << c.what;
    }
  }
  // With the tables back the same visitors pass.
  EXPECT_EQ(call(*s, "GET", "/", "", {{"Cookie", "velqor_session=" + alive}}).code, 200);
  EXPECT_EQ(call(*s, "GET", "/api/v1/sites", "", {{"Authorization", "Bearer " + token}}).code, 200);
}

}  // namespace
