// Updates against the stand-in agent: the panel's release check and its
// banner, the Updates card with its status endpoint, starting an update;
// the system packages' list, check, installation and the reboot notice.
#include <thread>

#include "web/panel.h"
#include "web/updates/updates.h"

using namespace paneltest;

// The scheme counts in either case, but a host must follow it: an address with three slashes has
// none. Blanks are refused inside the address and before it, and so is an address without a
// scheme.
TEST(WebLink, OnlyHTTPAndHTTPS) {
  for (const char* ok : {"https://velqor.example/notes/1.2", "http://x.test", "HTTPS://X.TEST/a"})
    EXPECT_TRUE(web::webLink(ok)) << ok;
  for (const char* bad : {"javascript:alert(1)", "JavaScript:alert(1)", "data:text/html,<script>", "", "//x.test",
                          "https://", "https:///x", "https://x.test/a b", "ftp://x.test", " https://x.test"})
    EXPECT_FALSE(web::webLink(bad)) << bad;
}

namespace {

struct Updates : Panel {
  std::string admin = user("root", "admin");
  Updates() { start(agentConfig(), {.agent = true}); }
  bool banner(const std::string& who) { return contains(as(who).get("/").body, "A new version of Velqor is available"); }
};

}  // namespace

TEST_F(Updates, BannerAfterACheckOnlyForAdministrators) {
  auto cust = customer("ann");
  EXPECT_FALSE(banner(admin));
  // Before any check the card shows the agent's version as the running one.
  auto r = as(admin).get("/settings");
  EXPECT_TRUE(contains(r.body, "This server runs 0.1.0-sim."));
  EXPECT_FALSE(contains(r.body, "Checked "));

  sim.state({{"latest", "0.2.0"}, {"notes_url", "https://velqor.example/0.2.0"}});
  // The new version reaches the pages through this check: changing the agent's state alone does
  // not bring up the banner.
  auto c = as(admin).post("/settings/updates/check");
  EXPECT_EQ(c.header.get("Location"), "/settings#updates");
  EXPECT_EQ(c.flash(), "ok|Velqor 0.2.0 is available (this server runs 0.1.0-sim).");
  EXPECT_TRUE(banner(admin));
  EXPECT_FALSE(banner(cust));
  EXPECT_FALSE(contains(as(cust).get("/").body, "Notifications: an update is available"));
  r = as(admin).get("/settings");
  EXPECT_TRUE(contains(r.body, "href=\"https://velqor.example/0.2.0\""));
  EXPECT_TRUE(contains(r.body, "update available"));
  EXPECT_TRUE(contains(r.body, html("Update Velqor to 0.2.0 now? The panel restarts for a moment; a failed update is rolled back.")));

  // A failing check keeps the banner and shows the failure on the card.
  sim.fail("update.check", {.status = 502, .msg = "release server unreachable"});
  c = as(admin).post("/settings/updates/check");
  EXPECT_EQ(c.flash(), "error|Could not check for updates: release server unreachable (HTTP 502)");
  EXPECT_TRUE(banner(admin));
  EXPECT_TRUE(contains(as(admin).get("/settings").body, "The last check failed: release server unreachable (HTTP 502)"));

  sim.unfail("update.check");
  sim.state({{"latest", ""}});
  EXPECT_EQ(as(admin).post("/settings/updates/check").flash(), "ok|Velqor is up to date (0.1.0-sim).");
  EXPECT_FALSE(banner(admin));
}

// An address that webLink refuses costs the page the whole link, its text included, while the
// update itself is still offered.
TEST_F(Updates, NotesLinkOnlyForWebAddresses) {
  for (const std::string bad : {"javascript:alert(document.cookie)", "data:text/html,<script>alert(1)</script>"}) {
    sim.state({{"latest", "0.2.0"}, {"notes_url", bad}});
    as(admin).post("/settings/updates/check");
    auto r = as(admin).get("/settings");
    EXPECT_FALSE(contains(r.body, "release notes")) << bad;
    EXPECT_FALSE(contains(r.body, html(bad))) << bad;
  }
}

TEST_F(Updates, StartAuditsAndStatusFollowsTheRun) {
  sim.state({{"latest", "0.2.0"}, {"run_seconds", 2}});
  as(admin).post("/settings/updates/check");
  auto r = as(admin).post("/settings/updates/start");
  EXPECT_EQ(r.flash(),
            "ok|The update is running. The panel restarts on the way: if the page stops answering, reload it in a minute.");
  // The panel sends no version along with the start; the two versions appear in its own audit
  // entry.
  EXPECT_EQ(sim.last("update.start"), json::object());
  EXPECT_EQ(audit("update.start"), R"(system velqor {"to": "0.2.0", "from": "0.1.0-sim"})");

  // This local st hides the fixture's store of the same name for the rest of the test.
  auto st = as(admin).get("/settings/updates/status");
  EXPECT_EQ(st.code, 200);
  EXPECT_EQ(st.body, R"({"running":true})" "\n");
  EXPECT_EQ(st.header.get("Content-Type"), "application/json");
  EXPECT_EQ(st.header.get("Cache-Control"), "no-store");
  auto page = as(admin).get("/settings");
  // During the run the page reloads itself every five seconds and does not offer the update again.
  EXPECT_TRUE(contains(page.body, "data-update-wait"));
  EXPECT_TRUE(contains(page.body, "<meta http-equiv=\"refresh\" content=\"5\">"));
  EXPECT_FALSE(contains(page.body, "Update now to"));

  // The run takes two seconds; the extra half second is slack, so that the status is read after
  // its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(as(admin).get("/settings/updates/status").body, R"({"running":false})" "\n");
  page = as(admin).get("/settings");
  EXPECT_TRUE(contains(page.body, "Last update "));
  EXPECT_TRUE(contains(page.body, "0.1.0-sim → 0.2.0"));
  EXPECT_FALSE(contains(page.body, "data-update-wait"));

  sim.fail("update.status", {.status = 502});
  st = as(admin).get("/settings/updates/status");
  // The agent's 502 becomes a 503, still with a JSON body, so a script that polls the status can
  // read the answer.
  EXPECT_EQ(st.code, 503);
  EXPECT_EQ(st.body, R"({"error":"the daemon does not answer"})" "\n");
}

// The audit entry depends on the agent accepting the start: a 409 leaves none.
TEST_F(Updates, StartRefusedIsNotAudited) {
  sim.fail("update.start", {.status = 409, .msg = "an update is already running"});
  auto r = as(admin).post("/settings/updates/start");
  EXPECT_EQ(r.flash(), "error|The update did not start: an update is already running (HTTP 409)");
  EXPECT_TRUE(audits("update.start").empty());
}

TEST_F(Updates, OthersCannotReachThem) {
  auto t = session(user("res", "reseller"));
  EXPECT_EQ(with(t).post("/settings/updates/check").code, 403);
  EXPECT_EQ(with(t).post("/settings/updates/start").code, 403);
  EXPECT_EQ(with(t).get("/settings/updates/status").code, 403);
  EXPECT_EQ(with(t).get("/system-updates").code, 403);
  EXPECT_EQ(with(t).post("/system-updates/start").code, 403);
  // The 403 alone would not show that the agent was left alone; these checks show that neither
  // start reached it.
  EXPECT_FALSE(sim.received("update.start"));
  EXPECT_FALSE(sim.received("system.updates.start"));
}

TEST_F(Updates, SlowCheckDoesNotHoldPages) {
  sim.ctl("slow", {{"op", "update.check"}, {"ms", 2000}});
  // The check runs in its own thread and takes 2000 ms at the agent. The pause of 200 ms lets it
  // get under way; a page that waited for it would then need about 1800 ms, well over the allowed
  // 1000. The time is taken before join, which waits for the rest of the check.
  std::thread check([&] { web::checkUpdate(*s, Context::background()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(as(admin).get("/").code, 200);
  auto took = std::chrono::steady_clock::now() - t0;
  check.join();
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

namespace {

// Three packages, one of them a security update, which gives the counts in "Install 3 updates (1
// security)". Tests also look for single names, so a change here must be followed there.
json packages() {
  return {{{"name", "nginx"}, {"from", "1.22.1-9"}, {"to", "1.22.1-9+deb12u1"}, {"suite", "bookworm-security"}, {"security", true}},
          {{"name", "linux-image-amd64"}, {"from", "6.1.115-1"}, {"to", "6.1.119-1"}, {"suite", "bookworm"}, {"security", false}},
          {{"name", "tzdata"}, {"from", "2024a-0"}, {"to", "2024b-0"}, {"suite", "bookworm-updates"}, {"security", false}}};
}

}  // namespace

TEST_F(Updates, SystemPackagesListCheckInstallAndReboot) {
  sim.state({{"packages", packages()}, {"run_seconds", 1}});
  // The first view checks without refresh, within the request.
  auto r = as(admin).get("/system-updates");
  ASSERT_EQ(r.code, 200);
  // Opening the page asks with refresh false, the check button with refresh true. The extra
  // parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(sim.last("system.updates.check"), (json{{"refresh", false}}));
  EXPECT_TRUE(contains(r.body, "<title>System updates · Velqor</title>"));
  EXPECT_TRUE(contains(r.body, "Install 3 updates (1 security)"));
  EXPECT_TRUE(contains(r.body, "Install 3 updates now? Services restart one by one as their packages are replaced."));
  EXPECT_TRUE(contains(r.body, "linux-image-amd64"));

  auto c = as(admin).post("/system-updates/check");
  EXPECT_EQ(c.flash(), "ok|3 packages have a newer version.");
  EXPECT_EQ(sim.last("system.updates.check"), (json{{"refresh", true}}));

  auto st = as(admin).post("/system-updates/start");
  EXPECT_EQ(st.flash(),
            "ok|The updates are being installed. Services restart one by one as their packages are replaced; the "
            "panel may not answer for a moment.");
  EXPECT_EQ(audit("system.updates.start"), R"(system packages {"packages": 3})");
  r = as(admin).get("/system-updates");
  EXPECT_TRUE(contains(r.body, "data-refresh=\"5\""));
  EXPECT_FALSE(contains(r.body, "Check now"));

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  r = as(admin).get("/system-updates");
  EXPECT_TRUE(contains(r.body, "The server waits for a restart to use an installed update (linux-image-amd64)"));
  EXPECT_TRUE(contains(r.body, "sudo reboot"));
  EXPECT_TRUE(contains(r.body, "Last installation "));
  EXPECT_EQ(as(admin).post("/system-updates/check").flash(), "ok|Every package is up to date.");
  EXPECT_TRUE(contains(as(admin).get("/system-updates").body, "Every package is up to date."));
}

TEST_F(Updates, SystemPackagesStartAsksForTheListAgain) {
  sim.state({{"packages", packages()}});
  // The closing cell tag ties the match to the table: the restart notice can name the same package
  // in parentheses.
  EXPECT_TRUE(contains(as(admin).get("/system-updates").body, "linux-image-amd64</td>"));
  // rfind from position 0 tests for a prefix: any success message will do.
  EXPECT_EQ(as(admin).post("/system-updates/start").flash().rfind("ok|", 0), 0u);
  // No check is posted after this change, so the empty list on the page shows that the start made
  // the panel drop the list it had.
  sim.state({{"packages", json::array()}});
  auto r = as(admin).get("/system-updates");
  // The list was read again before the page: empty now.
  EXPECT_EQ(r.code, 200);
  EXPECT_FALSE(contains(r.body, "linux-image-amd64</td>"));
  EXPECT_TRUE(contains(r.body, "Every package is up to date."));
}

TEST_F(Updates, SystemPackagesFailedCheckKeepsTheList) {
  sim.state({{"packages", packages()}});
  // This view fills the list while the check still works; the failure set next must leave it in
  // place, as tzdata shows below.
  as(admin).get("/system-updates");
  sim.fail("system.updates.check", {.status = 500, .msg = "apt-get update failed"});
  auto c = as(admin).post("/system-updates/check");
  EXPECT_EQ(c.flash(), "error|Could not check: apt-get update failed (HTTP 500)");
  auto r = as(admin).get("/system-updates");
  EXPECT_TRUE(contains(r.body, "The last check failed: apt-get update failed (HTTP 500)"));
  EXPECT_TRUE(contains(r.body, "tzdata"));

  sim.fail("system.updates.start", {.status = 409, .msg = "an installation is already running"});
  auto st = as(admin).post("/system-updates/start");
  EXPECT_EQ(st.flash(), "error|The installation did not start: an installation is already running (HTTP 409)");
  EXPECT_TRUE(audits("system.updates.start").empty());
}
