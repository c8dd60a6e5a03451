// The import's steps for what an account owns: databases with their
// passwords and remote hosts, domains as sites and zones, and mail, each
// against the stand-in and a real store, read back from both.
#include "web/import/importpanel.h"
#include "web/import/steps.h"
#include "web/sites/sites.h"

using namespace importtest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

namespace da = velqor::directadmin;

const std::string kNative = "*C3EAE9BBED54D06D446F71757ED5AD1411E6C7B5";
// SHA-512 crypt and yescrypt forms a source keeps; MD5 crypt and bcrypt it does not.
const std::string kYescrypt = "$y$j9T$abcdefghijkl$" + std::string(43, 'A');
const std::string kMD5 = "$1$Ab3dEf9h$jS8o6lKqTLCH8RHQPdRcG.";

// Calls the steps directly on the test's thread, without a form or a worker. The steps still write
// to the session's log, so a test with several cases empties it before each one and can then
// compare whole logs.
struct ImportSteps : ImportPanel {
  std::string bobID = target("bob");
  // Must stay below bobID: members are initialised in the order they are declared, and this one
  // looks the account up by that ID.
  store::User bob = st->UserByID(ctx, bobID);

  void clearLog() {
    // The session state, which hides the fixture's store of the same name inside this method.
    auto& st = session();
    std::lock_guard lk(st.mu);
    st.Log.clear();
  }
  // Gives the copy task for the database, or nothing when the database is left out. The reason for
  // leaving it out is found only in the log.
  std::optional<da::Task> database(const da::Database& db, std::vector<std::string> engines = {"mysql"}) {
    return web::importDatabase(*s, ctx, engines, bob, db);
  }
  store::Database row(const std::string& name) {
    for (const auto& d : st->ListDatabases(ctx, store::Everyone()))
      if (d.Name == name) return d;
    // Throws so that a database that was not stored fails the test right here, instead of sending
    // an empty ID into the next request.
    throw std::runtime_error("no database " + name);
  }
};

da::DBUser dbUser(std::string name, std::vector<std::string> hosts = {}) {
  return {.Name = std::move(name), .Hash = kNative, .Hosts = std::move(hosts)};
}

}  // namespace

// How the password of an imported database is chosen and described, and what
// the panel keeps on record of it.
TEST_F(ImportSteps, ADatabaseKeepsThePasswordItsSiteUses) {
  // The step looks for the database user that has the database's own name. bob_new has only
  // bob_other, so it counts as having no main user and gets a new password. A reveal of "*" marks
  // that case: its password is not known in advance and is compared after the loop.
  struct Case {
    std::string name;
    da::Database db;
    std::string line;
    std::string reveal;  // what the reveal shows: the password, or "" for "cannot be read"
    bool hashSent;
  } cases[] = {
      {"a site password the rule takes",
       {.Name = "bob_wp", .Owner = "bob", .Users = {dbUser("bob_wp")}, .Password = "Abcdefghij0123456789"},
       "ok bob_wp: database made with the password its site uses.", "Abcdefghij0123456789", false},
      {"punctuation: the old hash is set back, the site's password is on record",
       {.Name = "bob_pw", .Owner = "bob", .Users = {dbUser("bob_pw")}, .Password = "p@ss:w/rd%1"},
       "ok bob_pw: database made with the password its site uses.", "p@ss:w/rd%1", true},
      {"too short", {.Name = "bob_sh", .Owner = "bob", .Users = {dbUser("bob_sh")}, .Password = "Short1"},
       "ok bob_sh: database made with the password its site uses.", "Short1", true},
      // The row holds nothing: the reveal says it cannot be read, never an empty password.
      {"no site password",
       {.Name = "bob_old", .Owner = "bob", .Users = {dbUser("bob_old")}},
       "ok bob_old: database made with its old password, which the panel does not know (reset it to see one).", "",
       true},
      {"no main user", {.Name = "bob_new", .Owner = "bob", .Users = {dbUser("bob_other")}},
       "ok bob_new: database made with a new password: change it in the site's settings.", "*", false},
  };
  for (const auto& c : cases) {
    clearLog();
    auto task = database(c.db);
    ASSERT_TRUE(task) << c.name << testing::PrintToString(log());
    EXPECT_EQ(task->Kind, "mysql");
    EXPECT_EQ(task->User, "bob");
    EXPECT_EQ(task->DB, c.db.Name);
    EXPECT_THAT(log(), Contains(c.line)) << c.name;
    auto held = sim.state()["databases"]["mysql"][c.db.Name];
    if (c.hashSent) {
      EXPECT_EQ(sim.last("db.user.hash"), (json{{"engine", "mysql"}, {"user", c.db.Name}, {"hash", kNative}})) << c.name;
      EXPECT_EQ(held["hash"], kNative) << c.name;
    } else {
      EXPECT_FALSE(held.contains("hash")) << c.name;
    }
    // Goes through the owner's session and the real reveal page, so it checks the password as it
    // was stored and can be read back, not only what the step logged.
    auto page = as(bobID).post("/databases/" + row(c.db.Name).ID + "/reveal");
    if (c.reveal.empty()) {
      EXPECT_EQ(page.flash(), "error|The stored password cannot be read. Reset it to get a new one.") << c.name;
    } else if (c.reveal != "*") {
      EXPECT_EQ(page.code, 200) << c.name;
      EXPECT_THAT(page.body, HasSubstr(c.reveal)) << c.name;
    }
  }
  // The generated password was what the server got.
  auto page = as(bobID).post("/databases/" + row("bob_new").ID + "/reveal");
  EXPECT_THAT(page.body, HasSubstr(sim.state()["databases"]["mysql"]["bob_new"]["password"].get<std::string>()));
}

TEST_F(ImportSteps, ADatabaseThatCannotComeOverIsLeftOut) {
  struct Case {
    std::string name;
    std::string db;
    std::vector<std::string> engines;
    std::string line;
  } cases[] = {
      {"mysql not installed", "bob_wp", {"postgresql"},
       "fail bob_wp: MySQL is not installed here; install it under Database engines and run the import again."},
      {"another prefix", "alice_wp", {"mysql"}, "fail alice_wp: the name does not start with bob_; it is left out."},
      {"nothing after the prefix", "bob_", {"mysql"}, "fail bob_: the name does not start with bob_; it is left out."},
      {"a name the panel refuses", "bob_x-y", {"mysql"},
       "fail bob_x-y: Name: the owner's user name plus '_' plus your part must be 2-31 characters (letters, digits, "
       "'_'); this one is \"bob_x-y\"."},
  };
  // Each refusal writes exactly one line and gives no task. None of them reaches the agent, which
  // the check after the loop shows for all cases at once.
  for (const auto& c : cases) {
    clearLog();
    EXPECT_FALSE(database({.Name = c.db, .Owner = "bob"}, c.engines)) << c.name;
    EXPECT_THAT(log(), ElementsAre(c.line)) << c.name;
  }
  EXPECT_FALSE(sim.received("db.create"));
}

// The old hash refused: the database keeps the password made at creation.
TEST_F(ImportSteps, ADatabaseWhoseOldHashIsRefusedKeepsItsNewPassword) {
  // The database is made by then and only the setting of its old hash fails. The step still
  // returns a task, as the data can be loaded whatever the password is.
  sim.fail("db.user.hash", {.status = 400, .msg = "hash: not a MySQL native password hash"});
  ASSERT_TRUE(database({.Name = "bob_wp", .Owner = "bob", .Users = {dbUser("bob_wp")}}));
  EXPECT_THAT(log(), ElementsAre("warn bob_wp: the old password could not be set: hash: not a MySQL native password hash (HTTP 400)",
                                 "ok bob_wp: database made with a new password: change it in the site's settings."));
  // The password on record must be the one from the creation, because that is the one still in
  // force on the server.
  auto page = as(bobID).post("/databases/" + row("bob_wp").ID + "/reveal");
  EXPECT_THAT(page.body, HasSubstr(sim.state()["databases"]["mysql"]["bob_wp"]["password"].get<std::string>()));
}

// Hosts go through the remote-access rule: one address of either family is
// kept as its full-length network; names, wildcards, loopback and the
// eleventh address are told and left out.
TEST_F(ImportSteps, RemoteHostsBecomeNetworksTheRuleTakes) {
  std::vector<std::string> hosts = {"203.0.113.5", "2001:db8:5::7", "localhost", "%", "10.0.0.%", "127.0.0.1", "::1",
                                    "203.0.113.5"};
  for (int i = 1; i <= 9; ++i) hosts.push_back("198.51.100." + std::to_string(i));
  ASSERT_TRUE(database({.Name = "bob_wp", .Owner = "bob", .Users = {dbUser("bob_wp", hosts), dbUser("bob_ro")}}));
  auto lines = log();
  auto kept = [](const std::string& h) {
    return "info bob_wp: remote access from " + h +
           " kept (it works while remote MySQL access is on under Database engines).";
  };
  EXPECT_THAT(lines, Contains(kept("203.0.113.5")));
  EXPECT_THAT(lines, Contains(kept("2001:db8:5::7")));
  for (const auto& bad : {"localhost", "%", "10.0.0.%", "127.0.0.1", "::1"}) {
    auto line = "warn bob_wp: remote access from " + std::string(bad) + " could not be kept: ";
    // Only the start of the line is compared; the reason that follows differs from host to host.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(line, 0) == 0; }))
        << bad << testing::PrintToString(lines);
  }
  EXPECT_THAT(lines, Contains("warn bob_wp: remote access from 198.51.100.9 could not be kept: package limit reached: at most 10 addresses"));
  EXPECT_THAT(lines, Contains("warn bob_wp: its other user bob_ro is not brought over; add a user to the database if a "
                              "program needs it."));
  // A single IPv4 address is stored with /32 and an IPv6 address with /128. The comparison
  // includes the order, which is that of the source's list.
  std::vector<std::string> want = {"203.0.113.5/32", "2001:db8:5::7/128"};
  for (int i = 1; i <= 8; ++i) want.push_back("198.51.100." + std::to_string(i) + "/32");
  EXPECT_THAT(st->RemoteAddresses(ctx, row("bob_wp").ID), ElementsAreArray(want));
}

// The remote-access rules go to the server with the networks just stored,
// while remote MySQL access is on; while it is off nothing is pushed.
TEST_F(ImportSteps, TheRemoteAccessRulesArePushedWithTheNetworks) {
  // The case with remote access off has to come first: sim.received looks at everything sent so
  // far, and a push from the other case would make it fail.
  struct Case {
    std::string db;
    bool on;
  } cases[] = {{"bob_off", false}, {"bob_on", true}};
  for (const auto& c : cases) {
    st->SetSetting(ctx, "remote_db_mysql", c.on ? "true" : "false");
    ASSERT_TRUE(database({.Name = c.db, .Owner = "bob", .Users = {dbUser(c.db, {"203.0.113.5", "2001:db8:5::7"})}}))
        << c.db;
    if (!c.on) {
      EXPECT_FALSE(sim.received("db.remote.sync")) << c.db;
      continue;
    }
    const auto pushed = sim.last("db.remote.sync")["engines"]["mysql"];
    EXPECT_EQ(pushed["enabled"], true);
    json rule;
    // The rule is picked by its name because the push can carry those of other databases, such as
    // bob_off from the case before. If there is none for this one, rule stays null and the
    // comparison below fails.
    for (const auto& r : pushed["rules"])
      if (r["name"] == c.db) rule = r;
    EXPECT_EQ(rule, json::parse(R"({"name":"bob_on","cidrs":["203.0.113.5/32","2001:db8:5::7/128"]})")) << pushed;
  }
}

// A second run finds the database, adds no networks and loads the data again.
TEST_F(ImportSteps, ADatabaseOfAnEarlierRunIsLoadedAgain) {
  da::Database db{.Name = "bob_wp", .Owner = "bob", .Bytes = 4096, .Users = {dbUser("bob_wp", {"203.0.113.5"})}};
  ASSERT_TRUE(database(db));
  // Stands for an owner who took the address away after the first run. The second run must not
  // bring it back, so the list is still empty at the end.
  st->RemoveRemoteAddress(ctx, row("bob_wp").ID, "203.0.113.5/32");
  clearLog();
  auto task = database(db);
  ASSERT_TRUE(task);
  // The size known from the source becomes the task's total, in a second run as well.
  EXPECT_EQ(task->Total, 4096);
  EXPECT_THAT(log(), ElementsAre("info bob_wp: exists already (an earlier run); its data is loaded again."));
  EXPECT_THAT(st->RemoteAddresses(ctx, row("bob_wp").ID), IsEmpty());
}

// A database whose creation was refused and is not undone yet is not taken
// for one of an earlier run: the host does not have it to load into.
TEST_F(ImportSteps, ADatabaseWaitingForItsUndoIsNotLoaded) {
  // Storing the row together with this journal entry leaves the creation open: the panel has a row
  // for bob_wp, but the creation behind it was never completed.
  store::JournalStart start{"database.create", "database", "db.create", {{"engine", "mysql"}, {"name", "bob_wp"}}};
  // This record hides the fixture's row() for the rest of the test.
  store::Database row;
  row.ID = "00000000-0000-4000-8000-0000000000aa";
  row.UserID = bobID;
  row.Engine = "mysql";
  row.Name = row.DBUser = "bob_wp";
  st->AddDatabase(ctx, row, &start);
  da::Database db{.Name = "bob_wp", .Owner = "bob", .Bytes = 4096, .Users = {dbUser("bob_wp", {"203.0.113.5"})}};
  EXPECT_FALSE(database(db));
  EXPECT_THAT(log(), ElementsAre("fail bob_wp: an earlier creation of it failed and is being taken back; run the "
                                 "import again in a few minutes."));
  // Refused before anything is attached to the row: the host that the source lists is not stored
  // either.
  EXPECT_THAT(st->RemoteAddresses(ctx, row.ID), IsEmpty());
}

namespace {

// The mail tasks as "local domain dest total".
std::vector<std::string> described(const std::vector<da::Task>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks)
    out.push_back(t.Kind + " " + t.User + " " + t.Local + "@" + t.Domain + " " + t.Source + " -> " + t.Dest + " " +
                  std::to_string(t.Total));
  return out;
}

// Calls importMail for a domain that was put straight into the store, so no site is made along the
// way. The constructor sets up a source domain with one example of each kind of mailbox and
// forwarder; tests that need others build their own domain and pass it with the same user and
// options.
struct ImportMail : ImportSteps {
  std::string domainID = st->AddDomain(ctx, bobID, "b.test");
  // SystemMail is the size of the account's own mailbox and comes back as the total of its copy
  // task, 77.
  da::User u{.Name = "bob", .Hash = kSha512Crypt, .SystemMail = 77};
  da::Domain d{.Name = "b.test"};
  web::importOptions o;
  ImportMail() {
    o.CopyMail = true;
    // info and yes have hashes that can be kept, md5, bc and nohash do not. The last number of
    // each is its size, which becomes the total of its task: 10, 20, 30 and so on.
    d.Mailboxes = {{"info", kSha512Crypt, 200, 10}, {"yes", kYescrypt, 0, 20}, {"md5", kMD5, 0, 30},
                   {"bc", "$2y$10$" + std::string(53, 'a'), 0, 40}, {"nohash", "", 0, 50}};
    std::vector<std::string> many;
    // 25 destinations, five more than a forwarder may have, so the list ends at to19.
    for (int i = 0; i < 25; ++i) many.push_back("to" + std::to_string(i) + "@far.test");
    d.Forwards = {{"info", {"x@far.test"}},
                  {"bob", {"bob"}},
                  {"ops", {"root", "bob", "Ops@Far.test", "a@far.test", "a@far.test", "not@an address"}},
                  {"many", many},
                  {"none", {"BAD@FAR.TEST", "daemon"}},
                  {"*", {"info@b.test"}}};
  }
  std::vector<da::Task> run() { return web::importMail(*s, ctx, domainID, "bob@b.test", bob, u, d, o); }
  // Keyed by the local part alone, which is enough while one domain has forwarders. The test with
  // several domains filters by domain itself.
  std::map<std::string, std::vector<std::string>> aliases() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& a : st->MailAliases(ctx, store::Everyone())) out[a.LocalPart] = a.Destinations;
    return out;
  }
  // Address and hash of each account in the latest push, which shows what the mail server was
  // given and not what the store holds.
  std::map<std::string, std::string> hashes() {
    std::map<std::string, std::string> out;
    // A named copy, so the JSON outlives the loop over its accounts.
    const auto pushed = sim.last("mail.sync");
    for (const auto& a : pushed["accounts"]) out[a["address"].get<std::string>()] = a["hash"].get<std::string>();
    return out;
  }
};

}  // namespace

TEST_F(ImportMail, MailboxesAndForwardersComeOverAndArePushed) {
  auto tasks = run();
  // Six mailboxes are the five of the domain and the account's own. The dropped destinations that
  // are told are the system accounts; invalid, repeated and capitalised ones go without a line.
  EXPECT_THAT(log(), ElementsAre("info bob@b.test: the mailbox of the DirectAdmin account itself (it signed in as "
                                 "\"bob\" there; here as bob@b.test).",
                                 "warn ops@b.test: the destination \"root\" (a system account) is left out.",
                                 "warn none@b.test: the destination \"daemon\" (a system account) is left out.",
                                 "ok b.test: mail on, 6 mailboxes, 3 forwarders."));
  // Crypt hashes are kept and reach the mail server as they are; the others
  // get new passwords, listed under their addresses.
  EXPECT_THAT(passwords(), ElementsAre("md5@b.test", "bc@b.test", "nohash@b.test"));
  auto pushed = hashes();
  EXPECT_EQ(pushed["info@b.test"], kSha512Crypt);
  EXPECT_EQ(pushed["yes@b.test"], kYescrypt);
  EXPECT_EQ(pushed["bob@b.test"], kSha512Crypt);
  // The new password is pushed as a bcrypt hash. That the prefix is not the one the source had for
  // md5 shows that the old hash did not slip through.
  EXPECT_EQ(pushed["md5@b.test"].substr(0, 7), "$2b$11$");
  EXPECT_EQ(pushed["nohash@b.test"].substr(0, 7), "$2b$11$");
  // The mailbox wins over a forwarder of its name; the bare account name is
  // its own mailbox; invalid, repeated and capitalised destinations go; 20 at most.
  auto fw = aliases();
  EXPECT_EQ(fw.size(), 3u);
  EXPECT_THAT(fw["ops"], ElementsAre("bob@b.test", "a@far.test"));
  EXPECT_EQ(fw["many"].size(), 20u);
  EXPECT_EQ(fw["many"].back(), "to19@far.test");
  EXPECT_THAT(fw["*"], ElementsAre("info@b.test"));
  // One task for each mailbox, including those with a new password: the mail is copied whatever
  // became of the hash. The own mailbox has neither local part nor domain in its task, only the
  // folder it goes to.
  EXPECT_THAT(described(tasks),
              ElementsAre("mail bob info@b.test  -> mail/b.test/info/Maildir 10",
                          "mail bob yes@b.test  -> mail/b.test/yes/Maildir 20",
                          "mail bob md5@b.test  -> mail/b.test/md5/Maildir 30",
                          "mail bob bc@b.test  -> mail/b.test/bc/Maildir 40",
                          "mail bob nohash@b.test  -> mail/b.test/nohash/Maildir 50",
                          "mail bob @  -> mail/b.test/bob/Maildir 77"));

  // Again: everything is found, no password is made, the mail is copied again.
  clearLog();
  // With the option off the mailboxes are still gone through and found, but no task comes out.
  o.CopyMail = false;
  EXPECT_THAT(run(), IsEmpty());
  auto again = log();
  EXPECT_THAT(again, Contains("info info@b.test: exists already; it is used."));
  EXPECT_THAT(again, Contains("info bob@b.test: exists already; it is used."));
  // A mailbox that was found counts in this line, a forwarder that was found does not: 6 and 0 on
  // the second run.
  EXPECT_EQ(again.back(), "ok b.test: mail on, 6 mailboxes, 0 forwarders.");
  EXPECT_EQ(passwords().size(), 3u);
}

TEST_F(ImportMail, MailThatCannotBeSwitchedOnMakesNothing) {
  sim.fail("mail.sync", {.status = 503, .msg = "no mail system is installed"});
  // Mail is switched on before the first mailbox is made, so a refusal at that point leaves
  // nothing stored and the log has the one line.
  EXPECT_THAT(run(), IsEmpty());
  EXPECT_THAT(log(), ElementsAre("fail b.test: Mail could not be switched on: no mail system is installed (HTTP 503)"));
  EXPECT_THAT(st->MailAccounts(ctx, store::Everyone()), IsEmpty());
}

// A mailbox or forwarder the store will not take is told and the next one is
// made; the bare account name is a destination only while the account has an
// own mailbox, on whichever domain that lives.
TEST_F(ImportMail, WhatCannotBeStoredOrMappedIsLeftOut) {
  // The store refuses the mailboxes and forwarders whose local part starts with "bad".
  for (const std::string table : {"mail_accounts", "mail_aliases"})
    exec("CREATE OR REPLACE FUNCTION broken() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'disk "
         "full'; END $$; CREATE TRIGGER broken BEFORE INSERT ON " +
         table + " FOR EACH ROW WHEN (NEW.local_part LIKE 'bad%') EXECUTE FUNCTION broken()");
  // own is the address of the account's own mailbox, empty if it has none. lines holds matchers
  // because the store's message goes on after the part that is compared. aliases lists the
  // forwarders by full address, as they must be in the store afterwards.
  struct Case {
    std::string name, domain, own;
    std::vector<da::Mailbox> boxes;
    std::vector<da::Forward> forwards;
    std::vector<Matcher<std::string>> lines;
    std::vector<std::string> tasks;
    std::map<std::string, std::vector<std::string>> aliases;  // the domain's forwarders after
  };
  const std::vector<Case> cases = {
      {"a mailbox the store refuses",
       "c1.test",
       "",
       {{"bad", kSha512Crypt, 0, 1}, {"good", kSha512Crypt, 0, 2}},
       {},
       {StartsWith("fail bad@c1.test: the mailbox could not be made: ERROR:  disk full"),
        "ok c1.test: mail on, 1 mailboxes, 0 forwarders."},
       {"mail bob good@c1.test  -> mail/c1.test/good/Maildir 2"},
       {}},
      {"a forwarder the store refuses",
       "c2.test",
       "",
       {},
       {{"badfw", {"x@far.test"}}, {"fw", {"y@far.test"}}},
       {StartsWith("fail badfw@c2.test: the forwarder could not be made: ERROR:  disk full"),
        "ok c2.test: mail on, 0 mailboxes, 1 forwarders."},
       {},
       {{"fw@c2.test", {"y@far.test"}}}},
      {"the bare account name without an own mailbox",
       "c3.test",
       "",
       {},
       {{"to-bob", {"bob"}}, {"both", {"bob", "z@far.test"}}},
       {"warn to-bob@c3.test: the destination \"bob\" (a system account) is left out.",
        "warn both@c3.test: the destination \"bob\" (a system account) is left out.",
        "ok c3.test: mail on, 0 mailboxes, 1 forwarders."},
       {},
       {{"both@c3.test", {"z@far.test"}}}},
      {"the bare account name with its own mailbox on another domain",
       "c4.test",
       "bob@c1.test",
       {},
       {{"to-bob", {"bob"}}},
       {"ok c4.test: mail on, 0 mailboxes, 1 forwarders."},
       {},
       {{"to-bob@c4.test", {"bob@c1.test"}}}},
  };
  for (const auto& c : cases) {
    clearLog();
    da::Domain dd{.Name = c.domain, .Mailboxes = c.boxes, .Forwards = c.forwards};
    auto tasks = web::importMail(*s, ctx, st->AddDomain(ctx, bobID, c.domain), c.own, bob, u, dd, o);
    EXPECT_THAT(log(), ElementsAreArray(c.lines)) << c.name;
    EXPECT_THAT(described(tasks), ElementsAreArray(c.tasks)) << c.name;
    // Forwarders of earlier cases are still in the store, so only those of this case's domain are
    // compared.
    std::map<std::string, std::vector<std::string>> stored;
    for (const auto& a : st->MailAliases(ctx, store::Everyone()))
      if (a.Domain == c.domain) stored[a.Address()] = a.Destinations;
    EXPECT_EQ(stored, c.aliases) << c.name;
  }
  std::vector<std::string> boxes;
  for (const auto& m : st->MailAccounts(ctx, store::Everyone())) boxes.push_back(m.LocalPart + "@" + m.Domain);
  EXPECT_THAT(boxes, ElementsAre("good@c1.test"));
}

namespace {

// Runs importDomains with a PHP version and the copy of files switched on; tests change o where
// they need something else. The source user and the account that receives the domains are separate
// arguments, as a run may bring a user's domains into an account of another name.
struct ImportDomains : ImportSteps {
  web::importOptions o;
  ImportDomains() {
    o.PHP = "8.3";
    o.CopyFiles = true;
  }
  std::vector<da::Task> run(const da::User& u, const store::User& owner) {
    return web::importDomains(*s, ctx, {"198.51.100.10"}, owner, u, o);
  }
  // Throws when the domain or its site is not in the store, which some tests use to show that no
  // site was made.
  store::Site site(const std::string& name) { return st->SiteByDomainID(ctx, st->DomainIDByName(ctx, name)); }
};

// Each domain has 5 bytes of files, the total seen in its task. A port other than 0 marks an
// application, and a domain without a root gets no task for files.
da::Domain domain(std::string name, std::string parent, bool php, int port, std::string root = "") {
  return {.Name = std::move(name), .Parent = std::move(parent), .Root = std::move(root), .WebBytes = 5, .PHP = php,
          .ProxyPort = port};
}

}  // namespace

TEST_F(ImportDomains, DomainsBecomeSitesZonesMailAndRecords) {
  da::User u{.Name = "bob"};
  // The subdomain is listed before its domain on purpose. The log shows the domains first and the
  // subdomains after them, so a.test comes first and is the one that gets public_html.
  u.Domains = {domain("blog.a.test", "a.test", true, 0, "/home/bob/domains/a.test/public_html/blog"),
               domain("a.test", "", true, 0, "/home/bob/domains/a.test/public_html"),
               domain("app.test", "", false, 3000, "/home/bob/domains/app.test/public_html"),
               domain("api.a.test", "a.test", false, 8080, "/home/bob/domains/api.a.test/public_html"),
               domain("s.test", "", false, 0)};
  // Two records go in and one set is brought over: shop. The record for the domain itself has the
  // address that run() passes to the step, and it is not counted.
  u.Domains[1].Records = {{"shop", "A", 30, "192.0.2.44"}, {"@", "A", 3600, "198.51.100.10"}};
  u.Domains[2].Mailboxes = {{"me", kSha512Crypt, 0, 9}};
  u.Domains[2].Records = {{"old", "CNAME", 3600, "elsewhere.test."}};
  auto tasks = run(u, bob);
  EXPECT_THAT(log(),
              ElementsAre("ok a.test: php site made; its files go in public_html.",
                          "ok a.test: 1 DNS record sets brought over.",
                          "warn app.test: an application answered on port 3000 there. Its files go in "
                          "domains/app.test/public_html; make it under Apps (working folder domains/app.test/public_html) "
                          "and then a site of type app for app.test.",
                          "ok app.test: mail on, 1 mailboxes, 0 forwarders.",
                          "ok app.test: 1 DNS record sets brought over.",
                          "ok s.test: static site made; its files go in domains/s.test/public_html.",
                          "ok blog.a.test: php site made; its files go in domains/blog.a.test/public_html.",
                          "warn api.a.test: an application answered on port 8080 there. Its files go in "
                          "domains/api.a.test/public_html; make it under Apps (working folder "
                          "domains/api.a.test/public_html) and then a site of type app for api.a.test."));
  // s.test has no task because its root is empty. The applications have theirs although no site
  // was made for them, since their files are needed to set them up under Apps.
  EXPECT_THAT(described(tasks),
              ElementsAre("files bob @ /home/bob/domains/a.test/public_html -> public_html 5",
                          "files bob @ /home/bob/domains/app.test/public_html -> domains/app.test/public_html 5",
                          "files bob @ /home/bob/domains/a.test/public_html/blog -> domains/blog.a.test/public_html 5",
                          "files bob @ /home/bob/domains/api.a.test/public_html -> domains/api.a.test/public_html 5"));
  // The www name goes with a domain and not with a subdomain.
  EXPECT_TRUE(site("a.test").WWW);
  EXPECT_FALSE(site("blog.a.test").WWW);
  EXPECT_EQ(site("a.test").PHPVersion, "8.3");
  // The app domain has its row and zone, no site; the app subdomain nothing.
  EXPECT_TRUE(sim.hasZone("app.test"));
  EXPECT_THROW(site("app.test"), std::exception);
  EXPECT_THROW(st->DomainIDByName(ctx, "api.a.test"), std::exception);
  auto zone = sim.zone("a.test");
  EXPECT_THAT(zone["shop.a.test. A"], ElementsAre("192.0.2.44"));
  EXPECT_THAT(sim.zone("app.test")["old.app.test. CNAME"], ElementsAre("elsewhere.test."));

  // A second run uses what the first made, keeps the stored document roots
  // and copies the files again.
  exec("UPDATE domains SET docroot = 'www' WHERE name = 's.test'");
  clearLog();
  // s.test had no root in the first run. With one it gets a task now, and that task must go to the
  // stored folder www and not to the one a new site would get.
  u.Domains[4].Root = "/home/bob/domains/s.test/public_html";
  auto again = run(u, bob);
  EXPECT_THAT(log(), Contains("info a.test: exists already (an earlier run); it is used."));
  EXPECT_THAT(log(), Contains("info s.test: exists already (an earlier run); it is used."));
  EXPECT_THAT(log(), Contains("info me@app.test: exists already; it is used."));
  EXPECT_THAT(described(again), Contains("files bob @ /home/bob/domains/s.test/public_html -> www 5"));
}

// A domain whose site creation was refused and is not undone yet is not
// taken for one of an earlier run: its mail, records and files would go live
// with it. The next run finds the name free.
TEST_F(ImportDomains, ARowWaitingForItsUndoIsNotUsed) {
  waitingSite(bobID, "wait.test");
  waitingSite(bobID, "waitapp.test");
  da::User u{.Name = "bob"};
  // One plain site and one application, as the two take different paths through the step and both
  // must stop at the waiting row.
  u.Domains = {domain("wait.test", "", false, 0, "/home/bob/domains/wait.test/public_html"),
               domain("waitapp.test", "", false, 3000, "/home/bob/domains/waitapp.test/public_html")};
  u.Domains[0].Mailboxes = {{"me", kSha512Crypt, 0, 9}};
  u.Domains[0].Records = {{"shop", "A", 30, "192.0.2.44"}};
  EXPECT_THAT(run(u, bob), IsEmpty());
  const std::string later = ": an earlier creation of it failed and is being taken back; run the import again in a few "
                            "minutes.";
  EXPECT_THAT(log(), ElementsAre("fail wait.test" + later, "fail waitapp.test" + later));
  // The mailbox and the record of wait.test are there to be left out: none of it may hang on a row
  // that is about to be taken back.
  EXPECT_THAT(st->MailAccounts(ctx, store::Everyone()), IsEmpty());
  EXPECT_FALSE(sim.hasZone("wait.test"));
}

TEST_F(ImportDomains, DomainsThatCannotComeOverAndTheOptions) {
  auto other = user("oz", "customer", {.parent = bobID});
  // The names are taken by another account, one for a site and one for an application, so both
  // ways of adding a domain are refused.
  exec("INSERT INTO domains (user_id, name) VALUES ('" + other + "', 'taken.test'), ('" + other + "', 'takenapp.test')");
  // bob already serves public_html: every imported site goes under domains/.
  web::siteRequest first;
  first.Owner = bob;
  first.Domain = "first.test";
  first.Kind = "static";
  ASSERT_TRUE(web::createSite(*s, ctx, first).Problem.empty());
  clearLog();
  o.PHP = "";
  o.CopyFiles = false;
  da::User u{.Name = "bob"};
  u.Domains = {domain("taken.test", "", true, 0, "/home/bob/x"), domain("takenapp.test", "", false, 3000, "/home/bob/y"),
               domain("p.test", "", true, 0, "/home/bob/domains/p.test/public_html")};
  // Nothing to copy although all three domains have a root: the option is off.
  EXPECT_THAT(run(u, bob), IsEmpty());
  auto lines = log();
  // Stops the test before the lines are read by index.
  ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
  // The PHP version is looked at before the site is made, so taken.test gets this warning even
  // though its site then fails.
  EXPECT_EQ(lines[0], "warn taken.test: it has PHP files, but no PHP version was chosen; it is served as static files.");
  EXPECT_EQ(lines[1], "fail taken.test: the site could not be made: This domain is already in use.");
  EXPECT_THAT(lines[2], HasSubstr("fail takenapp.test: the domain could not be added: "));
  EXPECT_EQ(lines[3], "warn p.test: it has PHP files, but no PHP version was chosen; it is served as static files.");
  EXPECT_EQ(lines[4], "ok p.test: static site made; its files go in domains/p.test/public_html.");
  EXPECT_EQ(site("p.test").Kind, "static");
  // public_html already belongs to first.test, so the new site gets a folder named after its
  // domain.
  EXPECT_EQ(site("p.test").Docroot, "domains/p.test/public_html");
}

// Every domain stands on its own: a site that cannot be made still takes
// public_html and the next one is made; a subdomain brings no mail and no
// records of its own; a PHP domain without a PHP version becomes static and
// its files are still copied.
TEST_F(ImportDomains, EachDomainStandsOnItsOwn) {
  auto other = user("oz", "customer", {.parent = bobID});
  exec("INSERT INTO domains (user_id, name) VALUES ('" + other + "', 'taken.test')");
  // A subdomain with a mailbox, a forwarder and a record of its own. All three must be passed over
  // without a line in the log, while its files are copied.
  auto sub = domain("sub.a.test", "a.test", false, 0, "/home/bob/sub");
  sub.Mailboxes = {{"info", kSha512Crypt, 0, 9}};
  sub.Forwards = {{"fw", {"x@far.test"}}};
  sub.Records = {{"shop", "A", 3600, "192.0.2.44"}};
  struct Case {
    std::string name, owner, php;
    std::vector<da::Domain> domains;
    std::vector<std::string> lines, tasks;
  };
  // Each case has an account of its own, so public_html is free at its start. In the first case
  // taken.test is first in line and uses up that place although its site fails; p.test therefore
  // goes to domains/p.test/public_html.
  const std::vector<Case> cases = {
      {"the site after one that cannot be made",
       "rita",
       "8.3",
       {domain("taken.test", "", true, 0, "/home/bob/t"), domain("p.test", "", true, 0, "/home/bob/p")},
       {"fail taken.test: the site could not be made: This domain is already in use.",
        "ok p.test: php site made; its files go in domains/p.test/public_html."},
       {"files bob @ /home/bob/p -> domains/p.test/public_html 5"}},
      {"a subdomain with mail and records",
       "sam",
       "8.3",
       {domain("a.test", "", false, 0, "/home/bob/a"), sub},
       {"ok a.test: static site made; its files go in public_html.",
        "ok sub.a.test: static site made; its files go in domains/sub.a.test/public_html."},
       {"files bob @ /home/bob/a -> public_html 5", "files bob @ /home/bob/sub -> domains/sub.a.test/public_html 5"}},
      {"a PHP domain without a PHP version",
       "tom",
       "",
       {domain("q.test", "", true, 0, "/home/bob/q")},
       {"warn q.test: it has PHP files, but no PHP version was chosen; it is served as static files.",
        "ok q.test: static site made; its files go in public_html."},
       {"files bob @ /home/bob/q -> public_html 5"}},
  };
  for (const auto& c : cases) {
    clearLog();
    o.PHP = c.php;
    // The source user is bob in every case, which is why the tasks name bob and not the receiving
    // account.
    da::User u{.Name = "bob", .Domains = c.domains};
    auto tasks = run(u, st->UserByID(ctx, target(c.owner)));
    EXPECT_THAT(log(), ElementsAreArray(c.lines)) << c.name;
    EXPECT_THAT(described(tasks), ElementsAreArray(c.tasks)) << c.name;
  }
  EXPECT_EQ(site("q.test").Kind, "static");
  // Nothing of the subdomain's mail or records was made, here or in its domain's zone.
  EXPECT_THAT(st->MailAccounts(ctx, store::Everyone()), IsEmpty());
  EXPECT_THAT(st->MailAliases(ctx, store::Everyone()), IsEmpty());
  // Looks through every record set of both zones for the subdomain's address, so a record stored
  // under another name would be found too.
  for (const auto* zone : {"a.test", "sub.a.test"})
    for (const auto& [set, records] : sim.zone(zone)) EXPECT_THAT(records, Not(Contains("192.0.2.44"))) << set;
}

// An app domain's zone: one that exists already is no error; one that cannot
// be made is a warning and the domain goes on, its records then finding no
// zone (a warning too).
TEST_F(ImportDomains, AnAppDomainsZoneThatExistsOrCannotBeMade) {
  // The line every application domain gets, whatever happened to its zone. The folder appears
  // twice in it, so it is built once.
  auto app = [](const std::string& d) {
    const std::string root = "domains/" + d + "/public_html";
    return "warn " + d + ": an application answered on port 3000 there. Its files go in " + root +
           "; make it under Apps (working folder " + root + ") and then a site of type app for " + d + ".";
  };
  struct Case {
    std::string domain;
    bool zoneThere;  // the zone exists already (the agent answers 409)
    bool refused;    // the agent refuses the zone
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"e.test", true, false, {app("e.test"), "ok e.test: 1 DNS record sets brought over."}},
      {"f.test",
       false,
       true,
       {"warn f.test: the DNS zone could not be made: the name server is down (HTTP 500)", app("f.test"),
        "warn f.test: DNS records: zone f.test not found (HTTP 404)"}},
  };
  for (const auto& c : cases) {
    clearLog();
    if (c.zoneThere)
      sim.seedZone(c.domain, json::array({json{{"name", c.domain + "."},
                                               {"type", "NS"},
                                               {"ttl", 3600},
                                               {"records", json::array({"ns1.x.test."})}}}));
    // Refuses one creation only. The records of f.test are then tried as usual and fail because
    // there is no zone, which gives the second warning.
    if (c.refused) sim.fail("dns.zone.create", {.status = 500, .msg = "the name server is down", .times = 1});
    da::User u{.Name = "bob"};
    u.Domains = {domain(c.domain, "", false, 3000, "/home/bob/domains/" + c.domain + "/public_html")};
    u.Domains[0].Records = {{"shop", "A", 3600, "192.0.2.44"}};
    auto tasks = run(u, bob);
    EXPECT_THAT(log(), ElementsAreArray(c.log)) << c.domain;
    // The same task in both cases: trouble with the zone does not keep the files from being
    // copied.
    EXPECT_THAT(described(tasks), ElementsAre("files bob @ /home/bob/domains/" + c.domain + "/public_html -> domains/" +
                                              c.domain + "/public_html 5"))
        << c.domain;
    // The domain's row is kept as well, even when its zone could not be made.
    EXPECT_NO_THROW(st->DomainIDByName(ctx, c.domain)) << c.domain;
  }
  // The record went into the zone that was there before the import.
  EXPECT_THAT(sim.zone("e.test")["shop.e.test. A"], ElementsAre("192.0.2.44"));
}
