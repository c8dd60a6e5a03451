// Signed-in requests are answered from what the panel keeps in memory of
// their session, user and package, and every change of those takes effect
// on the very next request in the panel that made it. A second panel process
// on the same database learns of it from the same announcement, which its
// requests read from the listener's socket themselves; but the database
// sends it to each listener on its own, and under load it can reach the
// second process's socket after the writer's answer, so there the change
// must hold within a short bound (the wait below), not on a request raced
// against the announcement.
#include <thread>

#include "web/panel.h"

using namespace paneltest;
using namespace std::chrono_literals;

namespace {

// Waits up to 5 s for cond.
bool eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

struct SignedIn : Panel {
  // A second panel process on the same database: a store and a pool of its own.
  std::shared_ptr<store::Store> st2 = store::New(store::Connect(ctx, dsn, 4));
  std::unique_ptr<web::Server> s2;

  void both() {
    start();
    s2 = web::New(st2, nullptr, nullptr, logs.logger, {});
  }
  // Both panels answer tok's requests from memory.
  void warm(const std::string& tok) {
    ASSERT_EQ(with(tok, *s).get("/").code, 200);
    ASSERT_EQ(with(tok, *s2).get("/").code, 200);
    ASSERT_TRUE(eventually([&] { return st->SignedInCached() && st2->SignedInCached(); }));
  }
};

// While a panel follows the changes, a signed-in page reads nothing of its
// session again: a change made behind the announcements' back (the trigger
// off) is not seen, and the same change announced is.
TEST_F(SignedIn, ServedFromMemoryUntilAChangeIsAnnounced) {
  both();
  auto ann = user("ann");
  auto tok = session(ann);
  warm(tok);
  for (auto* srv : {s.get(), s2.get()}) EXPECT_EQ(with(tok, *srv).get("/").code, 200);
  testdb::exec(dsn, "ALTER TABLE users DISABLE TRIGGER users_signed_in; UPDATE users SET theme = 'dark';"
                    "ALTER TABLE users ENABLE TRIGGER users_signed_in");
  for (auto* srv : {s.get(), s2.get()}) EXPECT_FALSE(with(tok, *srv).get("/").has("data-theme=\"dark\""));
  st->SetTheme(ctx, ann, "dark");
  for (auto* srv : {s.get(), s2.get()}) EXPECT_TRUE(with(tok, *srv).get("/").has("data-theme=\"dark\""));
}

// Every change of what a signed-in request reads about itself, made through
// the first panel, holds on the very next request to either panel.
TEST_F(SignedIn, EveryChangeHoldsOnTheNextRequestInBothProcesses) {
  both();
  auto root = user("root", "admin");
  store::Package pkg;
  pkg.Name = "files";
  pkg.Kind = "customer";
  pkg.AllowFilebrowser = true;
  auto cust = customer("cust");
  auto files = st->CreatePackage(ctx, pkg);
  exec("UPDATE users SET package_id = '" + files + "' WHERE id = '" + cust + "'");

  auto signedOut = [](const Result& r) { return r.code == 303 && r.header.get("Location") == "/login"; };
  struct Case {
    std::string name;
    std::string who;                                   // whose session
    std::string path;                                  // asked before and after
    std::function<void(const std::string& tok)> change;  // through the first panel
    std::function<bool(const Result&)> before, after;
  };
  auto ok = [](const Result& r) { return r.code == 200; };
  auto forbidden = [](const Result& r) { return r.code == 403; };
  const std::vector<Case> cases = {
      {"sign-out", cust, "/", [&](const std::string& tok) { with(tok).post("/logout"); }, ok, signedOut},
      {"session ended from the list", cust, "/",
       [&](const std::string& tok) {
         auto other = session(cust);
         auto id = q("SELECT id FROM sessions WHERE token_hash = sha256(convert_to('" + tok + "', 'UTF8'))");
         ASSERT_EQ(with(other).post("/account/sessions/" + id + "/end").code, 303);
       },
       ok, signedOut},
      {"password change signs out elsewhere", cust, "/",
       [&](const std::string&) {
         st->SetPasswordHash(ctx, cust, "new");
         st->DeleteUserSessions(ctx, cust);
       },
       ok, signedOut},
      {"disabled", cust, "/", [&](const std::string&) { st->SetUserActive(ctx, cust, false); }, ok, signedOut},
      {"theme", cust, "/", [&](const std::string& tok) { with(tok).post("/account/theme", {{"theme", "dark"}}); },
       [](const Result& r) { return !r.has("data-theme=\"dark\""); },
       [](const Result& r) { return r.has("data-theme=\"dark\""); }},
      {"package loses the file browser", cust, "/files",
       [&](const std::string&) {
         auto p = st->PackageByID(ctx, files);
         p.AllowFilebrowser = false;
         st->UpdatePackage(ctx, p);
       },
       [](const Result& r) { return r.code != 403; }, forbidden},
      {"impersonation", root, "/users",
       [&](const std::string& tok) { ASSERT_EQ(with(tok).post("/users/" + cust + "/impersonate").code, 303); }, ok,
       forbidden},
      {"deleted", cust, "/", [&](const std::string&) { st->DeleteUser(ctx, cust); }, ok, signedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != "deleted") st->SetUserActive(ctx, cust, true);  // after "disabled"
    auto tok = session(c.who);
    warm(tok);
    EXPECT_TRUE(c.before(with(tok, *s).get(c.path)));
    EXPECT_TRUE(c.before(with(tok, *s2).get(c.path)));
    c.change(tok);
    EXPECT_TRUE(c.after(with(tok, *s).get(c.path)));
    EXPECT_TRUE(eventually([&] { return c.after(with(tok, *s2).get(c.path)); }));
  }
}

// The other way round: a change made by the second panel holds on the next
// request to the first; and an impersonation stopped there too.
TEST_F(SignedIn, ChangesOfTheSecondProcessHoldInTheFirst) {
  both();
  auto root = user("root", "admin");
  auto cust = user("cust");
  auto tok = session(root);
  warm(tok);
  ASSERT_EQ(with(tok, *s2).post("/users/" + cust + "/impersonate").code, 303);
  EXPECT_TRUE(eventually([&] { return with(tok, *s).get("/users").code == 403; }));
  ASSERT_EQ(with(tok, *s2).post("/impersonate/stop").code, 303);
  EXPECT_TRUE(eventually([&] { return with(tok, *s).get("/users").code == 200; }));
  ASSERT_EQ(with(tok, *s2).post("/logout").code, 303);
  EXPECT_TRUE(eventually([&] { return with(tok, *s).get("/").code == 303; }));
}

// When the channel's connection breaks, reads go to the database (a change
// is then seen without an announcement) until the listener is back.
TEST_F(SignedIn, ReadsTheDatabaseWhileTheListenerIsDown) {
  both();
  auto ann = user("ann");
  auto tok = session(ann);
  warm(tok);
  exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'velqor_signed_in_listener' "
       "AND datname = current_database()");
  testdb::exec(dsn, "ALTER TABLE users DISABLE TRIGGER users_signed_in; UPDATE users SET theme = 'dark';"
                    "ALTER TABLE users ENABLE TRIGGER users_signed_in");
  EXPECT_TRUE(eventually([&] { return with(tok, *s).get("/").has("data-theme=\"dark\""); }));
  EXPECT_TRUE(eventually([&] { return st->SignedInCached(); }));
  EXPECT_TRUE(with(tok, *s).get("/").has("data-theme=\"dark\""));
  EXPECT_TRUE(logs.has("database listener failed"));
  EXPECT_TRUE(logs.waitFor("database listener connected again", 5s));
}

}  // namespace
