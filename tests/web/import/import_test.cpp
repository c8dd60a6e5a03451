// The import page and the connection: who may use it, connecting through
// the agent with what the form gives, the page in its states with the plan
// and its preselected targets, and disconnecting.
#include <future>
#include <thread>

#include "web/import/importpanel.h"

using namespace importtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct Import : ImportPanel {};

// The option of a select that the page preselects ("" when none).
std::string selected(const std::string& body, const std::string& select) {
  auto at = body.find("name=\"" + select + "\"");
  if (at == std::string::npos) return "";
  auto end = body.find("</select>", at);
  auto sel = body.find(" selected>", at);
  if (sel == std::string::npos || sel > end) return "";
  auto v = body.rfind("value=\"", sel) + 7;
  return body.substr(v, body.find('"', v) - v);
}

}  // namespace

TEST_F(Import, OnlyAdministrators) {
  auto rex = target("rex");
  auto cara = user("cara", "customer", {.parent = rex});
  for (const auto& who : {rex, cara}) {
    EXPECT_EQ(as(who).get("/import").code, 403);
    for (const auto* path : {"/import/connect", "/import/run", "/import/close"})
      EXPECT_EQ(as(who).post(path, {{"host", kHost}, {"password", kSourcePass}}).code, 403) << path;
  }
  EXPECT_FALSE(sim.received("import.connect"));
  auto page = adm().get("/import");
  EXPECT_EQ(page.code, 200);
  EXPECT_THAT(page.body, HasSubstr("<title>Import from DirectAdmin"));
  EXPECT_THAT(page.body, HasSubstr("Connect to the source"));
  EXPECT_THAT(page.body, HasSubstr("Connect and read"));
  // The password goes out with the connection, before the key can be compared: the page says so.
  EXPECT_THAT(page.body, HasSubstr("before you can compare the server's host key"));
}

TEST_F(Import, ConnectSendsWhatTheFormGives) {
  struct Case {
    Pairs fields;
    json sent;  // host, port, user
  } cases[] = {
      {{{"host", "  da.example.test "}, {"port", ""}, {"user", ""}}, {"da.example.test", 22, "root"}},
      {{{"port", " 2222 "}, {"user", " admin "}}, {"da.example.test", 2222, "admin"}},
      {{{"port", "ssh"}}, {"da.example.test", 0, "root"}},
  };
  for (const auto& c : cases) {
    connect(c.fields);
    auto got = sim.last("import.connect");
    EXPECT_EQ(json({got["host"], got["port"], got["user"]}), c.sent);
    EXPECT_EQ(got["password"], kSourcePass);  // as typed, never trimmed
  }
}

TEST_F(Import, ConnectReadsTheSourceAndShowsThePlan) {
  auto rex = target("rex");   // no source user of that name
  auto bob = target("bob");   // the name of a source user
  auto r = connect();
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/import");
  EXPECT_EQ(r.flash(), "");
  EXPECT_EQ(sim.last("import.scan"), json({{"job", "da-1"}}));
  EXPECT_EQ(audit("import.connect"),
            "server da.example.test {\"users\": 2, \"fingerprint\": \"SHA256:Zq0Xh9QmV3c7LkP2tR8sW1yB4nE6uJ5aF0gD3hK7oMs\"}");

  auto page = adm().get("/import");
  EXPECT_THAT(page.body, HasSubstr("SHA256:Zq0Xh9QmV3c7LkP2tR8sW1yB4nE6uJ5aF0gD3hK7oMs"));
  // The key is shown after the password went out: the card says what to do if it is not the server's.
  EXPECT_THAT(page.body, HasSubstr("The password went with the first connection: if the key is not the server's, "
                                   "disconnect and change that password."));
  EXPECT_THAT(page.body, HasSubstr("198.51.100.10, 2001:db8::10"));
  EXPECT_THAT(page.body, HasSubstr("2 users, 3 domains, 3 mailboxes"));
  EXPECT_THAT(page.body, HasSubstr("Notes on the source"));
  EXPECT_THAT(page.body, HasSubstr("Start the import"));
  EXPECT_THAT(page.body, HasSubstr("action=\"/import/close\""));
  EXPECT_THAT(page.body, Not(HasSubstr("Connect and read")));
  // bob has a reseller of his name: his own account; ann was made by "admin",
  // no reseller here: under the first reseller by name.
  EXPECT_EQ(selected(page.body, "target_bob"), "self:" + bob);
  EXPECT_EQ(selected(page.body, "target_ann"), "under:" + bob);
  EXPECT_THAT(page.body, HasSubstr("value=\"under:" + rex + "\""));
  EXPECT_THAT(page.body, HasSubstr("exists here"));  // bob
  EXPECT_THAT(page.body, HasSubstr("app :3000"));
  EXPECT_THAT(page.body, HasSubstr("password known"));
}

TEST_F(Import, TheTargetIsTheResellerThatMadeTheUser) {
  target("abe");
  auto maker = target("zed");
  auto inv = daInventory({daUser("kim", {{"creator", "zed"}}), daUser("lou", {{"creator", "nobody"}})});
  inventory(inv);
  connect();
  auto page = adm().get("/import");
  EXPECT_EQ(selected(page.body, "target_kim"), "under:" + maker);
  EXPECT_EQ(selected(page.body, "target_lou"), "under:" + st->UserByLogin(ctx, "abe").ID);
  EXPECT_THAT(page.body, Not(HasSubstr("exists here")));
}

TEST_F(Import, WithoutResellersThereIsNoPlan) {
  target("rex");
  exec("UPDATE users SET home_dir = NULL WHERE username = 'rex'");  // no home: no target
  connect();
  auto page = adm().get("/import");
  EXPECT_THAT(page.body, HasSubstr("Make the resellers first"));
  EXPECT_THAT(page.body, Not(HasSubstr("action=\"/import/run\"")));
}

TEST_F(Import, AFailedConnectLeavesThePreviousState) {
  target("rex");
  connect();
  const auto before = adm().get("/import").body;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string flash;
    bool closed;
  } cases[] = {
      {"refused sign-in", [&] { sim.fail("import.connect", {.status = 401, .msg = "wrong password", .times = 1}); },
       "error|Could not sign in to the source: wrong password (HTTP 401)", false},
      {"refused scan", [&] { sim.fail("import.scan", {.status = 500, .msg = "tar failed", .times = 1}); },
       "error|Could not read the source: tar failed (HTTP 500)", true},
      {"unreadable inventory", [&] { sim.reply("import.scan", {{"users", "many"}}); },
       "error|The source's inventory could not be read.", true},
  };
  for (const auto& c : cases) {
    sim.ctl("reset");
    c.arrange();
    auto r = connect();
    EXPECT_EQ(r.flash(), c.flash) << c.name;
    EXPECT_EQ(sim.received("import.close"), c.closed) << c.name;
    if (c.closed) {
      EXPECT_EQ(sim.last("import.close"), json({{"job", "da-1"}})) << c.name;
    }
    EXPECT_EQ(adm().get("/import").body, before) << c.name;
    sim.forget("import.scan");
  }
  EXPECT_EQ(audits("import.connect").size(), 1u);
}

TEST_F(Import, ConnectingAgainDropsTheHeldConnection) {
  target("rex");
  connect();
  // The stand-in hands out one handle; another agent gives a new one per connection.
  sim.reply("import.connect", {{"job", "da-2"}, {"fingerprint", "SHA256:other"}});
  sim.reply("import.scan", daInventory({daUser("kim")}));
  connect();
  EXPECT_EQ(sim.last("import.close"), json({{"job", "da-1"}}));
  EXPECT_THAT(adm().get("/import").body, HasSubstr("SHA256:other"));
  // The same handle again is the connection in use: it stays open.
  sim.ctl("reset");
  connect();  // drops da-2
  sim.ctl("reset");
  connect();  // da-1 again
  EXPECT_FALSE(sim.received("import.close"));
}

TEST_F(Import, DisconnectDropsTheConnectionAndThePasswords) {
  target("rex");
  // Without a connection: the same answer, nothing sent.
  auto r = adm().post("/import/close");
  EXPECT_EQ(r.flash(), "ok|Disconnected from the source.");
  EXPECT_FALSE(sim.received("import.close"));

  connect();
  {
    auto& st = session();
    std::lock_guard lk(st.mu);
    st.Passwords.push_back({"ann (panel)", "secret-in-memory"});
    st.Finished = true;
  }
  // The page that lists them is kept in no cache.
  auto shown = adm().get("/import");
  EXPECT_THAT(shown.body, HasSubstr("secret-in-memory"));
  EXPECT_EQ(shown.header.get("Cache-Control"), "no-store");
  r = adm().post("/import/close");
  EXPECT_EQ(r.flash(), "ok|Disconnected from the source.");
  EXPECT_EQ(sim.last("import.close"), json({{"job", "da-1"}}));
  auto page = adm().get("/import").body;
  EXPECT_THAT(page, Not(HasSubstr("secret-in-memory")));
  EXPECT_THAT(page, HasSubstr("Connect and read"));
  auto& st = session();
  std::lock_guard lk(st.mu);
  EXPECT_TRUE(st.Passwords.empty());
  EXPECT_EQ(st.Inv, nullptr);
  EXPECT_EQ(st.Job, "");
}

TEST_F(Import, WhileARunIsGoingTheConnectionStays) {
  target("rex");
  connect();
  {
    auto& st = session();
    std::lock_guard lk(st.mu);
    st.Running = true;
  }
  sim.ctl("reset");
  EXPECT_EQ(connect().flash(), "error|An import is running.");
  EXPECT_FALSE(sim.received("import.connect"));
  EXPECT_EQ(adm().post("/import/close").flash(), "error|The import is still running.");
  EXPECT_FALSE(sim.received("import.close"));
  auto page = adm().get("/import");
  EXPECT_EQ(page.header.get("Cache-Control"), "no-store");
  EXPECT_THAT(page.body, HasSubstr("data-refresh=\"4\""));
  EXPECT_THAT(page.body, HasSubstr("Importing…"));
  EXPECT_THAT(page.body, Not(HasSubstr("action=\"/import/close\"")));
  EXPECT_THAT(page.body, Not(HasSubstr("action=\"/import/run\"")));
  std::lock_guard lk(session().mu);
  session().Running = false;
}

// A connect whose agent calls are under way when a run starts must not
// reset the state under that run's worker (nor let a second run start).
TEST_F(Import, AConnectRacingARunStartLeavesTheRunAlone) {
  auto rex = target("rex");
  connect();
  sim.reply("import.scan", sim.call("import.scan", {{"job", "da-1"}}));
  sim.ctl("slow", {{"op", "import.scan"}, {"ms", 1500}});
  sim.reply("import.connect", {{"job", "da-2"}, {"fingerprint", "SHA256:other"}});
  auto racing = std::async(std::launch::async, [&] { return connect(); });
  // The run starts while the scan is slow; its worker is held at the copy
  // (a slow user.create) so that it is still running when the connect ends.
  sim.ctl("slow", {{"op", "user.create"}, {"ms", 3000}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto run = adm().post("/import/run", {{"user", "ann"}, {"target_ann", "under:" + rex}, {"php", ""}});
  EXPECT_EQ(run.flash(), "");
  EXPECT_TRUE(running());
  EXPECT_EQ(racing.get().flash(), "error|An import is running.");
  EXPECT_TRUE(running());
  EXPECT_THAT(adm().get("/import").body, Not(HasSubstr("SHA256:other")));
  // The refused connection is dropped; the run's is not.
  EXPECT_EQ(sim.last("import.close"), json({{"job", "da-2"}}));
  {
    auto& st = session();
    std::lock_guard lk(st.mu);
    EXPECT_EQ(st.Job, "da-1");
  }
  // A second run is refused while the first goes on.
  EXPECT_EQ(adm().post("/import/run", {{"user", "ann"}, {"target_ann", "under:" + rex}}).flash(),
            "error|Connect to the source first.");
  s->waitBackground();
  EXPECT_FALSE(running());
}
