// Removals that meet a host without the object: only the agent's "not
// found" of the object being removed counts as done. Any other 404 (an
// operation the agent lacks, a login a database drop lists that the host no
// longer has) removes nothing in the store, and a database whose listed
// login is gone already is dropped at the host all the same.
#include "client/client.h"
#include "web/core/saga.h"
#include "web/databases/databases.h"
#include "web/databases/dbpanel.h"
#include "web/panel.h"

using namespace paneltest;

namespace {

TEST(GoneAlready, OnlyTheAgentsNotFoundOfTheObjectCounts) {
  struct Case {
    int status;
    std::string message;
    std::vector<std::string> names;
    bool gone;
  };
  const Case cases[] = {
      {404, "user ann not found", {"ann"}, true},
      {404, "user ann not found", {"bob"}, false},
      {404, "user annette not found", {"ann"}, false},
      {404, "database ann_shop does not exist", {"ann_shop"}, true},
      {404, "user ann_app of database ann_shop does not exist", {"ann_app"}, true},
      {404, "user ann_app of database ann_shop does not exist", {"ann_shop"}, false},
      {404, "app web of ann not found", {"web"}, true},
      {404, "container web of ann not found", {"ann"}, false},
      {404, "site \"a.test\" not found", {"a.test"}, true},
      {404, "Site a.test Not Found", {"a.test"}, true},
      {404, "unknown operation \"user.delete\"", {"ann"}, false},
      {404, "unknown operation \"ann\"", {"\"ann\""}, false},
      {404, "no such endpoint: POST /v1/op/site.remove", {"such"}, false},
      {404, "database engine mysql is not installed", {"engine", "mysql"}, false},
      {404, "user ann is missing", {"ann"}, false},
      {404, "ann", {"ann"}, false},
      {404, "user ann not found", {""}, false},
      {500, "user ann not found", {"ann"}, false},
      {409, "database ann_shop does not exist", {"ann_shop"}, false},
  };
  for (const auto& c : cases) {
    client::Error refusal(c.status, c.message);
    bool gone = false;
    switch (c.names.size()) {
      case 1: gone = web::goneAlready(refusal, {c.names[0]}); break;
      default: gone = web::goneAlready(refusal, {c.names[0], c.names[1]}); break;
    }
    EXPECT_EQ(gone, c.gone) << c.status << " " << c.message;
    // The refusal as the client hands it on, wrapped in context.
    auto wrapped = Error::wrap("drop", std::make_exception_ptr(refusal));
    EXPECT_EQ(web::goneAlready(wrapped, {c.names[0]}), c.names.size() == 1 && c.gone) << "wrapped: " << c.message;
  }
  EXPECT_FALSE(web::goneAlready(Error("user ann not found"), {"ann"})) << "not the agent's answer";
}

struct Removals : DBPanel {
  Removals() {
    start(agentConfig(), {.agent = true, .box = true});
    exec("UPDATE packages SET db_engines = '{postgresql,mysql}', max_mysql_dbs = 5");
  }
  std::string admin = user("root", "admin");
  std::string ann = customer("ann");

  // ann's database "ann_shop", made as its page makes it.
  std::string shop() { return db(ann, "mysql", "shop"); }
  std::string login(const std::string& db, const std::string& suffix) {
    EXPECT_EQ(as(ann).post("/databases/" + db + "/users/new", {{"suffix", suffix}}).code, 200);
    return q("SELECT id FROM database_users WHERE name = 'ann_" + suffix + "'");
  }
};

// An agent that lacks the removal's operation answers 404 "unknown
// operation": nothing was removed, so the row stays and the page says so.
TEST_F(Removals, AnUnknownOperationRemovesNothing) {
  auto gone = customer("gone");
  auto site = this->site(ann, "a.test", true);
  auto db = shop();
  auto app = login(db, "app");
  struct Case {
    std::string op, target;
    Pairs form;
    std::string rows;
  };
  const Case cases[] = {
      {"user.delete", "/users/" + gone + "/delete", {{"confirm", "gone"}},
       "SELECT count(*) FROM users WHERE username = 'gone'"},
      {"site.remove", "/sites/" + site + "/delete", {{"confirm", "a.test"}},
       "SELECT count(*) FROM domains WHERE name = 'a.test'"},
      {"db.drop", "/databases/" + db + "/delete", {{"confirm", "ann_shop"}},
       "SELECT count(*) FROM user_databases WHERE name = 'ann_shop'"},
      {"db.user.drop", "/databases/" + db + "/users/" + app + "/delete", {},
       "SELECT count(*) FROM database_users WHERE name = 'ann_app'"},
  };
  for (const auto& c : cases) {
    const std::string unknown = "unknown operation \"" + c.op + "\"";
    sim.fail(c.op, {.status = 404, .msg = unknown, .times = 1});
    auto r = as(admin).post(c.target, c.form);
    EXPECT_EQ(r.flash().rfind("error|", 0), 0u) << c.op << ": " << r.flash();
    EXPECT_NE(r.flash().find(unknown + " (HTTP 404)"), std::string::npos) << c.op << ": " << r.flash();
    EXPECT_EQ(q(c.rows), "1") << c.op << ": the row stays";
    EXPECT_EQ(q("SELECT count(*) FROM journal"), "0") << c.op;
  }
  EXPECT_TRUE(sim.state()["databases"]["mysql"].contains("ann_shop"));
  EXPECT_TRUE(sim.state()["db_users"]["mysql"].contains("ann_app"));
}

// A login whose removal went through at the host while its row could not
// go waits for the journal pass. Dropping its database meanwhile lists it,
// and the host refuses the whole drop for it (404 about that login): the
// database is dropped without it, with the other logins, and only then does
// its row go; the pass then finishes the login's removal.
TEST_F(Removals, ADatabaseWhoseListedLoginIsGoneIsDroppedAtTheHost) {
  auto db = shop();
  auto app = login(db, "app");
  login(db, "ro");
  breakTable("database_users", "DELETE");
  auto removed = as(ann).post("/databases/" + db + "/users/" + app + "/delete");
  EXPECT_EQ(removed.flash(), "error|The user was removed from the server but its record could not be.");
  exec("DROP TRIGGER broken ON database_users");
  EXPECT_FALSE(sim.state()["db_users"]["mysql"].contains("ann_app"));

  auto dropped = as(ann).post("/databases/" + db + "/delete", {{"confirm", "ann_shop"}});
  EXPECT_EQ(dropped.flash(), "ok|Dropped database ann_shop.");
  EXPECT_EQ(sim.last("db.drop"), json({{"engine", "mysql"}, {"name", "ann_shop"}, {"users", {"ann_ro"}}}))
      << "asked again without the login the host reported missing";
  auto host = sim.state();
  EXPECT_FALSE(host["databases"]["mysql"].contains("ann_shop"));
  EXPECT_EQ(host["db_users"]["mysql"], json::object());
  EXPECT_EQ(q("SELECT count(*) FROM user_databases"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM database_users"), "0");

  // The login's removal: its database is gone at the host, with every login
  // it had on record.
  EXPECT_EQ(q("SELECT string_agg(change || ' ' || step, ', ') FROM journal"), "database.user_delete db.user.drop");
  exec("UPDATE journal SET updated_at = now() - interval '1 minute'");
  auto pass = web::JournalOnce(*s, ctx);
  EXPECT_EQ(pass.Ended, 1);
  EXPECT_EQ(q("SELECT count(*) FROM journal"), "0");
  EXPECT_EQ(audits("journal.finish").size(), 1u);
}

// The pass meets the same when it finishes a drop that was cut off.
TEST_F(Removals, APassFinishingADropLeavesOutTheLoginsTheHostLacks) {
  auto db = shop();
  login(db, "app");
  login(db, "ro");
  // The host lost ann_app (as a removal whose row stayed leaves it); the
  // drop of the database was cut off before the host's part.
  sim.call("db.user.drop", {{"engine", "mysql"}, {"database", "ann_shop"}, {"user", "ann_app"}});
  exec("INSERT INTO journal (change, object_type, object_id, step, data, updated_at) VALUES ('database.delete', "
       "'database', '" + db + "', 'db.drop', '{\"engine\": \"mysql\", \"name\": \"ann_shop\", \"users\": "
       "[\"ann_app\", \"ann_ro\"]}', now() - interval '1 minute')");
  auto pass = web::JournalOnce(*s, ctx);
  EXPECT_EQ(pass.Ended, 1);
  auto host = sim.state();
  EXPECT_FALSE(host["databases"]["mysql"].contains("ann_shop"));
  EXPECT_EQ(host["db_users"]["mysql"], json::object());
  EXPECT_EQ(q("SELECT count(*) FROM user_databases"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM journal"), "0");
  EXPECT_EQ(audits("journal.finish").size(), 1u);
}

}  // namespace
