// The settings page and its security card, and sign-in paths that would take
// the place of a page of the panel.
#include <pqxx/pqxx>

#include "web/panel.h"

using namespace paneltest;

namespace {

// The admin member is created before the constructor body runs, so the account is already in the
// store when start() brings the panel up. save() and page() both act as this administrator.
struct Settings : Panel {
  Settings() { start(); }
  std::string admin = user("root", "admin");

  // The body is sent as written, without form encoding by the helper, so a case can leave a field
  // out or send plus signs as blanks.
  Result save(const std::string& body) { return as(admin).postRaw("/settings/security", body); }
  Result page() { return as(admin).get("/settings"); }
  // The audit entries of the settings.
  int64_t settingsAudits() {
    // Each call opens its own connection outside a transaction, so the count includes whatever the
    // panel has committed by then.
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    return tx.exec1("SELECT count(*) FROM audit_log WHERE action LIKE 'settings.%'")[0].as<int64_t>();
  }
};

}  // namespace

TEST_F(Settings, SecurityCardChangesAndAudits) {
  // The administrator has his own second factor, so the enrolment gate lets
  // him through once the rule is on.
  enableTOTP(admin, "sealed", 1);
  const std::string on2fa =
      "Two-factor sign-in is now required for every account. Users without it can only reach their account page "
      "until they set it up.";
  const std::string off2fa = "Two-factor sign-in is no longer required. Users who set it up keep it.";
  const std::string badLen = "error|The minimum password length must be 8-64 characters.";
  // The cases share one store and run in order. The length and require of a case are the values
  // stored after it, so a refused case repeats those of the case before.
  struct Case {
    std::string name, body, flash;
    int64_t newAudits;
    std::string length, require;  // stored afterwards ("" for no row)
  };
  // The first case finds no rows and posts 12, the value already in effect, so nothing is written.
  // The second changes both settings and so makes two audit entries. An unticked box is not sent
  // by a form, which is why a body without require_2fa turns true into false.
  const Case cases[] = {
      {"current values", "min_password_length=12", "ok|Nothing changed.", 0, "", ""},
      {"new length and rule on", "min_password_length=20&require_2fa=1",
       "ok|New passwords must now be at least 20 characters; existing ones keep working. " + on2fa, 2, "20", "true"},
      {"empty length, rule unchanged", "min_password_length=&require_2fa=on", "ok|Nothing changed.", 0, "20", "true"},
      {"box left out switches the rule off", "min_password_length=20", "ok|" + off2fa, 1, "20", "false"},
      {"too short", "min_password_length=7&require_2fa=1", badLen, 0, "20", "false"},
      {"too long", "min_password_length=65", badLen, 0, "20", "false"},
      {"not a number", "min_password_length=abc", badLen, 0, "20", "false"},
      {"blanks around", "min_password_length=+30+",
       "ok|New passwords must now be at least 30 characters; existing ones keep working.", 1, "30", "false"},
  };
  for (const auto& c : cases) {
    // Entries pile up over the loop, so each case is judged by the difference.
    auto before = settingsAudits();
    auto r = save(c.body);
    // Refused input is answered with the same redirect as a success; only the flash tells them
    // apart.
    EXPECT_EQ(r.code, 303) << c.name;
    EXPECT_EQ(r.header.get("Location"), "/settings") << c.name;
    EXPECT_EQ(flashOf(r.header), c.flash) << c.name;
    EXPECT_EQ(settingsAudits() - before, c.newAudits) << c.name;
    // value_or("") gives an empty text where no row exists, as the first case expects for both
    // settings.
    EXPECT_EQ(st->Setting(ctx, "min_password_length").value_or(""), c.length) << c.name;
    EXPECT_EQ(st->Setting(ctx, "require_2fa").value_or(""), c.require) << c.name;
  }
  pqxx::connection c(dsn);
  pqxx::nontransaction tx(c);
  // The rule was switched on and later off, which makes two entries. The lowest id is the
  // switching on, so the value expected below is true.
  auto row = tx.exec1(
      "SELECT actor_id::text, target_type, target_id, details::text FROM audit_log "
      "WHERE action = 'settings.require_2fa' ORDER BY id LIMIT 1");
  // The actor is the administrator who posted, compared as text because the id is cast in the
  // query.
  EXPECT_EQ(row[0].as<std::string>(), admin);
  EXPECT_EQ(row[1].as<std::string>() + " " + row[2].as<std::string>() + " " + row[3].as<std::string>(),
            "setting require_2fa {\"value\": true}");
  // Newest first this time: lengths 20 and 30 were both recorded, and the last one came from
  // "+30+", which decodes to blanks around the number.
  row = tx.exec1(
      "SELECT details::text FROM audit_log WHERE action = 'settings.min_password_length' ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(row[0].as<std::string>(), "{\"value\": 30}");
}

TEST_F(Settings, PageShowsTheStoredRules) {
  const std::string hint =
      "You have not set up two-factor sign-in yet: after turning this on, you will be sent to the setup too.";
  // An absent optional means that no row is stored. 7 and 65 lie just outside 8-64 and "abc" is no
  // number, so the page falls back to 12, while " 20 " is trimmed and shown as 20. "TRUE" in
  // capitals does not count as on.
  struct Case {
    std::optional<std::string> length, require;
    std::string shownLength;
    bool checked;
  } cases[] = {
      {std::nullopt, std::nullopt, "12", false}, {"7", "TRUE", "12", false}, {"65", "false", "12", false},
      {"abc", std::nullopt, "12", false},        {" 20 ", std::nullopt, "20", false},
  };
  for (const auto& c : cases) {
    pqxx::connection conn(dsn);
    pqxx::nontransaction tx(conn);
    // Clears what the case before stored. Without a transaction the deletion is visible to the
    // panel's own connections at once.
    tx.exec0("DELETE FROM settings");
    if (c.length) st->SetSetting(ctx, "min_password_length", *c.length);
    if (c.require) st->SetSetting(ctx, "require_2fa", *c.require);
    auto r = page();
    ASSERT_EQ(r.code, 200);
    EXPECT_NE(r.body.find("name=\"min_password_length\" min=\"8\" max=\"64\" required value=\"" + c.shownLength + "\""),
              std::string::npos)
        << c.shownLength;
    // Both sides are booleans, so a box that is ticked without reason fails as well as one that is
    // missing its tick.
    EXPECT_EQ(r.body.find("value=\"1\" checked") != std::string::npos, c.checked);
    // The administrator has no second factor during the loop, so the hint is expected in every
    // case.
    EXPECT_NE(r.body.find(hint), std::string::npos);
  }
  // With the rule on (and the administrator enrolled) the box is ticked and the hint goes.
  enableTOTP(admin, "sealed", 1);
  st->SetSetting(ctx, "require_2fa", "true");
  auto r = page();
  EXPECT_NE(r.body.find("value=\"1\" checked"), std::string::npos);
  EXPECT_EQ(r.body.find(hint), std::string::npos);
}

TEST_F(Settings, OnlyAdministrators) {
  for (const auto& role : {"reseller", "customer"}) {
    // The two accounts are named reseller1 and customer1, and each tries both reading and saving.
    auto who = as(user(std::string(role) + "1", role));
    EXPECT_EQ(who.get("/settings").code, 403) << role;
    EXPECT_EQ(who.post("/settings/security", {{"min_password_length", "20"}}).code, 403) << role;
  }
  // The refused posts carried a valid length of 20, so a row here would mean that a save went
  // through before the role was checked.
  EXPECT_FALSE(st->Setting(ctx, "min_password_length"));
}

TEST_F(Panel, SignInPathThatIsAPageOfThePanelIsRefused) {
  for (const std::string path : {"/settings", "/logout"}) {
    web::Config cfg;
    cfg.LoginPath = path;
    try {
      // The configuration must be refused while the server is being built. If no exception comes,
      // the failure is recorded and the loop goes on to the next path.
      server(cfg);
      ADD_FAILURE() << path;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "login path \"" + path + "\" is already a page of the panel; choose another path");
    }
  }
}
