// Backups through the whole handler chain with the stand-in agent: the
// Settings card and its forms, runs now and at night, and the Backups page
// with restore and download.
#include <filesystem>
#include <fstream>

#include "base/zone.h"
#include "web/backups/backups.h"
#include "web/panel.h"

using namespace paneltest;
using testing::HasSubstr;
using testing::Not;

namespace {

// Posts the backup forms and opens the pages as an administrator, reseller or customer, then
// checks three sides: the answer, what the simulated agent received, and what the panel stored as
// settings and audit entries. A save goes to the agent first and then to the settings table, so
// several tests check what is left when one of the two refuses. The nightly tests set the server
// clock and call web::backupCheck themselves. Tests that need a snapshot make one by saving a
// local target and starting a run.
const std::string kSaved =
    "ok|Backup settings saved. Keep a copy of the repository key (below) somewhere else: without it the "
    "backups cannot be read.";
// One message for all the number fields, so it does not tell which of them was wrong.
const std::string kRange = "error|Keep 1-365 daily, 0-520 weekly and 0-240 monthly backups; the hour is 0-23.";

struct Backups : Panel {
  // admin is a member initialiser, so the account exists before start() runs. It is given a home
  // directory, which puts root into the runs.
  Backups() { start(agentConfig(), {.agent = true, .clock = true}); }
  std::string admin = user("root", "admin", {.home = true});

  // A valid form for a local target. extra replaces the value of a field that is there and appends
  // one that is not, such as confirm.
  Pairs localForm(Pairs extra = {}) {
    Pairs f{{"enabled", "1"},     {"hour", "3"},          {"keep_daily", "7"}, {"keep_weekly", "4"},
            {"keep_monthly", "3"}, {"kind", "local"}, {"path", "/srv/backups"}};
    for (auto& [k, v] : extra) {
      bool set = false;
      for (auto& [fk, fv] : f)
        if (fk == k) fv = v, set = true;
      if (!set) f.push_back({k, v});
    }
    return f;
  }
  // Unlike localForm, this replaces values but ignores a key it does not have. There is no enabled
  // field, so saving it switches the nightly run off. The blanks around the endpoint and the
  // slashes around the prefix are there to be trimmed.
  Pairs s3Form(Pairs extra = {}) {
    Pairs f{{"hour", "4"},          {"keep_daily", "7"},
            {"keep_weekly", "4"},   {"keep_monthly", "3"},
            {"kind", "s3"},         {"endpoint", " https://s3.example.test "},
            {"bucket", "vb-1"},     {"prefix", "//panel/one//"},
            {"region", ""},         {"access_key", "AKIAX"},
            {"secret_key", "TopSecretKey99"}};
    for (auto& [k, v] : extra)
      for (auto& [fk, fv] : f)
        if (fk == k) fv = v;
    return f;
  }
  // Changes the package row, so the other accounts on the same package may use MySQL as well.
  void allowMySQL(const std::string& id) {
    exec("UPDATE packages SET db_engines = '{mysql}', max_mysql_dbs = 5 WHERE id = (SELECT package_id FROM users "
         "WHERE id = '" + id + "')");
  }
  Result save(const Pairs& f) { return as(admin).post("/settings/backup", f); }
  std::string home(const std::string& name) { return sim.process().root + "/home/" + name; }
  // A snapshot of name made by a run of "Back up now".
  std::string runAndSnapshot(const std::string& name) {
    EXPECT_EQ(save(localForm()).flash(), kSaved);
    EXPECT_EQ(as(admin).post("/settings/backup/run").flash(),
              "ok|The backup is running; its result shows here when it ends.");
    return sim.call("backup.snapshots", {{"owner", name}})["snapshots"][0]["short_id"];
  }
  // The server clock at hh:mm local time today.
  void at(int hh, int mm) {
    auto day = Zone::local().dateOf(std::chrono::system_clock::now());
    clock = *Zone::local().midnight(day) + std::chrono::hours(hh) + std::chrono::minutes(mm);
  }
  // Today by the server clock the test has set, in the form the day mark is stored in.
  std::string today() { return formatDate(Zone::local().dateOf(clock.load())); }
};

}  // namespace

// The form is split: target and keep numbers go to the agent, while the switch and the hour stay
// in the panel's settings. The hour is stored as a number, so "04" becomes "4".
TEST_F(Backups, SavingALocalTarget) {
  auto r = save(localForm({{"hour", "04"}}));
  EXPECT_EQ(r.flash(), kSaved);
  EXPECT_EQ(sim.last("backup.config.set"),
            json::parse(R"({"target":{"kind":"local","path":"/srv/backups"},
                            "policy":{"keep_daily":7,"keep_weekly":4,"keep_monthly":3}})"));
  EXPECT_EQ(setting("backup_enabled"), "true");
  EXPECT_EQ(setting("backup_hour"), "4");
  EXPECT_EQ(audit("backup.settings"), R"(setting backup {"hour": 4, "kind": "local", "enabled": true})");
  // Unticked: "false", and the hour is stored all the same.
  Pairs off = localForm({{"hour", "5"}});
  // enabled is the first field of localForm. A browser does not send an unticked box, so the field
  // has to be gone, not empty.
  off.erase(off.begin());
  EXPECT_EQ(save(off).flash(), kSaved);
  EXPECT_EQ(setting("backup_enabled"), "false");
  EXPECT_EQ(setting("backup_hour"), "5");
  auto page = as(admin).get("/settings");
  EXPECT_THAT(page.body, HasSubstr("value=\"/srv/backups\""));
  EXPECT_THAT(page.body, HasSubstr(">Back up now</button>"));
  EXPECT_THAT(page.body, HasSubstr("placeholder=\"type yes\""));
}

// Values just outside each range, a number with a letter after it, and an empty field. The numbers
// are checked before anything is done, so one bad field leaves agent, settings and audit log
// untouched.
TEST_F(Backups, NumbersOutOfRangeChangeNothing) {
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"keep_daily", "0"}, {"keep_weekly", "521"}, {"keep_monthly", "-1"}, {"hour", "24"}, {"hour", "3x"},
           {"keep_daily", ""}}) {
    EXPECT_EQ(save(localForm({{k, v}})).flash(), kRange) << k << "=" << v;
  }
  EXPECT_FALSE(sim.received("backup.config.set"));
  EXPECT_EQ(setting("backup_enabled"), "<none>");
  EXPECT_EQ(audits("backup.settings").size(), 0u);
}

TEST_F(Backups, S3FieldsAndRefusals) {
  EXPECT_EQ(save(s3Form()).flash(), kSaved);
  // The endpoint arrives without its blanks and the prefix without its outer slashes. The empty
  // region is left out rather than sent as an empty string.
  EXPECT_EQ(sim.last("backup.config.set")["target"],
            json::parse(R"({"kind":"s3","endpoint":"https://s3.example.test","bucket":"vb-1","prefix":"panel/one",
                            "access_key":"AKIAX","secret_key":"TopSecretKey99"})"));
  // Empty: the stored secret is kept, and the key is left out.
  EXPECT_EQ(save(s3Form({{"secret_key", ""}})).flash(), kSaved);
  EXPECT_FALSE(sim.last("backup.config.set")["target"].contains("secret_key"));
  // A kind that is not exactly "local" sends the S3 fields, which the agent refuses.
  EXPECT_EQ(save(localForm({{"kind", "Local"}})).flash(),
            "error|The backup target was not accepted: invalid backup request: the target is local or s3 (HTTP 400)");
  // localForm has no S3 fields, so apart from the kind there is nothing to send. The path is not
  // passed on either.
  EXPECT_EQ(sim.last("backup.config.set")["target"], json::parse(R"({"kind":"Local"})"));
  // Refused: the nightly switch and hour stay as they were.
  EXPECT_EQ(setting("backup_hour"), "4");
  EXPECT_EQ(save(localForm({{"path", "/home/x"}, {"hour", "9"}})).flash(),
            "error|The backup target was not accepted: invalid backup request: backups cannot be kept in /home "
            "(HTTP 400)");
  EXPECT_EQ(setting("backup_hour"), "4");
}

TEST_F(Backups, TheSecretKeyNeverReachesAPage) {
  ASSERT_EQ(save(s3Form()).flash(), kSaved);
  // Makes sure that the agent really gives the secret back. Otherwise the checks below would pass
  // without the page having had anything to hide.
  ASSERT_EQ(sim.call("backup.config.get")["config"]["target"]["secret_key"], "TopSecretKey99");
  auto page = as(admin).get("/settings");
  EXPECT_EQ(page.code, 200);
  EXPECT_THAT(page.body, Not(HasSubstr("TopSecretKey99")));
  EXPECT_THAT(page.body, HasSubstr("value=\"AKIAX\""));
  EXPECT_THAT(page.body, HasSubstr("Secret key (empty: keep)"));
  auto key = as(admin).post("/settings/backup/key", {{"confirm", "yes"}});
  EXPECT_EQ(key.code, 200);
  EXPECT_THAT(key.body, Not(HasSubstr("TopSecretKey99")));
}

TEST_F(Backups, TheRepositoryKeyIsShownOnce) {
  ASSERT_EQ(save(localForm()).flash(), kSaved);
  // The word is compared exactly: another case or a blank after it is refused, and a refusal
  // leaves no audit entry.
  for (auto typed : {"Yes", "yes ", "", "no"}) {
    auto r = as(admin).post("/settings/backup/key", {{"confirm", typed}});
    EXPECT_EQ(r.flash(), "error|Type yes to show the repository key.") << typed;
  }
  EXPECT_EQ(audits("backup.key_shown").size(), 0u);
  auto r = as(admin).post("/settings/backup/key", {{"confirm", "yes"}});
  EXPECT_EQ(r.code, 200);
  // The page holds the key in plain text, so browsers and proxies must not keep a copy.
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  EXPECT_THAT(r.body, HasSubstr("Repository key"));
  EXPECT_THAT(r.body, HasSubstr("velqor-repo-key-4f1c9a7e2b"));
  EXPECT_EQ(audit("backup.key_shown"), "setting backup {}");
  EXPECT_THAT(as(admin).get("/settings").body, Not(HasSubstr("velqor-repo-key-4f1c9a7e2b")));
  // With times = 1 the failure applies to one call. The message joins the agent's text and its
  // HTTP status.
  sim.fail("backup.key", {.status = 500, .msg = "repository locked", .times = 1});
  EXPECT_EQ(as(admin).post("/settings/backup/key", {{"confirm", "yes"}}).flash(),
            "error|Could not read the key: repository locked (HTTP 500)");
}

// The agent has taken the target by the time the settings write fails, so the save is half done.
// The message says which half is missing, and no audit entry claims a completed save.
TEST_F(Backups, AFailedWriteOfTheSwitchIsSaid) {
  breakTable("settings", "INSERT OR UPDATE");
  auto r = save(localForm());
  EXPECT_EQ(r.flash(),
            "error|The backup target was saved, but the nightly switch and hour could not be: try again.");
  EXPECT_EQ(audits("backup.settings").size(), 0u);
}

// Walks the card through its states: no run yet, a finished run with a failed account, and a run
// in progress.
TEST_F(Backups, CardShowsTheLastRun) {
  auto empty = as(admin).get("/settings");
  EXPECT_THAT(empty.body, Not(HasSubstr("Last backup:")));
  EXPECT_THAT(empty.body, Not(HasSubstr(">Back up now<")));  // not configured
  EXPECT_THAT(empty.body, HasSubstr("value=\"/var/backups/velqor\""));
  // A finished run with an error of its own besides those of the accounts. The run's error goes
  // into the badge's title, the account's beside its badge, with its angle brackets escaped.
  sim.reply("backup.status", json::parse(R"({"running":false,"started":"2026-12-18T03:00:00Z",
      "finished":"2026-12-18T03:04:00Z","error":"one account failed","results":[
      {"name":"web1","ok":true,"bytes":2048,"at":"2026-12-18T03:01:00Z"},
      {"name":"web2","ok":false,"error":"disk <full>","bytes":0,"at":"2026-12-18T03:02:00Z"}]})"));
  auto page = as(admin).get("/settings");
  EXPECT_THAT(page.body, HasSubstr("Last backup:"));
  EXPECT_THAT(page.body, HasSubstr("title=\"one account failed\">problem</span>"));
  EXPECT_THAT(page.body, HasSubstr("<span class=\"badge badge-error\">failed</span> disk &lt;full&gt;"));
  // 2048 bytes, counted in units of 1024.
  EXPECT_THAT(page.body, HasSubstr("2.0 KB"));
  // A run in progress has neither an end time nor results, so the card must manage without them.
  sim.reply("backup.status", json::parse(R"({"running":true,"started":"2026-12-18T03:00:00Z"})"));
  EXPECT_THAT(as(admin).get("/settings").body, HasSubstr("badge-warn\">running</span> since"));
}

// Reads the job sent to the agent. Each account with a home directory is in it, with its reseller
// as parent and a description of what it owns under meta.
TEST_F(Backups, ARunDescribesEveryAccount) {
  auto res = reseller("res1");
  auto c1 = customer("carl", res);
  auto c2 = customer("ann", res);
  allowMySQL(c2);
  user("nohome");  // no home directory: not in the run
  auto d = mailDomain(c2, "ann.test");
  // The source * catches the whole domain and appears in the job as @ann.test.
  st->AddMailAlias(ctx, c2, d, "*", {"ann@elsewhere.test"});
  st->AddDatabase(ctx, {.ID = "11111111-1111-1111-1111-111111111111", .UserID = c2, .Owner = "", .Engine = "mysql",
                        .Name = "ann_shop", .DBUser = "ann_shop", .Sealed = ""});
  ASSERT_EQ(save(localForm()).flash(), kSaved);
  ASSERT_EQ(as(admin).post("/settings/backup/run").flash(),
            "ok|The backup is running; its result shows here when it ends.");
  EXPECT_EQ(audit("backup.run"), "setting backup {}");
  auto job = sim.last("backup.start");
  EXPECT_EQ(job["system"], true);
  std::vector<std::string> names;
  for (const auto& u : job["users"]) names.push_back(u["username"]);
  // Sorted by user name, not by order of creation: carl was made before ann. The indices used
  // below rest on this order, 0 for ann, 2 for res1 and 3 for root.
  EXPECT_EQ(names, (std::vector<std::string>{"ann", "carl", "res1", "root"}));
  const auto& ann = job["users"][0];
  EXPECT_EQ(ann["parent"], "res1");
  EXPECT_EQ(ann["databases"], json::parse(R"([{"engine":"mysql","name":"ann_shop"}])"));
  // A list with nothing in it is null in the job, not [].
  EXPECT_EQ(ann["exclude"], nullptr);
  EXPECT_EQ(ann["meta"]["sites"], nullptr);
  EXPECT_EQ(ann["meta"]["forwarders"], json::parse(R"([{"source":"@ann.test","destinations":["ann@elsewhere.test"]}])"));
  EXPECT_EQ(ann["meta"]["role"], "customer");
  EXPECT_EQ(ann["meta"]["databases"], json::parse(R"([{"engine":"mysql","name":"ann_shop","user":"ann_shop"}])"));
  // The reseller's entry excludes her customers, who have entries of their own in the same job.
  EXPECT_EQ(job["users"][2]["exclude"], json::parse(R"(["ann","carl"])"));
  EXPECT_EQ(job["users"][2]["databases"], nullptr);
  EXPECT_EQ(job["users"][3]["parent"], "");
  // A refusal of the agent is said, with its text.
  sim.fail("backup.start", {.status = 409, .msg = "a backup is already running", .times = 1});
  EXPECT_EQ(as(admin).post("/settings/backup/run").flash(),
            "error|The backup did not start: a backup is already running (HTTP 409)");
  // Still the one entry of the run that started: a refused start is not recorded as a run.
  EXPECT_EQ(audits("backup.run").size(), 1u);
  (void)c1;
}

// A run starts when the switch is exactly "true", the hour has come and the day is not marked yet.
// No hour is stored here, so the default of 3 applies.
TEST_F(Backups, TheNightlyCheck) {
  customer("web1");
  st->SetSetting(ctx, "backup_enabled", "true");
  // Off in every other spelling.
  for (auto v : {"True", "yes", "1"}) {
    st->SetSetting(ctx, "backup_enabled", v);
    // Past the hour on an unmarked day, so the spelling of the switch is all that holds the run
    // back. These checks do not mark the day either, or the run expected at 3:02 further down
    // would not start.
    at(3, 2);
    web::backupCheck(*s, ctx);
    EXPECT_FALSE(sim.received("backup.start")) << v;
  }
  st->SetSetting(ctx, "backup_enabled", "true");
  // One minute before the hour: no run, and the day stays free for the next check.
  at(2, 59);
  web::backupCheck(*s, ctx);
  EXPECT_FALSE(sim.received("backup.start"));
  at(3, 2);
  web::backupCheck(*s, ctx);
  EXPECT_TRUE(sim.received("backup.start"));
  EXPECT_EQ(setting("backup_last_day"), today());
  // Forgets the calls received so far, so that received() below speaks of the second check alone.
  sim.ctl("reset");
  at(3, 7);
  web::backupCheck(*s, ctx);
  EXPECT_FALSE(sim.received("backup.start"));
}

// The day counts as used even though the start failed. Otherwise each later check that day would
// try again and log another failure.
TEST_F(Backups, AFailedNightlyStartWaitsForTheNextDay) {
  st->SetSetting(ctx, "backup_enabled", "true");
  st->SetSetting(ctx, "backup_hour", "4");
  // Without times the failure lasts until the reset below. After that the agent would accept a
  // start, so only the day mark can keep the second check from making one.
  sim.fail("backup.start", {.status = 503, .msg = "repository unreachable"});
  at(4, 1);
  web::backupCheck(*s, ctx);
  EXPECT_TRUE(logs.has("nightly backup"));
  EXPECT_THAT(audit("backup.failed"), HasSubstr("repository unreachable"));
  sim.ctl("reset");
  at(4, 6);
  web::backupCheck(*s, ctx);
  EXPECT_FALSE(sim.received("backup.start"));
}

// The day must be marked before the run starts. If a run went ahead without the mark, each of
// these three checks would start another backup.
TEST_F(Backups, NoRunWhileTheDayCannotBeMarked) {
  st->SetSetting(ctx, "backup_enabled", "true");
  breakTable("settings", "INSERT OR UPDATE");
  for (int m : {2, 7, 12}) {
    at(3, m);
    web::backupCheck(*s, ctx);
  }
  EXPECT_FALSE(sim.received("backup.start"));
  EXPECT_TRUE(logs.has("nightly backup skipped: the day cannot be marked"));
}

TEST_F(Backups, WhoseBackupsAPageShows) {
  auto r1 = reseller("res1");
  auto r2 = reseller("res2");
  auto c1 = customer("cust1", r1);
  auto c2 = customer("cust2", r2);
  // The text between the h1 tags, or the status code when the answer is not 200, so one comparison
  // covers both outcomes. The 4 is the length of the opening tag.
  auto heading = [](const Result& r) {
    auto at = r.body.find("<h1>");
    return r.code != 200 ? std::to_string(r.code) : r.body.substr(at + 4, r.body.find("</h1>") - at - 4);
  };
  // The administrator's default is the first account offered: customers
  // first, then resellers, each by user name; never an administrator.
  {
    auto page = as(admin).get("/backups");
    ASSERT_EQ(page.code, 200);
    EXPECT_EQ(heading(page), "Backups of cust1");
    EXPECT_THAT(page.body, HasSubstr("<option value=\"cust1\" selected>cust1</option><option value=\"cust2\">cust2"
                                     "</option><option value=\"res1\">res1</option><option value=\"res2\">res2"
                                     "</option></select>"));
    // root is a real account but not one on offer, so the page falls back to the first that is. An
    // unknown name gives 404 instead.
    EXPECT_EQ(heading(as(admin).get("/backups?user=root")), "Backups of cust1");
  }
  EXPECT_EQ(heading(as(admin).get("/backups?user=cust2")), "Backups of cust2");
  EXPECT_EQ(heading(as(admin).get("/backups?user=nobody")), "404");
  EXPECT_EQ(heading(as(r1).get("/backups")), "Backups of res1");
  EXPECT_EQ(heading(as(r1).get("/backups?user=cust1")), "Backups of cust1");
  EXPECT_EQ(heading(as(r1).get("/backups?user=cust2")), "404");
  // For a customer the user parameter is ignored and his own page shown, where a reseller asking
  // outside her customers gets 404.
  EXPECT_EQ(heading(as(c1).get("/backups?user=cust2")), "Backups of cust1");
  EXPECT_THAT(as(c1).get("/backups").body, Not(HasSubstr("<select")));
  EXPECT_THAT(as(c1).get("/backups").body, HasSubstr("No backups yet."));
  // A restore takes the user from the form, a download from the query. Both must be refused before
  // the agent is asked.
  EXPECT_EQ(as(r1).post("/backups/0123abcd/restore", {{"user", "cust2"}}).code, 404);
  EXPECT_EQ(as(r1).get("/backups/0123abcd/file?user=cust2&f=account.json").code, 404);
  EXPECT_FALSE(sim.received("backup.restore"));
  EXPECT_FALSE(sim.received("backup.file"));
  (void)r2;
  (void)c2;
}

// The administrator himself is not offered, so without customers or resellers there is no account
// to fall back to. The plain page is then empty, and asking for root by name is a 404.
TEST_F(Backups, NobodyToShow) {
  auto page = as(admin).get("/backups");
  EXPECT_EQ(page.code, 200);
  EXPECT_THAT(page.body, HasSubstr("<h1>Backups</h1>"));
  EXPECT_THAT(page.body, HasSubstr("No backups yet."));
  EXPECT_EQ(as(admin).get("/backups?user=root").code, 404);
}

TEST_F(Backups, ListRestoreAndDownload) {
  auto web1 = customer("web1");
  allowMySQL(web1);
  // A file in the home gives the restore something to bring back. It and the database must be
  // there before the snapshot is made.
  std::filesystem::create_directories(home("web1") + "/public_html");
  std::ofstream(home("web1") + "/public_html/index.html") << "<h1>hi</h1>";
  st->AddDatabase(ctx, {.ID = "22222222-2222-2222-2222-222222222222", .UserID = web1, .Owner = "", .Engine = "mysql",
                        .Name = "web1_shop", .DBUser = "web1_shop", .Sealed = ""});
  auto snap = runAndSnapshot("web1");
  ASSERT_EQ(snap.size(), 8u);
  auto page = as(web1).get("/backups");
  EXPECT_THAT(page.body, HasSubstr("<code>" + snap + "</code>"));
  // The slash in the file name is sent as %2F and the & escaped for HTML. The request further down
  // uses a plain slash, which works as well.
  EXPECT_THAT(page.body, HasSubstr("/backups/" + snap + "/file?user=web1&amp;f=databases%2Fmysql-web1_shop.sql"));
  EXPECT_THAT(page.body, HasSubstr("action=\"/backups/" + snap + "/restore\""));
  EXPECT_EQ(sim.last("backup.files"), json({{"snapshot", snap}, {"owner", "web1"}}));

  auto dl = as(web1).get("/backups/" + snap + "/file?f=databases/mysql-web1_shop.sql");
  EXPECT_EQ(dl.code, 200);
  // The name offered is the snapshot id and the last part of the path, so dumps from different
  // snapshots do not overwrite each other. It is given twice, in the plain form and in the encoded
  // filename* form.
  EXPECT_EQ(dl.header.get("Content-Disposition"),
            "attachment; filename=\"" + snap + "-mysql-web1_shop.sql\"; filename*=UTF-8''" + snap + "-mysql-web1_shop.sql");
  EXPECT_EQ(dl.header.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(dl.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(dl.body, "-- mysql dump of web1_shop\n");
  EXPECT_EQ(audit("backup.download"),
            "user " + web1 + " {\"file\": \"databases/mysql-web1_shop.sql\", \"snapshot\": \"" + snap + "\"}");
  auto rec = json::parse(as(web1).get("/backups/" + snap + "/file?f=account.json").body);
  EXPECT_EQ(rec["username"], "web1");

  // Names outside the forms a backup holds never reach the agent.
  for (const std::string& bad : std::vector<std::string>{"/backups/" + snap + "/file?f=files/public_html/index.html",
                   "/backups/" + snap + "/file?f=account.json%22%0d%0aX-Evil:%201",
                   "/backups/" + snap + "/file?f=../../x", "/backups/..%2Fetc/file?f=account.json",
                   "/backups/ZZZZZZZZ/file?f=account.json"})
    EXPECT_EQ(as(web1).get(bad).code, 404) << bad;
  EXPECT_EQ(as(web1).post("/backups/ZZZZZZZZ/restore").code, 404);
  EXPECT_FALSE(sim.received("backup.restore"));

  // A missing file: the agent's message on the owner's page.
  auto missing = as(web1).get("/backups/" + snap + "/file?f=databases/mysql-other.sql");
  EXPECT_EQ(missing.code, 303);
  EXPECT_EQ(missing.header.get("Location"), "/backups?user=web1");
  EXPECT_EQ(missing.flash(), "error|The file could not be read: no such file in the snapshot (HTTP 404)");

  auto restored = as(web1).post("/backups/" + snap + "/restore");
  EXPECT_EQ(restored.code, 303);
  EXPECT_EQ(restored.header.get("Location"), "/backups?user=web1");
  // The folder is named after the snapshot and the UTC date, not the local one.
  auto folder = "restore-" + snap + "-" + formatDate(Zone::utc().dateOf(std::chrono::system_clock::now()));
  EXPECT_EQ(restored.flash(), "ok|Restored into the folder " + folder +
                                  " of the home directory: the files under files/, the databases under databases/. "
                                  "Nothing else was changed.");
  // web1 has no reseller, so parent is sent empty.
  EXPECT_EQ(sim.last("backup.restore"), json({{"snapshot", snap}, {"owner", "web1"}, {"parent", ""}}));
  EXPECT_TRUE(std::filesystem::exists(home("web1") + "/" + folder + "/files/public_html/index.html"));
  EXPECT_EQ(audit("backup.restore"),
            "user " + web1 + " {\"folder\": \"" + folder + "\", \"snapshot\": \"" + snap + "\"}");
  sim.fail("backup.restore", {.status = 507, .msg = "no room in the home", .times = 1});
  EXPECT_EQ(as(web1).post("/backups/" + snap + "/restore").flash(),
            "error|The files could not be restored: no room in the home (HTTP 507)");
}

// Once the head is out the status can no longer change, so breaking the connection off is the one
// way left to tell the browser that the file is incomplete.
TEST_F(Backups, AStreamThatBreaksIsCutNotShortened) {
  customer("web1");
  auto snap = runAndSnapshot("web1");
  // Fetched whole first: its length is needed for the head below and its first bytes for the
  // comparison at the end.
  auto whole = as(admin).get("/backups/" + snap + "/file?user=web1&f=account.json").body;
  ASSERT_GT(whole.size(), 5u);
  // The stand-in's head, then 5 bytes of the file.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(whole.size()) + "\r\n\r\n";
  sim.ctl("cut", {{"op", "backup.file"}, {"bytes", head.size() + 5}});
  // The real writer: the recorder notes the cut.
  auto r = http::test::newRequest("GET", "/backups/" + snap + "/file?user=web1&f=account.json");
  r->header.add("Cookie", "velqor_session=" + tokenOf(admin));
  ResponseRecorder w;
  s->ServeHTTP(w, *r);
  EXPECT_EQ(w.code, 200);
  EXPECT_TRUE(w.aborted());
  // The bytes that arrived before the break are passed on, and nothing is added after them.
  EXPECT_EQ(w.body, whole.substr(0, 5));
  EXPECT_TRUE(logs.has("backup file stream"));
}

TEST_F(Backups, OnlyAdministratorsChangeTheSettings) {
  auto res = reseller("res1");
  auto cust = customer("cust1", res);
  // The form is valid and carries confirm=yes, so the role is the one reason left for the 403.
  // That the agent received nothing shows the role is checked before any work is done.
  for (const auto& who : {res, cust})
    for (auto path : {"/settings/backup", "/settings/backup/key", "/settings/backup/run"})
      EXPECT_EQ(as(who).post(path, localForm({{"confirm", "yes"}})).code, 403) << path;
  EXPECT_FALSE(sim.received("backup.config.set"));
  EXPECT_FALSE(sim.received("backup.key"));
  EXPECT_FALSE(sim.received("backup.start"));
}

TEST_F(Backups, AnAgentThatCannotBeAskedLeavesTheDefaults) {
  // The hour lives in the panel's own settings, so it is shown even when the agent cannot be
  // asked. The path comes from the agent and falls back to the default.
  st->SetSetting(ctx, "backup_hour", "5");
  sim.fail("backup.config.get");
  sim.fail("backup.status");
  auto page = as(admin).get("/settings");
  EXPECT_EQ(page.code, 200);
  EXPECT_THAT(page.body, HasSubstr("value=\"/var/backups/velqor\""));
  EXPECT_THAT(page.body, HasSubstr("name=\"hour\" min=\"0\" max=\"23\" required value=\"5\""));
  // Without an answer the target counts as not configured, so no run is offered.
  EXPECT_THAT(page.body, Not(HasSubstr(">Back up now<")));
  // A list of snapshots that cannot be read shows the agent's message.
  customer("web1");
  sim.fail("backup.snapshots", {.status = 500, .msg = "repository <locked>"});
  auto list = as(admin).get("/backups?user=web1");
  EXPECT_EQ(list.code, 200);
  EXPECT_THAT(list.body, HasSubstr("repository &lt;locked&gt; (HTTP 500)"));
  // A list that could not be read must not look like an empty one, or the owner would think that
  // there are no backups.
  EXPECT_THAT(list.body, Not(HasSubstr("No backups yet.")));
}
