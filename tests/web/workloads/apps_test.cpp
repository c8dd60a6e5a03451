// The app pages through the whole handler chain, against a real database and
// the stand-in agent over its socket: what the agent receives, what is
// stored, and how every refusal and failure ends.
#include <algorithm>
#include <cstdio>

#include "web/core/saga.h"
#include "web/workloads/workload_panel.h"


using namespace paneltest;
using testing::HasSubstr;
using testing::Not;

namespace {

struct Apps : WorkloadPanel {
  std::vector<std::pair<std::string, std::string>> form(std::vector<std::pair<std::string, std::string>> change = {}) {
    std::map<std::string, std::string> f = {{"owner", ann},  {"name", "web"},   {"runtime", "node"},
                                            {"workdir", "app"}, {"command", "/usr/bin/node\nserver.js\n"},
                                            {"env", "NODE_ENV=production\nSECRET=s3cr3t\n"},
                                            {"memory", ""},  {"cpu", ""}};
    for (auto& [k, v] : change) f[k] = v;
    return {f.begin(), f.end()};
  }
  // Creates ann's app "web" and gives its id.
  std::string create(std::vector<std::pair<std::string, std::string>> change = {}) {
    auto r = with(annT, *s).post("/apps/new", form(change));
    EXPECT_EQ(r.code, 303) << r.body;
    auto loc = r.header.get("Location");
    return loc.substr(loc.rfind('/') + 1);
  }
};

TEST_F(Apps, CreateSendsTheWholeAppAndItsPageShowsTheAgentsState) {
  auto id = create({{"name", " Web "}, {"workdir", "app/"}, {"memory", "512"}, {"cpu", " 150 "}});
  EXPECT_EQ(sim.last("app.apply"), (json{{"username", "ann"},
                                     {"parent", "rita"},
                                     {"name", "web"},
                                     {"runtime", "node"},
                                     {"workdir", "/home/ann/app"},
                                     {"args", {"/usr/bin/node", "server.js"}},
                                     {"port", 21000},
                                     {"env", {{"NODE_ENV", "production"}, {"SECRET", "s3cr3t"}}},
                                     {"memory_mb", 512},
                                     {"cpu_pct", 150}}));
  // Sealed at rest under the app's label, never in the clear.
  auto sealed = q("SELECT encode(env_encrypted, 'escape') FROM apps WHERE id = '" + id + "'");
  EXPECT_FALSE(sealed.empty());
  EXPECT_THAT(sealed, Not(HasSubstr("s3cr3t")));
  EXPECT_EQ(q("SELECT details->>'owner' FROM audit_log WHERE action = 'app.create' AND target_id = '" + id + "'"),
            "ann");

  auto page = with(annT, *s).get("/apps/" + id);
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.header.get("Cache-Control"), "no-store");  // the values of the environment are on it
  EXPECT_THAT(page.body, HasSubstr("badge-ok\">running<"));
  EXPECT_THAT(page.body, HasSubstr("NODE_ENV=production\nSECRET=s3cr3t\n</textarea>"));
  EXPECT_THAT(page.body, HasSubstr("Started web (node) on 127.0.0.1:21000."));
  EXPECT_THAT(page.body, HasSubstr("127.0.0.1:21000"));
  EXPECT_THAT(page.body, HasSubstr("<code>/usr/bin/node server.js</code>"));

  // Stopping shows in the state the agent reports.
  auto stop = with(annT, *s).post("/apps/" + id + "/stop");
  EXPECT_EQ(stop.flash(), "ok|Done: stop.");
  EXPECT_EQ(sim.last("app.stop"), (json{{"username", "ann"}, {"name", "web"}}));
  EXPECT_THAT(with(annT, *s).get("/apps/" + id).body, HasSubstr("badge-warn\">inactive<"));
  EXPECT_EQ(audits("app.stop").size(), 1u);
  sim.state({{"apps", {{"ann", {{"web", {{"state", "failed"}}}}}}}});
  EXPECT_THAT(with(annT, *s).get("/apps/" + id).body, HasSubstr("badge-error\">failed<"));
  EXPECT_EQ(with(annT, *s).post("/apps/" + id + "/restart").flash(), "ok|Done: restart.");
  EXPECT_EQ(with(annT, *s).post("/apps/" + id + "/start").flash(), "ok|Done: start.");
}

// The page offers the run buttons the state allows: a running app stops or
// restarts, a stopped or failed one starts, and one whose state is not known
// (a word the page does not know, no agent to ask) offers all three.
TEST_F(Apps, ThePageOffersTheRunButtonsItsStateAllows) {
  auto id = create();
  auto offers = [&](const std::string& body) {
    std::string out;
    for (auto a : {"start", "restart", "stop"})
      if (body.find("/apps/" + id + "/" + a + "\"") != std::string::npos) out += std::string(out.empty() ? "" : " ") + a;
    return out;
  };
  struct Case {
    std::string state, shown, offered;
  } cases[] = {{"active", "running", "restart stop"},  {"activating", "activating", "restart stop"},
               {"inactive", "inactive", "start"},      {"failed", "failed", "start"},
               {"reloading", "reloading", "start restart stop"}};
  for (const auto& c : cases) {
    sim.state({{"apps", {{"ann", {{"web", {{"state", c.state}}}}}}}});
    auto body = with(annT, *s).get("/apps/" + id).body;
    EXPECT_THAT(body, HasSubstr("\">" + c.shown + "</span>")) << c.state;
    EXPECT_EQ(offers(body), c.offered) << c.state;
  }
  auto offline = web::New(st, std::make_shared<client::Client>(sim.process().dir + "/nothing.sock"), box, logs.logger,
                          web::Config{});
  auto dark = with(annT, *offline).get("/apps/" + id).body;
  EXPECT_THAT(dark, HasSubstr("\">unknown</span>"));
  EXPECT_EQ(offers(dark), "start restart stop");
}

TEST_F(Apps, RefusedFormsStoreNothingAndKeepThePortBlock) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> change;
    std::string message, field;
  } cases[] = {
      {{{"owner", bob}}, "Choose who owns this app.", "app-owner"},
      {{{"owner", admin}}, "Choose who owns this app.", "app-owner"},
      {{{"name", "my app"}}, "App name: lower-case letters, digits, '-' or '_'.", "app-name"},
      {{{"name", "-web"}}, "App name: lower-case letters, digits, '-' or '_'.", "app-name"},
      {{{"runtime", "Node"}}, "Choose a runtime.", "app-runtime"},
      {{{"workdir", "/srv/app"}}, "Enter the working directory relative to the owner's home, for example app (no leading slash, no ..).", "app-workdir"},
      {{{"workdir", "a..b"}}, "Enter the working directory relative to the owner's home, for example app (no leading slash, no ..).", "app-workdir"},
      {{{"workdir", "./"}}, "Enter the working directory relative to the owner's home, for example app (no leading slash, no ..).", "app-workdir"},
      {{{"workdir", "app\nx"}}, "Enter the working directory relative to the owner's home, for example app (no leading slash, no ..).", "app-workdir"},
      {{{"command", " \n \n"}}, "Enter the command, one argument per line. The first line is the program, for example /usr/bin/node.", "app-command"},
      {{{"env", "no equals"}}, "environment lines must look like KEY=value", "app-env"},
      {{{"env", "A\rB=1"}}, "environment variable names are letters, digits and _, not beginning with a digit: \"A\\rB\"", "app-env"},
      {{{"env", "#PATH=/tmp"}}, "environment variable names are letters, digits and _, not beginning with a digit: \"#PATH\"", "app-env"},
      {{{"memory", "1.5"}}, "Memory (MB) and CPU (%) must be whole numbers.", "app-memory"},
      {{{"memory", "1048577"}}, "Memory (MB) and CPU (%) must be whole numbers.", "app-memory"},
      {{{"cpu", "6401"}}, "Memory (MB) and CPU (%) must be whole numbers.", "app-cpu"},
      {{{"cpu", "-1"}}, "Memory (MB) and CPU (%) must be whole numbers.", "app-cpu"},
  };
  for (const auto& c : cases) {
    auto r = with(annT, *s).post("/apps/new", form(c.change));
    EXPECT_EQ(r.code, 422) << c.message;
    EXPECT_THAT(r.body, HasSubstr(html(c.message)));
    // Under the field it is about, which is marked and takes the focus.
    EXPECT_THAT(r.body, HasSubstr("<span class=\"field-error\" id=\"" + c.field + "-error\">" + html(c.message)));
    EXPECT_THAT(r.body, HasSubstr(" aria-invalid=\"true\" aria-describedby=\"" + c.field + "-error\" autofocus>"));
    // The form comes back as typed.
    EXPECT_THAT(r.body, HasSubstr("NODE_ENV=production"));
  }
  EXPECT_EQ(q("SELECT count(*) FROM apps"), "0");
  EXPECT_FALSE(sim.received("app.apply"));
  // No refused form took or moved a block of ports.
  EXPECT_EQ(q("SELECT count(*) FROM users WHERE port_base IS NOT NULL"), "0");

  // The largest numbers pass.
  create({{"memory", "1048576"}, {"cpu", "6400"}});
  EXPECT_EQ(sim.last("app.apply")["memory_mb"], 1048576);
}

TEST_F(Apps, StoreAndAgentRefusalsAtCreation) {
  create();
  auto again = with(annT, *s).post("/apps/new", form());
  EXPECT_EQ(again.code, 422);
  EXPECT_THAT(again.body, HasSubstr("An app with this name or port already exists."));

  exec("UPDATE packages SET max_apps = 1 WHERE name = 'ann'");
  auto full = with(annT, *s).post("/apps/new", form({{"name", "api"}}));
  EXPECT_EQ(full.code, 422);
  EXPECT_THAT(full.body,
              HasSubstr(html("The owner's package limit is reached: package limit reached: apps (1 of 1)")));

  // The agent refuses: it is told to remove what it may have made, the row goes.
  exec("UPDATE packages SET max_apps = 5 WHERE name = 'ann'");
  sim.fail("app.apply", {.status = 500, .msg = "unit web-ann failed: code=exited, status=203/EXEC"});
  auto refused = with(annT, *s).post("/apps/new", form({{"name", "api"}}));
  EXPECT_EQ(refused.code, 422);
  EXPECT_THAT(refused.body, HasSubstr(html(
                                "The server could not start the app: unit web-ann failed: code=exited, status=203/EXEC "
                                "(HTTP 500)")));
  EXPECT_EQ(sim.last("app.remove"), (json{{"username", "ann"}, {"name", "api"}}));
  EXPECT_EQ(q("SELECT count(*) FROM apps WHERE name = 'api'"), "0");

  // The environment cannot be stored: the row goes again, the agent was never told.
  breakTable("apps", "UPDATE");
  sim.ctl("reset", json::object());
  auto unstored = with(annT, *s).post("/apps/new", form({{"name", "api"}}));
  EXPECT_EQ(unstored.code, 422);
  EXPECT_THAT(unstored.body, HasSubstr("Could not store the environment."));
  EXPECT_EQ(q("SELECT count(*) FROM apps WHERE name = 'api'"), "0");
  EXPECT_FALSE(sim.received("app.apply"));
  EXPECT_EQ(audits("app.create").size(), 1u);
}

TEST_F(Apps, OnlyOwnersInScopeSeeAndActOnAnApp) {
  auto id = create();
  struct Case {
    std::string token, target;
    int code;
  } cases[] = {
      {annT, "/apps/" + id, 200},
      {ritaT, "/apps/" + id, 200},  // his customer's app
      {bobT, "/apps/" + id, 404},   // another reseller's customer: as if it did not exist
      {annT, "/apps/not-a-uuid", 404},
      {annT, "/apps/00000000-0000-0000-0000-000000000000", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.token, *s).get(c.target).code, c.code) << c.target;
  EXPECT_EQ(with(bobT, *s).post("/apps/" + id + "/stop").code, 404);
  EXPECT_EQ(with(bobT, *s).post("/apps/" + id + "/env", {{"env", "A=1"}}).code, 404);
  EXPECT_EQ(with(bobT, *s).post("/apps/" + id + "/delete", {{"confirm", "web"}}).code, 404);
  EXPECT_FALSE(sim.received("app.stop"));
  for (const auto* action : {"Stop", "kill", "recreate"})
    EXPECT_EQ(with(annT, *s).post("/apps/" + id + "/" + action).code, 404) << action;

  // The list: scope, search, the empty texts.
  EXPECT_THAT(with(ritaT, *s).get("/apps").body, HasSubstr(">web</a>"));
  EXPECT_THAT(with(bobT, *s).get("/apps").body, HasSubstr("No apps yet. Apps run Node.js, Next.js, .NET or any program as a managed service."));
  EXPECT_THAT(with(annT, *s).get("/apps?q=NODE").body, HasSubstr(">web</a>"));
  EXPECT_THAT(with(annT, *s).get("/apps?q=%3Cb%3E").body, HasSubstr("No apps match “&lt;b&gt;”."));
  // The new-app form offers the owners in scope.
  auto f = with(ritaT, *s).get("/apps/new").body;
  EXPECT_THAT(f, HasSubstr(">ann</option>"));
  EXPECT_THAT(f, Not(HasSubstr(">bob</option>")));
}

TEST_F(Apps, EnvironmentUpdates) {
  auto id = create();
  auto back = "/apps/" + id;
  auto r = with(annT, *s).post(back + "/env", {{"env", "B=2\r\nA= 1\r\n"}});
  EXPECT_EQ(r.flash(), "ok|Environment saved; the app was restarted.");
  EXPECT_EQ(sim.last("app.apply")["env"], (json{{"A", " 1"}, {"B", "2"}}));
  EXPECT_THAT(with(annT, *s).get(back).body, HasSubstr(">A= 1\nB=2\n</textarea>"));
  EXPECT_EQ(q("SELECT details->>'variables' FROM audit_log WHERE action = 'app.env_update'"), "2");

  // Refusals leave the stored environment as it was.
  EXPECT_EQ(with(annT, *s).post(back + "/env", {{"env", "X Y=1"}}).flash(),
            "error|environment variable names are letters, digits and _, not beginning with a digit: \"X Y\"");
  sim.fail("app.apply", {.status = 400, .msg = "bad", .times = 1});
  EXPECT_EQ(with(annT, *s).post(back + "/env", {{"env", "C=3"}}).flash(),
            "error|The server did not accept the environment: bad (HTTP 400)");
  EXPECT_THAT(with(annT, *s).get(back).body, HasSubstr(">A= 1\nB=2\n</textarea>"));

  // The store fails after the agent took the new one: the agent gets the
  // stored environment back.
  breakTable("apps", "UPDATE");
  EXPECT_EQ(with(annT, *s).post(back + "/env", {{"env", "C=3"}}).flash(),
            "error|The app was restarted but its environment could not be stored.");
  EXPECT_EQ(sim.last("app.apply")["env"], (json{{"A", " 1"}, {"B", "2"}}));
  EXPECT_TRUE(logs.has("store app env"));
  EXPECT_TRUE(logs.has("app env restored at the agent"));
  exec("DROP TRIGGER broken ON apps");

  // Emptied: sent as an empty object, stored as no value.
  EXPECT_EQ(with(annT, *s).post(back + "/env", {{"env", "\n"}}).flash(), "ok|Environment saved; the app was restarted.");
  EXPECT_EQ(sim.last("app.apply")["env"], json::object());
  EXPECT_EQ(q("SELECT env_encrypted IS NULL FROM apps"), "t");
  EXPECT_EQ(q("SELECT details->>'variables' FROM audit_log WHERE action = 'app.env_update' ORDER BY id DESC "
              "LIMIT 1"),
            "0");
}

TEST_F(Apps, ActionsAndDeletion) {
  auto id = create();
  auto back = "/apps/" + id;
  sim.fail("app.restart", {.status = 409, .msg = "unit is masked", .times = 1});
  EXPECT_EQ(with(annT, *s).post(back + "/restart").flash(), "error|Could not restart the app: unit is masked (HTTP 409)");

  struct Case {
    std::string confirm, flash;
  } refusals[] = {{"Web", "error|Type the app name to confirm the deletion."},
                  {"web ", "error|Type the app name to confirm the deletion."},
                  {"", "error|Type the app name to confirm the deletion."}};
  for (const auto& c : refusals) EXPECT_EQ(with(annT, *s).post(back + "/delete", {{"confirm", c.confirm}}).flash(), c.flash);

  // A site in front of the app.
  auto dom = q("INSERT INTO domains (user_id, name) VALUES ('" + ann + "', 'ann.test') RETURNING id");
  exec("INSERT INTO sites (domain_id, kind, app_id) VALUES ('" + dom + "', 'app', '" + id + "')");
  EXPECT_EQ(with(annT, *s).post(back + "/delete", {{"confirm", "web"}}).flash(),
            "error|A site still uses this app. Remove the site first.");
  exec("DELETE FROM domains");
  EXPECT_FALSE(sim.received("app.remove"));

  sim.fail("app.remove", {.status = 500, .msg = "cannot stop", .times = 1});
  EXPECT_EQ(with(annT, *s).post(back + "/delete", {{"confirm", "web"}}).flash(),
            "error|The server could not remove the app: cannot stop (HTTP 500)");
  EXPECT_EQ(q("SELECT count(*) FROM apps"), "1");

  // The row cannot be deleted after the agent removed the app: the agent
  // gets it back, with its environment.
  breakTable("apps", "DELETE");
  EXPECT_EQ(with(annT, *s).post(back + "/delete", {{"confirm", "web"}}).flash(), "error|Could not delete the app.");
  EXPECT_EQ(sim.last("app.apply")["env"], (json{{"NODE_ENV", "production"}, {"SECRET", "s3cr3t"}}));
  EXPECT_EQ(client::get<std::string>(sim.call("app.status", {{"username", "ann"}, {"name", "web"}}), "state"),
            "active");
  EXPECT_TRUE(logs.has("app restored at the agent"));
  exec("DROP TRIGGER broken ON apps");

  auto done = with(annT, *s).post(back + "/delete", {{"confirm", "web"}});
  EXPECT_EQ(done.flash(), "ok|Deleted app web.");
  EXPECT_EQ(done.header.get("Location"), "/apps");
  EXPECT_EQ(q("SELECT count(*) FROM apps"), "0");
  EXPECT_EQ(audits("app.delete").size(), 1u);

  // One the host no longer has (a crash cut an earlier try after the
  // host's part): the retry finishes the deletion.
  auto again = create();
  sim.call("app.remove", {{"username", "ann"}, {"name", "web"}});
  EXPECT_EQ(with(annT, *s).post("/apps/" + again + "/delete", {{"confirm", "web"}}).flash(), "ok|Deleted app web.");
  EXPECT_EQ(q("SELECT count(*) FROM apps"), "0");
}

TEST_F(Apps, PageWithoutAnAgent) {
  auto id = create();
  auto offline = web::New(st, std::make_shared<client::Client>(sim.process().dir + "/nothing.sock"), box, logs.logger,
                          web::Config{});
  auto page = with(annT, *offline).get("/apps/" + id);
  EXPECT_EQ(page.code, 200);
  EXPECT_THAT(page.body, HasSubstr("badge-warn\">unknown<"));
  EXPECT_THAT(page.body, HasSubstr("(no log lines)"));
  EXPECT_THAT(page.body, HasSubstr("SECRET=s3cr3t"));
  EXPECT_THAT(with(annT, *offline).post("/apps/" + id + "/stop").flash(), HasSubstr("error|Could not stop the app: cannot reach velqord: "));
}

}  // namespace

namespace {

// A thousand apps: the list is one statement and a page of 25 rendered from
// it; the time is printed for the record (no threshold beyond a sanity bound).
TEST_F(Apps, ListOfAThousandApps) {
  exec("INSERT INTO apps (user_id, name, runtime, workdir, command, port) SELECT '" + ann +
                        "', 'app' || i, 'node', '/home/ann/app' || i, '[\"/usr/bin/node\"]', 22000 + i "
                        "FROM generate_series(1, 1000) i");
  auto rootT = session(admin);
  auto timed = [&](const std::string& target) {
    std::vector<double> t;
    for (int i = 0; i < 7; i++) {
      auto start = std::chrono::steady_clock::now();
      auto r = with(rootT, *s).get(target);
      t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      EXPECT_EQ(r.code, 200);
    }
    std::sort(t.begin(), t.end());
    return t[3];
  };
  auto first = timed("/apps");
  auto search = timed("/apps?q=app99&page=1");
  auto last = timed("/apps?page=40");
  std::printf("apps list of 1000: page 1 %.2f ms, search %.2f ms, page 40 %.2f ms\n", first, search, last);
  EXPECT_LT(first, 1000.0);
  auto page40 = with(rootT, *s).get("/apps?page=40").body;
  EXPECT_THAT(page40, HasSubstr("Page 40 of 40"));
  EXPECT_THAT(page40, HasSubstr(">app999</a>"));
}

}  // namespace

namespace {

// Apps and containers made at once each get a port of their own: the port is
// taken in the creation's transaction, so no request loses to another.
TEST_F(Apps, CreationsAtOnceEachGetTheirOwnPort) {
  auto carl = add("carl", "customer", rita, 16);
  exec("UPDATE packages SET max_containers = 8 WHERE name = 'carl'");
  auto carlT = tokenOf(carl);
  std::vector<int> codes(24);
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; i++)
    threads.emplace_back([&, i] {
      auto n = std::to_string(i);
      codes[i] = i < 16 ? with(carlT, *s).post("/apps/new", form({{"owner", carl}, {"name", "app" + n}})).code
                        : with(carlT, *s)
                              .post("/containers/new", {{"owner", carl}, {"name", "box" + n}, {"image", "redis:7"},
                                                        {"port", "6379"}, {"restart", "always"}})
                              .code;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 303), 24) << testing::PrintToString(codes);
  EXPECT_EQ(q("SELECT count(DISTINCT port) FROM (SELECT port FROM apps UNION ALL "
              "SELECT host_port FROM containers WHERE host_port IS NOT NULL) p"),
            "24");
}

}  // namespace

// A refused app whose row cannot go now stays in the journal; its pass takes
// it back at the agent and in the store once the store lets it, and audits
// that.
TEST_F(Apps, ARefusedAppWhoseUndoCannotRunIsUndoneByTheJournalPass) {
  sim.fail("app.apply", {.status = 500, .msg = "unit failed", .times = 1});
  breakTable("apps", "DELETE");
  auto r = with(annT, *s).post("/apps/new", form({}));
  EXPECT_EQ(r.code, 422);
  EXPECT_EQ(q("SELECT change || ' ' || step FROM journal"), "app.create undo");
  EXPECT_EQ(web::JournalOnce(*s, ctx).Left, 1) << "the store still refuses";
  exec("DROP TRIGGER broken ON apps");
  auto pass = web::JournalOnce(*s, ctx);
  EXPECT_EQ(pass.Ended, 1);
  EXPECT_EQ(q("SELECT count(*) FROM apps"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM journal"), "0");
  EXPECT_EQ(audits("journal.undo").size(), 1u);
  EXPECT_EQ(sim.last("app.remove")["name"], "web");
}
