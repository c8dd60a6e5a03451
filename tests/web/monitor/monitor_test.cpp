// The sampling job against the stand-in, and the monitor page and its CSV:
// periods, the host and account views, who may see whom.
#include <thread>

#include "web/monitor/monitor.h"
#include "web/monitor/days.h"
#include "web/panel.h"

using namespace paneltest;
using namespace monitortest;
using namespace std::chrono;

namespace {

// Each test starts with an administrator, the reseller rita with her customer ann, and carl, who
// is not rita's. The Linux uid given to ann is what ties the agent's samples to her account.
struct Monitor : Panel {
  std::string root, ann, res, cus;
  Monitor() {
    start(agentConfig(), {.agent = true});
    root = user("root", "admin");
    res = reseller("rita");
    ann = customer("ann", res);
    cus = customer("carl");
    exec("UPDATE users SET linux_uid = 1001 WHERE username = 'ann'");
  }
  // A host row of bucket at now - ago.
  void hostRow(const std::string& bucket, const std::string& ago, double cpu, double cpuMax = 0) {
    // The values follow the table's column order, as the INSERT names none. The memory is 1 of 4
    // GB and the disk 5 of 20 GB, which the page tests read back as 25% and "of 4.0 GB". Without a
    // cpuMax the maximum equals the average, as for a single reading.
    exec("INSERT INTO metrics_host VALUES ('" + bucket + "', date_trunc('minute', now() - interval '" + ago + "'), " +
         std::to_string(cpu) + ", " + std::to_string(cpuMax > 0 ? cpuMax : cpu) +
         ", 0.5, 1073741824, 4294967296, 0, 5368709120, 21474836480, 1000, 2000)");
  }
  void userRow(const std::string& id, const std::string& bucket, const std::string& ago, double cpu, int64_t mem) {
    // The average and the maximum are the same for both figures, so a test can expect each value
    // twice in the CSV.
    exec("INSERT INTO metrics_user VALUES ('" + bucket + "', date_trunc('minute', now() - interval '" + ago + "'), '" +
         id + "', " + std::to_string(cpu) + ", " + std::to_string(cpu) + ", " + std::to_string(mem) + ", " +
         std::to_string(mem) + ")");
  }
  // The host part of an agent's reply, without a time. It lists two disks, so that adding them up
  // (40 + 10 of 100 + 50) can be told from taking the first.
  static json host(double cpu, int cores) {
    return {{"cpu", cpu}, {"cores", cores}, {"load1", 0.25}, {"mem_total", 1000}, {"mem_used", 400},
            {"swap_used", 0}, {"disks", json::array({{{"path", "/"}, {"total", 100}, {"used", 40}},
                                                     {{"path", "/home"}, {"total", 50}, {"used", 10}}})},
            {"net_rx", 1.5}, {"net_tx", 2.5}};
  }
};

TEST_F(Monitor, SamplingStoresHostAndKnownAccounts) {
  // uid 4242 belongs to no account: its figures must not turn up among the stored rows, and must
  // not keep ann's from being stored.
  sim.state({{"metrics_users", json::array({{{"uid", 1001}, {"cpu", 2.5}, {"mem", 4096}},
                                             {{"uid", 4242}, {"cpu", 9}, {"mem", 1}}})},
             {"metrics_net", {{"rx", 1234.5}, {"tx", 99}}}});
  web::SampleMetrics(*s, ctx);
  EXPECT_TRUE(sim.received("metrics.sample"));
  EXPECT_EQ(sim.last("metrics.sample"), json::object());
  EXPECT_EQ(q("SELECT count(*) || ' ' || max(net_rx) || ' ' || max(net_tx) FROM metrics_host WHERE bucket = 'min'"),
            "1 1234.5 99");
  EXPECT_EQ(q("SELECT string_agg(u.username || ' ' || m.cpu || ' ' || m.mem, ',') FROM metrics_user m JOIN users u "
              "ON u.id = m.user_id"),
            "ann 2.5 4096");
}

TEST_F(Monitor, TheStandInsNetworkRatesMove) {
  sim.state({{"metrics_net", nullptr}});
  auto a = sim.call("metrics.sample");
  // More than a second, so the two calls cannot fall within the same second of the clock.
  std::this_thread::sleep_for(milliseconds(1100));
  auto b = sim.call("metrics.sample");
  EXPECT_GT(a["host"]["net_rx"].get<double>(), 0);
  EXPECT_NE(a["host"]["net_rx"], b["host"]["net_rx"]);
}

TEST_F(Monitor, SamplesNotWorthARow) {
  struct Case {
    std::string name;
    json reply;
    int rows;
  };
  // A reply without cores is never stored. A processor at zero counts only if a list of users came
  // with it: a missing or null list gives no row, while an empty list does. The case that stores
  // its row has to stay last, because the check after the loop reads it.
  std::vector<Case> cases = {
      {"no cores", {{"host", host(20, 0)}, {"users", json::array()}}, 0},
      {"no users and no processor", {{"host", host(0, 4)}}, 0},
      {"null users and no processor", {{"host", host(0, 4)}, {"users", nullptr}}, 0},
      {"an empty user list counts", {{"host", host(0, 4)}, {"users", json::array()}}, 1},
  };
  for (const auto& c : cases) {
    // Start each case with an empty table, so the count is that of its own sample.
    exec("DELETE FROM metrics_host");
    sim.reply("metrics.sample", c.reply);
    web::SampleMetrics(*s, ctx);
    EXPECT_EQ(q("SELECT count(*) FROM metrics_host"), std::to_string(c.rows)) << c.name;
  }
  // The disks are summed; no time from the agent: the panel's clock.
  EXPECT_EQ(q("SELECT disk_used || '/' || disk_total || ' ' || (abs(extract(epoch FROM now() - at)) < 120) FROM "
              "metrics_host"),
            "50/150 true");
}

TEST_F(Monitor, CompleteHoursAreRolledUp) {
  // Sixty readings from 0 to 59 in the hour that began two hours before the current one, so it is
  // over whatever the minute of the test run.
  exec("INSERT INTO metrics_host SELECT 'min', date_trunc('hour', now()) - interval '2 hours' + m * interval '1 minute', "
       "m, m, 1, 100, 1000, 0, 10, 20, 0, 0 FROM generate_series(0, 59) m");
  web::SampleMetrics(*s, ctx);
  // The hour holds the mean of the minutes, (0 + 59) / 2 = 29.5, and the highest of their maxima,
  // 59.
  EXPECT_EQ(q("SELECT cpu || ' ' || cpu_max FROM metrics_host WHERE bucket = 'hour' AND at = date_trunc('hour', "
              "now()) - interval '2 hours'"),
            "29.5 59");
}

TEST_F(Monitor, AFailedSampleIsLoggedAndTheJobGoesOn) {
  sim.fail("metrics.sample", {.status = 500, .msg = "proc unreadable"});
  auto job = ctx.withCancel();
  // RunMetrics stays in its loop until job is cancelled, so it needs a thread of its own. The
  // thread uses job by reference: cancel comes before join, or join would wait for ever, and both
  // before job goes out of scope.
  std::thread t([&] { web::RunMetrics(*s, job); });
  EXPECT_TRUE(logs.waitFor("metrics", seconds(5)));
  job.cancel();
  t.join();
  // Called directly, the same failure is thrown to the caller; it is the loop in RunMetrics that
  // catches and logs it.
  EXPECT_THROW(web::SampleMetrics(*s, ctx), std::exception);
}

TEST_F(Monitor, HostViewOfTheAdministrator) {
  // Readings from 3 to 15 minutes old, with the processor at 10 to 50: the newest has the lowest
  // value, so "now 10%" can come neither from the highest nor from the last one inserted.
  for (int i = 1; i <= 5; i++) hostRow("min", std::to_string(i * 3) + " minutes", 10.0 * i);
  auto r = as(root).get("/monitor");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_TRUE(r.has("<title>Resource usage · Velqor</title>"));
  for (auto t : {"Processor", "Memory in use", "Load", "Network", "Visitors per day", "Accounts"})
    EXPECT_TRUE(r.has(std::string("<h2>") + t + "</h2>")) << t;
  EXPECT_TRUE(r.has("aria-current=\"true\">24 hours</a>"));
  EXPECT_TRUE(r.has("href=\"/monitor/export.csv?range=24h\">Readings (CSV)</a>"));
  EXPECT_TRUE(r.has("href=\"/monitor/export.csv?range=24h&amp;part=visitors\">Visitors (CSV)</a>"));
  EXPECT_TRUE(r.has("<strong class=\"tile-value\">25%</strong><span class=\"muted\">disk in use: 5.0 GB of 20.0 GB"));
  EXPECT_TRUE(r.has("memory in use of 4.0 GB</span>"));
  EXPECT_TRUE(r.has("<p class=\"hint\">of 4.0 GB</p>"));
  EXPECT_TRUE(r.has("<span class=\"muted\">now </span>10%"));  // the latest reading
  EXPECT_TRUE(r.has("all the sites of the server together, each visitor counted once a day"));
  // Minute readings have no separate maximum to draw; the line for it comes with the hourly
  // averages of the longer range below.
  EXPECT_FALSE(r.has("highest minute"));

  hostRow("hour", "3 hours", 12, 80);
  auto w = as(root).get("/monitor?range=7d");
  EXPECT_TRUE(w.has("aria-current=\"true\">7 days</a>"));
  EXPECT_TRUE(w.has("</svg>highest minute</li>"));
  // An unknown range is no error but falls back to 24 hours.
  auto bogus = as(root).get("/monitor?range=bogus");
  EXPECT_TRUE(bogus.has("aria-current=\"true\">24 hours</a>"));
}

TEST_F(Monitor, DatePeriods) {
  // Yesterday and today together still use the minute readings, and a third day back switches to
  // hourly averages. The single day three days ago shows that the age of the start decides, not
  // just the length. In the last case the dates win over range.
  auto t = today();
  struct Case {
    std::string query;
    std::string hint;
  };
  // The page's own form of a period, with an en dash in UTF-8. A single day is named at both ends.
  auto name = [](sys_days a, sys_days b) { return web::dayMonthYear(a) + " \xE2\x80\x93 " + web::dayMonthYear(b); };
  std::vector<Case> cases = {
      {"?from=" + iso(t - days(1)) + "&to=" + iso(t), name(t - days(1), t) + ": one reading a minute."},
      {"?from=" + iso(t - days(2)) + "&to=" + iso(t), name(t - days(2), t) + ": hourly averages."},
      {"?from=" + iso(t - days(3)) + "&to=" + iso(t - days(3)), name(t - days(3), t - days(3)) + ": hourly averages."},
      {"?range=7d&from=" + iso(t - days(1)) + "&to=" + iso(t), name(t - days(1), t) + ": one reading a minute."},
  };
  for (const auto& c : cases) {
    auto r = as(root).get("/monitor" + c.query);
    ASSERT_EQ(r.code, 200) << c.query;
    EXPECT_TRUE(r.has("<p class=\"hint monitor-hint\">" + c.hint + "</p>")) << c.query;
    // With dates given no range link is the current one; the form's button is highlighted instead.
    EXPECT_FALSE(r.has("aria-current=\"true\"")) << c.query;
    EXPECT_TRUE(r.has("<button class=\"btn btn-sm btn-primary\" type=\"submit\">Show</button>")) << c.query;
  }
  auto bad = as(root).get("/monitor?from=" + iso(t) + "&to=" + iso(t - days(1)) + "&user=" + ann);
  // The page answers a bad period with a redirect that drops the whole query, user included, and
  // leaves the reason in the flash message. The download has no page to show it on, so it answers
  // 400 with the reason as plain text.
  EXPECT_EQ(bad.code, 303);
  EXPECT_EQ(bad.header.get("Location"), "/monitor");
  EXPECT_EQ(bad.flash(), "error|The start date is after the end date.");
  auto badCSV = as(root).get("/monitor/export.csv?from=nope");
  EXPECT_EQ(badCSV.code, 400);
  EXPECT_EQ(badCSV.body, "The start date is not a date.");
}

TEST_F(Monitor, WhoSeesWhom) {
  // Both ann and rita have a reading, so that rita's absence from her own table below is not just
  // for want of data.
  userRow(ann, "min", "2 minutes", 1.5, 2048);
  userRow(res, "min", "2 minutes", 0.5, 1024);
  // The administrator on a customer: the account view, a way back.
  auto a = as(root).get("/monitor?user=" + ann);
  ASSERT_EQ(a.code, 200);
  EXPECT_TRUE(a.has("<title>Resource usage of ann · Velqor</title>"));
  EXPECT_TRUE(a.has("href=\"/monitor?range=24h\">Back</a>"));
  // The range links and the date form both have to carry the user, or choosing another period
  // would lead back to the viewer's own page.
  EXPECT_TRUE(a.has("href=\"?range=7d&amp;user=" + ann + "\""));
  EXPECT_TRUE(a.has("<input type=\"hidden\" name=\"user\" value=\"" + ann + "\">"));
  EXPECT_TRUE(a.has("<span class=\"muted\">now </span>1.5%"));
  EXPECT_FALSE(a.has("id=\"loads\""));
  // The administrator with his own id: the host view.
  auto own = as(root).get("/monitor?user=" + root);
  EXPECT_TRUE(own.has("<h2>Accounts</h2>"));
  EXPECT_FALSE(own.has(">Back</a>"));
  // A reseller on himself: his customers, never his own row.
  auto r = as(res).get("/monitor");
  ASSERT_EQ(r.code, 200);
  EXPECT_TRUE(r.has("<h2>Customers</h2>"));
  EXPECT_TRUE(r.has("<a href=\"/monitor?user=" + ann + "&amp;range=24h\">ann</a> <span class=\"muted\">customer</span>"))
      << r.body;
  EXPECT_FALSE(r.has(">rita</a>"));
  EXPECT_EQ(as(res).get("/monitor?user=" + ann).code, 200);
  // Out of scope or nobody: not there.
  for (const std::string& path : std::vector<std::string>{"/monitor?user=" + cus, "/monitor/export.csv?user=" + cus, "/monitor?user=bogus",
                           "/monitor?user=00000000-0000-0000-0000-000000000000"})
    EXPECT_EQ(as(res).get(path).code, 404) << path;
  // Scope goes downwards only: a customer cannot look at the reseller above her.
  EXPECT_EQ(as(ann).get("/monitor?user=" + res).code, 404);
  // A customer sees himself, no table.
  auto c = as(ann).get("/monitor");
  EXPECT_TRUE(c.has("<title>Resource usage · Velqor</title>"));
  EXPECT_FALSE(c.has("id=\"loads\""));
  EXPECT_TRUE(c.has("all sites together, each visitor counted once a day"));
}

TEST_F(Monitor, Downloads) {
  hostRow("min", "5 minutes", 12.345);
  userRow(ann, "min", "5 minutes", 1.5, 2048);
  auto t = today();
  // The default period is the last 24 hours, which touches two calendar days; the file names carry
  // both.
  auto y = sys_days{Zone::local().dateOf(system_clock::now() - hours(24))};
  auto h = as(root).get("/monitor/export.csv");
  ASSERT_EQ(h.code, 200);
  EXPECT_EQ(h.header.get("Content-Disposition"),
            "attachment; filename=\"server-" + compact(y) + "-" + compact(t) + ".csv\"");
  EXPECT_TRUE(h.body.starts_with("time,cpu_percent,cpu_percent_max,load1,mem_used_bytes,mem_total_bytes,"
                                 "swap_used_bytes,disk_used_bytes,disk_total_bytes,net_in_bytes_per_s,"
                                 "net_out_bytes_per_s\n"));
  // Percentages, load and rates are written with two decimals, 12.345 as 12.35, and byte counts as
  // whole numbers. The line starts after the time, which depends on the test run.
  EXPECT_TRUE(h.has(",12.35,12.35,0.50,1073741824,4294967296,0,5368709120,21474836480,1000.00,2000.00\n")) << h.body;

  auto a = as(ann).get("/monitor/export.csv?range=24h");
  EXPECT_EQ(a.header.get("Content-Disposition"),
            "attachment; filename=\"ann-" + compact(y) + "-" + compact(t) + "-resources.csv\"");
  EXPECT_TRUE(a.has("time,cpu_percent,cpu_percent_max,mem_bytes,mem_bytes_max\n"));
  EXPECT_TRUE(a.has(",1.50,1.50,2048,2048\n"));

  auto v = as(ann).get("/monitor/export.csv?range=24h&part=visitors");
  EXPECT_EQ(v.header.get("Content-Disposition"),
            "attachment; filename=\"ann-" + compact(y) + "-" + compact(t) + "-visitors.csv\"");
  // The two calendar days the period touches, no widening to a week.
  std::string want = "day,visitors,pageviews,bot_requests\n";
  // One line for each day from y to t, both included, with zeros where nothing was counted.
  for (auto d = y; d <= t; d += days(1)) want += iso(d) + ",0,0,0\n";
  EXPECT_EQ(v.body, want);

  // With the table renamed the query for host readings fails. This comes last, since the test has
  // no host readings to ask for from here on.
  exec("ALTER TABLE metrics_host RENAME TO metrics_host_gone");
  auto f = as(root).get("/monitor/export.csv");
  EXPECT_EQ(f.code, 500);
  EXPECT_EQ(f.body, "could not read the readings");
  // The page still renders, its charts empty.
  auto p = as(root).get("/monitor");
  // The download fails as a whole, while the page logs the error and shows the same text as for a
  // period without readings.
  EXPECT_EQ(p.code, 200);
  EXPECT_TRUE(p.has("No readings in this period yet: the panel takes one every minute."));
  EXPECT_TRUE(logs.has("host metrics"));
}

}  // namespace
