// The users' pages over the whole chain with the stand-in as the agent:
// creation and its undo, the list, edits, deletion, bulk actions and
// signing in as another account.
#include "web/panel.h"
#include "web/mail/maildns.h"
#include "web/ftp/ftp.h"

using namespace paneltest;
using testing::HasSubstr;
using testing::Not;

namespace {

// Posts the users' forms as a chosen account and compares the outcome in several places: the page
// or flash, the stored row, the request the agent received and the audit entry. The fixture starts
// a server with an agent and a secret box and has one administrator, root. Accounts made by the
// reseller and customer helpers send no user.create, so tests that need such an account at the
// agent add it with sim.state. Failures are injected just before the request they should hit, and
// many tests build on the state their earlier steps left, so steps cannot be reordered freely.
struct Users : Panel {
  // Member initialisers run before this body, so the administrator's row exists by the time the
  // server starts.
  Users() { start(agentConfig(), {.agent = true, .box = true}); }
  std::string admin = user("root", "admin");
  // Turns the exception of a failed lookup into an empty optional, so tests can assert absence.
  // Callers that dereference the result expect the account to exist.
  std::optional<store::User> byName(const std::string& name) {
    try {
      return st->UserByLogin(ctx, name);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // With owner empty the package belongs to no reseller, as used here for reseller packages; a
  // customer package carries the ID of the reseller who offers it.
  std::string pkg(const std::string& name, const std::string& kind, std::optional<std::string> owner,
                  bool enabled = true) {
    store::Package p;
    p.Name = name;
    p.Kind = kind;
    p.OwnerID = owner;
    p.Enabled = enabled;
    // This figure comes back in the creation tests as the limit_mb of 50 sent to the host.
    p.DiskMB = 50;
    p.MaxSites = 1;
    return st->CreatePackage(ctx, p);
  }
  // A customer package of owner with room for one site and one MySQL database.
  std::string sitePkg(const std::string& owner) {
    store::Package p;
    p.Name = "web";
    p.Kind = "customer";
    p.OwnerID = owner;
    p.Enabled = true;
    p.DiskMB = 50;
    p.MaxDomains = p.MaxSubdomains = p.MaxSites = p.MaxEmail = 1;
    p.MaxMySQL = 1;
    p.DBEngines = {"mysql"};
    return st->CreatePackage(ctx, p);
  }
};

TEST_F(Users, AdministratorCreatesAReseller) {
  auto pool = pkg("pool", "reseller", std::nullopt);
  // The user name is posted with spaces and a capital, and the e-mail with a display name; the
  // checks below expect the name trimmed and lower-cased and the e-mail trimmed only. The empty
  // password asks for a generated one.
  auto r = as(admin).post("/users/new", {{"username", " Rita "}, {"role", "reseller"}, {"email", " Rita R <rita@x.test> "}, {"full_name", "Rita R"}, {"package_id", pool}, {"active", "1"}, {"password", ""}});
  ASSERT_EQ(r.code, 200) << formError(r.body);
  EXPECT_THAT(r.body, HasSubstr("<title>User created"));
  // The page carries a password in clear, so it must not be kept in a cache.
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  EXPECT_THAT(r.body, HasSubstr("This password was generated and is shown only once."));
  // A reseller has no parent account on the host, hence the empty parent.
  EXPECT_EQ(sim.raw("user.create"), R"({"index":"","parent":"","username":"rita"})");
  auto u = *byName("rita");
  EXPECT_EQ(u.Email, "Rita R <rita@x.test>");
  EXPECT_EQ(u.HomeDir, "/home/rita");
  // The user ID and the home folder are not in the form; they come from the agent's reply and are
  // stored with the account.
  EXPECT_TRUE(u.LinuxUID && *u.LinuxUID >= 2000);
  EXPECT_EQ(u.PackageID, pool);
  EXPECT_EQ(audit("user.create"), "user " + u.ID + R"( {"role": "reseller", "username": "rita"})");
  // Resellers never have a disk limit on the host.
  EXPECT_EQ(sim.raw("quota.set"), R"({"limit_mb":0,"username":"rita"})");
}

TEST_F(Users, ResellerCreatesACustomerWithHisPackage) {
  auto rita = reseller("rita");
  auto basic = pkg("basic", "customer", rita);
  // The agent has to know rita before an account can be made with her as its parent.
  sim.state({{"users", {{"rita", {{"uid", 2000}, {"root", "/home/rita"}}}}}});
  sim.state({{"start_page", "x"}});
  // The form names the administrator as parent, but a reseller's customers go under himself
  // whatever is posted; ParentID below is rita.
  auto r = as(rita).post("/users/new", {{"username", "carol"}, {"role", "customer"}, {"parent_id", admin}, {"email", "carol@x.test"}, {"package_id", basic}, {"active", "1"}, {"password", "a-typed-password-1"}});
  ASSERT_EQ(r.code, 200) << formError(r.body);
  // A typed password is shown on the result page too, but without the text that says it was
  // generated.
  EXPECT_THAT(r.body, Not(HasSubstr("was generated")));
  EXPECT_THAT(r.body, HasSubstr("a-typed-password-1"));
  auto c = *byName("carol");
  EXPECT_EQ(c.ParentID, rita);
  EXPECT_EQ(sim.raw("user.create"), R"({"index":"","parent":"rita","username":"carol"})");
  EXPECT_EQ(sim.raw("quota.set"), R"({"limit_mb":50,"username":"carol"})");
}

TEST_F(Users, CreationRefusals) {
  auto rita = reseller("rita");
  auto ritas = pkg("ritas", "customer", rita);
  auto off = pkg("off", "customer", rita, false);
  auto pool = pkg("pool", "reseller", std::nullopt);
  const std::string nameMsg =
      "User name: 2-32 characters, lower-case letters, digits, &#39;-&#39; or &#39;_&#39;, starting with a letter; "
      "some names are reserved.";
  // 65 + 1 + 184 + 5 = 255 bytes, otherwise shaped like an address, so that its length is what
  // gets it refused.
  const std::string at255 = std::string(65, 'a') + "@" + std::string(184, 'b') + ".test";
  // Each text stands under the field it is about.
  struct Case {
    // "as" holds the ID of the account that posts, and "error" is the text as it stands in the
    // page, with HTML entities where the message has quotes.
    std::string name, as, body, error, field;
  };
  // The user name x1 can be reused throughout because no case creates an account. The bodies are
  // built before the first post, so dave already exists in all of them; he is there to show that
  // an existing account that is not a reseller is refused as parent. The last case differs from
  // rita's address in letter case only, so e-mail uniqueness ignores case.
  const Case cases[] = {
      {"reseller making a reseller", rita, "username=x1&role=reseller&email=a%40x.test", "This role is not allowed.", "role"},
      {"bad user name", admin, "username=1x&role=reseller&email=a%40x.test", nameMsg, "username"},
      {"reserved user name", admin, "username=root&role=reseller&email=a%40x.test", nameMsg, "username"},
      {"bad e-mail", admin, "username=x1&role=reseller&email=nope", "Enter a valid e-mail address.", "email"},
      {"e-mail of 255 bytes", admin, "username=x1&role=reseller&email=" + at255, "Enter a valid e-mail address.", "email"},
      {"short password", admin, "username=x1&role=reseller&email=a%40x.test&password=short",
       "password must be at least 12 characters", "password"},
      {"bad site", admin, "username=x1&role=reseller&email=a%40x.test&site_domain=nodot",
       "First site: enter a valid domain name, for example example.com.", "site_domain"},
      {"site kind", admin, "username=x1&role=reseller&email=a%40x.test&site_domain=a.test&site_kind=cgi",
       "First site: choose static or PHP.", "site_kind"},
      {"php version", admin,
       "username=x1&role=reseller&email=a%40x.test&site_domain=a.test&site_kind=php&site_php=5.6",
       "First site: choose an installed PHP version.", "site_php"},
      {"engine", admin, "username=x1&role=reseller&email=a%40x.test&db_engine=oracle",
       "Database: this engine is not installed on the server.", "db_engine"},
      {"empty suffix", admin, "username=x1&role=reseller&email=a%40x.test&db_engine=mysql",
       "Database: the name &quot;x1_&quot; is not valid (2-31 characters: letters, digits, &#39;_&#39;).", "db_suffix"},
      {"customer without reseller", admin, "username=x1&role=customer&email=a%40x.test",
       "Choose the reseller this customer belongs to (create a reseller first if there is none).", "parent_id"},
      {"customer under a customer", admin,
       "username=x1&role=customer&email=a%40x.test&parent_id=" + customer("dave"),
       "Choose the reseller this customer belongs to (create a reseller first if there is none).", "parent_id"},
      {"admin package for a customer", admin,
       "username=x1&role=customer&email=a%40x.test&parent_id=" + rita + "&package_id=" + pool,
       "The selected package cannot be used for this user.", "package_id"},
      {"disabled package", rita, "username=x1&role=customer&email=a%40x.test&package_id=" + off,
       "The selected package cannot be used for this user.", "package_id"},
      {"reseller package for a reseller's customer", rita,
       "username=x1&role=customer&email=a%40x.test&package_id=" + pool,
       "The selected package cannot be used for this user.", "package_id"},
      {"taken", admin, "username=rita&role=reseller&email=a%40x.test", "That user name or e-mail is already in use.", "username"},
      {"e-mail taken", admin, "username=x1&role=reseller&email=RITA%40x.test",
       "That user name or e-mail is already in use.", "username"},
  };
  for (const auto& c : cases) {
    auto r = as(c.as).postRaw("/users/new", c.body);
    EXPECT_EQ(r.code, 422) << c.name;
    EXPECT_EQ(formError(r.body), c.error) << c.name;
    // The form marks the input the text belongs to, so a right message under the wrong field fails
    // as well.
    EXPECT_EQ(invalidField(r.body), c.field) << c.name;
  }
  // The form comes back as typed: the user name in the case it was typed in
  // (it is stored lower-cased), the first site and the database too.
  auto typed = as(admin).post("/users/new", {{"username", " Bob "}, {"role", "reseller"}, {"email", "nope"},
                                             {"site_domain", "Shop.TEST"}, {"db_suffix", "Data"}});
  // The bad e-mail is what gets this form refused; the other values are there to be echoed back.
  EXPECT_EQ(invalidField(typed.body), "email");
  // The surrounding spaces are gone but the capital is kept, which shows that lower-casing does
  // not touch the value put back into the form.
  EXPECT_THAT(typed.body, HasSubstr(R"(name="username" required maxlength="32" autocomplete="off" value="Bob")"));
  EXPECT_THAT(typed.body, HasSubstr(R"(value="Shop.TEST")"));
  EXPECT_THAT(typed.body, HasSubstr(R"(value="Data")"));
  EXPECT_THAT(typed.body, HasSubstr(R"(value="nope")"));
  // After all the refusals neither a row nor a request to the agent exists, so these checks come
  // before anything is created.
  EXPECT_FALSE(byName("x1"));
  EXPECT_EQ(sim.raw("user.create"), "");
  (void)ritas;

  // A reseller without a package cannot have customers.
  exec("UPDATE users SET package_id = NULL WHERE id = '" + rita + "'");
  auto r = as(rita).post("/users/new", {{"username", "x2"}, {"role", "customer"}, {"email", "b@x.test"}});
  EXPECT_THAT(formError(r.body), HasSubstr("The reseller&#39;s package does not allow this: exceeds the reseller"));
}

TEST_F(Users, AResellersCustomerGetsAFirstSiteAndDatabase) {
  auto rita = reseller("rita");
  auto web = sitePkg(rita);
  sim.state({{"users", {{"rita", {{"uid", 2000}, {"root", "/home/rita"}}}}}});
  // Pushes are counted from here, so that earlier ones do not enter the difference checked below.
  auto pushes = sim.count("mail.sync");
  auto r = as(rita).post("/users/new", {{"username", "carol"}, {"role", "customer"}, {"email", "carol@x.test"}, {"package_id", web}, {"active", "1"}, {"site_domain", " Carol.TEST "}, {"site_kind", "static"}, {"site_www", "1"}, {"site_zone", "1"}, {"site_mail", "1"}, {"db_engine", "mysql"}, {"db_suffix", " Shop "}});
  ASSERT_EQ(r.code, 200) << formError(r.body);
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  auto carol = *byName("carol");
  // The mail configuration went out once with the new customer and his
  // domain, and once more when the certificate of its mail names came.
  s->waitBackground();
  // Read only after the background work is done, since the certificate's push comes from there;
  // without the wait the count could still be short by one.
  EXPECT_EQ(sim.count("mail.sync") - pushes, 2);
  EXPECT_EQ(sim.last("mail.sync")["customers"]["carol"], json({"carol.test"}));

  // The site: stored for the new account, its zone and mail at the agent.
  auto sites = st->ListSites(ctx, carol);
  // The assertion stops the test here if the list is empty, because the lines below index its
  // first element.
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].Domain, "carol.test");
  EXPECT_TRUE(sim.hasZone("carol.test"));
  EXPECT_TRUE(mailDomainRow("carol.test").Enabled);
  EXPECT_THAT(r.body, HasSubstr("First site carol.test"));
  EXPECT_THAT(r.body, Not(HasSubstr("The site was not created")));
  EXPECT_EQ(audit("site.create"),
            "domain " + sites[0].DomainID + R"( {"kind": "static", "owner": "carol", "domain": "carol.test"})");

  // The database: named after the account, its generated password sent once
  // to the agent, sealed in the store and shown on this page only.
  auto sent = sim.last("db.create");
  EXPECT_EQ(sent["engine"], "mysql");
  EXPECT_EQ(sent["name"], "carol_shop");
  // The agent's copy is the reference: the stored and the displayed password are both compared
  // with it.
  const std::string password = sent["password"];
  EXPECT_EQ(password.size(), 24u);
  auto dbs = st->ListDatabases(ctx, carol);
  ASSERT_EQ(dbs.size(), 1u);
  EXPECT_EQ(dbs[0].Name, "carol_shop");
  EXPECT_EQ(dbs[0].DBUser, "carol_shop");
  // Opening the sealed value with this row's own ID in the label must give back exactly the
  // password the agent was sent.
  EXPECT_EQ(box->Open(dbs[0].Sealed, "user_databases:" + dbs[0].ID), password);
  EXPECT_EQ(sim.state()["databases"]["mysql"]["carol_shop"]["owner"], "carol");
  for (const auto& shown : {std::string("<dd>carol_shop</dd>"), std::string("<dd>127.0.0.1</dd>"),
                            std::string("<dd>3306</dd>"), std::string("<dd>mysql</dd>"),
                            "<code class=\"secret\" id=\"db-password\">" + password + "</code>"})
    EXPECT_THAT(r.body, HasSubstr(shown));
  EXPECT_EQ(audit("database.create"),
            "database " + dbs[0].ID + R"( {"name": "carol_shop", "owner": "carol", "engine": "mysql"})");
}

TEST_F(Users, AFailedFirstSiteOrDatabaseKeepsTheAccount) {
  auto rita = reseller("rita");
  auto web = sitePkg(rita);
  sim.state({{"users", {{"rita", {{"uid", 2000}, {"root", "/home/rita"}}}}}});
  // Only the database step is made to fail at the agent. The site fails for its own reason, since
  // panel.b.test is a name the server keeps for itself, so one request covers both failures.
  sim.fail("db.create", {.status = 500, .msg = "mysqld is down", .times = 1});
  auto r = as(rita).post("/users/new", {{"username", "carol"}, {"role", "customer"}, {"email", "carol@x.test"}, {"package_id", web}, {"site_domain", "panel.b.test"}, {"site_kind", "static"}, {"db_engine", "mysql"}, {"db_suffix", "shop"}});
  ASSERT_EQ(r.code, 200) << formError(r.body);
  auto carol = *byName("carol");
  // The home folder is set, so the account itself was finished at the agent and survived both
  // failures.
  EXPECT_EQ(carol.HomeDir, "/home/carol");
  EXPECT_THAT(r.body, HasSubstr("The site was not created: This name belongs to the server and cannot be used for "
                                "a site. Add it later on the"));
  EXPECT_THAT(r.body, HasSubstr("The database was not created: The server could not create the database: mysqld is "
                                "down (HTTP 500) Add it later on the"));
  // The account's password must still be shown, as this page is the one chance to read it, while
  // no database password appears for a database that does not exist.
  EXPECT_THAT(r.body, HasSubstr("id=\"new-password\""));
  EXPECT_THAT(r.body, Not(HasSubstr("db-password")));
  EXPECT_TRUE(st->ListSites(ctx, carol).empty());
  EXPECT_TRUE(st->ListDatabases(ctx, carol).empty());
  // A step that failed leaves no audit entry.
  EXPECT_EQ(audits("site.create").size(), 0u);
  EXPECT_EQ(audits("database.create").size(), 0u);

  // With no mail server, a posted mail switch is not honoured.
  sim.state({{"mail_installed", false}});
  r = as(rita).post("/users/new", {{"username", "dora"}, {"role", "customer"}, {"email", "dora@x.test"}, {"package_id", web}, {"site_domain", "dora.test"}, {"site_kind", "static"}, {"site_mail", "1"}});
  ASSERT_EQ(r.code, 200) << formError(r.body);
  EXPECT_THAT(r.body, Not(HasSubstr("The site was not created")));
  // The site is created all the same; just the mail switch is dropped, without an error on the
  // page.
  EXPECT_FALSE(mailDomainRow("dora.test").Enabled);

  // Mail refused for the first site: the new customer still goes out with
  // the mail configuration.
  sim.state({{"mail_installed", true}});
  // The failure is used up by the push that belongs to the site's mail, so a later push in the
  // same request can succeed.
  sim.fail("mail.sync", {.status = 500, .msg = "config rejected", .times = 1});
  r = as(rita).post("/users/new", {{"username", "erin"}, {"role", "customer"}, {"email", "erin@x.test"}, {"package_id", web}, {"site_domain", "erin.test"}, {"site_kind", "static"}, {"site_mail", "1"}});
  ASSERT_EQ(r.code, 200) << formError(r.body);
  // The domain's mail is off again after the refused push, so the store does not claim mail that
  // the agent never accepted.
  EXPECT_FALSE(mailDomainRow("erin.test").Enabled);
  // The last push names erin although her domain has no mail: the customer and the mail of his
  // site go out independently.
  EXPECT_TRUE(sim.last("mail.sync")["customers"].contains("erin"));
}

// What the first site and database need of the package is refused at the
// form, before anything is made, and said once.
TEST_F(Users, WhatTheFormCanForeseeIsRefusedFirst) {
  auto rita = reseller("rita");
  auto web = sitePkg(rita);  // one site, one MySQL database
  auto bare = pkg("bare", "customer", rita);
  // The helper gives a package room for one site, so it is set to zero here to get a package that
  // exists but holds none.
  exec("UPDATE packages SET max_sites = 0 WHERE id = '" + bare + "'");
  struct Case {
    // An empty package, site or engine means that nothing was chosen there.
    std::string name, package, site, engine, error;
  } cases[] = {
      {"no package, a site", "", "x.test", "", "First site: choose a package for the user; without one he can have no site."},
      {"no package, a database", "", "", "mysql",
       "Database: choose a package for the user; without one he can have no database."},
      {"an engine outside the package", web, "", "postgresql", "Database: the chosen package does not include postgresql."},
      {"a package without sites", bare, "x.test", "", "First site: the chosen package holds no site."},
  };
  for (const auto& c : cases) {
    // The site kind and the database suffix are posted in all the cases, but they matter only when
    // a domain or an engine comes with them. That keeps a case about one of the two from failing
    // on the other.
    auto r = as(rita).post("/users/new", {{"username", "erin"}, {"role", "customer"}, {"email", "erin@x.test"},
                                          {"package_id", c.package}, {"site_domain", c.site}, {"site_kind", "static"},
                                          {"db_engine", c.engine}, {"db_suffix", "shop"}});
    EXPECT_EQ(r.code, 422) << c.name;
    // Expected texts are written plainly here and escaped by html(), because formError returns the
    // text as it stands in the page.
    EXPECT_EQ(formError(r.body), html(c.error)) << c.name;
    // Checked within the loop because the cases share the name erin: an account left by one would
    // change the outcome of the next.
    EXPECT_FALSE(byName("erin")) << c.name;
  }
  EXPECT_FALSE(sim.received("user.create"));
}

TEST_F(Users, RefusedOrUnreadableAccountsAreUndone) {
  // Applies to one call; the agent refuses outright here, so there is only the panel's own record
  // to undo.
  sim.fail("user.create", {.status = 500, .msg = "useradd failed", .times = 1});
  auto r = as(admin).post("/users/new", {{"username", "rita"}, {"role", "reseller"}, {"email", "r@x.test"}});
  EXPECT_EQ(r.code, 422);
  EXPECT_EQ(formError(r.body), "The server could not create the account: useradd failed (HTTP 500)");
  EXPECT_FALSE(byName("rita"));

  // A reply without a readable home folder: undone the same way, and the
  // account the agent may have made is taken away again.
  sim.reply("user.create", {{"uid", "2001"}, {"root", 7}});
  // The canned reply has both values in the wrong type, a text for the uid and a number for the
  // home folder. The agent said yes, so unlike the refusal above the account may exist on the
  // host.
  r = as(admin).post("/users/new", {{"username", "rita"}, {"role", "reseller"}, {"email", "r@x.test"}});
  EXPECT_EQ(r.code, 422);
  EXPECT_THAT(formError(r.body), HasSubstr("The server could not create the account: velqord returned an invalid response"));
  EXPECT_FALSE(byName("rita"));
  // The undo asks for the files to go as well, so a half-made account leaves no home folder
  // behind.
  EXPECT_EQ(sim.raw("user.delete"), R"({"parent":"","remove_files":true,"username":"rita"})");

  // Here the uid is readable and the home folder is absent; one missing value is enough to undo
  // the account.
  sim.reply("user.create", {{"uid", 2001}});
  r = as(admin).post("/users/new", {{"username", "rita"}, {"role", "reseller"}, {"email", "r@x.test"}});
  EXPECT_EQ(r.code, 422);
  EXPECT_FALSE(byName("rita"));

  // Drops the canned reply so the agent answers by itself again.
  sim.forget("user.create");
  r = as(admin).post("/users/new", {{"username", "rita"}, {"role", "reseller"}, {"email", "r@x.test"}});
  // The same name and e-mail now pass, which shows that none of the three failed attempts left
  // either of them taken.
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(byName("rita"));

  // A reseller's customer: the removal names the reseller as its parent.
  auto rosa = reseller("rosa");
  sim.reply("user.create", {{"uid", "2002"}, {"root", 7}});
  r = as(rosa).post("/users/new", {{"username", "cleo"}, {"role", "customer"}, {"email", "c@x.test"}});
  EXPECT_EQ(r.code, 422) << formError(r.body);
  // The agent files a customer under its reseller, so the undo must send the same parent as the
  // creation did.
  EXPECT_EQ(sim.raw("user.delete"), R"({"parent":"rosa","remove_files":true,"username":"cleo"})");
}

TEST_F(Users, ListShowsUseAndScope) {
  auto rita = reseller("rita");
  auto carol = customer("carol");  // 100 MB disk, 100 MB traffic
  exec("UPDATE users SET parent_id = '" + rita + "' WHERE id = '" + carol + "'");
  customer("zoe");  // not rita's
  // 95 MB of disk and nothing in databases, against the 100 MB package: 95 %, enough for the
  // warning badge.
  st->UpsertUsage(ctx, carol, 95 * 1048576, 0);
  // This page is fetched before the traffic row exists and is used again below for the bulk boxes;
  // the traffic check needs a fresh one.
  auto body = as(rita).get("/users").body;
  EXPECT_THAT(body, HasSubstr("carol"));
  EXPECT_THAT(body, Not(HasSubstr("zoe")));
  EXPECT_THAT(body, HasSubstr("95.0 MB / 100.0 MB <span class=\"badge badge-warn\">95 %</span>"));
  // Traffic warns from 80 %, as everywhere else.
  exec("INSERT INTO traffic_usage (user_id, domain, month, bytes) VALUES ('" + carol +
       "', 'c.test', date_trunc('month', now())::date, " + std::to_string(85 * 1048576) + ")");
  EXPECT_THAT(as(rita).get("/users").body,
              HasSubstr("85.0 MB / 100.0 MB <span class=\"badge badge-warn\">85 %</span>"));
  // His own row: no box, no edit link, no sign-in button.
  EXPECT_THAT(body, Not(HasSubstr("value=\"" + rita + "\" form=\"bulk\"")));
  // The counterpart of the check above: the box is there for a customer he manages, so its absence
  // on his own row is not just a list without boxes.
  EXPECT_THAT(body, HasSubstr("value=\"" + carol + "\" form=\"bulk\""));
  EXPECT_EQ(as(carol).get("/users").code, 403);

  auto found = as(admin).get("/users?q=zzz").body;
  EXPECT_THAT(found, HasSubstr("No user matches “zzz”."));
  // The search ignores case and matches part of a name.
  EXPECT_THAT(as(admin).get("/users?q=CAR").body, HasSubstr("carol"));
}

TEST_F(Users, EditScopeAndUpdate) {
  auto rita = reseller("rita");
  auto otto = reseller("otto");
  auto carol = customer("carol");
  exec("UPDATE users SET parent_id = '" + rita + "' WHERE id = '" + carol + "'");
  auto other = user("boss", "admin");
  // Out of reach looks missing.
  for (const auto& id : {otto, rita, admin, std::string("nope")}) EXPECT_EQ(as(rita).get("/users/" + id + "/edit").code, 404);
  // An administrator may change another administrator.
  EXPECT_EQ(as(admin).get("/users/" + other + "/edit").code, 200);
  // The box "active" must be sent along: a form without it disables the account, as the end of
  // this test shows.
  auto r = as(admin).post("/users/" + other + "/edit", {{"email", "boss2@x.test"}, {"active", "1"}});
  EXPECT_EQ(flashOf(r.header), "ok|Saved boss.");
  EXPECT_EQ(st->UserByID(ctx, other).Email, "boss2@x.test");

  // The address to post to is also where a refused edit redirects, so the loop below uses it for
  // both.
  auto back = "/users/" + carol + "/edit";
  struct Case {
    std::string name, body, flash;
  };
  const Case cases[] = {
      // The flash names the field its text stands under.
      {"e-mail", "email=bad", "error#email|Enter a valid e-mail address."},
      {"package of another reseller", "email=c%40x.test&package_id=" + pkg("ottos", "customer", otto),
       "error#package_id|The selected package cannot be used for this user."},
      {"password policy", "email=c%40x.test&password=short", "error#password|password must be at least 12 characters"},
      {"e-mail taken", "email=otto%40x.test&active=1", "error#email|That e-mail is already in use."},
  };
  // A refused edit answers with a redirect and a flash of the form kind#field|text, unlike the
  // creation form, which answers 422 with the page itself.
  for (const auto& c : cases) {
    auto res = as(rita).postRaw(back, c.body);
    EXPECT_EQ(res.header.get("Location"), back) << c.name;
    EXPECT_EQ(flashOf(res.header), c.flash) << c.name;
  }
  // Clearing the active box ends his sessions; the package stays.
  auto carolTok = session(carol);
  // There is no "active" here, which is how an unticked box arrives, and the package is sent
  // empty. The empty choice leaves the present package alone and does not remove it.
  r = as(rita).post(back, {{"email", std::string(250, 'c') + "@x.test"}, {"package_id", ""}});
  EXPECT_EQ(flashOf(r.header), "ok|Saved carol.");
  auto c = st->UserByID(ctx, carol);
  EXPECT_FALSE(c.IsActive);
  EXPECT_TRUE(c.PackageID);
  // The old cookie no longer opens the start page; the answer is a redirect.
  EXPECT_EQ(call(*s, "GET", "/", "", {{"Cookie", "velqor_session=" + carolTok}}).code, 303);
  EXPECT_EQ(audit("user.update"), "user " + carol + R"( {"active": false})");
}

TEST_F(Users, DeletionAsksTheAgentFirstAndPushesMail) {
  auto rita = reseller("rita");
  auto carol = customer("carol");
  exec("UPDATE users SET parent_id = '" + rita + "' WHERE id = '" + carol + "'");
  auto dom = mailDomain(carol, "carol.test");
  st->AddMailAccount(ctx, carol, dom, "info", "$2b$11$" + std::string(53, 'x'), 0);
  // Mail and FTP are pushed while the account still exists, and the assertions make sure the agent
  // has its names; otherwise their absence after the deletion would prove nothing.
  web::syncMail(*s, ctx);
  ASSERT_THAT(sim.raw("mail.sync"), HasSubstr("info@carol.test"));
  st->AddFTPAccount(ctx, carol, "carol_up", "$2y$11$x", "uploads");
  web::syncFTPQuietly(*s, ctx);
  ASSERT_THAT(sim.raw("ftp.sync"), HasSubstr("carol_up"));
  auto back = "/users/" + carol + "/edit";

  // Cutting the last four characters takes "edit" off the path, so "delete" can take its place.
  // The confirmation must match the user name exactly, case included: "Carol" is refused for
  // carol.
  EXPECT_EQ(flashOf(as(rita).post(back.substr(0, back.size() - 4) + "delete", {{"confirm", "Carol"}}).header),
            "error#confirm|Type the user name to confirm the deletion.");
  // The confirmation is right this time, so the refusal comes from carol, who still belongs to
  // rita.
  EXPECT_EQ(flashOf(as(admin).post("/users/" + rita + "/delete", {{"confirm", "rita"}}).header),
            "error|This reseller still has customers. Delete or move them first.");
  auto other = user("boss", "admin");
  // Not even another administrator can do this, however right the confirmation.
  EXPECT_EQ(flashOf(as(admin).post("/users/" + other + "/delete", {{"confirm", "boss"}}).header),
            "error|Administrators cannot be deleted here.");

  // Gives the packages room for a MySQL database before carol's is added.
  exec("UPDATE packages SET db_engines = '{mysql}', max_mysql_dbs = 1");
  st->AddDatabase(ctx, {.ID = "00000000-0000-4000-8000-0000000000b1", .UserID = carol, .Owner = "", .Engine = "mysql",
                        .Name = "carol_db", .DBUser = "carol_db", .Sealed = "", .CreatedAt = {}});
  EXPECT_EQ(flashOf(as(rita).post("/users/" + carol + "/delete", {{"confirm", "carol"}}).header),
            "error|Remove this user's databases first.");
  // The database has to be out of the way, or the deletion would stop at that refusal and not
  // reach the agent.
  exec("DELETE FROM user_databases");

  sim.fail("user.delete", {.status = 409, .msg = "user is logged in", .times = 1});
  EXPECT_EQ(flashOf(as(rita).post("/users/" + carol + "/delete", {{"confirm", "carol"}}).header),
            "error|The server could not remove the account: user is logged in (HTTP 409)");
  // The agent is asked before the row is removed, so its refusal leaves the account whole and the
  // deletion can be tried again.
  EXPECT_TRUE(byName("carol"));

  // For the deletion that succeeds, the agent must know the account it is asked to remove.
  sim.state({{"users", {{"carol", {{"uid", 2000}, {"root", "/home/carol"}}}}}});
  auto r = as(rita).post("/users/" + carol + "/delete", {{"confirm", "carol"}, {"remove_files", "1"}});
  EXPECT_EQ(flashOf(r.header), "ok|Deleted carol.");
  // The ticked box reaches the agent as remove_files, and the customer's reseller is named as
  // parent.
  EXPECT_EQ(sim.raw("user.delete"), R"({"parent":"rita","remove_files":true,"username":"carol"})");
  EXPECT_FALSE(byName("carol"));
  // Nothing of the account stays live at the agent.
  EXPECT_THAT(sim.raw("mail.sync"), Not(HasSubstr("carol")));
  // The last FTP push no longer has the name carol_up, so its login ended with the account.
  EXPECT_THAT(sim.raw("ftp.sync"), Not(HasSubstr("carol")));
  EXPECT_EQ(audit("user.delete"), "user " + carol + R"( {"files": true, "username": "carol"})");
}

TEST_F(Users, BulkActions) {
  auto rita = reseller("rita");
  auto a = customer("amy"), b = customer("bob");
  exec("UPDATE users SET parent_id = '" + rita + "' WHERE id IN ('" + a + "','" + b + "')");
  auto zoe = customer("zoe");
  auto other = user("boss", "admin");
  // Opened before bob is disabled, to show afterwards that disabling in bulk ends sessions too.
  auto bobTok = session(b);
  struct Case {
    std::string name, as, body, location, flash;
  };
  std::string many;
  // 501 times the same ID: the limit of 500 counts the IDs posted, not the different users among
  // them.
  for (int i = 0; i < 501; i++) many += "&ids=" + a;
  // The cases build on each other. "mixed" disables amy and bob and skips zoe, who is not rita's,
  // and rita herself: 2 changed, 2 refused. So amy is already disabled in the next case, which
  // counts 0 changes and no refusal, and the last case can enable her again. A back address is
  // followed when it is a path within the panel; one starting with two slashes or naming a scheme
  // falls back to /users.
  const Case cases[] = {
      {"no action", rita, "ids=" + a, "/users", "error|Choose what to do with the selected users."},
      {"nothing selected", rita, "action=activate", "/users", "error|Select at least one user."},
      {"too many", rita, "action=deactivate" + many, "/users", "error|Select at most 500 users at once."},
      {"mixed", rita,
       "action=deactivate&ids=" + a + "&ids=" + b + "&ids=" + zoe + "&ids=" + rita + "&back=%2Fusers%3Fq%3Db%26page%3D2",
       "/users?q=b&page=2", "ok|Disabled 2 user(s). 2 could not be changed (yourself, administrators or users you do not manage)."},
      {"already disabled", rita, "action=deactivate&ids=" + a + "&back=%2F%2Fevil.test", "/users", "ok|Disabled 0 user(s)."},
      {"administrator skips administrators", admin, "action=activate&ids=" + other + "&ids=" + a + "&back=https%3A%2F%2Fx",
       "/users", "ok|Enabled 1 user(s). 1 could not be changed (yourself, administrators or users you do not manage)."},
  };
  for (const auto& c : cases) {
    auto r = as(c.as).postRaw("/users/bulk", c.body);
    EXPECT_EQ(r.header.get("Location"), c.location) << c.name;
    EXPECT_EQ(flashOf(r.header), c.flash) << c.name;
  }
  EXPECT_FALSE(st->UserByID(ctx, b).IsActive);
  // zoe's ID was in the list that rita sent, but being refused she stays as she was.
  EXPECT_TRUE(st->UserByID(ctx, zoe).IsActive);
  EXPECT_EQ(call(*s, "GET", "/", "", {{"Cookie", "velqor_session=" + bobTok}}).code, 303);
  // The newest entry is the last case's: amy enabled, marked as a bulk change. The skipped
  // administrator has none after it.
  EXPECT_EQ(audit("user.update"), "user " + a + R"( {"bulk": true, "active": true})");
}

TEST_F(Users, SigningInAsAnotherAccountAndBack) {
  auto rita = reseller("rita"), otto = reseller("otto");
  auto carol = customer("carol"), zed = customer("zed");
  exec("UPDATE users SET parent_id = '" + rita + "' WHERE id = '" + carol + "'");
  exec("UPDATE users SET parent_id = '" + otto + "' WHERE id = '" + zed + "'");
  auto other = user("boss", "admin");
  auto off = customer("off");
  exec("UPDATE users SET is_active = false WHERE id = '" + off + "'");
  // Another administrator, oneself, a disabled account and an unknown ID all get the same 404, so
  // the answer does not tell them apart.
  for (const auto& id : {other, admin, off, std::string("nope")})
    EXPECT_EQ(as(admin).post("/users/" + id + "/impersonate").code, 404) << id;

  // The token of the session that as(admin) uses. Signing in as someone else changes that session
  // and not the cookie, so from here on as(admin) acts as whoever is on top.
  auto tok = tokenOf(admin);
  auto r = as(admin).post("/users/" + rita + "/impersonate");
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/");
  // The banner shows on the administrator's own cookie.
  EXPECT_THAT(as(admin).get("/").body, HasSubstr("You are signed in as"));
  // As the reseller: his customer, never another reseller's, never himself again.
  EXPECT_EQ(as(admin).post("/users/" + zed + "/impersonate").code, 404);
  EXPECT_EQ(as(admin).post("/users/" + carol + "/impersonate").code, 303);
  // The stack holds the accounts to go back to, the outermost first; the account now in use,
  // carol, is not on it.
  EXPECT_EQ(st->SessionByHash(ctx, sha(tok)).ImpersonationStack, (std::vector<std::string>{admin, rita}));
  EXPECT_EQ(audit("impersonate.start"), "user " + carol + R"( {"as": "carol"})");
  {
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    // Reads the newest entry directly for its two account columns: the actor is the person who
    // really signed in, root, and the effective user is the account the click was made as, rita.
    // carol is merely the target.
    auto row = tx.exec1("SELECT actor_id::text, effective_user_id::text FROM audit_log WHERE action = 'impersonate.start' "
                        "ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(row[0].as<std::string>(), admin);
    EXPECT_EQ(row[1].as<std::string>(), rita);
  }
  // As the customer: the role gate refuses.
  EXPECT_EQ(as(admin).post("/users/" + rita + "/impersonate").code, 403);
  // One stop goes back one level, so leaving carol takes two: first to rita, then to root. The
  // account page tells which one is active.
  for (const auto& want : {rita, admin}) {
    r = as(admin).post("/impersonate/stop");
    EXPECT_EQ(r.header.get("Location"), "/");
    EXPECT_EQ(audit("impersonate.stop").substr(0, 5), "user ");
    EXPECT_THAT(as(admin).get("/account").body, HasSubstr(want == admin ? "root" : "rita"));
  }
  // With nothing left to go back to, a further stop just redirects, and the administrator stays
  // signed in as himself.
  r = as(admin).post("/impersonate/stop");
  EXPECT_EQ(r.header.get("Location"), "/");
  EXPECT_THAT(as(admin).get("/").body, Not(HasSubstr("You are signed in as")));
}

}  // namespace

namespace {
TEST_F(Users, NewFormOffersTheRoles) {
  auto body = as(admin).get("/users/new").body;
  // The administrator's form starts with customer selected. The options are matched as one string,
  // so their order and the preselection are fixed here too.
  EXPECT_THAT(body, HasSubstr(R"(<option value="customer" selected>customer</option><option value="reseller">reseller</option>)"))
      << body.substr(body.find("id=\"role\""), 300);
}
}  // namespace
