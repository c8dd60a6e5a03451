// A creation's row and its journal entry are written in one transaction:
// when the journal cannot take the entry, no row stays and the creation
// says it failed, before any agent call; a creation cut off after its row
// was written is on record all the same, stays out of the whole pushes and
// is undone by the journal pass. The database logins' creation and removal
// are resumed by the pass like the other changes.
#include "web/core/saga.h"
#include "web/databases/databases.h"
#include "web/mail/mail.h"
#include "web/mail/maildns.h"
#include "web/databases/dbpanel.h"
#include "web/panel.h"
#include "web/workloads/workloads.h"

using namespace paneltest;
using testing::IsEmpty;

namespace {

struct CreationJournal : DBPanel {
  CreationJournal() {
    start(agentConfig(), {.agent = true, .box = true});
    exec("UPDATE packages SET max_apps = 5, max_containers = 5, db_engines = '{postgresql,mysql}', "
         "max_postgresql_dbs = 5, max_mysql_dbs = 5");
  }
  std::string admin = user("root", "admin");
  std::string ann = customer("ann");
  std::string rolf = reseller("rolf");
  std::string mailID = mailDomain(ann, "ann.test");

  // ann's database "ann_shop", made as its page makes it.
  std::string shop() { return db(ann, "mysql", "shop"); }
  // Entries written a while ago: no process works on them any more.
  void settle() { exec("UPDATE journal SET updated_at = now() - interval '1 minute'"); }
};

TEST_F(CreationJournal, WithoutItsJournalEntryACreationLeavesNoRowAndFails) {
  const auto db = shop();
  auto token = "vqr_" + auth::NewToken().text;
  st->AddAPIToken(ctx, ann, "ci", "write", sha(token), std::nullopt);
  struct Case {
    std::string name;
    std::function<Result()> post;
    std::string answer;  // "error|..." of a page, "500 ..." of the API
    std::string rows;    // counts what must not stay
    std::string op;      // the agent call that must not be made
  };
  const Case cases[] = {
      {"site", [&] { return as(admin).post("/sites/new", {{"owner", ann}, {"domain", "new.test"}, {"kind", "static"}}); },
       "error|Could not create the site.", "SELECT count(*) FROM domains WHERE name = 'new.test'", "site.apply"},
      {"account",
       [&] {
         return as(admin).post("/users/new",
                               {{"username", "rita"}, {"role", "reseller"}, {"email", "rita@x.test"}, {"active", "1"}});
       },
       "error|Could not create the user.", "SELECT count(*) FROM users WHERE username = 'rita'", "user.create"},
      {"a reseller's customer",
       [&] {
         return as(admin).post("/users/new", {{"username", "cleo"},
                                              {"role", "customer"},
                                              {"parent_id", rolf},
                                              {"email", "cleo@x.test"},
                                              {"active", "1"}});
       },
       "error|Could not create the user.", "SELECT count(*) FROM users WHERE username = 'cleo'", "user.create"},
      {"mailbox",
       [&] {
         return as(ann).post("/mail/accounts/new",
                             {{"domain_id", mailID}, {"local", "box"}, {"quota", "0"}, {"password", ""}});
       },
       "error|Could not create the mailbox.", "SELECT count(*) FROM mail_accounts", "mail.sync"},
      {"mailbox by the API",
       [&] {
         return call(*s, "POST", "/api/v1/mail/accounts", R"({"address":"api@ann.test"})",
                     {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
       },
       "500 could not create the mailbox", "SELECT count(*) FROM mail_accounts", "mail.sync"},
      {"FTP login",
       [&] { return as(admin).post("/ftp/new", {{"owner", ann}, {"suffix", "web"}, {"dir", ""}, {"password", ""}}); },
       "error|Could not create the login.", "SELECT count(*) FROM ftp_accounts", "ftp.sync"},
      {"database",
       [&] { return as(ann).post("/databases/new", {{"owner", ann}, {"engine", "mysql"}, {"suffix", "blog"}}); },
       "error|Could not create the database.", "SELECT count(*) FROM user_databases WHERE name = 'ann_blog'",
       "db.create"},
      {"database login",
       [&] { return as(ann).post("/databases/" + db + "/users/new", {{"suffix", "ro"}, {"access", "read"}}); },
       "error|Could not add the user.", "SELECT count(*) FROM database_users", "db.user.create"},
      {"app",
       [&] {
         return as(ann).post("/apps/new", {{"owner", ann},
                                           {"name", "web"},
                                           {"runtime", "node"},
                                           {"workdir", "app"},
                                           {"command", "/usr/bin/node\nserver.js\n"},
                                           {"env", "A=1\n"}});
       },
       "error|Could not create the app.", "SELECT count(*) FROM apps", "app.apply"},
      {"container",
       [&] {
         return as(ann).post("/containers/new", {{"owner", ann},
                                                 {"name", "db"},
                                                 {"image", "redis:7"},
                                                 {"port", "6379"},
                                                 {"restart", "unless-stopped"}});
       },
       "error|Could not create the container.", "SELECT count(*) FROM containers", "container.apply"},
      {"container without a port",
       [&] {
         return as(ann).post("/containers/new",
                             {{"owner", ann}, {"name", "job"}, {"image", "busybox:1"}, {"restart", "no"}});
       },
       "error|Could not create the container.", "SELECT count(*) FROM containers", "container.apply"},
  };
  for (const auto& c : cases) {
    auto calls = sim.count(c.op);
    exec("ALTER TABLE journal RENAME TO journal_away");
    auto r = c.post();
    exec("ALTER TABLE journal_away RENAME TO journal");
    auto answer = r.header.get("Content-Type").starts_with("application/json")
                      ? std::to_string(r.code) + " " + json::parse(r.body).value("error", "")
                      : r.answer();
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(q(c.rows), "0") << c.name;
    EXPECT_EQ(sim.count(c.op), calls) << c.name << ": nothing reached the agent";
  }
  EXPECT_EQ(q("SELECT count(*) FROM journal"), "0");
  // With the journal back, the same creations go through.
  EXPECT_EQ(as(admin).post("/sites/new", {{"owner", ann}, {"domain", "new.test"}, {"kind", "static"}}).code, 303);
  EXPECT_EQ(q("SELECT count(*) FROM journal"), "0");
}

// An insertion the store refuses (the name is taken, the package is full)
// writes no entry either.
TEST_F(CreationJournal, ARefusedInsertionWritesNoEntry) {
  site(ann, "taken.test");
  exec("UPDATE packages SET max_ftp_accounts = 0");
  auto siteTaken = as(admin).post("/sites/new", {{"owner", ann}, {"domain", "taken.test"}, {"kind", "static"}});
  EXPECT_EQ(siteTaken.answer(), "error|This domain is already in use.");
  auto ftpFull = as(admin).post("/ftp/new", {{"owner", ann}, {"suffix", "web"}, {"dir", ""}, {"password", ""}});
  EXPECT_EQ(ftpFull.answer().rfind("error|The owner's package limit is reached: ", 0), 0u) << ftpFull.answer();
  EXPECT_EQ(q("SELECT count(*) FROM journal"), "0");
}

// A creation whose process stops after its row was written (here the
// change is left by an exception, as a crash leaves it): the entry came with
// the row, so the row is on record as in creation. The whole pushes leave
// it out, the pass leaves it alone while it is fresh and then undoes it, at
// the host and in the store, and audits that.
TEST_F(CreationJournal, ACreationCutOffAfterItsRowIsUndoneByThePass) {
  const auto db = shop();
  struct Case {
    std::string name;
    std::function<std::string(store::JournalStart&)> add;  // the store's adder, as the flow calls it
    store::JournalStart start;
    std::string rows;  // counts the row
    std::function<void()> undone;
  };
  store::App app;
  app.UserID = ann;
  app.Owner = "ann";
  app.Name = "cut";
  app.Runtime = "node";
  app.Workdir = "/home/ann/app";
  app.Args = {"/usr/bin/node"};
  const Case cases[] = {
      {"site",
       [&](store::JournalStart& j) {
         store::NewSite ns;
         ns.UserID = ann;
         ns.Domain = "cut.test";
         ns.Kind = "static";
         ns.Docroot = "public_html";
         return st->AddSite(ctx, ns, &j);
       },
       {"site.create", "domain", "site.apply", {{"domain", "cut.test"}}}, "SELECT count(*) FROM domains WHERE name = 'cut.test'",
       [&] { EXPECT_EQ(sim.last("site.remove")["domain"], "cut.test"); }},
      {"mailbox",
       [&](store::JournalStart& j) { return st->AddMailAccount(ctx, ann, mailID, "cut", "h", 0, &j); },
       web::mailboxCreation("cut@ann.test"), "SELECT count(*) FROM mail_accounts",
       [&] { EXPECT_EQ(sim.last("mail.sync")["accounts"], json::array()); }},
      {"app",
       [&](store::JournalStart& j) {
         st->AddAppOnFreePort(ctx, app, 21000, 21999, &j);
         return app.ID;
       },
       web::workloadCreation(app), "SELECT count(*) FROM apps", [&] { EXPECT_EQ(sim.last("app.remove")["name"], "cut"); }},
      {"database login",
       [&](store::JournalStart& j) {
         st->AddDatabaseUser(ctx, {.ID = web::newUUID(), .DatabaseID = db, .Engine = "", .Name = "ann_cut",
                                   .ReadOnly = false, .Sealed = "", .CreatedAt = {}},
                             &j);
         return q("SELECT id FROM database_users");
       },
       {"database.user_create", "database_user", "db.user.create",
        {{"engine", "mysql"}, {"database", "ann_shop"}, {"user", "ann_cut"}}},
       "SELECT count(*) FROM database_users", [&] { EXPECT_EQ(sim.last("db.user.drop")["user"], "ann_cut"); }},
  };
  for (auto c : cases) {
    auto id = c.add(c.start);
    EXPECT_EQ(q("SELECT object_id || ' ' || change || ' ' || step FROM journal WHERE id = " + c.start.EntryID),
              id + " " + c.start.Change + " " + c.start.Step)
        << c.name << ": the entry came with the row";
    try {
      web::Change ch(*s, c.start);
      throw std::runtime_error("cut off");
    } catch (const std::runtime_error&) {
    }
    // Not live any more, so the whole pushes leave the row out.
    web::syncMail(*s, ctx);
    EXPECT_EQ(sim.last("mail.sync")["accounts"], json::array()) << c.name;
    auto fresh = web::JournalOnce(*s, ctx);
    EXPECT_EQ(fresh.Settling, 1) << c.name;
    EXPECT_EQ(q(c.rows), "1") << c.name;
    settle();
    auto pass = web::JournalOnce(*s, ctx);
    EXPECT_EQ(pass.Ended, 1) << c.name;
    EXPECT_EQ(q(c.rows), "0") << c.name;
    EXPECT_EQ(q("SELECT count(*) FROM journal"), "0") << c.name;
    EXPECT_NE(audit("journal.undo").find(c.start.Change), std::string::npos) << audit("journal.undo");
    c.undone();
  }
}

// An account the host made whose system user and home folder the store
// cannot take: it is not reported as created. The entry keeps what the host
// reported and the journal pass stores it (the account is finished); when
// the entry cannot take it either, the account is taken back at once, at
// the host and in the store.
TEST_F(CreationJournal, AnAccountWhoseSystemUserCannotBeStoredIsFinishedByThePassOrTakenBack) {
  struct Case {
    std::string name;
    std::vector<std::string> broken;  // tables whose UPDATE fails
    std::string answer;
    bool finished;
  };
  const Case cases[] = {
      {"rita", {"users"},
       "error|The account was made on the server but could not be stored completely; the panel completes it within "
       "a minute. Nothing else was set up for it: once it is listed, add its site or database and, if its password "
       "was generated, set a new one.",
       true},
      {"cleo", {"users", "journal"}, "error|Could not create the user.", false},
  };
  for (const auto& c : cases) {
    for (const auto& t : c.broken) breakTable(t, "UPDATE");
    auto r = as(admin).post("/users/new", {{"username", c.name},
                                           {"role", "reseller"},
                                           {"email", c.name + "@x.test"},
                                           {"active", "1"}});
    for (const auto& t : c.broken) exec("DROP TRIGGER broken ON " + t);
    EXPECT_EQ(r.code, 422) << c.name;
    EXPECT_EQ(r.answer(), c.answer) << c.name;
    EXPECT_THAT(audits("user.create"), IsEmpty()) << c.name;
    const auto user = "SELECT coalesce(linux_uid::text, '-') || ' ' || coalesce(home_dir, '-') FROM users WHERE username = '" + c.name + "'";
    if (!c.finished) {
      EXPECT_EQ(q("SELECT count(*) FROM users WHERE username = '" + c.name + "'"), "0") << c.name;
      EXPECT_FALSE(sim.state()["users"].contains(c.name)) << c.name << ": taken back at the host";
      EXPECT_EQ(q("SELECT count(*) FROM journal"), "0") << c.name;
      continue;
    }
    auto host = sim.state()["users"][c.name];
    const auto made = std::to_string(host["uid"].get<int>()) + " " + host["root"].get<std::string>();
    EXPECT_EQ(q(user), "- -") << c.name;
    EXPECT_EQ(q("SELECT step || ' ' || (data->>'uid') || ' ' || (data->>'home') FROM journal"), "linux_account " + made)
        << c.name;
    EXPECT_FALSE(sim.received("quota.set")) << c.name << ": nothing else was set up yet";
    auto pass = web::JournalOnce(*s, ctx);
    EXPECT_EQ(pass.Ended, 1) << c.name;
    EXPECT_EQ(q(user), made) << c.name;
    EXPECT_EQ(q("SELECT count(*) FROM journal"), "0") << c.name;
    EXPECT_NE(audit("journal.finish").find(c.name), std::string::npos) << audit("journal.finish");
    EXPECT_TRUE(sim.state()["users"].contains(c.name)) << c.name;
    EXPECT_EQ(sim.last("quota.set")["username"], c.name) << "the pass sets what the creation would have";
  }
}

// A database login whose row cannot go now, after the agent refused it or
// after the agent dropped it, stays in the journal; once the store lets it,
// the pass ends the change (the refused one undone, the removal finished)
// and audits that.
TEST_F(CreationJournal, DatabaseLoginsWhoseRowCannotGoNowAreEndedByThePass) {
  const auto db = shop();
  ASSERT_EQ(as(ann).post("/databases/" + db + "/users/new", {{"suffix", "app"}}).code, 200);
  const auto login = q("SELECT id FROM database_users WHERE name = 'ann_app'");
  breakTable("database_users", "DELETE");

  sim.fail("db.user.create", {.status = 500, .msg = "mysql down", .times = 1});
  auto refused = as(ann).post("/databases/" + db + "/users/new", {{"suffix", "ro"}});
  EXPECT_EQ(refused.flash(), "error|The server could not add the user: mysql down (HTTP 500)");
  auto removed = as(ann).post("/databases/" + db + "/users/" + login + "/delete");
  EXPECT_EQ(removed.flash(), "error|The user was removed from the server but its record could not be.");
  EXPECT_EQ(sim.last("db.user.drop")["user"], "ann_app");
  EXPECT_EQ(q("SELECT string_agg(change || ' ' || step, ', ' ORDER BY id) FROM journal"),
            "database.user_create undo, database.user_delete db.user.drop");

  EXPECT_EQ(web::JournalOnce(*s, ctx).Left, 2) << "the store still refuses";
  exec("DROP TRIGGER broken ON database_users");
  EXPECT_EQ(web::JournalOnce(*s, ctx).Ended, 2);
  EXPECT_EQ(q("SELECT count(*) FROM database_users"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM journal"), "0");
  EXPECT_EQ(audits("journal.undo").size(), 1u);
  EXPECT_EQ(audits("journal.finish").size(), 1u);
  EXPECT_EQ(sim.last("db.user.drop")["user"], "ann_app") << "a login the host no longer has counts as dropped";
}

}  // namespace
