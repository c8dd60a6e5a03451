// Password links: one live link per user and kind, resolved only while
// unused and unexpired, spent exactly once.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "fixture.h"

using namespace velqor;
using namespace std::chrono_literals;
using storetest::outcome;

namespace {

class PasswordTokens : public storetest::DB {
 protected:
  std::string alice = user("alice", "customer");
  std::string bob = user("bob", "customer");
  static std::string hash(char c) { return std::string(32, c); }
  static store::Time now() { return std::chrono::system_clock::now(); }
  bool live(char c) { return !outcome([&] { s->PasswordTokenUser(ctx, hash(c)); }).threw; }
};

TEST_F(PasswordTokens, NewestLinkOfAKindWins) {
  s->AddPasswordToken(ctx, alice, "reset", hash(1), now() + 1h);
  s->AddPasswordToken(ctx, alice, "invite", hash(2), now() + 72h);
  s->AddPasswordToken(ctx, bob, "reset", hash(3), now() + 1h);
  s->AddPasswordToken(ctx, alice, "reset", hash(4), now() + 1h);

  EXPECT_FALSE(live(1));  // replaced by the second reset link
  auto inv = s->PasswordTokenUser(ctx, hash(2));
  EXPECT_EQ(inv.UserID, alice);
  EXPECT_EQ(inv.Kind, "invite");  // another kind is left alone
  EXPECT_EQ(s->PasswordTokenUser(ctx, hash(3)).UserID, bob);  // another user too
  EXPECT_EQ(s->PasswordTokenUser(ctx, hash(4)).Kind, "reset");

  // A used link is kept and survives the next one of its kind.
  EXPECT_TRUE(s->UsePasswordToken(ctx, hash(4)));
  s->AddPasswordToken(ctx, alice, "reset", hash(5), now() + 1h);
  EXPECT_EQ(scalar("SELECT count(*) FROM password_tokens WHERE user_id = '" + alice + "' AND used_at IS NOT NULL"), "1");
  EXPECT_TRUE(live(5));
  EXPECT_EQ(scalar("SELECT count(*) FROM password_tokens WHERE kind = 'reset' AND used_at IS NULL AND user_id = '" +
                   alice + "'"),
            "1");
}

TEST_F(PasswordTokens, SpentOnceAndOnlyWhileValid) {
  s->AddPasswordToken(ctx, alice, "reset", hash(1), now() + 1h);
  s->AddPasswordToken(ctx, alice, "invite", hash(2), now() - 1s);  // expired, row stays

  EXPECT_TRUE(s->UsePasswordToken(ctx, hash(1)));
  EXPECT_FALSE(s->UsePasswordToken(ctx, hash(1)));
  EXPECT_EQ(outcome([&] { s->PasswordTokenUser(ctx, hash(1)); }).sentinel, &store::ErrNotFound);

  EXPECT_EQ(outcome([&] { s->PasswordTokenUser(ctx, hash(2)); }).sentinel, &store::ErrNotFound);
  EXPECT_FALSE(s->UsePasswordToken(ctx, hash(2)));
  EXPECT_EQ(scalar("SELECT count(*) FROM password_tokens WHERE used_at IS NULL"), "1");
  EXPECT_FALSE(s->UsePasswordToken(ctx, hash(9)));  // unknown

  // Many posts of one link at once: exactly one spends it.
  s->AddPasswordToken(ctx, bob, "reset", hash(3), now() + 1h);
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 12; i++) runs.push_back(std::async(std::launch::async, [&] { return s->UsePasswordToken(ctx, hash(3)); }));
  int won = 0;
  for (auto& f : runs) won += f.get();
  EXPECT_EQ(won, 1);
}

TEST_F(PasswordTokens, RefusedByTheTable) {
  struct Case {
    std::string user, kind;
    char hash;
  };
  s->AddPasswordToken(ctx, alice, "reset", hash(1), now() + 1h);
  s->AddPasswordToken(ctx, bob, "reset", hash(7), now() + 1h);
  for (const auto& c : std::vector<Case>{{alice, "other", 2}, {alice, "reset", 7}, {"not-a-uuid", "reset", 3}}) {
    auto o = outcome([&] { s->AddPasswordToken(ctx, c.user, c.kind, hash(c.hash), now() + 1h); });
    EXPECT_TRUE(o.threw) << c.kind;
  }
  // A refused insert keeps the link it would have replaced.
  EXPECT_TRUE(live(1));
}

}  // namespace

// A new password voids the user's open links of both kinds, and only his.
TEST_F(PasswordTokens, ChangePasswordVoidsOpenLinks) {
  s->AddPasswordToken(ctx, alice, "reset", hash(1), now() + 1h);
  s->AddPasswordToken(ctx, alice, "invite", hash(2), now() + 72h);
  s->AddPasswordToken(ctx, bob, "reset", hash(3), now() + 1h);
  s->ChangePassword(ctx, alice, "new-hash");
  EXPECT_FALSE(live(1));
  EXPECT_FALSE(live(2));
  EXPECT_TRUE(live(3));
  EXPECT_EQ(s->UserByID(ctx, alice).PasswordHash, "new-hash");
  EXPECT_EQ(outcome([&] { s->ChangePassword(ctx, "00000000-0000-0000-0000-000000000000", "h"); }).sentinel,
            &store::ErrNotFound);
}

// A text with a NUL byte never reaches the database: libpq would cut it
// there and store (or look up) a shorter text.
TEST_F(PasswordTokens, TextWithANulIsRefused) {
  auto r = outcome([&] { s->ChangePassword(ctx, alice, std::string("hash\0tail", 9)); });
  EXPECT_TRUE(r.threw);
  EXPECT_EQ(r.text, "store: a text holds a NUL byte");
  EXPECT_NE(s->UserByID(ctx, alice).PasswordHash, "hash");
  EXPECT_TRUE(outcome([&] { s->UserByLogin(ctx, std::string("alice\0x", 7)); }).threw);
}
