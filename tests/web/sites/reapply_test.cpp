// Sites and apps written again after the agent's templates changed, against
// the stand-in's system.ping: when there is work, what is stored and audited,
// and how failures keep the old state so that everything is sent again.
#include <thread>

#include "web/core/saga.h"
#include "web/panel.h"
#include "web/sites/reapply.h"

using namespace paneltest;
using testing::ElementsAre;
using testing::IsEmpty;
using namespace std::chrono_literals;

namespace {

struct Reapply : Panel {
  Reapply() { start(agentConfig(), {.agent = true, .clock = true}); }
  std::string ann = customer("ann");
  std::string bob = customer("bob");

  // When each site was last published by the stand-in ("" when never).
  std::string applied(const std::string& domain) {
    auto sites = sim.state()["sites"];
    return sites.contains(domain) ? sites[domain]["applied_at"].get<std::string>() + "|" + sites[domain].dump() : "";
  }
};

TEST_F(Reapply, NothingToDoWithoutAReportedState) {
  site(ann, "a.test", true);
  for (json v : {json(""), json(nullptr), json(7)}) {
    sim.state({{"site_vhost", v}});
    web::MigrateSites(*s, ctx);
    EXPECT_EQ(applied("a.test"), "") << v;
    EXPECT_EQ(setting("site_vhost"), "<none>");
  }
}

TEST_F(Reapply, EverySiteWrittenOnceThenTheStateIsKept) {
  auto a = site(ann, "a.test", true);
  st->SetSuspended(ctx, a, true);
  site(bob, "b.test", true);
  web::MigrateSites(*s, ctx);
  EXPECT_EQ(sim.state()["sites"]["a.test"]["suspended"], true);
  EXPECT_EQ(sim.state()["sites"]["b.test"]["username"], "bob");
  EXPECT_EQ(setting("site_vhost"), "3");
  EXPECT_THAT(audits("site.vhosts_migrated"), ElementsAre(R"(domain  {"sites": 2, "state": "3"})"));

  // The same state again: no site is sent.
  sim.fail("site.apply", {.status = 500, .msg = "should not be called"});
  web::MigrateSites(*s, ctx);
  EXPECT_EQ(audits("site.vhosts_migrated").size(), 1u);
}

// A site whose creation was refused and is not undone yet is not written:
// the host would have it until the journal pass removes it. The state waits
// until the entry has ended, then every site is written.
TEST_F(Reapply, ASiteWaitingForItsUndoIsNotWritten) {
  site(ann, "a.test", true);
  waitingSite(bob, "wait.test");
  try {
    web::MigrateSites(*s, ctx);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "1 of 2 sites wait for the journal pass");
  }
  EXPECT_EQ(sim.state()["sites"]["a.test"]["username"], "ann");
  EXPECT_FALSE(sim.state()["sites"].contains("wait.test"));
  EXPECT_EQ(setting("site_vhost"), "<none>");
  EXPECT_THAT(audits("site.vhosts_migrated"), IsEmpty());

  exec("DELETE FROM journal");  // its change ended (here: finished after all)
  web::MigrateSites(*s, ctx);
  EXPECT_EQ(sim.state()["sites"]["wait.test"]["username"], "bob");
  EXPECT_EQ(setting("site_vhost"), "3");
}

// The journal pass may undo a site while the job goes through the sites it
// has read (here while the host works on the site before it): the undone
// site is not written again, which would leave it at the host alone.
TEST_F(Reapply, ASiteTheJournalPassUndoesMeanwhileIsNotWrittenAgain) {
  site(ann, "a.test", true);
  auto x = site(bob, "x.test", true);
  journalUndoesSiteDuring(x, "x.test", [&] { web::MigrateSites(*s, ctx); });
  EXPECT_EQ(sim.state()["sites"]["a.test"]["username"], "ann");
  EXPECT_FALSE(sim.state()["sites"].contains("x.test"));
  EXPECT_EQ(q("SELECT count(*) FROM domains WHERE name = 'x.test'"), "0");
  EXPECT_EQ(sim.last("site.apply")["domain"], "a.test");
  EXPECT_EQ(setting("site_vhost"), "3");
  EXPECT_THAT(audits("site.vhosts_migrated"), ElementsAre(R"(domain  {"sites": 1, "state": "3"})"));
}

TEST_F(Reapply, NoSitesStoresTheStateWithoutAnEntry) {
  sim.state({{"site_vhost", "v9"}});
  web::MigrateSites(*s, ctx);
  EXPECT_EQ(setting("site_vhost"), "v9");
  EXPECT_THAT(audits("site.vhosts_migrated"), IsEmpty());
}

TEST_F(Reapply, AFailedSiteKeepsTheOldState) {
  st->SetSetting(ctx, "site_vhost", "2");
  site(ann, "a.test", true);
  site(bob, "b.test", true);
  sim.fail("site.apply", {.status = 502, .msg = "template error", .times = 1});
  try {
    web::MigrateSites(*s, ctx);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "1 of 2 sites could not be written again");
  }
  EXPECT_TRUE(logs.has(
      R"x(level=ERROR msg="write a site again after a template change" domain=a.test err="velqord: template error (HTTP 502)")x"));
  EXPECT_EQ(setting("site_vhost"), "2");
  EXPECT_THAT(audits("site.vhosts_migrated"), IsEmpty());
  // An unreachable agent is the pass's error.
  sim.fail("system.ping", {.status = 503, .msg = "starting", .times = 1});
  EXPECT_THROW(web::MigrateSites(*s, ctx), std::exception);
  // The next pass writes both again.
  web::MigrateSites(*s, ctx);
  EXPECT_EQ(setting("site_vhost"), "3");
  EXPECT_THAT(audits("site.vhosts_migrated"), ElementsAre(R"(domain  {"sites": 2, "state": "3"})"));
}

TEST_F(Reapply, AppPassEndsWithoutWork) {
  struct Case {
    json reported;
    std::optional<std::string> stored;
    std::string after;
  } cases[] = {
      {0, std::nullopt, "<none>"},          // the agent reports no template state
      {nullptr, std::nullopt, "<none>"},
      {"2", std::nullopt, "<none>"},        // unreadable
      {2, std::string("2"), "2"},           // already applied
      {2, std::string("+2"), "+2"},
      {5, std::nullopt, "5"},               // no apps: stored, no entry
      {6, std::string("x"), "6"},           // a stored text that is no number reads as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported.dump());
    exec("DELETE FROM settings WHERE key = 'app_unit_template'");
    if (c.stored) st->SetSetting(ctx, "app_unit_template", *c.stored);
    sim.state({{"app_unit_template", c.reported}});
    EXPECT_TRUE(web::MigrateAppUnits(*s, ctx));
    EXPECT_EQ(setting("app_unit_template"), c.after);
  }
  EXPECT_THAT(audits("app.units_migrated"), IsEmpty());
  // The job ends by itself once a pass is done.
  auto start = std::chrono::steady_clock::now();
  web::RunAppUnitMigration(*s, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(Reapply, EveryAppSentAgainOnce) {
  exec("UPDATE packages SET max_apps = 10");
  for (auto [owner, name, port] : {std::tuple{ann, "web", 21001}, {bob, "api", 21002}}) {
    store::App a;
    a.UserID = owner;
    a.Name = name;
    a.Runtime = "node";
    a.Workdir = "/home/x/app";
    a.Args = {"/usr/bin/node", "server.js"};
    a.Port = port;
    a.MemoryMB = 256;
    a.CPUPct = 50;
    st->AddApp(ctx, a);
  }
  st->SetSetting(ctx, "app_unit_template", "1");
  sim.fail("app.apply", {.status = 502, .msg = "unit file rejected", .times = 1});
  try {
    web::MigrateAppUnits(*s, ctx);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "1 of 2 apps could not be re-applied");
  }
  EXPECT_TRUE(logs.has(
      R"x(level=ERROR msg="re-apply app after a template change" app=web owner=ann err="velqord: unit file rejected (HTTP 502)")x"));
  EXPECT_EQ(setting("app_unit_template"), "1");

  EXPECT_TRUE(web::MigrateAppUnits(*s, ctx));
  EXPECT_EQ(sim.last("app.apply"), json({{"username", "bob"},
                                     {"parent", ""},
                                     {"name", "api"},
                                     {"runtime", "node"},
                                     {"workdir", "/home/x/app"},
                                     {"args", {"/usr/bin/node", "server.js"}},
                                     {"port", 21002},
                                     {"env", nullptr},
                                     {"memory_mb", 256},
                                     {"cpu_pct", 50}}));
  EXPECT_EQ(setting("app_unit_template"), "2");
  EXPECT_THAT(audits("app.units_migrated"), ElementsAre(R"(domain  {"apps": 2, "template": 2})"));
}

TEST_F(Reapply, AppPassErrors) {
  sim.fail("system.ping", {.status = 503, .msg = "starting", .times = 1});
  EXPECT_THROW(web::MigrateAppUnits(*s, ctx), std::exception);
  exec("ALTER TABLE apps RENAME TO apps_away");
  EXPECT_THROW(web::MigrateAppUnits(*s, ctx), std::exception);
  EXPECT_EQ(setting("app_unit_template"), "<none>");
}

TEST_F(Reapply, TheSiteJobRunsAtOnceAndStopsPromptly) {
  site(ann, "a.test", true);
  auto job = ctx.withCancel();
  std::thread run([&] { web::RunSiteMigration(*s, job); });
  for (int i = 0; i < 200 && setting("site_vhost") == "<none>"; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(setting("site_vhost"), "3");
  auto start = std::chrono::steady_clock::now();
  job.cancel();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(Reapply, AStoppedPassLeavesTheStateForTheNextStart) {
  for (auto d : {"a.test", "b.test", "c.test"}) site(ann, d, true);
  sim.ctl("slow", {{"op", "site.apply"}, {"ms", 200}});
  auto job = ctx.withCancel();
  std::thread stop([&] {
    std::this_thread::sleep_for(100ms);
    job.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(web::MigrateSites(*s, job), std::exception);
  stop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(setting("site_vhost"), "<none>");
}

}  // namespace
