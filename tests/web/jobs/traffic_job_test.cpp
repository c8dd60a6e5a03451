// Traffic accounting and enforcement against the stand-in: how the pass cuts
// its batches and what it stores, the suspension and resumption of sites at
// the allowance with their undo path, and the traffic state's arithmetic.
#include <thread>

#include "web/core/saga.h"
#include "web/panel.h"
#include "web/jobs/traffic.h"

using namespace paneltest;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

struct Traffic : Panel {
  Traffic() { start(agentConfig(), {.agent = true, .clock = true}); }
  // A customer with a traffic allowance of mb (0: none) that is enforced or not.
  std::string trafficCustomer(const std::string& name, int mb, bool enforce) {
    // The allowance sits on the package, not on the user. Tests that give customers different
    // allowances, such as ann enforced and bob not, rely on customer() giving each one a package
    // of its own; with a shared one the last call would win for all.
    auto id = customer(name);
    exec("UPDATE packages SET bandwidth_mb = " + std::to_string(mb) + ", bandwidth_enforce = " +
         (enforce ? "true" : "false") + " WHERE id = (SELECT package_id FROM users WHERE id = '" + id + "')");
    return id;
  }
};

// Percent is rounded down and capped at 100, and the warning starts at 80. With 1024 MB the limit
// is 1024 * 1048576 = 1073741824 bytes, 80 percent of which is 858993459.2, so 858993459 still
// gives 79 and 858993460 is the first count to warn. Five times the limit still reads 100.
TEST(TrafficState, Arithmetic) {
  store::User c;
  c.Role = "customer";
  c.BandwidthMB = 1024;
  c.BandwidthEnforce = true;
  // The reseller carries the same package values as the customer, so its zero limit in the last
  // case can come from the role alone.
  store::User r = c;
  r.Role = "reseller";
  struct Case {
    // Held by reference: c and r must stay alive and unchanged until the loop is over, which is
    // why the case without an allowance further down works on a copy.
    const store::User& u;
    int64_t used;
    int64_t limit;
    int percent;
    bool warn, full, enforce;
  } cases[] = {
      {c, 0, 1073741824, 0, false, false, true},
      {c, 805306368, 1073741824, 75, false, false, true},
      {c, 858993459, 1073741824, 79, false, false, true},
      {c, 858993460, 1073741824, 80, true, false, true},
      {c, 1073741823, 1073741824, 99, true, false, true},
      {c, 1073741824, 1073741824, 100, true, true, true},
      {c, 5368709120, 1073741824, 100, true, true, true},
      {r, 5368709120, 0, 0, false, false, false},
  };
  for (const auto& k : cases) {
    auto t = web::makeTraffic(k.u, k.used);
    SCOPED_TRACE(k.u.Role + " " + std::to_string(k.used));
    EXPECT_EQ(t.Used, k.used);
    EXPECT_EQ(t.Limit, k.limit);
    EXPECT_EQ(t.Percent, k.percent);
    EXPECT_EQ(t.Warn(), k.warn);
    EXPECT_EQ(t.Full(), k.full);
    EXPECT_EQ(t.Enforce, k.enforce);
  }
  // An allowance of 0 means no limit. Enforce must then be false although the package's flag is
  // still set; otherwise any use would count as over a limit of 0.
  store::User none = c;
  none.BandwidthMB = 0;
  EXPECT_EQ(web::makeTraffic(none, 99).Limit, 0);
  EXPECT_FALSE(web::makeTraffic(none, 99).Enforce);
}

// The 95 sites make scans of 40, 40 and 15. The second pass shows that each scan starts from the
// stored position, so bytes already counted are not added again.
TEST_F(Traffic, NinetyFiveSitesInBatchesOfFortyWithTheirPositions) {
  auto owner = trafficCustomer("ann", 0, false);
  // Lifts the package's domain and site limits above the 95 sites made below.
  exec("UPDATE packages SET max_domains = 200, max_sites = 200");
  std::vector<std::string> names;
  for (int i = 0; i < 95; i++) {
    char b[32];
    // The zero padding makes the order by name the same as the order of creation, so the positions
    // checked below hold for either.
    std::snprintf(b, sizeof b, "s%03d.test", i);
    names.push_back(b);
    site(owner, b, true);
  }
  // Just the first and the last site have traffic: 5000 + 7000 = 12000 for the owner, which is
  // complete only if the first and the third batch are both stored.
  sim.state({{"traffic", {{"s000.test", 5000}, {"s094.test", 7000}}}});
  auto pass = web::TrafficOnce(*s, ctx);
  EXPECT_EQ(pass.Err, "");
  EXPECT_EQ(pass.Sites, 95);
  // One entry per traffic.scan request, each the list of domains it carried.
  auto scans = sim.state()["traffic_scans"];
  ASSERT_EQ(scans.size(), 3u);
  EXPECT_EQ(scans[0].size(), 40u);
  EXPECT_EQ(scans[1].size(), 40u);
  EXPECT_EQ(scans[2].size(), 15u);
  EXPECT_EQ(scans[0][0], "s000.test");
  // Two full batches cover s000 to s079, so index 14 of the third is 80 + 14 = 94.
  EXPECT_EQ(scans[2][14], "s094.test");
  // Never read before: zeros; and the statistics are asked for.
  auto first = sim.last("traffic.scan");
  EXPECT_EQ(first["stats"], true);
  // The last request is the third batch, hence s080.test as its first item.
  EXPECT_EQ(first["items"][0], json({{"domain", "s080.test"}, {"inode", 0}, {"offset", 0}}));
  EXPECT_EQ(st->TrafficOf(ctx, owner, clock.load()), 12000);

  // The next pass sends the positions where the last one stopped.
  auto cursors = st->TrafficCursors(ctx, {"s094.test", "s093.test"});
  ASSERT_EQ(cursors.size(), 2u);
  EXPECT_GT(cursors["s094.test"].Offset, 0);
  // A site without traffic gets a stored position too, with offset 0.
  EXPECT_EQ(cursors["s093.test"].Offset, 0);
  web::TrafficOnce(*s, ctx);
  auto again = sim.last("traffic.scan")["items"];
  EXPECT_EQ(again[14], json({{"domain", "s094.test"},
                             {"inode", cursors["s094.test"].Inode},
                             {"offset", cursors["s094.test"].Offset}}));
  // Still 12000 after the second pass; bytes read twice would show here as a larger sum.
  EXPECT_EQ(st->TrafficOf(ctx, owner, clock.load()), 12000);
}

TEST_F(Traffic, WhatEachResultStores) {
  auto owner = trafficCustomer("ann", 0, false);
  site(owner, "bad.test", true);
  auto good = site(owner, "good.test", true);
  const auto now = std::chrono::system_clock::now();
  const auto thisMonth = month(now);
  // Days and months are those of the local zone, and the range read back at the end uses the same
  // zone. Mixing in UTC would miss the row around midnight.
  const auto today = formatDate(Zone::local().dateOf(now));
  // bad.test reports 999 bytes next to its error, to show that figures sent with an error are
  // dropped. Month 13, a key that is no month, a zero and a negative count must not stop the valid
  // month beside them from being stored.
  sim.state({{"traffic",
                  {{"bad.test", {{"error", "cannot open the access log"}, {"months", {{thisMonth, 999}}}}},
                   {"good.test",
                    {{"inode", 77},
                     {"offset", 4096},
                     {"months", {{thisMonth, 1000}, {"2026-13", 5}, {"junk", 7}, {"2026-01", 0}, {"2026-02", -3}}},
                     {"stats",
                      {{today,
                        {{"pageviews", 3},
                         {"bot_hits", 1},
                         {"visitors", {{"v1", {{"device", "desktop"}, {"browser", "Firefox"}, {"os", "Linux"}}}}},
                         {"pages", {{"/", 3}}}}}}}}},
                   {"stray.test", 50}}}});
  auto pass = web::TrafficOnce(*s, ctx);
  // A failed domain does not end the pass: its message goes into Err behind its name, and Sites
  // counts only the domain that was stored.
  EXPECT_EQ(pass.Err, "bad.test: cannot open the access log");
  EXPECT_EQ(pass.Sites, 1);
  // The failed domain keeps no position and no bytes.
  auto cursors = st->TrafficCursors(ctx, {"bad.test", "good.test"});
  EXPECT_EQ(cursors.count("bad.test"), 0u);
  EXPECT_EQ(cursors["good.test"], (traffic::Cursor{77, 4096}));
  EXPECT_EQ(st->TrafficOf(ctx, owner, now), 1000);
  auto day = std::chrono::sys_days(Zone::local().dateOf(now));
  // The range includes both ends, so the same day twice reads a single day.
  auto stats = st->SiteStatsRange(ctx, good, day, day);
  EXPECT_EQ(stats.PageViews, 3);
  EXPECT_EQ(stats.Visitors, 1);
}

// Both failures leave the site without a stored position, so its log is not taken as read. They
// differ in what is reported: a refused request shows in Err, an unreadable reply does not.
TEST_F(Traffic, AgentFailuresAndUnreadableReplies) {
  auto owner = trafficCustomer("ann", 0, false);
  site(owner, "a.test", true);
  // With times = 1 the failure is used up by the first pass, and the second one meets the reply
  // set below instead.
  sim.fail("traffic.scan", {.status = 502, .msg = "log reader crashed", .times = 1});
  auto pass = web::TrafficOnce(*s, ctx);
  EXPECT_EQ(pass.Err, "traffic.scan: log reader crashed (HTTP 502)");
  EXPECT_EQ(pass.Sites, 0);

  // A reply that does not read: the batch is skipped, nothing is reported.
  sim.reply("traffic.scan", {{"results", "none"}});
  pass = web::TrafficOnce(*s, ctx);
  EXPECT_EQ(pass.Err, "");
  EXPECT_EQ(pass.Sites, 0);
  EXPECT_TRUE(st->TrafficCursors(ctx, {"a.test"}).empty());
}

// The four owners cover the choices: ann is enforced, bob is only noted, res has no limit as a
// reseller, and idle is over the limit without a site to act on.
TEST_F(Traffic, SuspendedAtTheLimitAndResumedNextMonth) {
  auto ann = trafficCustomer("ann", 1024, true);
  auto bob = trafficCustomer("bob", 1024, false);
  auto res = trafficCustomer("res", 1024, true);
  exec("UPDATE users SET role = 'reseller' WHERE id = '" + res + "'");
  auto idle = trafficCustomer("idle", 1, true);  // at the limit, but owns no site
  auto a = site(ann, "ann.test", true);
  auto a2 = site(ann, "ann2.test", true);
  auto b = site(bob, "bob.test", true);
  auto r = site(res, "res.test", true);
  const auto now = clock.load();
  // Exactly 1073741824 bytes, the limit of 1024 MB itself: reaching it is enough, it need not be
  // passed. Traffic belongs to the owner, so idle can have some for a domain without a site.
  for (auto [owner, domain] : {std::pair{ann, "ann.test"}, {bob, "bob.test"}, {res, "res.test"}, {idle, "gone.test"}})
    st->SaveTraffic(ctx, owner, domain, {{month(now), 1073741824}}, {1, 1}, {});

  web::EnforceTraffic(*s, ctx);
  EXPECT_TRUE(st->SiteSuspended(ctx, a));
  // ann2.test had no traffic of its own; the allowance is the owner's, so all of ann's sites go
  // together.
  EXPECT_TRUE(st->SiteSuspended(ctx, a2));
  EXPECT_FALSE(st->SiteSuspended(ctx, b));
  EXPECT_FALSE(st->SiteSuspended(ctx, r));
  EXPECT_EQ(sim.last("site.apply")["domain"], "ann2.test");
  EXPECT_EQ(sim.last("site.apply")["suspended"], true);
  EXPECT_EQ(sim.state()["sites"]["ann.test"]["suspended"], true);
  EXPECT_THAT(audits("traffic.site_suspended"),
              ElementsAre("domain " + a + R"( {"used": 1073741824, "limit": 1073741824, "owner": "ann", "domain": "ann.test"})",
                          "domain " + a2 + R"( {"used": 1073741824, "limit": 1073741824, "owner": "ann", "domain": "ann2.test"})"));
  // Noted per owner, enforced or not. res is absent because a reseller has no limit, idle because
  // it owns no site. The target is the owner's id although its kind reads "domain".
  EXPECT_THAT(audits("traffic.limit_reached"),
              ElementsAre("domain " + ann + R"( {"used": 1073741824, "user": "ann", "limit": 1073741824, "enforced": true})",
                          "domain " + bob + R"( {"used": 1073741824, "user": "bob", "limit": 1073741824, "enforced": false})"));
  // The key holds owner and month, which is what keeps later passes of the month silent and lets
  // the next month be noted anew.
  EXPECT_EQ(setting("traffic_notified:" + ann + ":" + month(now)), "1");

  // Later passes of the month change nothing and note nothing again.
  web::EnforceTraffic(*s, ctx);
  EXPECT_EQ(audits("traffic.limit_reached").size(), 2u);
  EXPECT_EQ(audits("traffic.site_suspended").size(), 2u);

  // The first pass of the next month resumes the sites.
  clock = now + std::chrono::hours(24 * 32);
  web::EnforceTraffic(*s, ctx);
  EXPECT_FALSE(st->SiteSuspended(ctx, a));
  EXPECT_FALSE(st->SiteSuspended(ctx, a2));
  EXPECT_EQ(sim.state()["sites"]["ann.test"]["suspended"], false);
  EXPECT_THAT(audits("traffic.site_resumed"),
              ElementsAre("domain " + a + R"( {"used": 0, "limit": 1073741824, "owner": "ann", "domain": "ann.test"})",
                          "domain " + a2 + R"( {"used": 0, "limit": 1073741824, "owner": "ann", "domain": "ann2.test"})"));
  EXPECT_EQ(audits("traffic.limit_reached").size(), 2u);
  // Reaching it again in the new month is noted again.
  st->SaveTraffic(ctx, bob, "bob.test", {{month(clock.load()), 1073741824}}, {1, 2}, {});
  web::EnforceTraffic(*s, ctx);
  EXPECT_EQ(audits("traffic.limit_reached").size(), 3u);
}

// A site whose creation was refused and is not undone yet is neither
// suspended nor sent, though its owner is at the allowance.
TEST_F(Traffic, ASiteWaitingForItsUndoIsLeftAlone) {
  auto ann = trafficCustomer("ann", 1024, true);
  auto a = site(ann, "ann.test", true);
  auto w = waitingSite(ann, "wait.test");
  // 2000000000 bytes is above the limit of 1073741824, so enforcement has work to do and leaving
  // the waiting site out is a decision, not an idle pass.
  st->SaveTraffic(ctx, ann, "ann.test", {{month(clock.load()), 2000000000}}, {1, 1}, {});
  web::EnforceTraffic(*s, ctx);
  EXPECT_TRUE(st->SiteSuspended(ctx, a));
  EXPECT_FALSE(st->SiteSuspended(ctx, w));
  EXPECT_EQ(sim.state()["sites"]["ann.test"]["suspended"], true);
  // The agent must not learn of the site either: a push would set up on the host what the undo is
  // about to remove.
  EXPECT_FALSE(sim.state()["sites"].contains("wait.test"));
  EXPECT_EQ(audits("traffic.site_suspended").size(), 1u);
}

// The journal pass may undo a site while the job goes through the sites it
// has read (here while the host suspends the site before it): the undone
// site is neither suspended nor sent.
TEST_F(Traffic, ASiteTheJournalPassUndoesMeanwhileIsNotSent) {
  auto ann = trafficCustomer("ann", 1024, true);
  auto a = site(ann, "a.test", true);
  auto x = site(ann, "x.test", true);
  st->SaveTraffic(ctx, ann, "a.test", {{month(clock.load()), 2000000000}}, {1, 1}, {});
  // a.test is handled before x.test, and the undo happens during its push. x.test is by then in
  // the list the job has read, so the job has to look at the site again before acting on it.
  journalUndoesSiteDuring(x, "x.test", [&] { web::EnforceTraffic(*s, ctx); });
  EXPECT_TRUE(st->SiteSuspended(ctx, a));
  EXPECT_EQ(sim.state()["sites"]["a.test"]["suspended"], true);
  EXPECT_FALSE(sim.state()["sites"].contains("x.test"));
  EXPECT_EQ(q("SELECT count(*) FROM domains WHERE name = 'x.test'"), "0");
  EXPECT_EQ(audits("traffic.site_suspended").size(), 1u);
}

// The flag is stored before the push and taken back when the agent refuses, so the store and the
// host agree again. The audit entry is written only after a push that worked.
TEST_F(Traffic, ARefusedPushPutsTheFlagBack) {
  auto ann = trafficCustomer("ann", 1024, true);
  auto a = site(ann, "ann.test", true);
  st->SaveTraffic(ctx, ann, "ann.test", {{month(clock.load()), 2000000000}}, {1, 1}, {});
  sim.fail("site.apply", {.status = 502, .msg = "nginx -t failed", .times = 1});
  try {
    web::EnforceTraffic(*s, ctx);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    // The thrown text carries the prefix "velqord: ", the logged one below does not.
    EXPECT_EQ(std::string(e.what()), "velqord: nginx -t failed (HTTP 502)");
  }
  // With the flag off, the next pass finds the site still to be suspended and tries again, as the
  // end of the test shows.
  EXPECT_FALSE(st->SiteSuspended(ctx, a));
  EXPECT_TRUE(logs.has(R"x(level=ERROR msg="traffic: could not apply the site" domain=ann.test err="nginx -t failed (HTTP 502)")x"));
  EXPECT_TRUE(audits("traffic.site_suspended").empty());
  // The pass reports it, and the next one succeeds.
  sim.fail("site.apply", {.status = 502, .msg = "nginx -t failed", .times = 1});
  // TrafficOnce also runs the enforcement, and turns its exception into Err instead of letting it
  // out.
  EXPECT_EQ(web::TrafficOnce(*s, ctx).Err, "velqord: nginx -t failed (HTTP 502)");
  EXPECT_FALSE(st->SiteSuspended(ctx, a));
  EXPECT_EQ(web::TrafficOnce(*s, ctx).Err, "");
  EXPECT_TRUE(st->SiteSuspended(ctx, a));
  EXPECT_EQ(audits("traffic.site_suspended").size(), 1u);
}

TEST_F(Traffic, PassesNeverOverlapAndStopWithTheirContext) {
  auto owner = trafficCustomer("ann", 0, false);
  site(owner, "a.test", true);
  // The clock is read inside each pass; it notes how many passes read it at once.
  std::atomic<int> inside{0}, most{0};
  // The sleep keeps each pass inside the clock long enough for a second one to be caught there;
  // without it an overlap could easily go unseen.
  s->now = [&] {
    int n = ++inside;
    most = std::max(most.load(), n);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --inside;
    return std::chrono::system_clock::now();
  };
  std::vector<std::thread> passes;
  for (int i = 0; i < 4; i++) passes.emplace_back([&] { web::TrafficOnce(*s, ctx); });
  for (auto& t : passes) t.join();
  EXPECT_EQ(most.load(), 1);

  // A cancelled job ends its wait at once.
  auto job = ctx.withCancel();
  // RunTraffic returns only once its context ends. The cancel may come before or during its wait,
  // and either way the join must not last.
  std::thread run([&] { web::RunTraffic(*s, job); });
  auto start = std::chrono::steady_clock::now();
  job.cancel();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // A pass started on a cancelled context does no work and says so in Err; it does not throw.
  auto pass = web::TrafficOnce(*s, job);
  EXPECT_EQ(pass.Sites, 0);
  EXPECT_EQ(pass.Err, "context canceled");
}

}  // namespace
