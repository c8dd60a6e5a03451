// The start page of new sites: the form, its limits, the reseller's own page
// and what it inherits, the preview and the page chosen for a new site.
#include <pqxx/pqxx>

#include "web/panel.h"
#include "web/startpage/startpage.h"

using namespace paneltest;

namespace {

// Fixture with four accounts: rex is cara's parent, lou has none. The member initialisers run
// before the constructor body, so the accounts exist before start() is called. They run in order
// of declaration: customer reads reseller and must stay below it. Tests save through the form,
// then check the settings, the audit log or web::startPage itself.
struct StartPage : Panel {
  StartPage() { start(); }
  std::string admin = user("root", "admin");
  std::string reseller = user("rex", "reseller");
  std::string customer = child("cara", reseller);
  std::string loner = user("lou");  // a customer without a reseller

  // Writes to the store directly so that ParentID can be set: that link makes the customer inherit
  // its reseller's page. Returns the new user's id.
  std::string child(const std::string& name, const std::string& parent) {
    store::User u;
    u.Username = name;
    u.Email = name + "@x.test";
    u.PasswordHash = "h";
    u.Role = "customer";
    u.ParentID = parent;
    return st->CreateUser(ctx, u);
  }
  Result save(const std::string& tok, const std::string& page) { return with(tok).post("/start-page", {{"page", page}}); }
  // Asks the panel's own lookup without creating a site. An empty result stands for the agent's
  // default page.
  std::string forNewSite(const std::string& ownerID) {
    return web::startPage(*s, ctx, st->UserByID(ctx, ownerID));
  }
  // exec1 throws unless one row comes back, so a call before the first stored save fails the test.
  // Callers index the columns by position: 0 actor, 1 effective user, 2 target type, 3 target id,
  // 4 details.
  pqxx::row lastAudit() {
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    return tx.exec1(
        "SELECT actor_id::text, effective_user_id::text, target_type, target_id, details::text FROM audit_log "
        "WHERE action = 'start_page.set' ORDER BY id DESC LIMIT 1");
  }
};

// Gives text the form it has inside the text area. The input is read once, sign by sign, so the
// ampersand of an entity just written is not escaped again.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

TEST_F(StartPage, OnlyAdministratorsAndResellers) {
  for (auto [who, code] : {std::pair{admin, 200}, {reseller, 200}, {customer, 403}, {loner, 403}}) {
    auto tok = session(who);
    EXPECT_EQ(with(tok).get("/start-page").code, code) << who;
    EXPECT_EQ(save(tok, "<p>x</p>").code, code == 200 ? 303 : 403) << who;
  }
  EXPECT_EQ(st->Setting(ctx, "start_page").value_or(""), "<p>x</p>");
}

TEST_F(StartPage, SaveChecksTheText) {
  const std::string max(262144, 'a');
  std::string crlf;
  for (int i = 0; i < 10; ++i) crlf += "\r\n";
  auto tok = session(admin);
  struct Case {
    std::string name, body;
    std::string flash;  // "" when the form came back
    std::string error;  // the form's message
    std::string stored;
  };
  // The cases share one setting, so their order matters. The limit is 256 * 1024 = 262144 bytes.
  // The CR LF case has 262134 letters and ten line breaks: 262154 bytes as posted, 262144 once
  // each CR LF is one LF, which fits. A NUL is refused with the same message as a stray FF byte.
  // Blanks alone, or default=1 whatever the page field holds, bring back the default.
  const Case cases[] = {
      {"exactly 256 KB", "page=" + max, "ok|Saved: new sites start with this page. Sites that exist keep theirs.", "",
       max},
      {"one byte more", "page=" + max + "b", "", "The page is over 256 KB.", max},
      {"within the limit once CR LF is LF", "page=" + str::queryEscape(max.substr(10) + crlf),
       "ok|Saved: new sites start with this page. Sites that exist keep theirs.", "", max.substr(10) + "\n\n\n\n\n\n\n\n\n\n"},
      {"not UTF-8", "page=%3Cp%3E%FF", "", "The page is not UTF-8 text.", ""},
      {"a NUL character", "page=a%00b", "", "The page is not UTF-8 text.", ""},
      {"surrounding blanks kept", "page=" + str::queryEscape("  <h1>Hi</h1>\r\n"),
       "ok|Saved: new sites start with this page. Sites that exist keep theirs.", "", "  <h1>Hi</h1>\n"},
      {"blanks only", "page=" + str::queryEscape(" \r\n\t "), "ok|New sites start with the default page.", "", ""},
      {"the default page", "page=" + str::queryEscape("<p>ignored</p>") + "&default=1",
       "ok|New sites start with the default page.", "", ""},
  };
  // What the setting should hold after each case. A refused case must change nothing, so the value
  // of the last accepted one carries over and the refused case's own stored field is not read.
  std::string stored;
  Result r0, r;
  for (const auto& c : cases) {
    r = with(tok).postRaw("/start-page", c.body);
    if (c.flash.empty()) {
      EXPECT_EQ(r.code, 200) << c.name;  // the form again, not 422
      // The message stands under the text area, which is marked with it.
      EXPECT_NE(r.body.find("<span class=\"field-error\" id=\"page-error\">" + c.error + "</span>"), std::string::npos)
          << c.name;
      EXPECT_NE(r.body.find(" aria-invalid=\"true\" aria-describedby=\"page-error\" autofocus>"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(r.code, 303) << c.name;
      EXPECT_EQ(flashOf(r.header), c.flash) << c.name;
      stored = c.stored;
    }
    EXPECT_EQ(st->Setting(ctx, "start_page").value_or(""), stored) << c.name;
  }
  // The browser sends line breaks as CR LF and escapes every sign: a page
  // within the limit may take far more than its size on the wire.
  std::string dense;
  // Each round is nine bytes on the wire, three once decoded and two once CR LF is LF: 1179648
  // bytes posted become 262144 stored, exactly the limit.
  for (int i = 0; i < 131072; ++i) dense += "%3C%0D%0A";
  r0 = with(tok).postRaw("/start-page", "page=" + dense);
  EXPECT_EQ(r0.code, 303);
  EXPECT_EQ(st->Setting(ctx, "start_page").value_or("").size(), max.size());
  // A refused page comes back in the text area as it was posted.
  r = save(tok, "<b>" + max);
  // The text is three bytes over the limit. As it is not stored, the last audit entry read below
  // is still that of the dense page.
  EXPECT_NE(r.body.find(escaped("<b>" + max.substr(0, 100))), std::string::npos);
  // Every stored change is audited with its size.
  auto a = lastAudit();
  EXPECT_EQ(a[2].as<std::string>() + " " + a[3].as<std::string>() + " " + a[4].as<std::string>(),
            "user " + admin + " {\"bytes\": 262144}");
}

TEST_F(StartPage, ResellerPageComesFirstForItsCustomers) {
  auto root = session(admin), rex = session(reseller);
  // Nothing set: the agent's default page.
  EXPECT_EQ(forNewSite(customer), "");
  auto form = with(rex).get("/start-page");
  EXPECT_NE(form.body.find("New sites start with the default page."), std::string::npos);
  EXPECT_EQ(form.body.find("administrator's page"), std::string::npos);
  // With neither a page of its own nor one to inherit, there is nothing to preview.
  EXPECT_EQ(with(rex).get("/start-page/preview").code, 404);

  ASSERT_EQ(save(root, "<p>admin</p>").code, 303);
  // The reseller inherits it, sees so, and previews it.
  form = with(rex).get("/start-page");
  EXPECT_NE(form.body.find("your customers' new sites get the administrator's page"), std::string::npos);
  EXPECT_EQ(with(rex).get("/start-page/preview").body, "<p>admin</p>");

  ASSERT_EQ(save(rex, "<p>rex</p>").code, 303);
  // A reseller's page has a key with the reseller's id; the administrators share the plain key
  // start_page. Saving one leaves the other as it was.
  EXPECT_EQ(st->Setting(ctx, "start_page:" + reseller).value_or(""), "<p>rex</p>");
  struct Case {
    const char* name;
    std::string owner, page;
  } cases[] = {
      {"the reseller's customer", customer, "<p>rex</p>"},
      {"the reseller itself", reseller, "<p>rex</p>"},
      {"a customer without a reseller", loner, "<p>admin</p>"},
      {"an administrator", admin, "<p>admin</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(forNewSite(c.owner), c.page) << c.name;
  EXPECT_EQ(with(rex).get("/start-page").body.find("administrator's page"), std::string::npos);

  // Cleared: the administrators' page again.
  ASSERT_EQ(with(rex).post("/start-page", {{"default", "1"}}).code, 303);
  EXPECT_EQ(forNewSite(customer), "<p>admin</p>");
}

TEST_F(StartPage, PreviewIsTheSavedPageInASandbox) {
  auto tok = session(admin);
  const std::string page = "<!doctype html><script>alert(1)</script><p>caf\xc3\xa9</p>\n";
  ASSERT_EQ(save(tok, page).code, 303);
  auto r = with(tok).get("/start-page/preview");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, page);
  // A sandbox without allow-scripts keeps the page's script from running and gives the page an
  // opaque origin, though the body is served by the panel byte for byte as saved.
  EXPECT_EQ(r.header.get("Content-Security-Policy"),
            "sandbox; default-src 'none'; img-src data: https:; style-src 'unsafe-inline' https:; font-src data: "
            "https:");
  EXPECT_EQ(r.header.get("Content-Type"), "text/html; charset=utf-8");
  // The form shows the page escaped, with the preview link and the way back.
  auto form = with(tok).get("/start-page");
  EXPECT_NE(form.body.find(escaped(page)), std::string::npos);
  EXPECT_NE(form.body.find("href=\"/start-page/preview\""), std::string::npos);
  EXPECT_NE(form.body.find("New sites start with the default page again?"), std::string::npos);
  EXPECT_EQ(with(session(customer)).get("/start-page/preview").code, 403);
}

TEST_F(StartPage, AdministratorActingAsResellerEditsThePageOfTheReseller) {
  // The session belongs to the reseller with the administrator behind it. The page is stored for
  // the reseller, while the audit entry keeps both: the administrator as actor, the reseller as
  // effective user.
  auto tok = session(reseller, {admin});
  ASSERT_EQ(save(tok, "<p>for rex</p>").code, 303);
  EXPECT_EQ(st->Setting(ctx, "start_page:" + reseller).value_or(""), "<p>for rex</p>");
  EXPECT_FALSE(st->Setting(ctx, "start_page"));
  auto a = lastAudit();
  EXPECT_EQ(a[0].as<std::string>(), admin);
  EXPECT_EQ(a[1].as<std::string>(), reseller);
  EXPECT_EQ(a[3].as<std::string>(), reseller);
  EXPECT_EQ(a[4].as<std::string>(), "{\"bytes\": 14}");
}

TEST_F(StartPage, AStoreFailureKeepsTheForm) {
  auto tok = session(admin);
  {
    // The database refuses this one key; every other setting still works.
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    // In a nontransaction each statement takes effect at once, so the trigger is in place when the
    // panel saves over its own connection. The WHEN clause limits it to the one key.
    tx.exec0(
        "CREATE FUNCTION refuse_start_page() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'disk full'; END$$");
    tx.exec0(
        "CREATE TRIGGER refuse_start_page BEFORE INSERT OR UPDATE ON settings FOR EACH ROW "
        "WHEN (NEW.key = 'start_page') EXECUTE FUNCTION refuse_start_page()");
  }
  auto r = save(tok, "<p>kept</p>");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("Could not save the page."), std::string::npos);
  EXPECT_NE(r.body.find(escaped("<p>kept</p>")), std::string::npos);
  EXPECT_TRUE(logs.has("msg=\"store setting\" key=start_page"));
  EXPECT_FALSE(st->Setting(ctx, "start_page"));
}
