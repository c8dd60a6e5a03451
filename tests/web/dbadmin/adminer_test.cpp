// The database-admin sign-on: one-time tokens bound to the session, their
// exchange, and the front server's authorisation question, answered 401 also
// when the panel hides itself.
#include <re2/re2.h>

#include <filesystem>
#include <fstream>

#include "web/databases/dbpanel.h"

using namespace paneltest;

namespace {

std::string indexFile() {
  auto p = std::filesystem::temp_directory_path() / ("adminer-index-" + std::to_string(::getpid()) + ".php");
  std::ofstream(p) << "<?php\n";
  return p.string();
}

struct Adminer : DBPanel {
  std::string index = indexFile();
  web::Server& srv = start(config(index), {.agent = true, .box = true, .clock = true});
  std::string admin = user("root1", "admin");
  std::string rita = reseller("rita");
  std::string alice = customer("alice", rita);
  std::string bob = customer("bob");

  static web::Config config(const std::string& index) {
    auto cfg = agentConfig();
    cfg.AdminerIndex = index;
    return cfg;
  }
  Adminer() {
    allowEngines();
  }
  ~Adminer() override { std::filesystem::remove(index); }
  std::string open(const std::string& who, const std::string& id) {
    auto r = as(who).post("/databases/" + id + "/adminer");
    EXPECT_EQ(r.code, 303);
    std::string token;
    RE2::PartialMatch(r.header.get("Location"), "velqor_sso=([0-9a-f]{64})$", &token);
    return token;
  }
  Result sso(const std::string& who, const std::string& token) {
    return as(who).get("/internal/dbadmin-sso?token=" + token);
  }
  Result authz(const std::string& cookie) {
    return call(*s, "GET", "/internal/dbadmin-auth", "",
                cookie.empty() ? Pairs{} : Pairs{{"Cookie", "velqor_session=" + cookie}});
  }
};

TEST_F(Adminer, OpenAndExchangeOnce) {
  auto pg = db(alice, "postgresql", "main");
  auto my = db(alice, "mysql", "shop");
  auto mongo = db(alice, "mongodb", "logs");
  EXPECT_TRUE(as(alice).get("/databases/" + pg).has("action=\"/databases/" + pg + "/adminer\" target=\"_blank\""));
  EXPECT_FALSE(as(alice).get("/databases/" + mongo).has("/adminer"));

  auto r = as(alice).post("/databases/" + pg + "/adminer");
  ASSERT_EQ(r.code, 303);
  EXPECT_TRUE(RE2::FullMatch(r.header.get("Location"),
                             "/dbadmin/\\?db=alice_main&pgsql=&username=alice_main&velqor_sso=[0-9a-f]{64}"))
      << r.header.get("Location");
  EXPECT_EQ(audit("database.adminer"), "database " + pg + R"( {"name": "alice_main"})");
  std::string token;
  RE2::PartialMatch(r.header.get("Location"), "velqor_sso=([0-9a-f]{64})", &token);

  auto x = sso(alice, token);
  ASSERT_EQ(x.code, 200) << x.body;
  auto pw = box->Open(st->DatabaseByID(ctx, pg).Sealed, "user_databases:" + pg);
  EXPECT_EQ(x.body, R"({"db":"alice_main","driver":"pgsql","password":")" + pw + R"(","username":"alice_main"})"
                    "\n");
  EXPECT_EQ(x.header.get("Content-Type"), "application/json");
  EXPECT_EQ(x.header.get("Cache-Control"), "no-store");
  // Once only.
  x = sso(alice, token);
  EXPECT_EQ(x.code, 403);
  EXPECT_TRUE(x.has("unknown or expired token"));

  auto t2 = open(alice, my);
  EXPECT_EQ(nlohmann::json::parse(sso(alice, t2).body)["driver"], "server");

  r = as(alice).post("/databases/" + mongo + "/adminer");
  EXPECT_EQ(r.flash(), "error|Adminer opens PostgreSQL and MySQL databases only.");
  EXPECT_EQ(as(bob).post("/databases/" + pg + "/adminer").code, 404);
  EXPECT_EQ(sso(alice, "").code, 403);
}

TEST_F(Adminer, TokensAreBoundAndExpire) {
  auto pg = db(alice, "postgresql", "main");
  // Another browser of the same user: refused, and the token is spent.
  auto t = open(alice, pg);
  auto other = session(alice);
  EXPECT_EQ(with(other).get("/internal/dbadmin-sso?token=" + t).code, 403);
  EXPECT_EQ(sso(alice, t).code, 403);

  // Good up to and including its expiry instant.
  t = open(alice, pg);
  clock = clock.load() + std::chrono::seconds(60);
  EXPECT_EQ(sso(alice, t).code, 200);
  t = open(alice, pg);
  clock = clock.load() + std::chrono::seconds(61);
  EXPECT_EQ(sso(alice, t).code, 403);
  EXPECT_EQ(sso(alice, t).code, 403);

  // A password reset between issue and exchange hands over the new one.
  t = open(alice, pg);
  auto reset = as(alice).post("/databases/" + pg + "/reset");
  ASSERT_EQ(reset.code, 200);
  auto pw = box->Open(st->DatabaseByID(ctx, pg).Sealed, "user_databases:" + pg);
  EXPECT_EQ(nlohmann::json::parse(sso(alice, t).body)["password"], pw);

  // A password that cannot be read.
  t = open(alice, pg);
  exec("UPDATE user_databases SET password_encrypted = ''");
  auto x = sso(alice, t);
  EXPECT_EQ(x.code, 409);
  EXPECT_TRUE(x.has("the stored password cannot be read"));

  // The database gone between issue and exchange.
  t = open(alice, pg);
  exec("DELETE FROM user_databases");
  EXPECT_EQ(sso(alice, t).code, 403);

  // Signed out, the exchange is a signed-in route: to the sign-in page.
  auto out = call(*s, "GET", "/internal/dbadmin-sso?token=" + t, "", {});
  EXPECT_EQ(out.code, 303);
}

TEST_F(Adminer, Authorisation) {
  db(alice, "postgresql", "main");
  db(alice, "mysql", "shop");
  db(alice, "mongodb", "logs");
  db(bob, "mysql", "bobdb");
  struct Case {
    std::string who;
    int code;
    std::string users;
  };
  auto r = authz(tokenOf(admin));
  EXPECT_EQ(r.code, 204);
  EXPECT_EQ(r.header.get("X-Velqor-DB-Users"), "*");
  r = authz(tokenOf(rita));
  EXPECT_EQ(r.code, 204);
  EXPECT_EQ(r.header.get("X-Velqor-DB-Users"), "pgsql:alice_main,server:alice_shop");
  r = authz(tokenOf(alice));
  EXPECT_EQ(r.header.get("X-Velqor-DB-Users"), "pgsql:alice_main,server:alice_shop");
  r = authz(tokenOf(bob));
  EXPECT_EQ(r.header.get("X-Velqor-DB-Users"), "server:bob_bobdb");
  EXPECT_TRUE(r.body.empty());
  // A reseller with nothing: the header, empty.
  auto ray = reseller("ray");
  r = authz(tokenOf(ray));
  EXPECT_EQ(r.code, 204);
  EXPECT_TRUE(r.header.has("X-Velqor-DB-Users"));
  EXPECT_EQ(r.header.get("X-Velqor-DB-Users"), "");
  // A customer whose package holds no databases, though some of his exist.
  exec("UPDATE packages SET db_engines = '{}' WHERE name = 'bob-pkg'");
  EXPECT_EQ(authz(tokenOf(bob)).code, 403);
  // Without a session, or with one that is not.
  EXPECT_EQ(authz("").code, 401);
  EXPECT_EQ(authz("nonsense").code, 401);
  // The second factor required and not set up.
  st->SetSetting(ctx, "require_2fa", "true");
  EXPECT_EQ(authz(tokenOf(alice)).code, 403);
}

// A panel that hides itself still answers the front server's question with
// 401, which its sub-request expects; the exchange stays hidden.
TEST_F(Adminer, HiddenPanel) {
  auto cfg = config(index);
  cfg.LoginPath = "/w7r4t0v5z6";
  auto& hidden = start(cfg, {.agent = true, .box = true});
  auto r = call(hidden, "GET", "/internal/dbadmin-auth", "", {});
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(call(hidden, "GET", "/internal/dbadmin-sso?token=x", "", {}).code, 404);
  r = call(hidden, "GET", "/internal/dbadmin-auth", "", {{"Cookie", "velqor_session=" + tokenOf(admin)}});
  EXPECT_EQ(r.code, 204);
}

}  // namespace
