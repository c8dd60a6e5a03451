// Domains and sites, databases and their users, mail addresses and FTP
// logins: the rules that keep accounts apart.
#include <atomic>

#include "ownership.h"

using namespace storetest;

namespace {

struct Accounts : Own {
  std::string a, b;
  void SetUp() override {
    // Alice and Bob get separate packages with limits of 10, roomy enough that the refusals below
    // come from ownership and naming rules rather than from a used-up package.
    a = user("alice", "customer", std::nullopt, pkg("pa", "customer", std::nullopt, 10));
    b = user("bob", "customer", std::nullopt, pkg("pb", "customer", std::nullopt, 10));
  }
  std::string parentOf(const std::string& name) {
    // The outer join keeps a domain that has no parent in the result, shown as a dash, so it can
    // be told from a linked one.
    return scalar("SELECT COALESCE(p.name::text, '-') FROM domains d LEFT JOIN domains p ON p.id = d.parent_id "
                  "WHERE d.name = '" + name + "'");
  }
};

TEST_F(Accounts, OwnSitesNames) {
  site(a, "d.test");
  // Created after d.test by the same owner, so it is linked to it. This gives x.y.d.test two
  // possible parents in the cases below.
  site(a, "y.d.test");
  site(b, "a_b.test");
  site(b, "x.e.test");
  const std::string foreign = "already exists: it is part of a domain of another account";
  // An empty error means that the call must succeed. If the underscore in bob's a_b.test acted as
  // a wildcard, aab.test would match it and x.aab.test would be refused as part of his domain. The
  // cases build on the domains above and run in order.
  const struct {
    const char* name;
    std::function<void()> fn;
    std::string err;
  } cases[] = {
      {"child of another's domain", [&] { site(b, "x.d.test"); }, foreign},
      {"parent of another's domain", [&] { site(a, "e.test"); }, foreign},
      {"mail domain under another's", [&] { s->AddDomain(ctx, b, "m.d.test"); }, foreign},
      {"'_' is no wildcard", [&] { site(a, "x.aab.test"); }, ""},
      {"own subdomain, longest parent", [&] { site(a, "x.y.d.test"); }, ""},
      {"name in another case", [&] { site(a, "A_B.TEST"); }, "already exists: domain"},
      {"mail domain in another case", [&] { s->AddDomain(ctx, a, "A_b.test"); }, "already exists: the domain exists"},
      {"mail domain under own", [&] { s->AddDomain(ctx, a, "m.d.test"); },
       "already exists: a subdomain of one of the owner's domains"},
      {"address of another's", [&] {
         // The address is dedicated to alice, so bob's site is refused although its name is free.
         exec("INSERT INTO ips (address, dedicated_to) VALUES ('192.0.2.9', '" + a + "')");
         store::NewSite ns;
         ns.UserID = b;
         ns.Domain = "ip.test";
         ns.Kind = "static";
         ns.IPID = scalar("SELECT id FROM ips WHERE address = '192.0.2.9'");
         s->AddSite(ctx, ns);
       }, "already exists: this address is not available for the site"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.fn).text, c.err) << c.name;
  // Both d.test and y.d.test contain this name; the longer one must become the parent, not the top
  // of the tree.
  EXPECT_EQ(parentOf("x.y.d.test"), "y.d.test");
  EXPECT_EQ(parentOf("y.d.test"), "d.test");
  // A parent created after its child links nothing.
  site(b, "x.f.test");
  site(b, "f.test");
  // The link is set when the child is created, so adding f.test later leaves x.f.test without a
  // parent.
  EXPECT_EQ(parentOf("x.f.test"), "-");
  // The refused calls must leave no domain row behind, including the site whose name was free but
  // whose address was not.
  EXPECT_EQ(scalar("SELECT count(*) FROM domains WHERE name IN ('x.d.test', 'e.test', 'm.d.test', 'ip.test')"), "0");
  // Deleting a domain takes its subdomains and their sites.
  s->DeleteDomain(ctx, s->DomainIDByName(ctx, "D.test"));
  // The pattern also covers x.y.d.test, two levels below the deleted domain, so the removal has to
  // reach further than direct children.
  EXPECT_EQ(scalar("SELECT count(*) FROM domains WHERE name LIKE '%d.test'"), "0");
  EXPECT_EQ(outcome([&] { s->SiteByDomainID(ctx, "nope"); }).text, "not found");
}

// Two accounts creating a name and a name inside it at once: one wins.
TEST_F(Accounts, OwnSitesConcurrentNesting) {
  // Which thread comes first is left to chance, so the attempt is repeated with a new name in each
  // round.
  for (int i = 0; i < 20; i++) {
    auto d = "r" + std::to_string(i) + ".test";
    std::atomic<int> ready{0};
    auto go = [&](const std::string& owner, const std::string& name) {
      // The inner function outlives this call, so owner and name are copied into it, while the
      // counter is shared by reference for both threads to meet at.
      return [&, owner, name] {
        // Both threads count themselves in and spin until the other has arrived, which brings the
        // two calls as close together as possible.
        ready++;
        while (ready < 2) std::this_thread::yield();
        s->AddDomain(ctx, owner, name);
      };
    };
    // The vector has its two elements before the threads start, and each thread writes to its own.
    std::vector<Outcome> out(2);
    std::thread t1([&] { out[0] = outcome(go(a, d)); });
    std::thread t2([&] { out[1] = outcome(go(b, "x." + d)); });
    t1.join();
    t2.join();
    // Either order leaves one winner: if the outer name comes first, the inner one lies in
    // another's domain; if the inner one comes first, the outer name would enclose it.
    EXPECT_EQ(tally(out).first, 1) << d;
  }
}

TEST_F(Accounts, OwnSitesCertificates) {
  auto d = site(a, "c.test");
  auto t = std::chrono::system_clock::now() + std::chrono::hours(24 * 90);
  s->UpsertCert(ctx, d, "letsencrypt", "http-01", {"c.test"}, "/c", "/k", "active", "", std::nullopt, t);
  // The second call updates the same certificate and passes no expiry, which clears the one stored
  // before.
  s->UpsertCert(ctx, d, "letsencrypt", "http-01", {"c.test"}, "/c", "/k", "failed", "boom", std::nullopt, std::nullopt);
  auto st = s->SiteByDomainID(ctx, d);
  EXPECT_EQ(st.CertStatus, "failed");
  EXPECT_EQ(st.CertError, "boom");
  EXPECT_FALSE(st.CertExpiry);
  s->RecordRenewal(ctx, d, "active", "", t);
  // Here a missing expiry has the opposite effect from UpsertCert: the status and error are
  // replaced, but the date of the last successful renewal stays, since the old certificate can
  // still be in use.
  s->RecordRenewal(ctx, d, "failed", "again", std::nullopt);
  st = s->SiteByDomainID(ctx, d);
  EXPECT_EQ(st.CertStatus, "failed");
  ASSERT_TRUE(st.CertExpiry);
  // Cut to whole seconds because the database keeps microseconds, while the clock may be finer.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*st.CertExpiry), std::chrono::floor<std::chrono::seconds>(t));
  // Two upserts and two renewals for one domain still make up a single row.
  EXPECT_EQ(scalar("SELECT count(*) FROM ssl_certs"), "1");
}

TEST_F(Accounts, OwnDatabases) {
  auto adm = user("adm", "admin");
  auto noPkg = user("nopkg", "customer");
  auto pgOnly = user("pgonly", "customer", std::nullopt, pkg("pgonly", "customer", std::nullopt, 2, [](auto& p) {
                       p.DBEngines = {"mongodb", "postgresql"};
                     }));
  auto res = user("res", "reseller", std::nullopt, pkg("pool", "reseller", std::nullopt, 10));
  // The limit of 3 counts once for each holder, so rc1 and rc2 take 2 x 3 = 6 from the pool of 10
  // and leave the reseller 4 for himself, whether or not they have created any databases.
  auto six = pkg("six", "customer", res, 3);  // held by two: 6 handed out
  user("rc1", "customer", res, six);
  user("rc2", "customer", res, six);
  auto db = [&](const std::string& owner, const std::string& engine, const std::string& name) {
    store::Database d;
    d.ID = scalar("SELECT gen_random_uuid()");
    d.UserID = owner;
    d.Engine = engine;
    d.Name = d.DBUser = name;
    s->AddDatabase(ctx, d);
    return d.ID;
  };
  // This is the first of the two databases that the package allows, so the cases below start at
  // one of two. Its id is used again for the extra user and the moves.
  auto moved = db(pgOnly, "postgresql", "keep");
  // The order matters: the second database must be created before the third can be refused, and
  // the reseller's four before his fifth.
  const struct {
    const char* name;
    std::function<void()> fn;
    std::string err;
  } cases[] = {
      {"unknown engine", [&] { db(adm, "oracle", "x"); }, "unknown engine \"oracle\""},
      {"admin, any engine", [&] { db(adm, "mysql", "a1"), db(adm, "mongodb", "a2"); }, ""},
      {"no package", [&] { db(noPkg, "mysql", "n1"); }, "package limit reached: no package assigned"},
      {"engine not offered", [&] { db(pgOnly, "mysql", "p1"); }, "database engine not included in the package"},
      {"second of two", [&] { db(pgOnly, "postgresql", "p2"); }, ""},
      {"third of two", [&] { db(pgOnly, "postgresql", "p3"); }, "package limit reached: postgresql databases (2 of 2)"},
      {"reseller keeps 4 of 10", [&] { for (int i = 0; i < 4; i++) db(res, "postgresql", "r" + std::to_string(i)); }, ""},
      {"reseller's fifth", [&] { db(res, "postgresql", "r4"); }, "package limit reached: postgresql databases (4 of 4)"},
      {"name of an extra user", [&] {
         store::DatabaseUser u;
         u.ID = scalar("SELECT gen_random_uuid()");
         u.DatabaseID = moved;
         u.Name = "taken";
         // On one engine the names of databases and of extra users exclude each other. The next
         // case shows that the same name is free on mysql.
         s->AddDatabaseUser(ctx, u);
         db(adm, "postgresql", "taken");
       }, "already exists: database name"},
      {"same name, other engine", [&] { db(adm, "mysql", "taken"); }, ""},
      {"move to the owner: no test", [&] { s->MoveDatabase(ctx, moved, pgOnly); }, ""},
      {"move to a package without the engine", [&] {
         // The new owner has room for five databases, so it is the engine, not the number, that
         // stops the move.
         auto my = user("my", "customer", std::nullopt, pkg("my", "customer", std::nullopt, 5, [](auto& p) {
                          p.DBEngines = {"mysql"};
                        }));
         s->MoveDatabase(ctx, moved, my);
       }, "database engine not included in the package"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.fn).text, c.err) << c.name;
  // The move to the current owner went through even though he was at his limit of two, and the
  // refused move left the database with him.
  EXPECT_EQ(s->DatabaseByID(ctx, moved).UserID, pgOnly);
  EXPECT_EQ(s->AllowedEngines(ctx, pgOnly), (std::vector<std::string>{"mongodb", "postgresql"}));
  // An admin gets the three engines without having a package, whereas the customer without one
  // gets an empty list.
  EXPECT_EQ(s->AllowedEngines(ctx, adm), (std::vector<std::string>{"postgresql", "mysql", "mongodb"}));
  EXPECT_TRUE(s->AllowedEngines(ctx, noPkg).empty());
}

TEST_F(Accounts, OwnDatabaseUsers) {
  auto adm = user("adm", "admin");
  auto mk = [&](const std::string& engine, const std::string& name) {
    store::Database d;
    d.ID = scalar("SELECT gen_random_uuid()");
    d.UserID = adm;
    d.Engine = engine;
    d.Name = name;
    // The database's own user gets a name different from the database, so that a clash with either
    // can be tested apart.
    d.DBUser = name + "_u";
    s->AddDatabase(ctx, d);
    return d.ID;
  };
  auto one = mk("postgresql", "one");
  auto two = mk("postgresql", "two");
  auto my = mk("mysql", "myd");
  auto add = [&](const std::string& db, const std::string& name) {
    store::DatabaseUser u;
    u.ID = scalar("SELECT gen_random_uuid()");
    u.DatabaseID = db;
    u.Engine = "mongodb";  // not read: the database's engine is stored
    u.Name = name;
    s->AddDatabaseUser(ctx, u);
    return u.ID;
  };
  // Ten extra users fill the database; its own user one_u does not count towards the limit.
  for (int i = 0; i < 10; i++) add(one, "u" + std::to_string(i));
  auto other = add(two, "w1");
  // A name must be free among the databases, their own users and the extra users of the same
  // engine. The all-zero id is well formed but belongs to no database. A user is looked up
  // together with its database, so asking for w1 through the wrong one finds nothing.
  const struct {
    const char* name;
    std::function<void()> fn;
    std::string err;
  } cases[] = {
      {"eleventh", [&] { add(one, "u10"); }, "package limit reached: at most 10 users per database"},
      {"named like a database", [&] { add(two, "one"); }, "already exists"},
      {"named like an own user", [&] { add(two, "one_u"); }, "already exists"},
      {"same name on another engine", [&] { add(my, "one"); }, ""},
      {"name of another database's user", [&] { add(my, "one"), add(two, "u1"); }, "already exists"},
      {"no such database", [&] { add("00000000-0000-0000-0000-000000000000", "zz"); }, "not found"},
      {"user of another database", [&] { s->DatabaseUserByID(ctx, one, other); }, "not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.fn).text, c.err) << c.name;
  EXPECT_EQ(s->DatabaseUserByID(ctx, two, other).Engine, "postgresql");
  auto byEngine = s->DatabaseUsersByEngine(ctx, "postgresql");
  // The result maps the name of a database to its extra users. The refused eleventh user is not
  // among them.
  EXPECT_EQ(byEngine["one"].size(), 10u);
  EXPECT_EQ(byEngine["two"].front().Name, "w1");
  // Although add sets mongodb on each user, none is filed there.
  EXPECT_TRUE(s->DatabaseUsersByEngine(ctx, "mongodb").empty());
}

TEST_F(Accounts, OwnMailAddresses) {
  auto d1 = site(a, "m1.test");
  auto d2 = site(a, "m2.test");
  auto bd = site(b, "bob.test");
  s->AddMailAccount(ctx, a, d1, "info", "hash", 0);
  // A mailbox and a list now occupy info and team on m1.test; the cases try to put another kind of
  // address over each.
  s->AddMailList(ctx, a, d1, "team", {"x@y.test"}, true);
  const std::string used = "already exists: the address is used";
  // An address may be used once across mailboxes, forwarders and lists, but the same local part is
  // free on another domain. The catch-all is an address of its own, so it fits beside the
  // mailboxes but not beside a second one. For np the missing package is reported, not the foreign
  // domain, so the package is looked at first.
  const struct {
    const char* name;
    std::function<void()> fn;
    std::string err;
  } cases[] = {
      {"forwarder over a mailbox", [&] { s->AddMailAlias(ctx, a, d1, "info", {"x@y.test"}); }, used},
      {"list over a mailbox", [&] { s->AddMailList(ctx, a, d1, "info", {"x@y.test"}, true); }, used},
      {"mailbox over a list", [&] { s->AddMailAccount(ctx, a, d1, "team", "h", 0); }, used},
      {"mailbox twice", [&] { s->AddMailAccount(ctx, a, d1, "info", "h", 0); }, used},
      {"same local part, other domain", [&] { s->AddMailAlias(ctx, a, d2, "info", {"x@y.test"}); }, ""},
      {"catch-all beside mailboxes", [&] { s->AddMailAlias(ctx, a, d1, "*", {"x@y.test"}); }, ""},
      {"second catch-all", [&] { s->AddMailAlias(ctx, a, d1, "*", {"z@y.test"}); }, used},
      {"another owner's domain", [&] { s->AddMailAccount(ctx, a, bd, "x", "h", 0); }, "not found: domain"},
      {"no package", [&] { s->AddMailAccount(ctx, user("np", "customer"), d1, "np", "h", 0); },
       "package limit reached: no package assigned"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.fn).text, c.err) << c.name;
  auto aliases = s->MailAliases(ctx, viewer(a));
  std::set<std::string> addrs;
  for (auto& x : aliases) addrs.insert(x.Address());
  // The catch-all entered as an asterisk reads back with an empty local part, as @m1.test. Refused
  // forwarders do not appear.
  EXPECT_EQ(addrs, (std::set<std::string>{"@m1.test", "info@m2.test"}));
  for (auto& m : s->MailDomains(ctx, viewer(a)))
    if (m.Name == "m1.test") {
      // The three are the mailbox info, the list team and the catch-all.
      EXPECT_EQ(m.InUse, 3);
    }

  // Two additions of one address at once, as a forwarder and as a list.
  auto [ok, errs] = tally(race(lockUser(a), 2, {[&] { s->AddMailAlias(ctx, a, d2, "sales", {"x@y.test"}); },
                                                [&] { s->AddMailList(ctx, a, d2, "sales", {"x@y.test"}, true); }}));
  EXPECT_EQ(ok, 1);
  // Whichever addition comes second must get the ordinary message for a used address, not an error
  // of the database.
  EXPECT_EQ(errs, std::set<std::string>{used});
}

TEST_F(Accounts, OwnFTPLogins) {
  auto res = user("res", "reseller", std::nullopt, pkg("pool", "reseller", std::nullopt, 50));
  // A limit of one login puts the customer at his limit after the first case.
  auto c = user("cust", "customer", res, pkg("one", "customer", res, 1));
  auto adm = user("adm", "admin");
  // The refused login carries the directory x, which no other case uses, so the count further down
  // can tell whether it left a row.
  const struct {
    const char* name;
    std::function<void()> fn;
    std::string err;
  } cases[] = {
      {"customer's first", [&] { s->AddFTPAccount(ctx, c, "cust_web", "h", ""); }, ""},
      {"at the limit", [&] { s->AddFTPAccount(ctx, c, "cust_two", "h", ""); }, "package limit reached: ftp (1 of 1)"},
      {"login of another owner", [&] { s->AddFTPAccount(ctx, res, "cust_web", "h", "x"); },
       "already exists: the login exists"},
      {"reseller's own", [&] { s->AddFTPAccount(ctx, res, "res_web", "h", "sub/dir"); }, ""},
      {"admin unlimited", [&] { for (auto l : {"adm_a", "adm_b", "adm_c"}) s->AddFTPAccount(ctx, adm, l, "h", ""); }, ""},
  };
  for (const auto& k : cases) EXPECT_EQ(outcome(k.fn).text, k.err) << k.name;
  // The reseller sees his own login and his customer's, sorted by login, but none of the admin's
  // three.
  auto list = s->FTPAccounts(ctx, viewer(res));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Login, "cust_web");
  EXPECT_EQ(list[0].OwnerParent, "res");
  EXPECT_EQ(list[1].Login, "res_web");
  // The parent is given for the customer's login and is empty for the reseller's own.
  EXPECT_EQ(list[1].OwnerParent, "");
  EXPECT_EQ(list[1].Dir, "sub/dir");
  EXPECT_EQ(scalar("SELECT count(*) FROM ftp_accounts WHERE dir = 'x'"), "0");
  s->DeleteFTPAccount(ctx, list[0].ID);
  // Setting the password of a login that was just deleted changes no row, and that is not reported
  // as an error.
  EXPECT_FALSE(outcome([&] { s->SetFTPPassword(ctx, list[0].ID, "h2"); }).threw);
}

}  // namespace
