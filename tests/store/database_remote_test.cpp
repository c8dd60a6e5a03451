// Remote access networks of customer databases: the cap, duplicates, the
// listing order and the whole-engine view.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "seed_rows.h"

using namespace velqor;
using store::Store;

namespace {

// The error text of fn, or "" when it succeeds; sentinel tells whether the
// error carries it.
std::string failure(const std::function<void()>& fn, const Sentinel* sentinel = nullptr) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (sentinel && !is(e, *sentinel)) return std::string("(not the sentinel) ") + e.what();
    return e.what();
  }
  return "";
}

TEST(RemoteAccess, CapDuplicatesAndListing) {
  seed::DB db;
  auto u = db.user("cust", "customer");
  auto a = db.database(u, "postgresql", "shop");
  auto b = db.database(u, "postgresql", "blog");
  auto& st = db.store();

  std::vector<std::string> nets = {"10.0.0.0/8", "192.0.2.7", "2001:db8::/32"};
  for (int i = 3; i < 10; i++) nets.push_back("198.51.100." + std::to_string(i) + "/32");
  for (const auto& n : nets) st.AddRemoteAddress(db.ctx, a, n);

  struct Case {
    std::string db, net;
    const Sentinel* sentinel;
    std::string want;
  };
  const std::vector<Case> cases = {
      {a, "203.0.113.0/24", &store::ErrLimit, "package limit reached: at most 10 addresses"},
      {b, "192.0.2.7/32", nullptr, ""},
      {b, "192.0.2.7/32", &store::ErrExists, "already exists: address already listed"},
      {b, "192.0.2.7", &store::ErrExists, "already exists: address already listed"},  // same network
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { st.AddRemoteAddress(db.ctx, c.db, c.net); }, c.sentinel), c.want) << c.net;
  }
  // A text that is no network is the database's own error, no sentinel.
  auto bad = failure([&] { st.AddRemoteAddress(db.ctx, b, "10.0.0.1/8"); });
  EXPECT_NE(bad, "");
  EXPECT_EQ(bad.find("already exists"), std::string::npos);

  // Listed in the order added, in the database's cidr form.
  auto listed = st.RemoteAddresses(db.ctx, a);
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed[0], "10.0.0.0/8");
  EXPECT_EQ(listed[1], "192.0.2.7/32");
  EXPECT_EQ(listed[2], "2001:db8::/32");

  // Removing: a network that is not listed is no error; a removal makes room.
  st.RemoveRemoteAddress(db.ctx, a, "203.0.113.0/24");
  st.RemoveRemoteAddress(db.ctx, a, "192.0.2.7/32");
  EXPECT_EQ(st.RemoteAddresses(db.ctx, a).size(), 9u);
  st.AddRemoteAddress(db.ctx, a, "203.0.113.0/24");
  EXPECT_EQ(st.RemoteAddresses(db.ctx, a).back(), "203.0.113.0/24");
}

TEST(RemoteAccess, CapHoldsUnderConcurrentAdditions) {
  seed::DB db;
  auto u = db.user("cust", "customer");
  auto a = db.database(u, "mysql", "shop");
  auto& st = db.store();
  for (int i = 1; i < 10; i++) st.AddRemoteAddress(db.ctx, a, "198.51.100." + std::to_string(i) + "/32");

  std::atomic<int> ok{0}, limited{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; i++) {
    ts.emplace_back([&, i] {
      try {
        st.AddRemoteAddress(db.ctx, a, "203.0.113." + std::to_string(i) + "/32");
        ok++;
      } catch (const std::exception& e) {
        if (is(e, store::ErrLimit)) limited++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(limited.load(), 5);
  EXPECT_EQ(st.RemoteAddresses(db.ctx, a).size(), 10u);
}

TEST(RemoteAccess, RulesNameEveryDatabaseOfTheEngine) {
  seed::DB db;
  auto u = db.user("cust", "customer");
  auto shop = db.database(u, "postgresql", "shop");
  db.database(u, "postgresql", "blog");
  auto other = db.database(u, "mysql", "wiki");
  auto& st = db.store();
  st.AddRemoteAddress(db.ctx, shop, "198.51.100.9/32");
  st.AddRemoteAddress(db.ctx, shop, "10.0.0.0/8");
  st.AddRemoteAddress(db.ctx, other, "10.0.0.0/8");

  using Rules = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(st.RemoteRules(db.ctx, "postgresql"), (Rules{{"blog", {}}, {"shop", {"10.0.0.0/8", "198.51.100.9/32"}}}));
  EXPECT_EQ(st.RemoteRules(db.ctx, "mongodb"), Rules{});
}

}  // namespace
