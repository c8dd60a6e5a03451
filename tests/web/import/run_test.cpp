// The import run: the plan form's checks, the run in the background with
// its accounts, its log and its summary, the copy handed to the agent and
// followed to its end, and a run that ends however its worker ends.
#include <thread>

#include "web/import/importpanel.h"
#include "web/import/run.h"

using namespace importtest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

namespace da = velqor::directadmin;

// The tests start a run in two ways. Some post the form through run() and wait with finished().
// Others call web::runImport themselves, after started() where they need the state the form would
// have set. Log and Tasks live in the session state that the worker writes, so they are read once
// the worker has ended, or under st.mu while it runs.
struct ImportRun : ImportPanel {
  std::string rex = target("rex");
  std::string bob = target("bob");  // a reseller of a source user's name

  // A plan for the fixture's two users.
  Pairs plan(Pairs extra = {}) {
    // The same key "user" comes once for each ticked name, so the form is a list of pairs and not
    // a map. Each name has its own target_ field: "under:" and a reseller's ID makes a customer
    // below that reseller, "self:" puts the domains into the reseller's own account.
    Pairs f = {{"user", "ann"},          {"target_ann", "under:" + rex},
               {"user", "bob"},          {"target_bob", "self:" + bob},
               {"php", "8.3"},           {"copy_mail", "1"},
               {"databases", "1"},       {"copy_files", "1"},
               {"start_page", "1"}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  }
  Result run(const Pairs& fields) { return adm().post("/import/run", fields); }
  // Waits for the server's background tasks first, so log() and the store can be read without
  // racing the worker. A failed ASSERT here leaves only this helper; the calling test goes on.
  void finished() {
    s->waitBackground();
    ASSERT_FALSE(running());
  }
  // What the run's form does before the worker starts.
  void started() {
    // This st is the import's session state and hides the fixture's store of the same name.
    // Clearing Tasks matters when a test runs twice: the list left by the first round would make
    // tasksShown() return true before the second worker has polled at all.
    auto& st = session();
    std::lock_guard lk(st.mu);
    st.Running = true;
    st.Finished = false;
    st.Tasks.clear();
  }
  // Waits until the copy list holds a task (the worker's first poll).
  bool tasksShown() {
    // 100 tries with 50 ms between them give the worker about 5 seconds. After that the answer is
    // false, so a worker that never polls fails the test instead of hanging it.
    for (int i = 0; i < 100; ++i) {
      {
        auto& st = session();
        // The inner block ends the lock before the sleep. Held across it, the mutex would keep the
        // worker from storing the very list this loop waits for.
        std::lock_guard lk(st.mu);
        if (!st.Tasks.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// One user with a hash that can be kept, no domains and one database. The copy tasks in these
// tests come from the steps in copying(), which do not look at the domains, so the inventory can
// stay this small.
std::shared_ptr<const da::Inventory> oneUser() {
  da::User u;
  u.Name = "ann";
  u.Email = "ann@src.test";
  u.Hash = kSha512Crypt;
  da::Inventory inv;
  inv.Users = {u};
  inv.Databases = {{.Name = "ann_shop", .Owner = "ann"}};
  return std::make_shared<const da::Inventory>(inv);
}

// The arguments are in the order kind, local, domain, source, db, dest, which is not the order of
// the fields in the Task. The user is ann throughout.
da::Task task(std::string kind, std::string local = "", std::string domain = "", std::string source = "",
              std::string db = "", std::string dest = "") {
  return {.Kind = kind, .User = "ann", .Domain = domain, .Local = local, .Source = source, .DB = db, .Dest = dest};
}

// Steps that hand out copy tasks the way the domain and database steps do.
web::importSteps copying() {
  // The domain step returns files, mail, files, mail, and the database step adds mysql. The mix is
  // needed: only with it does the test of the sent order show that the run sorts by kind and keeps
  // the order within a kind. The last mail task has no local part and no domain, which the page
  // shows as ann's own mailbox.
  web::importSteps steps;
  steps.domains = [](const web::Server&, const Context&, const std::vector<std::string>&, const store::User&,
                     const da::User&, const web::importOptions&) {
    return std::vector<da::Task>{
        task("files", "", "", "/home/ann/domains/a.test/public_html", "", "domains/a.test/public_html"),
        task("mail", "info", "a.test", "", "", "mail/a.test/info"),
        task("files", "", "", "/home/ann/domains/b.test/public_html", "", "domains/b.test/public_html"),
        task("mail", "", "", "", "", "Maildir"),
    };
  };
  steps.database = [](const web::Server&, const Context&, const std::vector<std::string>&, const store::User&,
                      const da::Database& db) { return std::optional<da::Task>(task("mysql", "", "", "", db.Name)); };
  return steps;
}

// An agent's answer with five tasks. Four are always done and only the fifth takes the state given
// in last, so status(false, "failed") yields 4 done and 1 failed. The error text is filled for
// "failed" alone.
json status(bool running, const std::string& last) {
  auto t = [](json extra) {
    json v = {{"kind", "files"}, {"user", "ann"}, {"state", "done"}, {"files", 3}, {"bytes", 2048}, {"total", 4096}};
    // The merge replaces the defaults key by key: {"kind", "mail"} overwrites "files", while the
    // state, the counts and the sizes stay.
    v.merge_patch(extra);
    return v;
  };
  return {{"running", running},
          {"tasks",
           {t({{"kind", "mail"}, {"domain", "a.test"}, {"local", "info"}}), t({{"kind", "mail"}}),
            t({{"kind", "mysql"}, {"db", "ann_shop"}}), t({{"source", "/home/ann/domains/a.test/public_html"}}),
            t({{"kind", "zip"}, {"dest", "other/x"}, {"state", last}, {"error", last == "failed" ? "tar: gone" : ""}})}}};
}

}  // namespace

TEST_F(ImportRun, AFormThatDoesNotHoldStartsNothing) {
  // A complete plan is refused here for the missing connection alone. The cases below come after
  // connect(), as otherwise they would all end at this check and never reach the one they are
  // about.
  EXPECT_EQ(run(plan()).flash(), "error|Connect to the source first.");
  connect();
  // An account that exists and belongs to rex, but is a customer. The target must be a reseller,
  // so a valid ID is not enough.
  auto cara = user("cara", "customer", {.parent = rex});
  struct Case {
    std::string name;
    Pairs fields;
    std::string flash;
  } cases[] = {
      {"no target", {{"user", "ann"}}, "error|Choose the reseller ann goes to (make a reseller first if there is none)."},
      {"a customer as target", {{"user", "ann"}, {"target_ann", "under:" + cara}},
       "error|Choose the reseller ann goes to (make a reseller first if there is none)."},
      {"a reseller that is gone", {{"user", "ann"}, {"target_ann", "self:00000000-0000-0000-0000-000000000000"}},
       "error|Choose the reseller ann goes to (make a reseller first if there is none)."},
      {"another form of the value", {{"user", "ann"}, {"target_ann", "under: " + rex}},
       "error|Choose the reseller ann goes to (make a reseller first if there is none)."},
      {"a PHP version not installed", {{"user", "ann"}, {"target_ann", "under:" + rex}, {"php", "5.6"}},
       "error|Choose an installed PHP version."},
  };
  // No case starts a run, so they can share one fixture. The checks after the loop cover all of
  // them together: a refused form leaves neither an audit entry nor a log line.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.fields).flash(), c.flash) << c.name;
    EXPECT_FALSE(running()) << c.name;
  }
  EXPECT_THAT(audits("import.run"), IsEmpty());
  EXPECT_THAT(log(), IsEmpty());
}

TEST_F(ImportRun, ARunMakesTheAccountsAndEndsWithItsSummary) {
  connect();
  // A ticked name the source does not hold counts in the audit, nothing else.
  auto r = run({{"user", "ann"}, {"target_ann", "under:" + rex}, {"user", "bob"}, {"target_bob", "self:" + bob},
                {"user", "ghost"}, {"php", "8.3"}, {"start_page", "1"}});
  // An accepted form answers with a redirect and no message. What the run does is told in its log,
  // not in this answer.
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.flash(), "");
  // The audit counts the ticked names as they were sent: ann, bob and ghost make 3. The three
  // switches are false because their fields are missing from the form.
  EXPECT_EQ(audit("import.run"),
            R"(server da.example.test {"users": 3, "copy_mail": false, "databases": false, "copy_files": false})");
  finished();
  auto lines = log();
  // Four lines at least: the three compared next and the closing one. The assertion must come
  // before the slice, as begin() + 3 on a shorter log would run past its end.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              ElementsAre("ok New sites start with ann's page (Accounts > Start page).",
                          "ok ann: customer of rex made (package DirectAdmin gold); it keeps the password it had.",
                          "ok ann-shop.test: php site made; its files go in public_html."));
  EXPECT_THAT(lines, Contains("info bob: its domains go to the reseller bob itself."));
  // Without copies and databases nothing goes to the agent to copy.
  EXPECT_EQ(lines.back(), "ok Done. Nothing to copy.");
  EXPECT_THAT(setting("start_page"), HasSubstr("<"));
  auto ann = byName("ann");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->ParentID, rex);
  auto pkg = st->PackageByID(ctx, *ann->PackageID);
  // Sized for ann alone: bob goes into a reseller's own account.
  EXPECT_EQ(pkg.DiskMB, 500);
  EXPECT_EQ(pkg.MaxDomains, 1);
  EXPECT_EQ(pkg.MaxSubdomains, 1);
  EXPECT_EQ(pkg.MaxEmail, 3);  // two mailboxes and her own, which a forwarder uses
  EXPECT_EQ(pkg.MaxEmailForwarders, 2);
  EXPECT_EQ(pkg.MaxMySQL, 1);
  // The package allows the version chosen in the form's php field.
  EXPECT_THAT(pkg.PHPVersions, ElementsAre("8.3"));
  // The mail server is brought up to date even though no mail is to be copied, while import.copy
  // is not called when there are no tasks.
  EXPECT_TRUE(sim.received("mail.sync"));
  EXPECT_FALSE(sim.received("import.copy"));

  auto page = adm().get("/import");
  EXPECT_THAT(page.body, HasSubstr("Import finished"));
  EXPECT_THAT(page.body, HasSubstr("Run again"));
  EXPECT_THAT(page.body, HasSubstr("The import can run again"));
  EXPECT_THAT(page.body, Not(HasSubstr("data-refresh")));
}

// A start page the store will not take is told, and the run goes on.
TEST_F(ImportRun, AStartPageThatCannotBeStoredIsTold) {
  connect();
  // Broken only after connect() and only for the settings table, so the accounts can still be made
  // and the start page is the one thing that fails.
  breakTable("settings", "INSERT OR UPDATE");
  run({{"user", "ann"}, {"target_ann", "under:" + rex}, {"start_page", "1"}});
  finished();
  auto lines = log();
  ASSERT_GE(lines.size(), 3u) << testing::PrintToString(lines);
  // The start page is stored before the first account is made, so its failure is the first line
  // and ann's account follows directly after it.
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 2),
              ElementsAre(::testing::StartsWith("fail The start page could not be stored: ERROR:  disk full"),
                          "ok ann: customer of rex made (package DirectAdmin gold); it keeps the password it had."));
  EXPECT_EQ(lines.back(), "ok Done. Nothing to copy.");
  EXPECT_EQ(setting("start_page"), "<none>");
}

// The fixture source whole: domains, mail, records and databases come over
// and their copies go to the agent mail first, then databases, then files.
TEST_F(ImportRun, TheWholeSourceComesOverAndIsCopied) {
  sim.call("user.create", {{"username", "bob"}, {"parent", ""}});  // the reseller's system account
  connect();
  run(plan());
  finished();
  auto lines = log();
  // These lines are looked up one by one because their place among the others is not the point
  // here.
  for (const auto& line :
       {"ok ann-shop.test: mail on, 3 mailboxes, 1 forwarders.", "ok ann_shop: database made with the password its site uses.",
        "ok bob_app: database made with its old password, which the panel does not know (reset it to see one).",
        "info bob_app: remote access from 203.0.113.5 kept (it works while remote MySQL access is on under Database "
        "engines).",
        "warn bob_app: its other user bob_ro is not brought over; add a user to the database if a program needs it."})
    EXPECT_THAT(lines, Contains(line)) << testing::PrintToString(lines);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    return l.rfind("ok ann-shop.test: ", 0) == 0 && l.find("DNS record sets") != std::string::npos;
  }));
  std::vector<std::string> kinds;
  // A named copy keeps the JSON alive for the whole loop. The label takes the first key that is
  // there out of local, db and source: a mysql task has no local and shows its db, a files task
  // shows its source, and the reseller's or user's own mailbox ends as "mail " with nothing behind
  // it.
  const auto copy = sim.last("import.copy");
  for (const auto& t : copy["tasks"])
    kinds.push_back(t["kind"].get<std::string>() + " " + t.value("local", t.value("db", t.value("source", ""))));
  // 4 mail, 2 mysql and 3 files tasks make the 9 that the closing line counts.
  EXPECT_THAT(kinds, ElementsAre("mail info", "mail sales", "mail ", "mail me", "mysql ann_shop", "mysql bob_app",
                                 "files /home/ann/domains/ann-shop.test/public_html",
                                 "files /home/ann/domains/ann-shop.test/public_html/blog",
                                 "files /home/bob/domains/bob-app.test/public_html"));
  // Gathers the tasks that are not done with their errors, only to be printed if the closing line
  // is not the expected one.
  std::string failed;
  {
    auto& st = session();
    std::lock_guard lk(st.mu);
    for (const auto& t : st.Tasks)
      if (t.State != "done") failed += t.Name + ": " + t.Error + "\n";
  }
  EXPECT_EQ(lines.back(), "ok The copy is over: 9 of 9 done.") << failed;
}

TEST_F(ImportRun, ASecondRunKeepsThePasswordsAndStartsANewLog) {
  inventory(daInventory({daUser("kim"), daUser("lou")}));
  connect();
  // Neither php nor any copy field is sent, so both runs make accounts only and end with nothing
  // to copy.
  Pairs f = {{"user", "kim"}, {"target_kim", "under:" + rex}, {"user", "lou"}, {"target_lou", "under:" + rex}};
  run(f);
  finished();
  EXPECT_THAT(passwords(), ElementsAre("kim (panel)", "lou (panel)"));
  auto page = adm().get("/import");
  EXPECT_THAT(page.body, HasSubstr("These accounts had no password that could be kept."));

  run(f);
  finished();
  // The second run makes no passwords, yet the list still holds those of the first. Starting a new
  // log must not clear it. The log itself is replaced: three lines, none from the first run.
  EXPECT_THAT(passwords(), ElementsAre("kim (panel)", "lou (panel)"));
  EXPECT_THAT(log(), ElementsAre("info kim: the customer exists already (an earlier run); it is used.",
                                 "info lou: the customer exists already (an earlier run); it is used.",
                                 "ok Done. Nothing to copy."));
}

TEST_F(ImportRun, APackageIsSizedForTheLargestUserOfItsSourcePackage) {
  // The three users have 1, 3 and 9 domains. kim and lou become customers, so their package gets
  // the larger of 1 and 3; rex goes into its own account and its 9 must not count.
  json many = json::array();
  for (int i = 0; i < 3; ++i) many.push_back({{"name", "d" + std::to_string(i) + ".test"}, {"mailboxes", json::array()}});
  json big = json::array();
  for (int i = 0; i < 9; ++i) big.push_back({{"name", "s" + std::to_string(i) + ".test"}});
  inventory(daInventory({daUser("kim", {{"domains", json::array({json{{"name", "k.test"}}})}}), daUser("lou", {{"domains", many}}),
                         daUser("rex", {{"domains", big}})}));
  connect();
  // kim and lou go to different resellers on purpose: the size is taken over both of them,
  // whichever reseller each one ends up under.
  run({{"user", "kim"}, {"target_kim", "under:" + rex}, {"user", "lou"}, {"target_lou", "under:" + bob},
       {"user", "rex"}, {"target_rex", "self:" + rex}});
  finished();
  for (const auto& name : {"kim", "lou"}) {
    auto u = byName(name);
    ASSERT_TRUE(u) << name << testing::PrintToString(log());
    auto p = st->PackageByID(ctx, *u->PackageID);
    EXPECT_EQ(p.Name, "DirectAdmin basic");
    // 3, not 9: the user that goes into a reseller's own account needs no package.
    EXPECT_EQ(p.MaxDomains, 3) << name;
  }
}

TEST_F(ImportRun, TheCopyGoesOutInOrderAndIsFollowedToItsEnd) {
  struct Case {
    std::string last;
    std::string summary;
  } cases[] = {
      {"done", "ok The copy is over: 5 of 5 done."},
      {"failed", "warn The copy is over: 1 of 5 failed (see the list)."},
  };
  for (const auto& c : cases) {
    sim.reply("import.copy", nullptr);
    // The agent reports a running copy with one queued task, so the worker keeps polling while the
    // page is looked at.
    sim.reply("import.status", status(true, "queued"));
    web::importOptions o;
    o.Users = {"ann"};
    o.Targets = {{"ann", {st->UserByID(ctx, rex), false}}};
    o.Databases = true;
    started();
    // The run gets a thread of its own so that the test can change the agent's answer in the
    // middle of it. The lambda uses o, ctx and s by reference, which holds because the thread is
    // joined within the same round.
    std::thread worker([&] { web::runImport(*s, ctx, "da-1", oneUser(), o, copying()); });
    ASSERT_TRUE(tasksShown());
    auto page = adm().get("/import").body;
    EXPECT_THAT(page, HasSubstr(html("ann's own mailbox")));
    EXPECT_THAT(page, HasSubstr("info@a.test"));
    EXPECT_THAT(page, HasSubstr("/home/ann/domains/a.test/public_html"));
    EXPECT_THAT(page, HasSubstr("other/x"));  // a kind the panel does not know: its destination
    EXPECT_THAT(page, HasSubstr("2.0 KB of 4.0 KB, 3 files"));
    EXPECT_THAT(page, HasSubstr(">waiting<"));
    // The next poll sees running as false and ends the run. Only after the join is the log
    // complete, so the summary is read behind it.
    sim.reply("import.status", status(false, c.last));
    worker.join();
    EXPECT_EQ(log().back(), c.summary) << c.last;
    EXPECT_THAT(log(), ::testing::Contains("info Copying 5 folders and databases from the source."));
  }
  // Mail first, then databases, then files, each kind in the order made.
  auto sent = sim.last("import.copy");
  // sim.last gives the request of the second round; the steps are the same in both. The job is the
  // name that was handed to runImport.
  EXPECT_EQ(sent["job"], "da-1");
  std::vector<std::string> order;
  for (const auto& t : sent["tasks"]) order.push_back(t["kind"].get<std::string>() + " " + t.value("dest", t.value("db", "")));
  EXPECT_THAT(order, ElementsAre("mail mail/a.test/info", "mail Maildir", "mysql ann_shop", "files domains/a.test/public_html",
                                 "files domains/b.test/public_html"));
  // Each task names the account the data belongs to and the reseller above it.
  EXPECT_EQ(sent["tasks"][0]["owner"], "ann");
  EXPECT_EQ(sent["tasks"][0]["parent"], "rex");
  auto page = adm().get("/import").body;
  EXPECT_THAT(page, HasSubstr("tar: gone"));
  EXPECT_THAT(page, HasSubstr("4 of 5 done, 1 failed"));
}

TEST_F(ImportRun, TheAgentsRefusalsEndTheCopy) {
  web::importOptions o;
  o.Users = {"ann"};
  o.Targets = {{"ann", {st->UserByID(ctx, rex), false}}};
  // Refused once only. This first run is called without a thread: with the copy refused there is
  // no status to follow, so it returns by itself.
  sim.fail("import.copy", {.status = 500, .msg = "no space left", .times = 1});
  web::runImport(*s, ctx, "da-1", oneUser(), o, copying());
  EXPECT_EQ(log().back(), "fail The copy could not start: no space left (HTTP 500)");
  EXPECT_FALSE(running());

  // A status that stops answering: the last known list stays.
  sim.reply("import.copy", nullptr);
  sim.reply("import.status", status(true, "running"));
  started();
  std::thread worker([&] { web::runImport(*s, ctx, "da-1", oneUser(), o, copying()); });
  ASSERT_TRUE(tasksShown());
  // The prepared answer is withdrawn before the failure is set, so the polls from here on meet the
  // 502 and not the old status.
  sim.forget("import.status");
  sim.fail("import.status", {.status = 502, .msg = "connection lost"});
  worker.join();
  EXPECT_EQ(log().back(), "fail Lost the copy's status: connection lost (HTTP 502)");
  auto page = adm().get("/import").body;
  EXPECT_THAT(page, HasSubstr("Import finished"));
  // The run is finished but the last task still shows as copying: that is the state of the last
  // answer received, and it is not rewritten when the status is lost.
  EXPECT_THAT(page, HasSubstr(">copying<"));
}

// A mail server that does not take a domain's mail: its mailboxes stay
// stored, the line names the domain, its mail is not copied, and the run
// goes on to its end.
TEST_F(ImportRun, MailTheMailServerRefusesIsNotCopied) {
  // Takes a copy of the user, so domains can be added to it although the inventory it comes from
  // is const.
  da::User u = oneUser()->Users[0];
  da::Domain d{.Name = "a.test"};
  d.Mailboxes = {{"info", kSha512Crypt, 0, 10}};
  u.Domains = {d};
  da::Inventory inv;
  inv.Users = {u};
  web::importOptions o;
  o.Users = {"ann"};
  o.Targets = {{"ann", {st->UserByID(ctx, rex), false}}};
  // With the copy of mail asked for, the missing import.copy below is due to the refused push and
  // not to the option.
  o.CopyMail = true;
  // Switching mail on is pushed before the mailbox exists; every push that holds it is refused.
  sim.fail("mail.sync", {.status = 503, .msg = "the mail server is restarting", .holding = "info@a.test"});
  started();
  // No steps are handed in here, so the import's own domain and mail steps run.
  web::runImport(*s, ctx, "da-1", std::make_shared<const da::Inventory>(inv), o);
  auto lines = log();
  EXPECT_THAT(lines, Contains("fail a.test: the mail server did not take the mailboxes: the mail server is restarting "
                              "(HTTP 503)"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("mail on"))));
  EXPECT_EQ(lines.back(), "ok Done. Nothing to copy.") << testing::PrintToString(lines);
  EXPECT_FALSE(sim.received("import.copy"));
  EXPECT_FALSE(running());
  auto boxes = st->MailAccounts(ctx, store::Everyone());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].LocalPart + "@" + boxes[0].Domain, "info@a.test");
}

// Whatever ends the worker, the run is over and the page says so.
TEST_F(ImportRun, AFaultEndsTheRunAsFinished) {
  connect();
  started();
  web::importOptions o;
  o.Users = {"ann"};
  o.Targets = {{"ann", {st->UserByID(ctx, bob), true}}};
  web::importSteps broken;
  // Takes any arguments, so it fits the step's signature without repeating it.
  broken.domains = [](auto&&...) -> std::vector<da::Task> { throw std::runtime_error("the zone file is damaged"); };
  // Called on the test's own thread: an exception that left runImport would fail the test here. It
  // has to become a log line, and the running flag has to be cleared on that path too.
  web::runImport(*s, ctx, "da-1", oneUser(), o, broken);
  EXPECT_EQ(log().back(), "fail The import stopped: the zone file is damaged");
  EXPECT_FALSE(running());
  EXPECT_THAT(adm().get("/import").body, HasSubstr("Import finished"));
}

// The worker runs among the server's tasks: a server that goes cancels it
// and waits for it, instead of leaving it behind on a state that is gone.
TEST_F(ImportRun, AServerThatGoesEndsItsRun) {
  sim.reply("import.copy", nullptr);
  sim.reply("import.status", status(true, "running"));  // never over
  web::importOptions o;
  o.Users = {"ann"};
  o.Targets = {{"ann", {st->UserByID(ctx, rex), false}}};
  // The worker uses the server's own context c, which is the one cancelled when the server goes.
  // It holds a plain pointer to the server because s is being reset while the worker still runs;
  // the pointer stays good as long as the server waits for its tasks before it is gone.
  s->background([&, srv = s.get()](const Context& c) { web::runImport(*srv, c, "da-1", oneUser(), o, copying()); });
  ASSERT_TRUE(tasksShown());
  auto t0 = std::chrono::steady_clock::now();
  // The copy is under way at this point and its status never ends, so the reset can return only if
  // the cancel reaches the polling worker. The 3 seconds leave room for a wait between two polls.
  s.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}
