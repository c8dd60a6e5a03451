// The store and the host agree after any crash: the real panel is killed by
// SIGKILL while the stand-in sits on one step of a change, PostgreSQL is
// stopped while a refused change is undone, the panel is stopped by SIGTERM
// while a change waits on the agent. Every case ends with the store and the
// stand-in's state compared object by object (accounts, sites, mail domains,
// mailboxes, FTP logins, databases, database logins, apps, containers) and
// an empty journal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "base/strings.h"
#include "client/client.h"
#include "support/live.h"
#include "support/serve.h"

using namespace velqor;
using namespace live;
using json = nlohmann::json;

namespace {

std::string enc(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
    else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.insert(l);
  return out;
}

// The real panel, signed in as an administrator, with the stand-in's
// controls and both sides' objects at hand.
struct Panel : Serve {
  std::string cookie, csrf;
  client::Client control{sim.socket};

  std::string ownerID;  // the reseller "own1", who owns the sites and databases
  explicit Panel(std::vector<std::string> extra = {}) : Serve(std::move(extra)) {
    EXPECT_TRUE(listening()) << allLogs();
    cookie = session("h", &csrf);
    auto pkg = sql(
        "INSERT INTO packages (kind, name, max_domains, max_sites, max_email_accounts, max_ftp_accounts, "
        "max_customers, db_engines, max_postgresql_dbs, max_mysql_dbs) VALUES ('reseller', 'big', 2000, 2000, 100, "
        "100, 100, '{postgresql,mysql}', 100, 100) RETURNING id");
    auto f = reseller("own1");
    f.emplace_back("package_id", pkg.substr(0, pkg.find('\n')));
    auto made = post("/users/new", f);
    EXPECT_EQ(made.status, 200) << made.body;
    ownerID = userID("own1");
  }

  // A form post of the signed-in administrator.
  Reply post(const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields,
             Clock::duration limit = 30s) {
    std::string body = "_csrf=" + enc(csrf);
    for (const auto& [k, v] : fields) body += "&" + k + "=" + enc(v);
    return fetch(port, "POST", target, cookie, body, limit);
  }
  std::future<Reply> postLater(const std::string& target, std::vector<std::pair<std::string, std::string>> fields,
                               Clock::duration limit = 60s) {
    return std::async(std::launch::async, [this, target, fields, limit] { return post(target, fields, limit); });
  }
  json sim_(const std::string& name, const json& payload) {
    return control.Call(Context::background(), "sim." + name, payload);
  }
  void slow(const std::string& op, int ms) { sim_("slow", {{"op", op}, {"ms", ms}}); }
  void unslow(const std::string& op) { sim_("slow", {{"op", op}, {"clear", true}}); }
  void refuse(const std::string& op, int status = 500) {
    sim_("fail", {{"op", op}, {"status", status}, {"message", "refused for the test"}, {"times", 1}});
  }
  json state() { return sim_("state", json::object()); }
  // The agent refuses op while PostgreSQL stops under the request, so the
  // undo of the refused change finds no store; the answer must still not
  // report the change as made (the form again, or an error flash).
  void refusedWhileTheStoreGoesDown(const std::string& op, const std::string& target,
                                    const std::vector<std::pair<std::string, std::string>>& form) {
    refuse(op);
    slow(op, 1500);
    auto answer = postLater(target, form);
    std::this_thread::sleep_for(300ms);
    pgc.stop();
    auto r = answer.get();
    std::string flash;
    str::base64URLDecode(r.cookie("velqor_flash"), flash);
    EXPECT_TRUE(r.status == 422 || (r.status == 303 && flash.rfind("error|", 0) == 0))
        << r.status << " " << flash << r.body;
    unslow(op);
    pgc.start();
  }
  // Waits until the stand-in has a request of op whose payload has key = value.
  bool arrived(const std::string& op, const std::string& key, const std::string& value) {
    for (int i = 0; i < 500; i++, std::this_thread::sleep_for(20ms)) {
      try {
        auto last = sim_("last", {{"op", op}});
        if (last["payload"].value(key, "") == value) return true;
      } catch (const client::Error&) {  // none yet
      }
    }
    return false;
  }
  std::string sql(const std::string& q) { return pgc.psql(q, "panel"); }
  // The first line of a query's output.
  std::string sql1(const std::string& q) {
    auto out = sql(q);
    return out.substr(0, out.find('\n'));
  }
  // Waits until the journal pass has ended every entry.
  bool journalEmpty(Clock::duration limit = 30s) {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(100ms))
      if (sql("SELECT count(*) FROM journal") == "0\n") return true;
    return false;
  }

  // Store and host, object by object.
  void expectAgree() {
    auto st = state();
    std::set<std::string> host;
    for (const auto& [name, _] : st["users"].items()) host.insert(name);
    EXPECT_EQ(lines(sql("SELECT username FROM users WHERE role <> 'admin'")), host) << "accounts";
    EXPECT_EQ(sql("SELECT username FROM users WHERE role <> 'admin' AND (linux_uid IS NULL OR home_dir IS NULL)"), "")
        << "accounts without their system user on record";
    host.clear();
    for (const auto& [name, _] : st["sites"].items()) host.insert(name);
    EXPECT_EQ(lines(sql("SELECT d.name FROM sites s JOIN domains d ON d.id = s.domain_id")), host) << "sites";
    host.clear();
    std::set<std::string> mailboxes;
    if (st["mail"].is_object()) {
      for (const auto& d : st["mail"]["domains"]) host.insert(d.get<std::string>());
      for (const auto& a : st["mail"]["accounts"]) mailboxes.insert(a["address"].get<std::string>());
    }
    EXPECT_EQ(lines(sql("SELECT name FROM domains WHERE mail_enabled")), host) << "mail domains";
    EXPECT_EQ(lines(sql("SELECT a.local_part || '@' || d.name FROM mail_accounts a JOIN domains d ON d.id = "
                        "a.domain_id WHERE d.mail_enabled")),
              mailboxes)
        << "mailboxes";
    host.clear();
    if (st["ftp"].is_array())
      for (const auto& a : st["ftp"]) host.insert(a["login"].get<std::string>());
    EXPECT_EQ(lines(sql("SELECT login FROM ftp_accounts")), host) << "FTP logins";
    host.clear();
    if (st["databases"].is_object())
      for (const auto& [engine, dbs] : st["databases"].items())
        for (const auto& [name, _] : dbs.items()) host.insert(engine + "/" + name);
    EXPECT_EQ(lines(sql("SELECT engine || '/' || name FROM user_databases")), host) << "databases";
    host.clear();
    if (st["db_users"].is_object())
      for (const auto& [engine, logins] : st["db_users"].items())
        if (logins.is_object())
          for (const auto& [name, login] : logins.items())
            host.insert(engine + "/" + name + " of " + login.value("database", ""));
    EXPECT_EQ(lines(sql("SELECT u.engine || '/' || u.name || ' of ' || d.name FROM database_users u JOIN "
                        "user_databases d ON d.id = u.database_id")),
              host)
        << "database logins";
    // Apps and containers, by owner and name.
    for (const std::string table : {"apps", "containers"}) {
      host.clear();
      if (st[table].is_object())
        for (const auto& [owner, named] : st[table].items())
          if (named.is_object())
            for (const auto& [name, _] : named.items()) host.insert(owner + "/" + name);
      EXPECT_EQ(lines(sql("SELECT u.username || '/' || w.name FROM " + table + " w JOIN users u ON u.id = w.user_id")),
                host)
          << table;
    }
    EXPECT_EQ(sql("SELECT change || ' ' || step FROM journal"), "") << "journal";
  }
  std::string userID(const std::string& name) {
    auto id = sql("SELECT id FROM users WHERE username = '" + name + "'");
    return id.empty() ? id : id.substr(0, id.size() - 1);
  }
  std::string domainID(const std::string& name) {
    auto id = sql("SELECT id FROM domains WHERE name = '" + name + "'");
    return id.empty() ? id : id.substr(0, id.size() - 1);
  }
  std::vector<std::pair<std::string, std::string>> site(const std::string& domain, const std::string& kind = "static",
                                                        bool mail = false) {
    std::vector<std::pair<std::string, std::string>> f = {
        {"owner", ownerID}, {"domain", domain}, {"kind", kind}, {"php_version", "8.2"}};
    if (mail) f.emplace_back("mail", "1");
    return f;
  }
  std::vector<std::pair<std::string, std::string>> container(const std::string& name) {
    return {{"owner", ownerID}, {"name", name},   {"image", "nginx:1.27"}, {"port", "80"}, {"volumes", ""},
            {"command", ""},    {"restart", "unless-stopped"}, {"memory", ""}, {"cpu", ""}, {"env", ""}};
  }
  std::vector<std::pair<std::string, std::string>> reseller(const std::string& name) {
    return {{"username", name}, {"role", "reseller"}, {"email", name + "@x.test"}, {"active", "1"}};
  }
};

// A change cut off by SIGKILL while the stand-in works on one of its
// steps, and what the start-up pass makes of it.
struct Cut {
  std::string name;
  std::function<void(Panel&)> before;                                      // what must exist first
  std::string op, key, value;                                              // the step it dies in
  std::function<std::vector<std::pair<std::string, std::string>>(Panel&)> form;
  std::function<std::string(Panel&)> target;  // where the form goes, once before ran
  std::function<void(Panel&)> after;          // what must hold once the pass ran
};

// A target that does not depend on what before made.
std::function<std::string(Panel&)> at(const std::string& target) {
  return [target](Panel&) { return target; };
}

}  // namespace

TEST(CrashFaults, KilledMidChangeStoreAndHostAgreeAfterTheStartupPass) {
  Panel s;
  auto created = [](const Reply& r) { return r.status == 303 || r.status == 200; };
  std::vector<Cut> cuts = {
      {"user.delete", [&](Panel& p) { ASSERT_TRUE(created(p.post("/users/new", p.reseller("gone1")))); },
       "user.delete", "username", "gone1",
       [](Panel&) { return std::vector<std::pair<std::string, std::string>>{{"confirm", "gone1"}}; },
       [](Panel& p) { return "/users/" + p.userID("gone1") + "/delete"; },
       [](Panel& p) { EXPECT_EQ(p.userID("gone1"), "") << "the deletion was finished"; }},
      {"php.apply of a PHP site", nullptr, "php.apply", "username", "own1",
       [](Panel& p) { return p.site("php.test", "php"); }, at("/sites/new"),
       [](Panel& p) {
         EXPECT_EQ(p.domainID("php.test"), "");
         // The name is free again: a new try goes through.
         auto again = p.post("/sites/new", p.site("php.test", "php"));
         EXPECT_EQ(again.status, 303) << again.body;
       }},
      {"user.create", nullptr, "user.create", "username", "new1", [](Panel& p) { return p.reseller("new1"); },
       at("/users/new"), [](Panel& p) {
         EXPECT_EQ(p.userID("new1"), "") << "undone: nobody saw its password";
         auto again = p.post("/users/new", p.reseller("new1"));
         EXPECT_EQ(again.status, 200) << again.body;
       }},
      {"mail of a new site", nullptr, "mail.sync", "", "",
       [](Panel& p) { return p.site("mail.test", "static", true); }, at("/sites/new"),
       [](Panel& p) {
         EXPECT_EQ(p.sql("SELECT mail_enabled FROM domains WHERE name = 'mail.test'"), "t\n") << "finished";
       }},
      {"mailbox creation", nullptr, "mail.sync", "", "",
       [](Panel& p) {
         return std::vector<std::pair<std::string, std::string>>{{"domain_id", p.domainID("mail.test")},
                                                                 {"local", "box1"},
                                                                 {"quota", "100"},
                                                                 {"password", "a long enough password 1"}};
       },
       at("/mail/accounts/new"),
       [](Panel& p) { EXPECT_EQ(p.sql("SELECT count(*) FROM mail_accounts"), "0\n") << "undone"; }},
      {"db.create", nullptr, "db.create", "name", "own1_shop",
       [](Panel& p) {
         return std::vector<std::pair<std::string, std::string>>{
             {"owner", p.ownerID}, {"engine", "postgresql"}, {"suffix", "shop"}};
       },
       at("/databases/new"), [](Panel& p) { EXPECT_EQ(p.sql("SELECT count(*) FROM user_databases"), "0\n"); }},
      // Removals: confirmed, so the pass finishes them; the host went ahead
      // with the held call after the panel died, so the pass finds it gone.
      {"site deletion", [](Panel& p) { ASSERT_EQ(p.post("/sites/new", p.site("bye.test")).status, 303); },
       "site.remove", "domain", "bye.test",
       [](Panel&) { return std::vector<std::pair<std::string, std::string>>{{"confirm", "bye.test"}}; },
       [](Panel& p) { return "/sites/" + p.domainID("bye.test") + "/delete"; },
       [](Panel& p) { EXPECT_EQ(p.domainID("bye.test"), "") << "the deletion was finished"; }},
      {"database deletion",
       [](Panel& p) {
         ASSERT_EQ(p.post("/databases/new", {{"owner", p.ownerID}, {"engine", "postgresql"}, {"suffix", "bye"}}).status,
                   200);
         auto id = p.sql1("SELECT id FROM user_databases WHERE name = 'own1_bye'");
         ASSERT_EQ(p.post("/databases/" + id + "/users/new", {{"suffix", "reader"}}).status, 200);
         ASSERT_EQ(p.sql1("SELECT name FROM database_users"), "own1_reader");
       },
       "db.drop", "name", "own1_bye",
       [](Panel&) { return std::vector<std::pair<std::string, std::string>>{{"confirm", "own1_bye"}}; },
       [](Panel& p) { return "/databases/" + p.sql1("SELECT id FROM user_databases WHERE name = 'own1_bye'") + "/delete"; },
       [](Panel& p) {
         EXPECT_EQ(p.sql("SELECT count(*) FROM user_databases"), "0\n") << "the deletion was finished";
         EXPECT_EQ(p.sql("SELECT count(*) FROM database_users"), "0\n") << "with its login";
       }},
      {"container creation", [](Panel& p) { p.sql("UPDATE packages SET max_containers = 10"); }, "container.apply",
       "name", "web", [](Panel& p) { return p.container("web"); }, at("/containers/new"),
       [](Panel& p) {
         EXPECT_EQ(p.sql("SELECT count(*) FROM containers"), "0\n") << "undone";
         auto again = p.post("/containers/new", p.container("web"));
         EXPECT_EQ(again.status, 303) << again.body;
       }},
  };
  for (auto& c : cuts) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before(s);
    auto target = c.target(s);
    s.slow(c.op, 1500);
    auto answer = s.postLater(target, c.form(s));
    ASSERT_TRUE(c.key.empty() ? (std::this_thread::sleep_for(400ms), true) : s.arrived(c.op, c.key, c.value))
        << answer.get().body;
    if (c.key.empty()) {
      ASSERT_EQ(answer.wait_for(0s), std::future_status::timeout) << answer.get().body;
    }
    s.kill9();
    EXPECT_EQ(answer.get().status, 0) << "the panel died before answering";
    s.unslow(c.op);
    // Back at once, while the stand-in still works on the step the panel
    // died in: the pass waits for it to settle.
    s.start();
    ASSERT_TRUE(s.listening()) << s.allLogs();
    ASSERT_TRUE(s.journalEmpty()) << s.sql("SELECT change, step, last_error FROM journal") << s.allLogs();
    s.expectAgree();
    c.after(s);
    s.expectAgree();
  }
  // Each resolution is in the audit trail.
  EXPECT_EQ(lines(s.sql("SELECT action || ' ' || (details::jsonb ->> 'change') FROM audit_log WHERE action LIKE 'journal.%'")),
            (std::set<std::string>{"journal.finish user.delete", "journal.undo site.create",
                                    "journal.undo user.create", "journal.finish site.create",
                                    "journal.undo mail.account_create", "journal.undo database.create",
                                    "journal.finish site.delete", "journal.finish database.delete",
                                    "journal.undo container.create"}));
}

// SIGKILL while the store writes a creation's journal entry (held there by
// a trigger): the row is written in the same transaction, so it goes with
// the entry. After the start-up pass no row stands without its object at
// the host, and the name is free for a new try.
TEST(CrashFaults, KilledWhileACreationIsPutOnRecordLeavesNoRow) {
  Panel s;
  ASSERT_EQ(s.post("/sites/new", s.site("mail.test", "static", true)).status, 303);
  struct Case {
    std::string name, target;
    std::vector<std::pair<std::string, std::string>> form;
    std::string rows;
  };
  const Case cases[] = {
      {"site", "/sites/new", s.site("held.test"), "SELECT count(*) FROM domains WHERE name = 'held.test'"},
      {"mailbox", "/mail/accounts/new",
       {{"domain_id", s.domainID("mail.test")}, {"local", "held"}, {"quota", "0"}, {"password", "a long enough password 4"}},
       "SELECT count(*) FROM mail_accounts WHERE local_part = 'held'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.sql("CREATE OR REPLACE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN PERFORM pg_sleep(2); "
          "RETURN NEW; END'; CREATE TRIGGER hold BEFORE INSERT ON journal FOR EACH ROW EXECUTE FUNCTION hold()");
    auto answer = s.postLater(c.target, c.form);
    bool held = false;
    for (int i = 0; i < 250 && !held; i++, std::this_thread::sleep_for(20ms))
      held = s.sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'") != "0\n";
    ASSERT_TRUE(held) << answer.get().body;
    s.kill9();
    EXPECT_EQ(answer.get().status, 0) << "the panel died before answering";
    // Waits for the held transaction to end with its client gone.
    s.sql("DROP TRIGGER hold ON journal");
    s.start();
    ASSERT_TRUE(s.listening()) << s.allLogs();
    ASSERT_TRUE(s.journalEmpty()) << s.sql("SELECT change, step, last_error FROM journal") << s.allLogs();
    EXPECT_EQ(s.sql(c.rows), "0\n");
    s.expectAgree();
    auto again = s.post(c.target, c.form);
    EXPECT_TRUE(again.status == 303 || again.status == 200) << again.body;
    EXPECT_EQ(s.sql(c.rows), "1\n");
    s.expectAgree();
  }
}

// A removal whose object the host no longer has counts as done, so that a
// retry finishes what a crash left half done.
TEST(CrashFaults, RemovalsOfWhatTheHostNoLongerHasFinish) {
  Panel s;
  ASSERT_EQ(s.post("/users/new", s.reseller("half1")).status, 200);
  ASSERT_EQ(s.post("/sites/new", s.site("half.test")).status, 303);
  ASSERT_EQ(s.post("/databases/new", {{"owner", s.ownerID}, {"engine", "mysql"}, {"suffix", "half"}}).status, 200);
  ASSERT_EQ(s.post("/databases/new", {{"owner", s.ownerID}, {"engine", "postgresql"}, {"suffix", "halfl"}}).status, 200);
  const auto withLogin = s.sql1("SELECT id FROM user_databases WHERE name = 'own1_halfl'");
  ASSERT_EQ(s.post("/databases/" + withLogin + "/users/new", {{"suffix", "halfro"}}).status, 200);
  // The host's side went before the panel's: as a crash between the two leaves it.
  s.control.Call(Context::background(), "user.delete", {{"username", "half1"}, {"parent", ""}, {"remove_files", true}});
  s.control.Call(Context::background(), "site.remove", {{"domain", "half.test"}});
  s.control.Call(Context::background(), "db.drop", {{"engine", "mysql"}, {"name", "own1_half"}, {"users", nullptr}});
  s.control.Call(Context::background(), "db.drop",
                 {{"engine", "postgresql"}, {"name", "own1_halfl"}, {"users", {"own1_halfro"}}});
  s.sim_("fail", {{"op", "site.remove"}, {"status", 404}, {"message", "site half.test not found"}, {"times", 1}});

  auto user = s.post("/users/" + s.userID("half1") + "/delete", {{"confirm", "half1"}});
  EXPECT_EQ(user.header("Location"), "/users");
  auto site = s.post("/sites/" + s.domainID("half.test") + "/delete", {{"confirm", "half.test"}});
  EXPECT_EQ(site.header("Location"), "/sites");
  auto dbID = s.sql("SELECT id FROM user_databases WHERE name = 'own1_half'");
  auto db = s.post("/databases/" + dbID.substr(0, dbID.size() - 1) + "/delete", {{"confirm", "own1_half"}});
  EXPECT_EQ(db.header("Location"), "/databases");
  // A database whose login is on record: the host answers 404 for the
  // database itself ("database own1_halfl does not exist"), which is the
  // end of the drop; it is not asked again without the login.
  db = s.post("/databases/" + withLogin + "/delete", {{"confirm", "own1_halfl"}});
  EXPECT_EQ(db.header("Location"), "/databases");
  EXPECT_EQ(s.sim_("last", {{"op", "db.drop"}})["payload"],
            (json{{"engine", "postgresql"}, {"name", "own1_halfl"}, {"users", {"own1_halfro"}}}));
  EXPECT_EQ(s.sql("SELECT count(*) FROM user_databases"), "0\n");
  EXPECT_EQ(s.sql("SELECT count(*) FROM database_users"), "0\n");
  s.expectAgree();
}

// PostgreSQL stops while a change the agent refused is undone: the rows
// stay for now, but the refused mailbox never goes live, and once the store
// is back the journal pass takes both back; the names are free again.
TEST(CrashFaults, RefusedChangesWhoseUndoFindsNoStoreAreUndoneLater) {
  Panel s;
  ASSERT_EQ(s.post("/sites/new", s.site("mail.test", "static", true)).status, 303);
  auto mailDomain = s.domainID("mail.test");
  struct Case {
    std::string name, op, target;
    std::vector<std::pair<std::string, std::string>> form;
  };
  std::vector<Case> cases = {
      {"site", "site.apply", "/sites/new", s.site("refused.test")},
      {"mailbox", "mail.sync", "/mail/accounts/new",
       {{"domain_id", mailDomain}, {"local", "refused"}, {"quota", "0"}, {"password", "a long enough password 2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.refusedWhileTheStoreGoesDown(c.op, c.target, c.form);
    // Another change pushes the whole mail configuration: the refused
    // mailbox is not in it, whether the pass has run yet or not.
    ASSERT_EQ(s.post("/mail/accounts/new", {{"domain_id", mailDomain},
                                            {"local", "other" + c.name},
                                            {"quota", "0"},
                                            {"password", "a long enough password 3"}})
                  .status,
              200);
    for (const auto& a : s.state()["mail"]["accounts"]) EXPECT_NE(a["address"], "refused@mail.test");
    ASSERT_TRUE(s.journalEmpty()) << s.sql("SELECT change, step, last_error FROM journal") << s.allLogs();
    s.expectAgree();
  }
  EXPECT_EQ(s.domainID("refused.test"), "");
  EXPECT_EQ(s.post("/sites/new", s.site("refused.test")).status, 303) << "the name is free again";
  s.expectAgree();
}

// SIGTERM while a change waits on the agent for longer than the 10 s grace:
// the request gets its answer and the process ends cleanly. The FTP push
// goes out as ordered text, through the other way of calling the agent.
TEST(CrashFaults, StopWaitsForRequestsInsideAgentCalls) {
  Panel s;
  using Form = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name, op, key, value, target;
    std::function<Form(Panel&)> form;
  };
  const Case cases[] = {
      {"site creation", "site.apply", "domain", "slow.test", "/sites/new", [](Panel& p) { return p.site("slow.test"); }},
      {"FTP login", "ftp.sync", "", "", "/ftp/new",
       [](Panel& p) { return Form{{"owner", p.ownerID}, {"suffix", "slow"}, {"dir", "public_html"}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (s.pid < 0) {
      s.start();
      ASSERT_TRUE(s.listening()) << s.allLogs();
    }
    s.slow(c.op, 12500);
    auto answer = s.postLater(c.target, c.form(s), 60s);
    if (c.key.empty()) {
      std::this_thread::sleep_for(1s);
      ASSERT_EQ(answer.wait_for(0s), std::future_status::timeout) << answer.get().body;
    } else {
      ASSERT_TRUE(s.arrived(c.op, c.key, c.value)) << answer.get().body;
    }
    auto t0 = Clock::now();
    ::kill(s.pid, SIGTERM);
    // New connections are refused at once.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(fetch(s.port, "GET", "/login").status, 0);
    auto r = answer.get();
    EXPECT_TRUE(r.status == 303 || r.status == 200) << r.status << " " << r.body;
    EXPECT_EQ(s.wait(30s), 0) << s.allLogs();
    EXPECT_GT(Clock::now() - t0, 10s);
    s.pid = -1;
    s.unslow(c.op);
    s.expectAgree();
  }
}

// The figure: the start-up pass over 1,000 entries left by a crash (PHP
// sites cut off before their virtual host stood), each undone at the agent
// and in the store, with its audit line.
TEST(CrashFaults, StartupPassWithAThousandEntries) {
  Panel s;
  s.kill9();
  s.sql("INSERT INTO domains (user_id, name) SELECT '" + s.ownerID +
        "', 'cut' || i || '.test' FROM generate_series(1, 1000) i");
  s.sql("INSERT INTO sites (domain_id, kind) SELECT id, 'static' FROM domains");
  s.sql("INSERT INTO journal (change, object_type, object_id, step, data) SELECT 'site.create', 'domain', id::text, "
        "'site.apply', jsonb_build_object('domain', name::text) FROM domains");
  s.sql("UPDATE journal SET updated_at = now() - interval '1 minute'");  // the crash was a while ago
  auto t0 = Clock::now();
  s.start();
  ASSERT_TRUE(s.journalEmpty(120s)) << s.allLogs();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  std::smatch m;
  auto logs = s.allLogs();
  std::regex re("msg=\"journal pass\" entries=1000 ended=1000 left=0 running=0 settling=0 ms=([0-9]+)");
  ASSERT_TRUE(std::regex_search(logs, m, re)) << logs;
  std::printf("start-up pass over 1,000 journal entries: %s ms (panel start to empty journal: %lld ms)\n",
              m[1].str().c_str(), static_cast<long long>(took));
  EXPECT_EQ(s.sql("SELECT count(*) FROM audit_log WHERE action = 'journal.undo'"), "1000\n");
  s.expectAgree();
}

// PostgreSQL stops while refused creations are undone, and once it is back
// it still refuses to delete those rows (a trigger), so they wait for the
// journal pass; the agent refuses the removals too, so that whatever a job
// sent stays at the host to be seen. Meanwhile the jobs and pushes that send
// whole sets run: sites and apps written again after a template change (at
// start), the panel-domain list after another site's creation, the remote
// database rules. None of them makes a waiting row live at the host; once
// the rows can go, the pass undoes them and store and host agree.
TEST(CrashFaults, RowsWaitingForTheirUndoStayOutOfJobsAndPushes) {
  Panel s({"-web-ipv4", "192.0.2.10"});
  using Form = std::vector<std::pair<std::string, std::string>>;
  auto app = [&](const std::string& name) {
    return Form{{"owner", s.ownerID}, {"name", name}, {"runtime", "node"}, {"workdir", "app"},
                {"command", "/usr/bin/node\nserver.js"}};
  };
  s.sql("UPDATE packages SET max_apps = 10");
  ASSERT_EQ(s.post("/sites/new", s.site("live.test")).status, 303);
  auto made = s.post("/apps/new", app("running"));
  ASSERT_EQ(made.status, 303) << made.body;
  made = s.post("/databases/new", {{"owner", s.ownerID}, {"engine", "postgresql"}, {"suffix", "shop"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const auto dbID = s.sql1("SELECT id FROM user_databases WHERE name = 'own1_shop'");
  ASSERT_EQ(s.post("/databases/" + dbID + "/users/new", {{"suffix", "kept"}}).status, 200);
  s.sql("CREATE FUNCTION kept() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RAISE EXCEPTION ''disk full''; END'");
  const std::vector<std::pair<std::string, std::string>> held = {
      {"domains", "refused.test"}, {"apps", "refused"}, {"database_users", "own1_refused"}};
  for (const auto& [table, name] : held)
    s.sql("CREATE TRIGGER kept BEFORE DELETE ON " + table + " FOR EACH ROW WHEN (OLD.name = '" + name +
          "') EXECUTE FUNCTION kept()");

  struct Case {
    std::string name, op, target;
    Form form;
  };
  const std::vector<Case> cases = {
      {"site", "site.apply", "/sites/new", s.site("refused.test")},
      {"app", "app.apply", "/apps/new", app("refused")},
      {"database login", "db.user.create", "/databases/" + dbID + "/users/new", {{"suffix", "refused"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.refusedWhileTheStoreGoesDown(c.op, c.target, c.form);
  }
  EXPECT_EQ(s.sql("SELECT change FROM journal ORDER BY id"),
            "site.create\napp.create\ndatabase.user_create\n");
  const std::vector<std::string> removals = {"site.remove", "app.remove", "db.user.drop"};
  for (const auto& op : removals) s.sim_("fail", {{"op", op}, {"status", 503}, {"message", "away for the test"}});

  // New templates at the host, and a new start: the re-apply jobs run at once.
  s.sim_("state", {{"site_vhost", "4"}, {"app_unit_template", 3}});
  s.kill9();
  s.start();
  ASSERT_TRUE(s.listening()) << s.allLogs();
  auto logged = [&](const std::string& text) {
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(100ms))
      if (s.allLogs().find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(logged("1 of 2 sites wait for the journal pass")) << s.allLogs();
  EXPECT_TRUE(logged("1 of 2 apps wait for the journal pass")) << s.allLogs();
  // Another site: its alias certificate and the whole alias list go out.
  ASSERT_EQ(s.post("/sites/new", s.site("other.test")).status, 303);
  auto listed = [&] {
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      auto st = s.state();
      if (st["panel_domains"].is_object())
        for (const auto& d : st["panel_domains"]["domains"])
          if (d == "other.test") return st;
    }
    return json();
  }();
  ASSERT_FALSE(listed.is_null()) << s.allLogs();
  // The remote rules of every database go out.
  ASSERT_EQ(s.post("/engines/postgresql/remote", {{"remote", "1"}}).header("Location"), "/engines");

  // The host has every object but the waiting ones.
  auto st = s.state();
  std::set<std::string> host;
  for (const auto& [name, _] : st["sites"].items()) host.insert(name);
  EXPECT_EQ(host, (std::set<std::string>{"live.test", "other.test"})) << "sites";
  EXPECT_EQ(lines(s.sql("SELECT d.name FROM sites s JOIN domains d ON d.id = s.domain_id")),
            (std::set<std::string>{"live.test", "other.test", "refused.test"}));
  host.clear();
  for (const auto& d : st["panel_domains"]["domains"]) host.insert(d.get<std::string>());
  EXPECT_EQ(host, (std::set<std::string>{"live.test", "other.test"})) << "panel aliases";
  EXPECT_FALSE(st["certs"].contains("panel.refused.test"));
  host.clear();
  for (const auto& [name, _] : st["apps"]["own1"].items()) host.insert(name);
  EXPECT_EQ(host, (std::set<std::string>{"running"})) << "apps";
  host.clear();
  for (const auto& rule : st["db_remote"]["postgresql"]["rules"])
    for (const auto& u : rule.value("users", json::array())) host.insert(u["name"].get<std::string>());
  EXPECT_EQ(host, (std::set<std::string>{"own1_kept"})) << "remote database users";

  // The rows can go now: the pass undoes them.
  for (const auto& [table, name] : held) s.sql("DROP TRIGGER kept ON " + table);
  for (const auto& op : removals) s.sim_("fail", {{"op", op}, {"clear", true}});
  ASSERT_TRUE(s.journalEmpty(90s)) << s.sql("SELECT change, step, last_error FROM journal") << s.allLogs();
  s.expectAgree();
  EXPECT_EQ(s.sql("SELECT name FROM apps ORDER BY name"), "running\n");
  EXPECT_EQ(s.sql("SELECT name FROM database_users ORDER BY name"), "own1_kept\n");
  EXPECT_EQ(s.post("/sites/new", s.site("refused.test")).status, 303) << "the name is free again";
  s.expectAgree();
}
