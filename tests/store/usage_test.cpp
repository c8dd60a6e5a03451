// Measured disk and database usage: storing, adding uploads, reading within
// a role's scope, and the lists the measuring job starts from.
#include <gtest/gtest.h>

#include "seed_rows.h"

using namespace velqor;
using namespace std::chrono;

namespace {

TEST(Usage, MeasurementsAndUploads) {
  seed::DB db;
  auto u = db.user("cust", "customer");
  auto& st = db.store();

  // A user without a usage row reads as zero bytes with the clock's epoch as time, which tells
  // "never measured" from a measured zero.
  auto never = st.UsageOf(db.ctx, u);
  EXPECT_EQ(never.Total(), 0);
  EXPECT_EQ(never.At, system_clock::time_point{});
  EXPECT_EQ(st.UsageOf(db.ctx, "not-a-uuid").Total(), 0);  // a failed read is the zero usage too

  // The two numbers are the totals expected after the step, not the amounts it adds.
  struct Step {
    const char* what;
    std::function<void()> run;
    int64_t disk, database;
  };
  // The steps share one row and build on each other, so their order matters: 1000 stays 1000 after
  // the negative upload, the measurement sets 5000 and discards the uploads counted before, and 24
  // more make 5024.
  const std::vector<Step> steps = {
      {"first upload creates the row", [&] { st.AddDiskBytes(db.ctx, u, 1000); }, 1000, 0},
      {"negative upload adds nothing", [&] { st.AddDiskBytes(db.ctx, u, -50); }, 1000, 0},
      {"measurement replaces both", [&] { st.UpsertUsage(db.ctx, u, 5000, 7000); }, 5000, 7000},
      {"upload after it keeps the database bytes", [&] { st.AddDiskBytes(db.ctx, u, 24); }, 5024, 7000},
  };
  for (const auto& s : steps) {
    s.run();
    auto got = st.UsageOf(db.ctx, u);
    EXPECT_EQ(got.DiskBytes, s.disk) << s.what;
    EXPECT_EQ(got.DatabaseBytes, s.database) << s.what;
  }
  // The time is the database's time of the measurement; uploads keep it.
  auto measured = db.q("SELECT (extract(epoch FROM calculated_at) * 1000000)::bigint FROM quota_usage");
  // PostgreSQL keeps microseconds, so both sides are compared as whole microseconds since the
  // epoch. The query needs no condition because only this user has a row.
  EXPECT_EQ(duration_cast<microseconds>(st.UsageOf(db.ctx, u).At.time_since_epoch()).count(), std::stoll(measured));
  // The minute of tolerance, in either direction, allows for a slow run and for a database clock
  // that differs from the test's.
  EXPECT_LT(abs(duration_cast<seconds>(system_clock::now() - st.UsageOf(db.ctx, u).At).count()), 60);

  EXPECT_ANY_THROW(st.UpsertUsage(db.ctx, u, -1, 0));                                        // table check
  EXPECT_ANY_THROW(st.AddDiskBytes(db.ctx, "00000000-0000-0000-0000-000000000000", 1));  // no such user
}

TEST(Usage, ScopeAndMeasuringLists) {
  seed::DB db;
  auto admin = db.user("root", "admin", {}, 0);
  auto res = db.user("res", "reseller", {}, 1001);
  auto c1 = db.user("bob", "customer", res, 1002);
  auto c2 = db.user("amy", "customer", {}, 1003);
  auto fresh = db.user("new", "customer", res);  // no system account yet
  auto& st = db.store();
  // The user "new" gets no measurement, so he is missing even from the lists of viewers who may
  // see him.
  for (const auto& id : {admin, res, c1, c2}) st.UpsertUsage(db.ctx, id, 1, 2);

  // All rows hold the same amounts, so only the ids tell whose usage was returned.
  auto keys = [](const std::map<std::string, store::Usage>& m) {
    std::set<std::string> out;
    for (const auto& [k, v] : m) out.insert(k);
    return out;
  };
  struct Case {
    store::User viewer;
    std::set<std::string> want;
  };
  // The reseller sees himself and bob, his customer, but not amy, who has no parent.
  const std::vector<Case> cases = {
      {seed::viewer(admin, "admin"), {admin, res, c1, c2}},
      {seed::viewer(res, "reseller"), {res, c1}},
      {seed::viewer(c1, "customer"), {c1}},
      {seed::viewer(fresh, "customer"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(st.UsageFor(db.ctx, c.viewer)), c.want) << c.viewer.Role;

  auto m = st.MeasurableUsers(db.ctx);
  ASSERT_EQ(m.size(), 3u);  // no administrator, no account without a home
  EXPECT_EQ((std::vector<std::string>{m[0].Username, m[0].Parent, m[0].Role}),
            (std::vector<std::string>{"amy", "", "customer"}));
  // The list is in order of username, and Parent holds the parent's username, not the id.
  EXPECT_EQ((std::vector<std::string>{m[1].Username, m[1].Parent, m[1].ID}),
            (std::vector<std::string>{"bob", "res", c1}));
  EXPECT_EQ((std::vector<std::string>{m[2].Username, m[2].Role}), (std::vector<std::string>{"res", "reseller"}));

  // Both databases are called "shop"; the engine in front of the name keeps their keys apart.
  db.database(c1, "mysql", "shop");
  db.database(c2, "postgresql", "shop");
  EXPECT_EQ(st.DatabaseOwners(db.ctx), (std::map<std::string, std::string>{{"mysql:shop", c1}, {"postgresql:shop", c2}}));
}

}  // namespace
