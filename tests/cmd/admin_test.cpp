// create-admin and reset-2fa against a real PostgreSQL: their output lines,
// what they store, and their failures.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <pqxx/pqxx>
#include <sstream>

#include "auth/auth.h"
#include "cli.h"
#include "runmain.h"
#include "store/store.h"
#include "support/testdb.h"

using namespace velqor;
using namespace velqor::cmd;
using cmdtest::runMain;

namespace {


// Runs the create-admin and reset-2fa subcommands through runMain and compares exit code, output
// and error text with what is expected. It then opens the same database through the store, or
// directly with SQL, to see what was written. file() supplies the password files: it writes the
// given bytes to a temporary file and returns its path. The tables of cases run in order against
// one database, so an account must exist before the case that collides with it or resets it.
std::string file(const std::string& content) {
  // The counter keeps the names apart within a process, and the process id does so between test
  // processes that run at the same time.
  static int n = 0;
  auto p = std::filesystem::temp_directory_path() /
           ("velqor-pw-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

}  // namespace

TEST(CreateAdmin, OutputAndStoredAccount) {
  auto dsn = testdb::createEmpty();  // the subcommand migrates it
  auto r = runMain({"create-admin", "-db-dsn", dsn, "-username", "Alice", "-email", "Alice@Example.test"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string id, password;
  // FullMatch covers the whole output, so an extra line would fail. The two groups capture the id
  // and the 20-character password for the checks below.
  ASSERT_TRUE(RE2::FullMatch(r.out,
                             R"(Administrator created: Alice \(id ([0-9a-f-]{36})\)\nPassword \(shown once\): (\S{20})\n)",
                             &id, &password))
      << r.out;
  auto ctx = Context::background();
  auto st = store::New(store::Connect(ctx, dsn, 1));
  auto u = st->UserByID(ctx, id);
  // The name is stored in lower case although the output repeats it as typed, while the e-mail
  // address keeps its capitals.
  EXPECT_EQ(u.Username, "alice");
  EXPECT_EQ(u.Email, "Alice@Example.test");
  EXPECT_EQ(u.Role, "admin");
  EXPECT_TRUE(u.IsActive);
  // Verifying the printed password against the stored hash shows that the administrator was given
  // the one that works.
  EXPECT_TRUE(auth::VerifyPassword(password, u.PasswordHash));
  EXPECT_TRUE(u.PasswordHash.starts_with("$argon2id$"));

  // A password from a file: trailing CR and LF go, nothing else; it is never printed.
  r = runMain({"create-admin", "-db-dsn", dsn, "-username", "bob", "-email", "bob@example.test", "-password-file",
               file(" twelve chars+\r\n\r\n")});
  ASSERT_EQ(r.code, 0) << r.err;
  // This pattern has no password line, and since it must match the whole output, a printed
  // password would fail it.
  EXPECT_TRUE(RE2::FullMatch(r.out, R"(Administrator created: bob \(id [0-9a-f-]{36}\)\n)")) << r.out;
  // The leading blank is part of the password; what remains after the line ends are cut is 14
  // characters, above the minimum of 12.
  EXPECT_TRUE(auth::VerifyPassword(" twelve chars+", st->UserByLogin(ctx, "bob").PasswordHash));
  {
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    // Neither of the two accounts created above left an entry in the audit log.
    EXPECT_EQ(tx.exec1("SELECT count(*) FROM audit_log")[0].as<int>(), 0);
  }
}

TEST(CreateAdmin, Failures) {
  auto dsn = testdb::createMigrated();
  // Creates a file and removes it again to get a path that does not exist, which the expected
  // message then quotes.
  auto missing = file("");
  std::filesystem::remove(missing);
  struct Case {
    std::string name;
    // The password cases sit just outside the limits. "elevenchars\n" is 12 bytes but 11
    // characters once the line end is cut, so it is refused only if the cut comes before the
    // length check; 129 is one above the maximum.
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no user name", {"-email", "a@example.test"}, "velqor-web: --username and --email are required\n"},
      {"no e-mail", {"-username", "a"}, "velqor-web: --username and --email are required\n"},
      {"short file password", {"-username", "a", "-email", "a@x.test", "-password-file", file("elevenchars\n")},
       "velqor-web: password must be at least 12 characters\n"},
      {"long file password", {"-username", "a", "-email", "a@x.test", "-password-file", file(std::string(129, 'p'))},
       "velqor-web: password must be at most 128 characters\n"},
      {"missing file", {"-username", "a", "-email", "a@x.test", "-password-file", missing},
       "velqor-web: open " + missing + ": no such file or directory\n"},
      {"taken name", {"-username", "ROOT", "-email", "other@x.test"},
       "velqor-web: already exists: user name or e-mail\n"},
      // The database's refusal, without the row it quotes (the new hash).
      {"name the schema refuses", {"-username", "Bad Name", "-email", "bad@x.test"},
       "velqor-web: ERROR:  new row for relation \"users\" violates check constraint \"users_username_check\"\n"},
  };
  // Has to come before the loop: the case with ROOT collides with this account because names are
  // stored in lower case. Its e-mail address is different, so the name is the cause.
  ASSERT_EQ(runMain({"create-admin", "-db-dsn", dsn, "-username", "root", "-email", "root@x.test"}).code, 0);
  for (const auto& c : cases) {
    std::vector<std::string> args = {"create-admin", "-db-dsn", dsn};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runMain(args);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST(Reset2FA, SwitchesOffAndSignsOutEverywhere) {
  auto dsn = testdb::createMigrated();
  auto ctx = Context::background();
  auto st = store::New(store::Connect(ctx, dsn, 2));
  // Writes the account straight to the store and returns its id. The hash is a placeholder, since
  // no password is checked in this test.
  auto mk = [&](const std::string& name) {
    store::User u;
    u.Username = name;
    u.Email = name + "@example.test";
    u.PasswordHash = "h";
    u.Role = "customer";
    return st->CreateUser(ctx, u);
  };
  auto carol = mk("carol"), dave = mk("dave");
  st->SetTOTPSecret(ctx, carol, "sealed");
  // Enables the second factor with one recovery code, so that finding none left after the reset
  // means something.
  st->EnableTOTP(ctx, carol, 1, {std::string(32, 'c')});
  // An hour ahead, so the sessions and the challenge are still valid when they are looked up
  // below. Expired ones could be refused without the reset having done anything.
  auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  st->CreateSession(ctx, std::string(32, 'a'), carol, {}, later, "", "");
  st->CreateSession(ctx, std::string(32, 'b'), dave, {}, later, "", "");
  st->CreateChallenge(ctx, std::string(32, 'x'), carol, later);

  const std::string tail =
      "; they were signed out everywhere. If the panel requires it (Settings), they must set it up again at the next "
      "sign-in.\n";
  struct Case {
    std::string name, login, out, err;
    int code;
  } cases[] = {
      {"by e-mail, any case", "CAROL@example.test", "Two-factor sign-in was reset for carol" + tail, "", 0},
      {"without a second factor", "dave", "Two-factor sign-in was reset for dave" + tail, "", 0},
      {"unknown", "nobody", "", "velqor-web: user \"nobody\": not found\n", 1},
      {"no name", "", "", "velqor-web: --username is required\n", 1},
  };
  for (const auto& c : cases) {
    auto r = runMain({"reset-2fa", "-db-dsn", dsn, "-username", c.login});
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  auto state = st->TOTPState(ctx, carol);
  EXPECT_FALSE(state.Enabled);
  // The sealed secret is gone as well, not just switched off, so an old authenticator entry cannot
  // be enabled again.
  EXPECT_EQ(state.Sealed, "");
  EXPECT_EQ(st->RecoveryCodesLeft(ctx, carol), 0);
  EXPECT_THROW(st->ChallengeUser(ctx, std::string(32, 'x')), std::exception);
  EXPECT_THROW(st->SessionByHash(ctx, std::string(32, 'a')), std::exception);
  // Dave had no second factor, yet his session ends too: the reset signs a user out whatever the
  // state of his account.
  EXPECT_THROW(st->SessionByHash(ctx, std::string(32, 'b')), std::exception);
  pqxx::connection c(dsn);
  pqxx::nontransaction tx(c);
  auto rows = tx.exec(
      "SELECT actor_id::text, effective_user_id::text, target_id, target_type, coalesce(host(ip), '-'), "
      "details::text FROM audit_log WHERE action = '2fa.reset_cli' ORDER BY id");
  // Two resets give two rows, so the unknown user and the empty name wrote none. ASSERT stops here
  // on another number, before the loop indexes the rows.
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    // Rows come in the order of the cases, carol first. The account itself is recorded as actor,
    // effective user and target.
    auto want = i == 0 ? carol : dave;
    EXPECT_EQ(rows[i][0].as<std::string>(), want);
    EXPECT_EQ(rows[i][1].as<std::string>(), want);
    EXPECT_EQ(rows[i][2].as<std::string>(), want);
    // Joins type, address and details for one comparison: "user", then "-" because the query puts
    // that in place of a null address, then the empty object "{}".
    EXPECT_EQ(rows[i][3].as<std::string>() + " " + rows[i][4].as<std::string>() + " " + rows[i][5].as<std::string>(),
              "user - {}");
  }
}
