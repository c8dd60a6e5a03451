#include <gtest/gtest.h>

#include <atomic>
#include <pqxx/pqxx>
#include <thread>

#include "store/store.h"
#include "support/testdb.h"

using namespace velqor;
using namespace std::chrono;

namespace {

class TwoFactor : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn = testdb::createMigrated();
    st = store::New(store::Connect(ctx, dsn));
    alice = addUser("alice");
    bob = addUser("bob");
  }
  std::string addUser(const std::string& name) {
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    return tx
        .exec_params1("INSERT INTO users (username, email, password_hash, role) VALUES ($1, $2, 'x', 'admin') "
                      "RETURNING id::text",
                      name, name + "@example.com")[0]
        .as<std::string>();
  }
  void sql(const std::string& q) { testdb::exec(dsn, q); }
  std::vector<std::string> hashes(std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (auto n : names) out.push_back(std::string(32, n[0]));  // stand-ins for SHA-256 digests
    return out;
  }
  // Runs fn on n threads at once and gathers the results.
  template <class F>
  auto concurrently(int n, F fn) {
    std::vector<decltype(fn())> out(n);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        out[i] = fn();
      });
    go = true;
    for (auto& t : threads) t.join();
    return out;
  }

  Context ctx = Context::background();
  std::string dsn;
  std::shared_ptr<store::Store> st;
  std::string alice, bob;
  const std::string nobody = "00000000-0000-4000-8000-000000000000";
};

template <class F>
bool throwsSentinel(F fn, const Sentinel& s) {
  try {
    fn();
  } catch (const std::exception& e) {
    return is(e, s);
  }
  return false;
}

}  // namespace

TEST_F(TwoFactor, SecretAndSwitch) {
  EXPECT_TRUE(throwsSentinel([&] { st->TOTPState(ctx, nobody); }, store::ErrNotFound));
  auto s = st->TOTPState(ctx, alice);
  EXPECT_EQ(s.Sealed, "");
  EXPECT_FALSE(s.Enabled);

  // No secret yet, or no such user: the factor cannot be switched on.
  EXPECT_TRUE(throwsSentinel([&] { st->EnableTOTP(ctx, alice, 7, hashes({"a"})); }, store::ErrExists));
  EXPECT_TRUE(throwsSentinel([&] { st->SetTOTPSecret(ctx, nobody, "sealed"); }, store::ErrExists));
  EXPECT_EQ(st->RecoveryCodesLeft(ctx, alice), 0);

  std::string sealed("\x00\x01sealed\xff", 9);
  st->SetTOTPSecret(ctx, alice, sealed);
  st->SetTOTPSecret(ctx, alice, sealed + "2");  // replaced while off
  s = st->TOTPState(ctx, alice);
  EXPECT_EQ(s.Sealed, sealed + "2");
  EXPECT_FALSE(s.Enabled);

  st->EnableTOTP(ctx, alice, 1000, hashes({"a", "b", "c"}));
  s = st->TOTPState(ctx, alice);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.LastStep, 1000);
  EXPECT_EQ(st->RecoveryCodesLeft(ctx, alice), 3);

  // Once on: a second enable changes nothing (the first codes stay), and
  // the secret cannot be replaced.
  EXPECT_TRUE(throwsSentinel([&] { st->EnableTOTP(ctx, alice, 2000, hashes({"x"})); }, store::ErrExists));
  EXPECT_TRUE(throwsSentinel([&] { st->SetTOTPSecret(ctx, alice, "other"); }, store::ErrExists));
  s = st->TOTPState(ctx, alice);
  EXPECT_EQ(s.Sealed, sealed + "2");
  EXPECT_EQ(s.LastStep, 1000);
  EXPECT_TRUE(st->UseRecoveryCode(ctx, alice, hashes({"a"})[0]));
  EXPECT_FALSE(st->UseRecoveryCode(ctx, alice, hashes({"x"})[0]));
}

TEST_F(TwoFactor, EnableIsAllOrNothing) {
  st->SetTOTPSecret(ctx, alice, "sealed");
  // A duplicate hash fails the insert of the codes: the switch stays off.
  EXPECT_THROW(st->EnableTOTP(ctx, alice, 5, hashes({"a", "a"})), pqxx::unique_violation);
  auto s = st->TOTPState(ctx, alice);
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.LastStep, 0);
  EXPECT_EQ(st->RecoveryCodesLeft(ctx, alice), 0);
}

TEST_F(TwoFactor, StepReplayGuard) {
  st->SetTOTPSecret(ctx, alice, "sealed");
  st->EnableTOTP(ctx, alice, 100, {});
  EXPECT_FALSE(st->AdvanceTOTPStep(ctx, alice, 100));  // the code that confirmed the setup
  EXPECT_TRUE(st->AdvanceTOTPStep(ctx, alice, 101));
  EXPECT_FALSE(st->AdvanceTOTPStep(ctx, alice, 101));
  EXPECT_FALSE(st->AdvanceTOTPStep(ctx, alice, 99));
  EXPECT_FALSE(st->AdvanceTOTPStep(ctx, nobody, 500));
  EXPECT_EQ(st->TOTPState(ctx, alice).LastStep, 101);

  // The same code sent by many requests at once is accepted by exactly one.
  auto got = concurrently(16, [&] { return st->AdvanceTOTPStep(ctx, alice, 102); });
  EXPECT_EQ(std::count(got.begin(), got.end(), true), 1);

  // A new secret starts over.
  st->DisableTOTP(ctx, alice);
  st->SetTOTPSecret(ctx, alice, "sealed2");
  EXPECT_EQ(st->TOTPState(ctx, alice).LastStep, 0);
  EXPECT_TRUE(st->AdvanceTOTPStep(ctx, alice, 50));
}

TEST_F(TwoFactor, RecoveryCodesSingleUse) {
  st->ReplaceRecoveryCodes(ctx, alice, hashes({"a", "b", "c"}));
  st->ReplaceRecoveryCodes(ctx, bob, hashes({"a"}));
  EXPECT_TRUE(st->UseRecoveryCode(ctx, alice, hashes({"a"})[0]));
  EXPECT_FALSE(st->UseRecoveryCode(ctx, alice, hashes({"a"})[0]));
  EXPECT_EQ(st->RecoveryCodesLeft(ctx, alice), 2);
  EXPECT_EQ(st->RecoveryCodesLeft(ctx, bob), 1);  // the same hash of another user is his own
  EXPECT_FALSE(st->UseRecoveryCode(ctx, nobody, hashes({"a"})[0]));
  EXPECT_EQ(st->RecoveryCodesLeft(ctx, nobody), 0);

  // One code posted by many requests at once is used by exactly one.
  auto got = concurrently(16, [&] { return st->UseRecoveryCode(ctx, alice, hashes({"b"})[0]); });
  EXPECT_EQ(std::count(got.begin(), got.end(), true), 1);
  EXPECT_EQ(st->RecoveryCodesLeft(ctx, alice), 1);

  // New codes replace the old ones, used or not; a used code is not revived.
  st->ReplaceRecoveryCodes(ctx, alice, hashes({"a", "d"}));
  EXPECT_EQ(st->RecoveryCodesLeft(ctx, alice), 2);
  EXPECT_FALSE(st->UseRecoveryCode(ctx, alice, hashes({"c"})[0]));
  EXPECT_TRUE(st->UseRecoveryCode(ctx, alice, hashes({"a"})[0]));

  // A failing list keeps the old codes.
  EXPECT_THROW(st->ReplaceRecoveryCodes(ctx, alice, hashes({"e", "e"})), pqxx::unique_violation);
  EXPECT_TRUE(st->UseRecoveryCode(ctx, alice, hashes({"d"})[0]));
}

TEST_F(TwoFactor, Challenges) {
  auto in = [](seconds s) { return system_clock::now() + s; };
  std::string c1(32, '1'), c2(32, '2'), c3(32, '3'), gone(32, '9');
  st->CreateChallenge(ctx, c1, alice, in(minutes(5)));
  st->CreateChallenge(ctx, c2, alice, in(seconds(-1)));  // expired
  EXPECT_EQ(st->ChallengeUser(ctx, c1), alice);
  EXPECT_TRUE(throwsSentinel([&] { st->ChallengeUser(ctx, c2); }, store::ErrNotFound));
  EXPECT_TRUE(throwsSentinel([&] { st->ChallengeUser(ctx, gone); }, store::ErrNotFound));

  for (int i = 1; i <= 4; i++) EXPECT_EQ(st->FailChallenge(ctx, c1), i);
  EXPECT_EQ(st->ChallengeUser(ctx, c1), alice);  // four wrong codes: still open
  EXPECT_EQ(st->FailChallenge(ctx, c1), 5);
  EXPECT_TRUE(throwsSentinel([&] { st->ChallengeUser(ctx, c1); }, store::ErrNotFound));

  // An unknown challenge: the driver's no-rows error, not "not found".
  try {
    st->FailChallenge(ctx, gone);
    ADD_FAILURE() << "expected an error";
  } catch (const pqxx::unexpected_rows&) {
  }

  // Wrong codes sent at once are each counted exactly once.
  st->CreateChallenge(ctx, c3, bob, in(minutes(5)));
  auto got = concurrently(12, [&] { return st->FailChallenge(ctx, c3); });
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 12; i++) EXPECT_EQ(got[i], i + 1);

  st->DeleteChallenge(ctx, c3);
  st->DeleteChallenge(ctx, c3);  // no row is no error
  EXPECT_THROW(st->FailChallenge(ctx, c3), pqxx::unexpected_rows);
}

TEST_F(TwoFactor, DisableClearsEverything) {
  st->SetTOTPSecret(ctx, alice, "sealed");
  st->EnableTOTP(ctx, alice, 10, hashes({"a", "b"}));
  std::string c(32, 'c');
  st->CreateChallenge(ctx, c, alice, system_clock::now() + minutes(5));
  st->CreateChallenge(ctx, std::string(32, 'd'), bob, system_clock::now() + minutes(5));
  st->ReplaceRecoveryCodes(ctx, bob, hashes({"a"}));

  st->DisableTOTP(ctx, alice);
  auto s = st->TOTPState(ctx, alice);
  EXPECT_EQ(s.Sealed, "");
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.LastStep, 0);
  EXPECT_EQ(st->RecoveryCodesLeft(ctx, alice), 0);
  EXPECT_TRUE(throwsSentinel([&] { st->ChallengeUser(ctx, c); }, store::ErrNotFound));
  // Another user's factor is untouched.
  EXPECT_EQ(st->ChallengeUser(ctx, std::string(32, 'd')), bob);
  EXPECT_EQ(st->RecoveryCodesLeft(ctx, bob), 1);
  st->DisableTOTP(ctx, nobody);  // no error
}

TEST_F(TwoFactor, SessionList) {
  // Rows as the sessions store writes them; token hashes of 32 bytes 0xaa, 0xbb ...
  auto h = [](char c) { return std::string(32, static_cast<char>(std::stoi(std::string(2, c), nullptr, 16))); };
  auto hx = [](char c) { return "decode(repeat('" + std::string(1, c) + "', 64), 'hex')"; };
  sql("INSERT INTO sessions (token_hash, user_id, created_at, expires_at, ip, user_agent) VALUES "
      "(" + hx('a') + ", '" + alice + "', '2030-01-02 03:04:05.123456+00', now() + interval '1 hour', '10.0.0.1', 'Old'),"
      "(" + hx('b') + ", '" + alice + "', now(), now() + interval '1 hour', NULL, 'New'),"
      "(" + hx('c') + ", '" + alice + "', now(), now() - interval '1 second', '::1', 'Expired'),"
      "(" + hx('e') + ", '" + bob + "', now(), now() + interval '1 hour', '::1', 'Bob')");
  sql("INSERT INTO sessions (token_hash, user_id, impersonation_stack, expires_at) VALUES "
      "(" + hx('d') + ", '" + alice + "', ARRAY['" + bob + "']::uuid[], now() + interval '1 hour')");

  auto list = st->ListUserSessions(ctx, alice);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].TokenHash, h('a'));  // created in 2030: newest first
  EXPECT_EQ(list[0].IP, "10.0.0.1");
  EXPECT_EQ(list[0].UserAgent, "Old");
  EXPECT_EQ(list[0].CreatedAt, sys_days(year(2030) / 1 / 2) + hours(3) + minutes(4) + seconds(5) + microseconds(123456));
  EXPECT_GT(list[0].ExpiresAt, system_clock::now());
  EXPECT_EQ(list[1].TokenHash, h('b'));
  EXPECT_EQ(list[1].IP, "");
  EXPECT_EQ(list[0].ID.size(), 36u);
  EXPECT_NE(list[0].ID, list[1].ID);
  EXPECT_TRUE(st->ListUserSessions(ctx, nobody).empty());

  // Another user's session id deletes nothing.
  auto bobs = st->ListUserSessions(ctx, bob);
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_FALSE(st->DeleteUserSession(ctx, alice, bobs[0].ID));
  EXPECT_EQ(st->ListUserSessions(ctx, bob).size(), 1u);
  EXPECT_TRUE(st->DeleteUserSession(ctx, alice, list[1].ID));
  EXPECT_FALSE(st->DeleteUserSession(ctx, alice, list[1].ID));

  // All others go, the expired and the impersonated one included.
  EXPECT_EQ(st->DeleteOtherSessions(ctx, alice, h('a')), 2);
  EXPECT_EQ(st->DeleteOtherSessions(ctx, alice, h('a')), 0);
  ASSERT_EQ(st->ListUserSessions(ctx, alice).size(), 1u);
  EXPECT_EQ(st->ListUserSessions(ctx, bob).size(), 1u);
}
