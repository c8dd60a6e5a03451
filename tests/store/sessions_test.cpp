// Browser sessions and API tokens: found only while unexpired, switched for
// impersonation, touched at most once a minute, purged, capped.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fixture.h"

using namespace velqor;
using namespace std::chrono_literals;
using storetest::outcome;
using store::Time;

namespace {

// Each test runs on a newly built fixture, so alice and bob are inserted afresh before each body
// and their ids can be used in it directly.
class Sessions : public storetest::DB {
 protected:
  std::string alice = user("alice", "admin");
  std::string bob = user("bob", "admin");
  // The argument is a byte value, not a digit: hash(1) is 32 bytes of 0x01. Distinct arguments
  // give distinct keys of the same length.
  std::string hash(char c) { return std::string(32, c); }
  Time now() { return std::chrono::system_clock::now(); }
  // Reads a column straight from the table, so a check doesn't depend on the Store's own read
  // path. For h = 1 the byte prints as "01", and repeating it 32 times names the same key as
  // hash(1). The cast keeps a negative char from widening to eight hex digits, of which the buffer
  // would keep only "ff".
  std::string stored(const std::string& col, char h) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(h));
    return scalar("SELECT " + col + " FROM sessions WHERE token_hash = decode(repeat('" + byte + "', 32), 'hex')");
  }
};

TEST_F(Sessions, FoundOnlyWhileUnexpired) {
  auto exp = now() + 12h;
  s->CreateSession(ctx, hash(1), alice, {}, exp, "203.0.113.9", "Firefox");
  s->CreateSession(ctx, hash(2), alice, {}, now() - 1s, "", "");
  s->CreateSession(ctx, hash(3), bob, {}, now() + 1h, "", "");

  auto got = s->SessionByHash(ctx, hash(1));
  EXPECT_EQ(got.TokenHash, hash(1));
  EXPECT_EQ(got.UserID, alice);
  EXPECT_TRUE(got.ImpersonationStack.empty());
  // PostgreSQL keeps timestamps to the microsecond while system_clock may tick finer, so both
  // sides are cut to microseconds before comparing.
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(got.ExpiresAt),
            std::chrono::floor<std::chrono::microseconds>(exp));
  EXPECT_EQ(outcome([&] { s->SessionByHash(ctx, hash(2)); }).sentinel, &store::ErrNotFound);  // row still there
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), "3");

  // One challenge has expired and one is live, to show that purging sessions clears stale login
  // challenges too.
  exec("INSERT INTO login_challenges (token_hash, user_id, expires_at) VALUES "
       "('\\x01', '" + alice + "', now() - interval '1 second'), ('\\x02', '" + alice + "', now() + interval '5 minutes')");
  // Removes the expired hash(2) and challenge 01. Sessions 1 and 3 and challenge 02 stay.
  s->PurgeExpiredSessions(ctx);
  EXPECT_EQ(scalar("SELECT string_agg(encode(token_hash, 'hex'), ',') FROM login_challenges"), "02");
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), "2");

  s->DeleteSession(ctx, hash(1));
  s->DeleteSession(ctx, hash(1));  // twice is harmless
  EXPECT_EQ(outcome([&] { s->SessionByHash(ctx, hash(1)); }).sentinel, &store::ErrNotFound);
  // Bob's hash(3) is the last row by now, so an empty table proves it went.
  s->DeleteUserSessions(ctx, bob);
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions"), "0");
}

TEST_F(Sessions, StoredAddressAndAgent) {
  // The whole string is 301 bytes. A plain cut at 300 would keep half of the two-byte character,
  // which is not valid UTF-8, so the expected result drops the character and keeps 299 bytes.
  std::string twoByteAt300 = std::string(299, 'a') + "\xc3\xa9";  // é starts at byte 300 (index 299)
  struct Case {
    std::string ip, agent, wantIP, wantAgent;
  };
  // An address that is empty, unparsable or carries a prefix length is stored as NULL and the
  // session is still created. An agent is kept up to 300 bytes and shortened beyond that.
  std::vector<Case> cases = {
      {"203.0.113.9", "ok", "203.0.113.9", "ok"},
      {"::1", std::string(301, 'x'), "::1", std::string(300, 'x')},
      {"", twoByteAt300, "NULL", std::string(299, 'a')},
      {"not an address", std::string(300, 'y'), "NULL", std::string(300, 'y')},
      {"10.0.0.1/8", "", "NULL", ""},
  };
  // Gives each case its own key. The five cases use 1 to 5, which leaves 6 unused for the failing
  // call after the loop.
  char h = 1;
  for (const auto& c : cases) {
    s->CreateSession(ctx, hash(h), alice, {}, now() + 1h, c.ip, c.agent);
    EXPECT_EQ(stored("host(ip)", h), c.wantIP) << c.ip;
    EXPECT_EQ(stored("user_agent", h), c.wantAgent) << c.ip;
    h++;
  }
  // A malformed user id surfaces as an error that is none of the store's sentinels. The null
  // sentinel alone would also fit a call that succeeded, hence the check on threw.
  auto o = outcome([&] { s->CreateSession(ctx, hash(h), "not-a-uuid", {}, now() + 1h, "", ""); });
  EXPECT_TRUE(o.threw);
  EXPECT_EQ(o.sentinel, nullptr);
}

TEST_F(Sessions, ImpersonationSwitch) {
  auto carol = user("carol", "customer");
  s->CreateSession(ctx, hash(7), alice, {}, now() + 1h, "", "");
  // A switch replaces both the effective user and the whole stack under the same token hash. The
  // stack runs from the real user upwards: alice acting as bob is {alice}, and going on to carol
  // makes it {alice, bob}.
  s->SwitchSession(ctx, hash(7), bob, {alice});
  s->SwitchSession(ctx, hash(7), carol, {alice, bob});
  auto got = s->SessionByHash(ctx, hash(7));
  EXPECT_EQ(got.UserID, carol);
  EXPECT_EQ(got.ImpersonationStack, (std::vector<std::string>{alice, bob}));
  s->SwitchSession(ctx, hash(7), bob, {alice});  // stop: back one step
  got = s->SessionByHash(ctx, hash(7));
  EXPECT_EQ(got.UserID, bob);
  EXPECT_EQ(got.ImpersonationStack, (std::vector<std::string>{alice}));
  EXPECT_FALSE(outcome([&] { s->SwitchSession(ctx, hash(8), bob, {}); }).threw);  // no such session
}

// Every field a User read gives, for comparing two reads of one account.
auto userFields(const store::User& u) {
  // The comparison sees only what is listed here, so a field added to User has to be added to this
  // tuple or a difference in it goes unnoticed.
  return std::make_tuple(u.ID, u.Username, u.Email, u.PasswordHash, u.FullName, u.Role, u.ParentID, u.PackageID,
                         u.PackageName, u.AllowFiles, u.DiskMB, u.BandwidthMB, u.BandwidthEnforce, u.Caps.Sites,
                         u.Caps.Apps, u.Caps.Databases, u.Caps.Files, u.Caps.FTP, u.Caps.Mail, u.Caps.Containers,
                         u.IsActive, u.LinuxUID, u.HomeDir, u.CreatedAt, u.TOTPEnabled, u.Theme);
}

// The one-statement read of a signed-in request gives what SessionByHash and
// UserByID of the effective and of the real user give, and says when an
// account the session names is gone.
TEST_F(Sessions, SignedInInOneRead) {
  // Filled with values of its own so that the package part of the two reads is compared on more
  // than defaults.
  store::Package pkg;
  pkg.Name = "gold";
  pkg.Kind = "customer";
  pkg.DiskMB = 512;
  pkg.MaxSites = 3;
  pkg.MaxEmail = 1;
  pkg.AllowFilebrowser = true;
  pkg.DBEngines = {"postgresql"};
  auto gold = s->CreatePackage(ctx, pkg);
  auto rita = user("rita", "reseller");
  auto carol = user("carol", "customer", rita, gold);
  auto dave = user("dave", "customer");
  // Gives carol a uid and home directory, so those two fields are compared with real values as
  // well.
  s->SetLinuxAccount(ctx, carol, 2001, "/home/carol");
  s->CreateSession(ctx, hash(1), carol, {}, now() + 1h, "", "");
  s->CreateSession(ctx, hash(2), carol, {alice, bob}, now() + 1h, "", "");
  // Here carol is the real user behind dave, which lets her be deleted later while the session's
  // own user remains.
  s->CreateSession(ctx, hash(3), dave, {carol}, now() + 1h, "", "");
  s->CreateSession(ctx, hash(4), carol, {}, now() - 1s, "", "");

  // Real is the bottom of the stack: {alice, bob} gives alice, not bob, and an empty stack gives
  // none.
  struct Case {
    char hash;
    std::optional<std::string> real;  // expected Real's id
  } cases[] = {{1, std::nullopt}, {2, alice}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.hash));
    auto got = s->SignedInByHash(ctx, hash(c.hash));
    auto sess = s->SessionByHash(ctx, hash(c.hash));
    EXPECT_EQ(got.Session.TokenHash, sess.TokenHash);
    EXPECT_EQ(got.Session.UserID, sess.UserID);
    EXPECT_EQ(got.Session.ImpersonationStack, sess.ImpersonationStack);
    EXPECT_EQ(got.Session.CreatedAt, sess.CreatedAt);
    EXPECT_EQ(got.Session.ExpiresAt, sess.ExpiresAt);
    ASSERT_TRUE(got.User);
    EXPECT_EQ(userFields(*got.User), userFields(s->UserByID(ctx, carol)));
    EXPECT_EQ(got.User->PackageName, "gold");
    EXPECT_TRUE(got.User->Caps.Databases);
    // An assertion rather than an expectation, because Real is dereferenced just below.
    ASSERT_EQ(got.Real.has_value(), c.real.has_value());
    if (c.real) {
      EXPECT_EQ(userFields(*got.Real), userFields(s->UserByID(ctx, *c.real)));
    }
    EXPECT_FALSE(got.userMissing());
  }

  // The real user of an impersonating session was deleted (nothing cascades
  // from the stack): the session is still found, and the caller is told.
  s->DeleteUser(ctx, carol);
  EXPECT_EQ(outcome([&] { s->SignedInByHash(ctx, hash(1)); }).sentinel, &store::ErrNotFound);  // cascaded
  // Dave still exists, so the row is found. Its stack names the deleted carol, so Real is empty
  // and userMissing() reports it.
  auto orphan = s->SignedInByHash(ctx, hash(3));
  ASSERT_TRUE(orphan.User);
  EXPECT_EQ(orphan.User->ID, dave);
  EXPECT_FALSE(orphan.Real);
  EXPECT_TRUE(orphan.userMissing());

  // An expired session (4) and one that was never created (9) give the same answer.
  for (char h : {4, 9}) EXPECT_EQ(outcome([&] { s->SignedInByHash(ctx, hash(h)); }).sentinel, &store::ErrNotFound);
}

class APITokens : public Sessions {};

TEST_F(APITokens, AddListFindDelete) {
  auto t1 = s->AddAPIToken(ctx, alice, "deploy", "write", hash(1), std::nullopt);
  auto exp = now() + 24h;
  auto t2 = s->AddAPIToken(ctx, alice, "ci", "read", hash(2), exp);
  s->AddAPIToken(ctx, bob, "bob's", "read", hash(3), std::nullopt);
  // Moves t1 back an hour, so the newest-first order below doesn't hang on two inserts made
  // moments apart.
  exec("UPDATE api_tokens SET created_at = now() - interval '1 hour' WHERE id = '" + t1 + "'");

  auto list = s->APITokens(ctx, alice);
  // Bob's token must not appear. The assertion also guards the indexing that follows.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, t2);  // newest first
  EXPECT_EQ(list[0].Scope, "read");
  ASSERT_TRUE(list[0].ExpiresAt.has_value());
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(*list[0].ExpiresAt),
            std::chrono::floor<std::chrono::microseconds>(exp));
  EXPECT_FALSE(list[1].ExpiresAt.has_value());
  EXPECT_FALSE(list[1].LastUsedAt.has_value());
  EXPECT_EQ(list[1].LastIP, "");

  auto byHash = s->APITokenByHash(ctx, hash(1));
  EXPECT_EQ(byHash.ID, t1);
  EXPECT_EQ(byHash.Name, "deploy");
  EXPECT_EQ(outcome([&] { s->APITokenByHash(ctx, hash(9)); }).sentinel, &store::ErrNotFound);
  // The token and its user in one read.
  auto use = s->APITokenWithUser(ctx, hash(2));
  EXPECT_EQ(use.Token.ID, t2);
  EXPECT_EQ(use.Token.Scope, "read");
  EXPECT_EQ(use.Owner.ID, alice);
  EXPECT_EQ(use.Owner.Username, s->UserByID(ctx, alice).Username);
  EXPECT_EQ(outcome([&] { s->APITokenWithUser(ctx, hash(9)); }).sentinel, &store::ErrNotFound);

  struct Case {
    std::string user, id;
    const Sentinel* want;
  };
  // The cases share one table and run in order: the third deletes t1, so the fourth finds nothing.
  // A token of another user and a malformed id are reported just like a missing one.
  std::vector<Case> cases = {
      {bob, t1, &store::ErrNotFound},  // another user's token stays
      {alice, "not-a-uuid", &store::ErrNotFound},
      {alice, t1, nullptr},
      {alice, t1, &store::ErrNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome([&] { s->DeleteAPIToken(ctx, c.user, c.id); }).sentinel, c.want);
  EXPECT_EQ(s->APITokens(ctx, alice).size(), 1u);

  // The table's own rules come back as the database's errors.
  EXPECT_EQ(outcome([&] { s->AddAPIToken(ctx, alice, "", "read", hash(4), std::nullopt); }).sentinel, nullptr);
  // "admin" is a user role but not an accepted token scope. On the next line hash(2) still belongs
  // to t2, so the duplicate hash is refused.
  EXPECT_TRUE(outcome([&] { s->AddAPIToken(ctx, alice, "x", "admin", hash(4), std::nullopt); }).threw);
  EXPECT_TRUE(outcome([&] { s->AddAPIToken(ctx, alice, "x", "read", hash(2), std::nullopt); }).threw);
}

TEST_F(APITokens, Expired) {
  // Taken once and passed in, which makes the boundary exact: a token expiring at t is already
  // expired at t, and one without an expiry never is.
  auto t = now();
  struct Case {
    std::optional<Time> expires;
    bool want;
  };
  std::vector<Case> cases = {{std::nullopt, false}, {t, true}, {t - 1s, true}, {t + 1s, false}};
  for (const auto& c : cases) {
    store::APIToken tok;
    tok.ExpiresAt = c.expires;
    EXPECT_EQ(tok.Expired(t), c.want);
  }
}

TEST_F(APITokens, TouchAtMostOnceAMinute) {
  auto id = s->AddAPIToken(ctx, alice, "deploy", "write", hash(1), std::nullopt);
  auto lastIP = [&] { return s->APITokenByHash(ctx, hash(1)).LastIP; };
  // Backdates the last use instead of sleeping. It updates every row, which is fine with a single
  // token in the table.
  auto ago = [&](int secs) {
    exec("UPDATE api_tokens SET last_used_at = now() - interval '" + std::to_string(secs) + " seconds'");
  };
  // The first touch has no earlier use to measure from and must still be written.
  s->TouchAPIToken(ctx, id, "2001:db8::7");
  EXPECT_EQ(lastIP(), "2001:db8::7");  // no netmask suffix
  EXPECT_TRUE(s->APITokenByHash(ctx, hash(1)).LastUsedAt.has_value());
  // Thirty seconds is within the minute, so the next touch leaves the old address; at 61 seconds
  // it is replaced.
  ago(30);
  s->TouchAPIToken(ctx, id, "203.0.113.5");
  EXPECT_EQ(lastIP(), "2001:db8::7");
  ago(61);
  s->TouchAPIToken(ctx, id, "203.0.113.5");
  EXPECT_EQ(lastIP(), "203.0.113.5");
  // Backdated again so that the one-minute limit can't be what keeps the junk address out.
  ago(61);
  s->TouchAPIToken(ctx, id, "junk");  // ignored, never reported
  s->TouchAPIToken(ctx, "not-a-uuid", "203.0.113.6");
  EXPECT_EQ(lastIP(), "203.0.113.5");
}

TEST_F(APITokens, CapCountsExpiredTokens) {
  // Tokens 0 to 4 expired an hour ago and the other 15 have no expiry. Were only live tokens
  // counted, the 21st would be let in.
  for (char i = 0; i < 20; i++)
    s->AddAPIToken(ctx, alice, "t" + std::to_string(i), "read", hash(static_cast<char>(i + 1)),
                   i < 5 ? std::optional<Time>(now() - 1h) : std::nullopt);
  auto o = outcome([&] { s->AddAPIToken(ctx, alice, "21st", "read", hash(40), std::nullopt); });
  EXPECT_EQ(o.sentinel, &store::ErrLimit);
  EXPECT_EQ(o.text, "package limit reached: at most 20 tokens");
  // The cap is per user, so bob can still add while alice is full.
  EXPECT_FALSE(outcome([&] { s->AddAPIToken(ctx, bob, "own cap", "read", hash(41), std::nullopt); }).threw);
  // The list is newest first, so back() is the oldest. With 19 left there is room again, and
  // hash(40) is free because the refused add stored no row.
  s->DeleteAPIToken(ctx, alice, s->APITokens(ctx, alice).back().ID);
  EXPECT_FALSE(outcome([&] { s->AddAPIToken(ctx, alice, "again", "read", hash(40), std::nullopt); }).threw);
}

TEST_F(APITokens, CapHoldsAgainstAConcurrentAdd) {
  for (char i = 0; i < 19; i++) s->AddAPIToken(ctx, alice, "t", "read", hash(static_cast<char>(i + 1)), std::nullopt);
  // Another add is in flight: it holds the user's row and has inserted the
  // 20th token, not yet committed.
  pqxx::connection other(dsn);
  pqxx::work tx(other);
  // The add under test must wait for this row lock before it counts. Otherwise it would see the 19
  // committed tokens, miss the uncommitted one, and end with 21.
  tx.exec_params("SELECT 1 FROM users WHERE id = $1::uuid FOR UPDATE", alice);
  tx.exec_params("INSERT INTO api_tokens (user_id, name, scope, token_hash) VALUES ($1::uuid, 'x', 'read', $2)", alice,
                 pqxx::binarystring(hash(30)));
  // Runs on its own thread because it blocks until this one commits.
  auto add = std::async(std::launch::async, [&] {
    return outcome([&] { s->AddAPIToken(ctx, alice, "racer", "read", hash(31), std::nullopt); });
  });
  EXPECT_EQ(add.wait_for(300ms), std::future_status::timeout);  // waits for the user's row
  // Must come before get(), or each side would wait for the other. Once the lock is released the
  // add counts 20 and is refused.
  tx.commit();
  auto o = add.get();
  EXPECT_EQ(o.sentinel, &store::ErrLimit) << o.text;
  EXPECT_EQ(scalar("SELECT count(*) FROM api_tokens"), "20");
}

}  // namespace

namespace {

// Times read back exactly whatever zone the database server writes them in.
TEST(StoreTimes, RoundTripInAnyServerZone) {
  auto ctx = Context::background();
  using namespace std::chrono;
  struct Case {
    std::string zone;
    Time t;
  };
  auto date = [](int y, unsigned m, unsigned d) { return Time(sys_days{year{y} / month{m} / std::chrono::day{d}}); };
  // The zones shift the written time by odd amounts. Kathmandu turns 13:07:09.123456 UTC into
  // 18:52:09.123456, and St John's turns the first microsecond of 1 July into 21:30 on 30 June, so
  // an offset dropped or cut to whole hours would show.
  std::vector<Case> cases = {
      {"Asia/Kathmandu", date(2026, 12, 17) + 13h + 7min + 9s + 123456us},  // +05:45
      {"America/St_Johns", date(2026, 7, 1) + 1us},                         // -02:30 in summer
      {"Europe/Amsterdam", date(1900, 1, 1) + 12h},                         // +00:19:32 local mean time
      {"UTC", date(2000, 2, 29)},
  };
  for (const auto& c : cases) {
    // A database per case keeps one zone setting, and the repeated username, from reaching the
    // next.
    auto dsn = testdb::createMigrated();
    // Takes everything after "dbname=", so the name has to be the last item in the connection
    // string.
    auto name = dsn.substr(dsn.rfind("dbname=") + 7);
    // A database's default zone applies only to sessions opened afterwards, so this has to precede
    // Connect.
    testdb::exec(dsn, "ALTER DATABASE " + name + " SET timezone = '" + c.zone + "'");
    auto s = store::New(store::Connect(ctx, dsn, 2));
    store::User u;
    u.Username = "zoned";
    u.Email = "z@x.test";
    u.PasswordHash = "h";
    u.Role = "admin";
    auto id = s->CreateUser(ctx, u);
    auto tok = s->AddAPIToken(ctx, id, "t", "read", std::string(32, 'z'), c.t);
    // Compared without rounding, since every case is a whole number of microseconds.
    EXPECT_EQ(s->APITokenByHash(ctx, std::string(32, 'z')).ExpiresAt, c.t) << c.zone;
    EXPECT_EQ(s->APITokens(ctx, id).at(0).ID, tok);
  }
}

}  // namespace
