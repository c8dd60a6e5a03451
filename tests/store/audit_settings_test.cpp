// The audit log (write, scope, filters, paging, categories) and the settings table.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "fixture.h"

using namespace velqor;
using namespace std::chrono_literals;
using storetest::outcome;
using store::Time;

namespace {

class Audit : public storetest::DB {
 protected:
  std::string admin = user("admin", "admin");
  std::string res = user("res1", "reseller");
  // Members are initialised in the order they are declared, so res must stay above this line,
  // which uses its id as the parent.
  std::string cust = user("cust1", "customer", res);
  std::string other = user("other", "customer");

  void add(const std::string& actor, const std::string& eff, const std::string& action,
           const std::string& ip = "", const std::string& target = "") {
    store::AuditEntry e;
    e.ActorID = actor;
    e.EffectiveID = eff;
    e.Action = action;
    e.IP = ip;
    // An entry without a target has no type either. One with a target gets the type site whatever
    // its action is, including the mail action used below.
    e.TargetType = target.empty() ? "" : "site";
    e.TargetID = target;
    s->AddAudit(ctx, e);
  }
  std::vector<std::string> actions(const std::vector<store::AuditRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Action);
    return out;
  }
};

TEST_F(Audit, EmptyEntryAndFullEntry) {
  store::AuditEntry bare;
  bare.Action = "system.tick";
  // A text that is no address does not stop the entry from being written; the column is left NULL.
  bare.IP = "no address";
  bare.Details = nullptr;
  s->AddAudit(ctx, bare);
  // The expected text has two parts for five columns: the actor, the effective user and the
  // address are NULL and leave no separator. An empty string in their place would show up as an
  // extra bar. The empty stack and the null details are both stored as {}.
  EXPECT_EQ(scalar("SELECT concat_ws('|', actor_id, effective_user_id, impersonation_stack::text, ip, details::text) "
                   "FROM audit_log"),
            "{}|{}");  // NULLs skipped by concat_ws

  store::AuditEntry full;
  full.ActorID = admin;
  full.EffectiveID = cust;
  full.Stack = {admin, res};
  full.Action = "site.create";
  full.TargetType = "site";
  full.TargetID = "a.test";
  full.IP = "2001:db8::5";
  full.Details = {{"name", "a.test"}, {"php", 8.3}};
  s->AddAudit(ctx, full);

  // Newest first, so the full entry is row 0 and the bare one row 1.
  auto rows = s->ListAudit(ctx, viewer(admin), 5);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Actor, "admin");
  EXPECT_EQ(rows[0].Effective, "cust1");
  EXPECT_EQ(rows[0].Target, "site a.test");
  EXPECT_EQ(rows[0].IP, "2001:db8::5");
  // Compared as parsed JSON because the text that comes back may differ in spacing or key order
  // from what was written.
  EXPECT_EQ(nlohmann::json::parse(rows[0].Details), full.Details);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - rows[0].At), 1min);
  EXPECT_EQ(rows[1].Actor + rows[1].Effective + rows[1].IP, "");
  // Target is the type and the id joined by a space, so with both empty the space remains.
  EXPECT_EQ(rows[1].Target, " ");
  EXPECT_EQ(rows[1].Details, "{}");
  EXPECT_EQ(scalar("SELECT array_length(impersonation_stack, 1) FROM audit_log WHERE action = 'site.create'"), "2");

  // Unlike the unusable address above, which is dropped, a malformed actor id makes the whole
  // write fail.
  bare.ActorID = "not-a-uuid";  // the database refuses; nothing is written
  EXPECT_TRUE(outcome([&] { s->AddAudit(ctx, bare); }).threw);
}

// The viewer's scope follows the effective user, not the actor. The site.create entry was made by
// res1 running as cust1, so it belongs to the customer's log, and the admin's mail.account_delete,
// which ran as other, stays outside the reseller's view.
TEST_F(Audit, ScopeFiltersAndPaging) {
  add(admin, admin, "settings.save", "198.51.100.1");
  add(res, cust, "site.create", "203.0.113.7", "shop.test");
  add(cust, cust, "2fa.enabled", "203.0.113.8");
  add(other, other, "login.2fa_failed");
  add(res, res, "2fa.reset_cli");
  add(admin, other, "mail.account_delete", "", "shop.test");
  add("", "", "system");

  // Entries at fixed instants for the time bounds.
  exec("UPDATE audit_log SET at = timestamptz '2026-01-01 00:00:00Z' + (id || ' hours')::interval");
  // The seven entries now lie one to seven hours after midnight, in the order they were added.
  // From at(2) to at(4) therefore takes in the second and third, site.create and 2fa.enabled, and
  // leaves out the fourth.
  auto at = [](int hours) { return Time(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}) + std::chrono::hours(hours); };

  struct Case {
    std::string name, viewer;
    store::AuditFilter f;
    std::vector<std::string> want;  // newest first
  };
  // Search ignores case and looks at the address, the target, the action and the user names. An
  // underscore read as a wildcard would match all seven entries instead of three. A category is
  // the part before the dot, so login.2fa_failed is not in 2fa. The user filter accepts a match on
  // either the actor or the effective user.
  std::vector<Case> cases = {
      {"customer: ran as him", cust, {}, {"2fa.enabled", "site.create"}},
      {"reseller: him and his customers", res, {}, {"2fa.reset_cli", "2fa.enabled", "site.create"}},
      {"search address range", admin, {.Search = "203.0.113"}, {"2fa.enabled", "site.create"}},
      {"search target", admin, {.Search = "SHOP"}, {"mail.account_delete", "site.create"}},
      {"search by user name", admin, {.Search = "other"}, {"mail.account_delete", "login.2fa_failed"}},
      {"search '_' literally", admin, {.Search = "_"}, {"mail.account_delete", "2fa.reset_cli", "login.2fa_failed"}},
      {"category", admin, {.Category = "2fa"}, {"2fa.reset_cli", "2fa.enabled"}},
      {"category without dot", admin, {.Category = "system"}, {"system"}},
      {"user, any case", admin, {.User = "CUST1"}, {"2fa.enabled", "site.create"}},
      {"user as actor only", admin, {.User = "res1"}, {"2fa.reset_cli", "site.create"}},
      {"from included, to excluded", admin, {.From = at(2), .To = at(4)}, {"2fa.enabled", "site.create"}},
      {"from equal to", admin, {.From = at(3), .To = at(3)}, {}},
      {"reseller and category", res, {.Category = "site"}, {"site.create"}},
  };
  for (const auto& c : cases) {
    auto page = s->ListAuditPage(ctx, viewer(c.viewer), c.f, 100, 0);
    EXPECT_EQ(actions(page.items), c.want) << c.name;
    // The limit of 100 is far above the number of entries, so the total, which counts the
    // selection and not the page, must equal the rows returned.
    EXPECT_EQ(page.total, static_cast<int64_t>(c.want.size())) << c.name;
  }

  // Newest first, the offset of 3 skips system, mail.account_delete and 2fa.reset_cli; the next
  // three make up the page. The total still counts all seven.
  auto p2 = s->ListAuditPage(ctx, viewer(admin), {}, 3, 3);
  EXPECT_EQ(actions(p2.items), (std::vector<std::string>{"login.2fa_failed", "2fa.enabled", "site.create"}));
  EXPECT_EQ(p2.total, 7);
  EXPECT_EQ(actions(s->ListAudit(ctx, viewer(res), 2)), (std::vector<std::string>{"2fa.reset_cli", "2fa.enabled"}));

  struct Cat {
    std::string viewer;
    std::vector<std::string> want;
  };
  // Categories come back sorted, without duplicates and limited to the viewer's scope: settings is
  // absent for the reseller because only the admin's own entry has it, and mail shows up for other
  // although the admin was the actor.
  for (const auto& c : std::vector<Cat>{{admin, {"2fa", "login", "mail", "settings", "site", "system"}},
                                        {res, {"2fa", "site"}},
                                        {other, {"login", "mail"}}})
    EXPECT_EQ(s->AuditCategories(ctx, viewer(c.viewer)), c.want) << c.viewer;
}

// A reseller's entries are read per account of his scope and merged: pages,
// the newest few, the export's batches and the filters give what the scope
// holds, in the log's order, whatever account each entry ran as.
TEST_F(Audit, AResellersAccountsAreMergedInTheLogsOrder) {
  std::string cust2 = user("cust2", "customer", res);
  std::string res2 = user("res2", "reseller");
  std::string cust3 = user("cust3", "customer", res2);
  // The list mixes the reseller's scope with accounts outside it, and cust stands in it three
  // times, so the accounts contribute unequal numbers of entries.
  const std::vector<std::string> accounts = {res, cust, cust3, other, cust2, admin, cust, cust};
  for (int i = 0; i < 40; i++) {
    // The index jumps around the list in a repeatable way: i = 0 to 5 gives positions 0, 7, 6, 6,
    // 5 and 4. Neighbouring entries therefore mostly belong to different accounts, and reading one
    // account after the other would give the wrong order.
    const auto& a = accounts[(i * 7 + i / 3) % accounts.size()];
    // The running number makes each action unique, so comparing names also checks the order.
    // Multiples of three become mail entries, the rest site entries.
    add(a, a, (i % 3 ? "site.n" : "mail.n") + std::to_string(i));
  }
  const std::set<std::string> mine = {"res1", "cust1", "cust2"};
  // The expected list comes from the admin's view, narrowed here by effective user and by keep, so
  // it does not depend on how the reseller's scope is read. The limit of 100 covers the 40
  // entries.
  auto want = [&](const std::function<bool(const store::AuditRow&)>& keep) {
    std::vector<std::string> out;
    for (const auto& r : s->ListAuditPage(ctx, viewer(admin), {}, 100, 0).items)
      if (mine.count(r.Effective) && keep(r)) out.push_back(r.Action);
    return out;
  };
  auto all = want([](const store::AuditRow&) { return true; });
  // Enough entries must be in scope for several pages of 4 and batches of 3, and for the first
  // five to be taken from this list further down.
  ASSERT_GT(all.size(), 15u);

  struct Case {
    std::string name;
    store::AuditFilter f;
    std::function<bool(const store::AuditRow&)> keep;
  };
  // Each filter is paired with a condition that picks the same rows by hand. Testing just the
  // effective user is enough for the user filter because actor and effective user are the same in
  // these entries.
  std::vector<Case> cases = {
      {"everything", {}, [](const store::AuditRow&) { return true; }},
      {"search", {.Search = "mail"}, [](const store::AuditRow& r) { return r.Action.starts_with("mail."); }},
      {"category", {.Category = "site"}, [](const store::AuditRow& r) { return r.Action.starts_with("site."); }},
      {"user", {.User = "cust2"}, [](const store::AuditRow& r) { return r.Effective == "cust2"; }},
  };
  for (const auto& c : cases) {
    auto w = want(c.keep);
    std::vector<std::string> paged, batched;
    // The offsets run to 56, past the 40 entries that could exist at most. Pages beyond the end
    // must be empty and still report the full total.
    for (int64_t off = 0; off < 60; off += 4) {
      auto page = s->ListAuditPage(ctx, viewer(res), c.f, 4, off);
      EXPECT_EQ(page.total, static_cast<int64_t>(w.size())) << c.name;
      for (const auto& a : actions(page.items)) paged.push_back(a);
    }
    EXPECT_EQ(paged, w) << c.name;
    s->EachAudit(ctx, viewer(res), c.f, 100, 3, [&](const std::vector<store::AuditRow>& rows) {
      for (const auto& a : actions(rows)) batched.push_back(a);
      // Returning true asks for the next batch; false would end the export early.
      return true;
    });
    EXPECT_EQ(batched, w) << c.name;
  }
  EXPECT_EQ(actions(s->ListAudit(ctx, viewer(res), 5)), std::vector<std::string>(all.begin(), all.begin() + 5));
  EXPECT_EQ(s->AuditCategories(ctx, viewer(res)), (std::vector<std::string>{"mail", "site"}));
  EXPECT_EQ(s->AuditCategories(ctx, viewer(res2)), (std::vector<std::string>{"mail", "site"}));
}

TEST_F(Audit, EachHandsOverBatchesNewestFirst) {
  for (int i = 1; i <= 7; i++) add(cust, cust, "site.n" + std::to_string(i));
  add(other, other, "site.other");
  struct Case {
    std::string name;
    store::AuditFilter f;
    int64_t limit, batch;
    int stopAfter;  // batches; 0: never
    std::vector<std::vector<std::string>> want;
  };
  // With a limit of 5 and batches of 2 the last batch is cut to one row. With seven rows and
  // batches of 3 the last one is short because the selection ends. An empty selection calls the
  // function not even once.
  const Case cases[] = {
      {"limit inside a batch", {}, 5, 2, 0, {{"site.n7", "site.n6"}, {"site.n5", "site.n4"}, {"site.n3"}}},
      {"the selection ends first", {.Search = "n"}, 100, 3, 0,
       {{"site.n7", "site.n6", "site.n5"}, {"site.n4", "site.n3", "site.n2"}, {"site.n1"}}},
      {"stopped by the caller", {}, 100, 2, 1, {{"site.n7", "site.n6"}}},
      {"nothing selected", {.Category = "mail"}, 100, 2, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> got;
    auto sent = s->EachAudit(ctx, viewer(cust), c.f, c.limit, c.batch, [&](const std::vector<store::AuditRow>& rows) {
      got.push_back(actions(rows));
      // Checked after the batch was stored, so a stopAfter of 1 takes one batch and then returns
      // false.
      return c.stopAfter == 0 || static_cast<int>(got.size()) < c.stopAfter;
    });
    EXPECT_EQ(got, c.want) << c.name;
    size_t n = 0;
    for (const auto& b : got) n += b.size();
    // The returned number includes the batch on which the caller stopped: two rows in that case.
    EXPECT_EQ(sent, static_cast<int64_t>(n)) << c.name;
  }
  // A batch that fails after others were handed over is thrown.
  int batches = 0;
  EXPECT_TRUE(outcome([&] {
                s->EachAudit(ctx, viewer(admin), {}, 100, 3, [&](const std::vector<store::AuditRow>&) {
                  // Eight entries are in the admin's view, so a second batch of 3 is still due
                  // when the table disappears. Its query fails, the error reaches the caller, and
                  // the counter stays at 1.
                  if (++batches == 1) exec("DROP TABLE audit_log");
                  return true;
                });
              }).threw);
  EXPECT_EQ(batches, 1);
}

TEST_F(Audit, EntriesOutliveTheirUsers) {
  add(cust, cust, "site.create");
  s->DeleteUser(ctx, cust);
  auto rows = s->ListAudit(ctx, viewer(admin), 5);
  ASSERT_EQ(rows.size(), 1u);
  // Deleting the user clears the reference but keeps the row, so the admin still sees the entry
  // without a name.
  EXPECT_EQ(rows[0].Actor, "");
  EXPECT_TRUE(s->ListAudit(ctx, viewer(res), 5).empty());  // its effective user is gone
}

class Settings : public storetest::DB {};

TEST_F(Settings, ReadWriteMissing) {
  EXPECT_EQ(s->Setting(ctx, "require_2fa"), std::nullopt);
  const std::string html = "<p class=\"x\">a\\b\nline \"two\" é</p>";
  struct Case {
    std::string key, value;
  };
  // The HTML has quotes, a backslash, a line break and a non-ASCII letter, which must survive the
  // way through JSON. The empty value must read back as an empty text, not as a missing setting.
  for (const auto& c : std::vector<Case>{{"require_2fa", "true"}, {"start_page", html}, {"backup_hour", ""}}) {
    s->SetSetting(ctx, c.key, c.value);
    EXPECT_EQ(s->Setting(ctx, c.key), c.value) << c.key;
  }
  EXPECT_EQ(scalar("SELECT jsonb_typeof(value) FROM settings WHERE key = 'require_2fa'"), "string");

  // The rows are made a day old so that the next write visibly renews the time; otherwise the row
  // would be recent anyway.
  exec("UPDATE settings SET updated_at = now() - interval '1 day'");
  s->SetSetting(ctx, "require_2fa", "false");
  EXPECT_EQ(s->Setting(ctx, "require_2fa"), "false");
  EXPECT_EQ(scalar("SELECT updated_at > now() - interval '1 minute' FROM settings WHERE key = 'require_2fa'"), "t");
}

// Waits up to 5 s for cond; true when it held.
bool eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check, for a condition that came true during the final sleep.
  return cond();
}

// Two panel processes on one database: a write through one is seen at once
// by it and within moments by the other; while the listener is up the
// settings come from memory (a change nobody announces is not seen); when
// its connection breaks, reads go to the database until it is back.
TEST_F(Settings, ServedFromMemoryAndKeptCurrent) {
  auto other = store::New(store::Connect(ctx, dsn, 2));
  EXPECT_EQ(other->Setting(ctx, "require_2fa"), std::nullopt);  // starts the listener
  EXPECT_EQ(s->Setting(ctx, "require_2fa"), std::nullopt);
  // Both stores must have their listener running first, or the reads below could come from the
  // database and prove nothing about memory.
  ASSERT_TRUE(eventually([&] { return other->SettingsCached() && s->SettingsCached(); }));

  const std::string html = "<p class=\"x\">a\\b\nline \"two\" \u00e9</p>";
  s->SetSetting(ctx, "require_2fa", "true");
  s->SetSetting(ctx, "start_page", html);
  EXPECT_EQ(s->Setting(ctx, "require_2fa"), "true");
  EXPECT_EQ(s->Setting(ctx, "start_page"), html);
  EXPECT_TRUE(eventually([&] { return other->Setting(ctx, "start_page") == html; }));
  // No waiting here: this value was written before start_page, so it has arrived once the later
  // one is seen.
  EXPECT_EQ(other->Setting(ctx, "require_2fa"), "true");
  other->SetSetting(ctx, "require_2fa", "false");
  EXPECT_EQ(other->Setting(ctx, "require_2fa"), "false");
  EXPECT_TRUE(eventually([&] { return s->Setting(ctx, "require_2fa") == "false"; }));
  EXPECT_TRUE(other->SettingsCached());  // a change announced keeps the values in use while they are read again

  // Once the announcements above are taken (no way to see that from outside:
  // a moment on a busy machine), a change nobody announces is not seen.
  std::this_thread::sleep_for(300ms);
  exec("UPDATE settings SET value = to_jsonb('direct'::text) WHERE key = 'require_2fa'");
  EXPECT_EQ(other->Setting(ctx, "require_2fa"), "false");

  // Both stores have a listener on this database by now, so both connections are cut.
  exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'velqor_settings_listener' "
       "AND datname = current_database()");  // only this test's: others share the cluster
  // The value written behind the listener's back becomes visible because reads go to the table
  // while the connection is down, or because the values are loaded anew once it is back.
  ASSERT_TRUE(eventually([&] { return other->Setting(ctx, "require_2fa") == "direct"; }));
  EXPECT_TRUE(eventually([&] { return other->SettingsCached(); }));  // back, with what the table holds
  EXPECT_EQ(other->Setting(ctx, "require_2fa"), "direct");
  s->SetSetting(ctx, "require_2fa", "true");
  EXPECT_TRUE(eventually([&] { return other->Setting(ctx, "require_2fa") == "true"; }));

  // The listener stops with its store, at once.
  auto start = std::chrono::steady_clock::now();
  // Destroying the store here instead of at the end of the scope lets the time it takes be
  // measured.
  other.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace

namespace {

// The listeners follow their channels with a URL connection string as well:
// the settings come from memory, and a write is seen by the other store.
TEST_F(Settings, ListenersTakeAURLConnectionString) {
  pqxx::connection probe(dsn);
  // The host goes into the query part because it can be a socket directory, whose slashes cannot
  // stand unescaped in the host part of a URL.
  const std::string url = std::string("postgresql://") + probe.username() + "@/" + probe.dbname() + "?host=" + probe.hostname() +
                          "&port=" + probe.port() + "&sslmode=disable";
  auto other = store::New(store::Connect(ctx, url, 2));
  EXPECT_EQ(other->Setting(ctx, "require_2fa"), std::nullopt);
  // No session has this hash, so the call throws, but the attempt is enough to start the second
  // listener.
  EXPECT_THROW(other->SignedInByHash(ctx, std::string(32, 'x')), Error);  // starts that listener too
  EXPECT_TRUE(eventually([&] { return other->SettingsCached() && other->SignedInCached(); }));
  s->SetSetting(ctx, "require_2fa", "true");
  EXPECT_TRUE(eventually([&] { return other->Setting(ctx, "require_2fa") == "true"; }));
}

}  // namespace
