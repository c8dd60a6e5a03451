// The engines page against the stand-in: what it shows, settings applied one
// by one in the agent's order, the restart, and who may see it.
#include "web/panel.h"

using namespace paneltest;

namespace {

struct Engines : Panel {
  web::Server& srv = start(agentConfig(), {.agent = true, .box = true});
  std::string admin = user("root1", "admin");
  std::string alice = customer("alice");

  Result settings(const std::string& engine, const Pairs& fields) {
    return as(admin).post("/engines/" + engine + "/settings", fields);
  }
  std::string current(const std::string& engine, const std::string& name) {
    auto state = sim.state();
    for (const auto& x : state["db_engine"][engine]["settings"])
      if (x["name"] == name) return x["current"];
    return "";
  }
};

TEST_F(Engines, PageShowsWhatTheAgentReports) {
  sim.state({{"engines", {"postgresql", "mysql"}}});
  st->SetSetting(ctx, "remote_db_mysql", "true");
  auto r = as(admin).get("/engines");
  ASSERT_EQ(r.code, 200);
  EXPECT_TRUE(r.has("<h1>Database engines</h1>"));
  EXPECT_TRUE(r.has("<h2>PostgreSQL</h2>"));
  EXPECT_TRUE(r.has("<h2>MariaDB / MySQL</h2>"));
  EXPECT_TRUE(r.has("Version 10.11.6 · 1 connection(s) · 0 database(s) · service mariadb.service"));
  EXPECT_TRUE(r.has("name=\"shared_buffers\" min=\"0\" placeholder=\"128MB\""));
  EXPECT_TRUE(r.has("action=\"/engines/postgresql/remote\""));
  EXPECT_TRUE(r.has("id=\"remote-mysql\" aria-describedby=\"remote-mysql-hint\" checked"));
  EXPECT_FALSE(r.has("id=\"remote-postgresql\" aria-describedby=\"remote-postgresql-hint\" checked"));
  EXPECT_TRUE(r.has("Restart PostgreSQL? Open connections are cut, including the panel&#39;s own (it reconnects)."));
  EXPECT_TRUE(r.has("Restart MariaDB / MySQL? Open connections are cut."));
  // MongoDB is not installed: no figures, no forms, no restart (inactive).
  EXPECT_TRUE(r.has("Not installed or not running on this server (service mongod.service)."));
  EXPECT_FALSE(r.has("/engines/mongodb/settings"));
  EXPECT_FALSE(r.has("/engines/mongodb/remote"));
  EXPECT_FALSE(r.has("/engines/mongodb/restart"));
  EXPECT_TRUE(r.has("<span class=\"badge badge-warn\">not running</span>"));

  // An engine the agent reports as failing, with its own text: an alarm
  // badge, the text, still a Restart button; MongoDB never gets the remote form.
  sim.reply("db.engine.status", json::parse(R"({"Engines": [{"engine": "mongodb", "service": "mongod.service",
      "active": "failed", "available": false, "error": "mongod exited: no space left"}]})"));
  r = as(admin).get("/engines");
  EXPECT_TRUE(r.has("<span class=\"badge badge-error\">failed</span>"));
  EXPECT_TRUE(r.has("mongod exited: no space left"));
  EXPECT_TRUE(r.has("/engines/mongodb/restart"));
  EXPECT_FALSE(r.has("/engines/mongodb/remote"));

  sim.fail("db.engine.status", {.status = 500, .msg = "down", .times = 2});
  r = as(admin).get("/engines");
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(r.has("The server did not report any engine."));
  EXPECT_TRUE(logs.has("engine status"));
  EXPECT_EQ(settings("mysql", {{"max_connections", "200"}}).flash(), "error|The server did not answer: down (HTTP 500)");

  // A reply cut by a bad record shows the records before it.
  sim.reply("db.engine.status",
            json::parse(R"({"engines": [{"engine": "mysql", "active": "active"}, {"engine": 5}]})"));
  r = as(admin).get("/engines");
  EXPECT_TRUE(r.has("<h2>MariaDB / MySQL</h2>"));

  for (const auto& path : {"/engines"})
    EXPECT_EQ(as(alice).get(path).code, 403);
  EXPECT_EQ(as(alice).post("/engines/mysql/restart").code, 403);
  EXPECT_EQ(as(alice).post("/engines/mysql/settings").code, 403);
}

TEST_F(Engines, SettingsOneByOne) {
  EXPECT_EQ(settings("postgresql", {{"max_connections", ""}, {"shared_buffers", " "}}).flash(), "ok|Nothing changed.");
  // 128 against a current 128MB with the unit MB is no change.
  EXPECT_EQ(settings("postgresql", {{"shared_buffers", "128"}}).flash(), "ok|Nothing changed.");
  EXPECT_FALSE(sim.received("db.engine.set"));
  for (const auto* v : {"12.5", "1e3", "abc", "+-3", "99999999999999999999"})
    EXPECT_EQ(settings("postgresql", {{"shared_buffers", v}}).flash(), "error|Shared buffers: enter a whole number.")
        << v;
  EXPECT_FALSE(sim.received("db.engine.set"));

  auto r = settings("postgresql", {{"shared_buffers", " 256 "}});
  EXPECT_EQ(r.flash(), "ok|Saved: Shared buffers. Settings marked 'restart' take effect after a restart.");
  EXPECT_EQ(sim.raw("db.engine.set"), R"({"engine":"postgresql","name":"shared_buffers","value":256})");
  EXPECT_EQ(audit("engine.set"), R"(engine postgresql {"was": "128MB", "name": "shared_buffers", "value": 256})");
  auto page = as(admin).get("/engines");
  EXPECT_TRUE(page.has("restart needed"));
  EXPECT_TRUE(page.has("<td data-label=\"Now\">256MB</td>"));

  // -1 reaches the agent, which refuses it.
  r = settings("postgresql", {{"work_mem", "-1"}});
  EXPECT_EQ(r.flash(), "error|Memory per sort: work_mem must not be negative (HTTP 422)");
  EXPECT_EQ(sim.last("db.engine.set")["value"], -1);

  // Three changes, the second refused: the first stays applied and audited,
  // the third is not tried.
  auto audits0 = audits("engine.set").size();
  r = settings("postgresql", {{"max_connections", "300"}, {"shared_buffers", "-5"}, {"work_mem", "8"}});
  EXPECT_EQ(r.flash(), "error|Shared buffers: shared_buffers must not be negative (HTTP 422)");
  EXPECT_EQ(current("postgresql", "max_connections"), "300");
  EXPECT_EQ(current("postgresql", "work_mem"), "4MB");
  EXPECT_EQ(audits("engine.set").size(), audits0 + 1);
  // Unknown engines and unavailable ones are not found.
  EXPECT_EQ(settings("oracle", {{"x", "1"}}).code, 404);
  sim.state({{"engines", {"postgresql"}}});
  EXPECT_EQ(settings("mysql", {{"max_connections", "1"}}).code, 404);
}

TEST_F(Engines, Restart) {
  EXPECT_EQ(as(admin).post("/engines/oracle/restart").code, 404);
  ASSERT_EQ(settings("mysql", {{"innodb_buffer_pool_size", "256"}, {"max_connections", "200"}}).code, 303);
  // Only the setting that waits for the restart is marked pending.
  auto page = as(admin).get("/engines");
  EXPECT_TRUE(page.has("restart needed"));
  int pending = 0;
  for (auto at = page.body.find(">pending<"); at != std::string::npos; at = page.body.find(">pending<", at + 1))
    ++pending;
  EXPECT_EQ(pending, 1);
  auto r = as(admin).post("/engines/mysql/restart");
  EXPECT_EQ(r.flash(), "ok|Restarted mysql.");
  EXPECT_EQ(sim.raw("db.engine.restart"), R"({"engine":"mysql"})");
  EXPECT_EQ(sim.state()["db_engine"]["mysql"]["restarts"], 1);
  EXPECT_EQ(audit("engine.restart"), "engine mysql {}");
  EXPECT_FALSE(as(admin).get("/engines").has("restart needed"));
  sim.fail("db.engine.restart", {.status = 500, .msg = "job failed", .times = 1});
  EXPECT_EQ(as(admin).post("/engines/mysql/restart").flash(), "error|Restart failed: job failed (HTTP 500)");
}

}  // namespace
