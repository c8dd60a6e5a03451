// The server's addresses: seeding, detection, roles, the default per family,
// dedication, removal, and the binding and listen rules of sites.
#include <gtest/gtest.h>

#include <future>

#include "fixture.h"

using namespace velqor;
using namespace std::chrono_literals;
using storetest::outcome;

namespace {

// Exercises the store's address calls against a real PostgreSQL database. Tests plant rows with
// raw SQL, run a store call, and compare the result read back as one compact string, as a field,
// or as the text of the refusal. The database belongs to the fixture, so a test starts from empty
// address rows, but the cases of a table inside a test share it and may depend on their order.
// IPLocks builds on the same helpers and adds a second connection that holds an uncommitted change
// while a store call runs on another thread.
class IPs : public storetest::DB {
 protected:
  // "address:flags" per row in list order; flags D(efault) W(eb) N(ame server) M(ail).
  std::string rows() {
    std::string out;
    for (const auto& ip : s->ListIPs(ctx)) {
      out += (out.empty() ? "" : " ") + ip.Address + ":" + (ip.IsDefault ? "D" : "") + (ip.UseWeb ? "W" : "") +
             (ip.UseDNS ? "N" : "") + (ip.UseMail ? "M" : "");
    }
    return out;
  }
  // Adds an address row directly; returns its id.
  std::string addr(const std::string& a, bool def = false, bool web = true,
                   const std::optional<std::string>& dedicated = std::nullopt) {
    // Columns not named here take the table's defaults. The insert goes past the store's checks,
    // so a test can set up states that the store's own calls would refuse.
    return scalar("INSERT INTO ips (address, is_default, use_web, dedicated_to) VALUES ('" + a + "', " +
                  (def ? "true" : "false") + ", " + (web ? "true" : "false") + ", " +
                  (dedicated ? "'" + *dedicated + "'" : "NULL") + ") RETURNING id");
  }
  std::string domain(const std::string& owner, const std::string& name,
                     const std::optional<std::string>& ip = std::nullopt) {
    // Raw SQL again: the owner needs no package, and the site can be bound to an address that
    // SetDomainIP would turn down.
    return scalar("INSERT INTO domains (user_id, name, ip_id) VALUES ('" + owner + "', '" + name + "', " +
                  (ip ? "'" + *ip + "'" : "NULL") + ") RETURNING id");
  }
  std::string pair(const store::ListenAddrs& l) { return l.V4 + "|" + l.V6; }
};

TEST_F(IPs, SeedingFillsAnEmptyTableOnly) {
  struct Case {
    std::string name, webV4, webV6, mailV4, mail2;
    std::vector<std::string> ns;
    std::string want;
  };
  std::vector<Case> cases = {
      {"web address also a name server", "203.0.113.1", "2001:db8::1", "203.0.113.9", "", {"203.0.113.1", "198.51.100.2"},
       "198.51.100.2:N 203.0.113.1:DWN 203.0.113.9:M 2001:db8::1:DW"},
      {"nothing configured", "", "", "", "", {}, ""},
      {"unreadable addresses skipped", "nope", "2001:db8::1/64", "203.0.113.009", "0:0:0:0:0:0:0:2", {" 10.0.0.1"},
       "::2:M"},
  };
  for (const auto& c : cases) {
    // Seeding leaves a table with rows alone, so without this the second case would still show the
    // rows of the first.
    exec("DELETE FROM ips");
    s->SeedIPs(ctx, c.webV4, c.webV6, c.mailV4, c.mail2, c.ns);
    EXPECT_EQ(rows(), c.want) << c.name;
  }
  exec("DELETE FROM ips");
  s->SeedIPs(ctx, "203.0.113.1", "", "", "", {});
  s->SeedIPs(ctx, "198.51.100.7", "2001:db8::1", "203.0.113.9", "", {"203.0.113.1"});  // not empty: no change
  EXPECT_EQ(rows(), "203.0.113.1:DW");
  // A failed insert stores nothing: two IPv6 defaults break the one-default rule.
  exec("DELETE FROM ips");
  // The IPv4 web slot is given an IPv6 address on purpose, which makes two defaults of one family.
  // The mail address is valid by itself, so a row for it left behind would show that the inserts
  // do not stand or fall together.
  EXPECT_TRUE(outcome([&] { s->SeedIPs(ctx, "2001:db8::1", "2001:db8::2", "203.0.113.9", "", {}); }).threw);
  EXPECT_EQ(rows(), "");
}

TEST_F(IPs, DetectedAddresses) {
  addr("203.0.113.1", true);
  exec("INSERT INTO ips (address, interface) VALUES ('203.0.113.2', 'eth0')");
  auto added = s->SyncIPs(ctx, {{"203.0.113.1", "eth0"},
                                {"203.0.113.2", "eth1"},
                                {"bogus", "eth0"},
                                {"2001:db8::5", "eth0"},
                                {"198.51.100.4", ""}});
  EXPECT_EQ(added, 2);
  EXPECT_EQ(rows(), "198.51.100.4: 203.0.113.1:DW 203.0.113.2:W 2001:db8::5:");  // new ones with every role off
  std::map<std::string, std::string> iface;
  for (const auto& ip : s->ListIPs(ctx)) iface[ip.Address] = ip.Interface;
  EXPECT_EQ(iface["203.0.113.1"], "eth0");  // filled in
  EXPECT_EQ(iface["203.0.113.2"], "eth0");  // known: kept
  EXPECT_EQ(iface["2001:db8::5"], "eth0");
}

TEST_F(IPs, RolesAndReverseName) {
  auto def = addr("203.0.113.1", true);
  auto other = addr("203.0.113.2");
  // Web use is passed as false for the default address, and the name carries blanks on both sides;
  // the store must override the first and trim the second.
  s->UpdateIP(ctx, def, false, true, true, "  mail.example.test ");
  auto got = s->IPByID(ctx, def);
  EXPECT_TRUE(got.UseWeb);  // the default keeps web use
  EXPECT_TRUE(got.UseDNS && got.UseMail);
  EXPECT_EQ(got.PTR, "mail.example.test");
  s->UpdateIP(ctx, other, false, false, false, "");
  EXPECT_FALSE(s->IPByID(ctx, other).UseWeb);

  // Three labels of 63 letters with their dots make 192 characters, and 61 more make 253. Adding
  // "c" gives a last label of 62, still within 63, so the total length of 254 alone causes the
  // refusal.
  std::string label = std::string(63, 'a') + ".";
  std::string name253 = label + label + label + std::string(61, 'b');
  struct Case {
    std::string ptr;
    const Sentinel* want;
  };
  // A null sentinel stands for an accepted name. The third case is 255 characters long as passed
  // and must still be accepted, which shows that the length is measured after trimming. Blanks or
  // line breaks inside a name are refused.
  std::vector<Case> cases = {
      {name253, nullptr},
      {name253 + "c", &store::ErrExists},
      {" " + name253 + "\t", nullptr},
      {"a b.test", &store::ErrExists},
      {"a\nb.test", &store::ErrExists},
  };
  for (const auto& c : cases) {
    auto o = outcome([&] { s->UpdateIP(ctx, other, true, false, false, c.ptr); });
    EXPECT_EQ(o.sentinel, c.want) << c.ptr.size();
    if (c.want) {
      EXPECT_EQ(o.text, "already exists: PTR name");
    }
  }
  // The id is well formed but matches no row, so the lookup has to report it rather than update
  // nothing in silence.
  EXPECT_EQ(outcome([&] { s->UpdateIP(ctx, "00000000-0000-0000-0000-000000000001", true, false, false, ""); }).sentinel,
            &store::ErrNotFound);
}

TEST_F(IPs, ListOrderAndLookups) {
  auto cust = user("cust1", "customer");
  auto rival = user("cust2", "customer");
  // The IPv6 row goes in first and the IPv4 rows out of order, so the expected listing cannot come
  // from insertion order.
  auto v6 = addr("2001:db8::1");
  addr("203.0.113.1");
  auto mine = addr("198.51.100.2", false, true, cust);
  addr("198.51.100.3", false, true, rival);
  addr("198.51.100.4", false, false);
  domain(cust, "a.test", mine);

  std::vector<std::string> listed, owned;
  for (const auto& ip : s->ListIPs(ctx)) listed.push_back(ip.Address);
  // The owner's list leaves out the address dedicated to the rival and the one with web use off;
  // the customer's own and the shared ones remain.
  for (const auto& ip : s->IPsForOwner(ctx, cust)) owned.push_back(ip.Address);
  EXPECT_EQ(listed, (std::vector<std::string>{"198.51.100.2", "198.51.100.3", "198.51.100.4", "203.0.113.1",
                                               "2001:db8::1"}));
  EXPECT_EQ(owned, (std::vector<std::string>{"198.51.100.2", "203.0.113.1", "2001:db8::1"}));

  auto got = s->IPByID(ctx, mine);
  EXPECT_EQ(got.DedicatedTo, cust);
  EXPECT_EQ(got.DedicatedName, "cust1");
  EXPECT_EQ(got.Domains, 1);
  EXPECT_FALSE(got.V6);
  EXPECT_TRUE(s->IPByID(ctx, v6).V6);
  // A short word, a well-formed id without a row, and a text of the right length that is not
  // hexadecimal must all end as "not found", not as a database error about the id's format.
  for (std::string id : {std::string("nope"), std::string("00000000-0000-0000-0000-000000000001"),
                         std::string(mine.size(), 'g')})
    EXPECT_EQ(outcome([&] { s->IPByID(ctx, id); }).sentinel, &store::ErrNotFound) << id;
}

TEST_F(IPs, DefaultDedicationAndRemoval) {
  auto cust = user("cust1", "customer");
  auto rival = user("cust2", "customer");
  auto def4 = addr("203.0.113.1", true);
  auto def6 = addr("2001:db8::1", true);
  // Web use starts off here so that becoming the default has something to turn on.
  auto next4 = addr("203.0.113.2", false, false);
  auto spare = addr("203.0.113.3");
  auto shared = addr("203.0.113.4");
  auto bound = addr("203.0.113.5");
  // The address "bound" carries sites of one customer, "shared" those of two; the dedication cases
  // below rest on this difference.
  domain(cust, "a.test", bound);
  domain(cust, "b.test", shared);
  domain(rival, "r.test", shared);
  const std::string nobody = "00000000-0000-0000-0000-000000000009";

  // Moving the IPv4 default turns web use on and leaves the IPv6 default alone.
  s->SetDefaultIP(ctx, next4);
  // Repeating the call on the address that is already default must succeed and change nothing.
  s->SetDefaultIP(ctx, next4);
  EXPECT_EQ(rows(), "203.0.113.1:W 203.0.113.2:DW 203.0.113.3:W 203.0.113.4:W 203.0.113.5:W 2001:db8::1:DW");
  s->SetDefaultIP(ctx, def4);

  struct Case {
    std::string name;
    std::function<void()> op;
    std::string want;  // "" = accepted
  };
  // The cases run in order on shared rows: "bound" must be dedicated before it can be refused as
  // default, and "spare" is removed last because earlier cases still need it. Some also fix which
  // check speaks first: with another customer's site on the address, an unknown user is not
  // reported.
  std::vector<Case> cases = {
      {"dedicate the default", [&] { s->DedicateIP(ctx, def4, cust); },
       "already exists: the shared default address cannot be dedicated"},
      {"share the default again", [&] { s->DedicateIP(ctx, def4, std::nullopt); }, ""},
      {"dedicate with another's site on it", [&] { s->DedicateIP(ctx, shared, cust); },
       "already exists: sites of other customers use this address"},
      {"another's site, no such user", [&] { s->DedicateIP(ctx, shared, nobody); },
       "already exists: sites of other customers use this address"},
      {"dedicate to no such user", [&] { s->DedicateIP(ctx, spare, nobody); }, "not found"},
      {"dedicate to a reseller", [&] { s->DedicateIP(ctx, spare, user("res1", "reseller")); }, "not found"},
      {"dedicate to an administrator", [&] { s->DedicateIP(ctx, spare, user("adm1", "admin")); }, "not found"},
      {"dedicate to a text that is no id", [&] { s->DedicateIP(ctx, spare, "cust1"); }, "not found"},
      {"dedicate with only own sites", [&] { s->DedicateIP(ctx, bound, cust); }, ""},
      {"dedicated cannot be default", [&] { s->SetDefaultIP(ctx, bound); },
       "already exists: a dedicated address cannot be the shared default"},
      {"remove the default with sites", [&] {
         // With a site bound, both reasons to refuse removal apply, and the one about the default
         // must win.
         domain(cust, "c.test", def6);
         s->DeleteIP(ctx, def6);
       },
       "already exists: choose another default first"},
      {"remove with sites", [&] { s->DeleteIP(ctx, shared); }, "already exists: sites are bound to this address"},
      {"remove unknown", [&] { s->DeleteIP(ctx, nobody); }, "not found"},
      {"default unknown", [&] { s->SetDefaultIP(ctx, nobody); }, "not found"},
      {"dedicate unknown", [&] { s->DedicateIP(ctx, nobody, cust); }, "not found"},
      {"remove a free address", [&] { s->DeleteIP(ctx, spare); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.op).text, c.want) << c.name;
  auto b = s->IPByID(ctx, bound);
  EXPECT_EQ(b.DedicatedTo, cust);
  // The refused attempt to make it the default must not have touched its roles.
  EXPECT_TRUE(b.UseWeb);
  s->DedicateIP(ctx, bound, std::nullopt);
  EXPECT_EQ(s->IPByID(ctx, bound).DedicatedTo, "");
  EXPECT_EQ(rows(), "203.0.113.1:DW 203.0.113.2:W 203.0.113.4:W 203.0.113.5:W 2001:db8::1:DW");
}

TEST_F(IPs, BindingAndListenRules) {
  auto cust = user("cust1", "customer");
  auto rival = user("cust2", "customer");
  addr("203.0.113.1", true);
  addr("2001:db8::1", true);
  auto shared = addr("203.0.113.2");
  auto own4 = addr("203.0.113.3", false, true, cust);
  auto theirs = addr("203.0.113.4", false, true, rival);
  auto noweb = addr("203.0.113.5", false, false);
  auto own6 = addr("2001:db8::9", false, true, cust);
  addr("2001:db8::8", false, false, cust);  // web use off: never a listen address
  // The list puts the lowest IPv4 address first, which is the default 203.0.113.1.
  auto def4 = s->ListIPs(ctx)[0].ID;
  auto site = domain(cust, "a.test");
  auto rivalSite = domain(rival, "r.test");
  const std::string refused = "already exists: this address is not available for the site";

  struct Case {
    std::string name, domain;
    std::optional<std::string> ip;
    std::string bind;    // SetDomainIP: "" or the refusal
    std::string listen;  // SiteIPs afterwards: "v4|v6", or the refusal of ListenIPs
  };
  std::vector<Case> cases = {
      {"the default", site, std::nullopt, "", "203.0.113.1|2001:db8::1"},
      {"the default by id", site, def4, "", "203.0.113.1|2001:db8::1"},
      {"shared, owner has own IPv6", site, shared, "", "203.0.113.2|2001:db8::9"},
      {"own IPv4", site, own4, "", "203.0.113.3|2001:db8::9"},
      {"shared, owner without IPv6", rivalSite, shared, "", "203.0.113.2|"},
      {"another's address", site, theirs, refused, "already exists: address belongs to another customer"},
      {"web use off", site, noweb, refused, "203.0.113.5|2001:db8::9"},
      {"an IPv6 address", site, own6, refused, "not found: IPv4 address"},
      {"unknown address", site, "00000000-0000-0000-0000-000000000001", refused, "not found: IPv4 address"},
      {"malformed id", site, "nope", refused, "not found: IPv4 address"},
  };
  for (const auto& c : cases) {
    // Clearing the binding keeps cases independent and lets a refused one prove that it left the
    // column NULL.
    exec("UPDATE domains SET ip_id = NULL");
    EXPECT_EQ(outcome([&] { s->SetDomainIP(ctx, c.domain, c.ip); }).text, c.bind) << c.name;
    std::string owner = c.domain == site ? cust : rival;
    if (c.bind.empty()) {
      EXPECT_EQ(pair(s->SiteIPs(ctx, c.domain)), c.listen) << c.name;
      EXPECT_EQ(scalar("SELECT COALESCE(ip_id::text, 'none') FROM domains WHERE id = '" + c.domain + "'"),
                c.ip.value_or("none"))
          << c.name;
    } else {
      EXPECT_EQ(scalar("SELECT ip_id IS NULL FROM domains WHERE id = '" + c.domain + "'"), "t") << c.name;
      store::ListenAddrs l;
      // Since the binding was refused, the listen rule is asked directly with owner and address.
      // It is looser than the binding rule: an address with web use off still yields a result
      // here.
      auto o = outcome([&] { l = s->ListenIPs(ctx, owner, c.ip); });
      EXPECT_EQ(o.threw ? o.text : pair(l), c.listen) << c.name;
    }
    // The read of many domains at once gives what SiteIPs gives, a refusal
    // as none; the binding is written past the rule here, as an address
    // that changed after it was bound.
    if (c.ip && !c.bind.empty() && scalar("SELECT count(*) FROM ips WHERE id::text = '" + *c.ip + "'") == "1")
      exec("UPDATE domains SET ip_id = '" + *c.ip + "' WHERE id = '" + c.domain + "'");
    store::ListenAddrs one;
    auto o = outcome([&] { one = s->SiteIPs(ctx, c.domain); });
    // The case's domain is passed twice, beside a malformed and an unknown id. Two entries must
    // come back, so duplicates collapse and bad ids drop out without failing the whole read.
    auto many = s->SitesIPs(ctx, {c.domain, site, rivalSite, "nope", "00000000-0000-0000-0000-000000000001"});
    ASSERT_EQ(many.size(), 2u) << c.name;
    ASSERT_TRUE(many.contains(c.domain)) << c.name;
    EXPECT_EQ(many[c.domain] ? pair(*many[c.domain]) : "refused", o.threw ? "refused" : pair(one)) << c.name;
  }
  EXPECT_EQ(outcome([&] { s->SetDomainIP(ctx, "00000000-0000-0000-0000-000000000001", shared); }).sentinel,
            &store::ErrNotFound);
  EXPECT_EQ(outcome([&] { s->SiteIPs(ctx, "00000000-0000-0000-0000-000000000001"); }).sentinel, &store::ErrNotFound);

  // Without an IPv6 default that side is empty; it is no error.
  exec("UPDATE ips SET is_default = false WHERE family(address) = 6");
  EXPECT_EQ(pair(s->ListenIPs(ctx, rival, std::nullopt)), "203.0.113.1|");
}

// A change in flight on an address (another panel request that has locked the
// row and not yet committed) must be waited for and its outcome respected.
class IPLocks : public IPs {
 protected:
  std::string cust = user("cust1", "customer");
  std::string rival = user("cust2", "customer");

  template <class F>
  storetest::Outcome whileInFlight(const std::string& inFlight, F op) {
    // This transaction stays open until the commit below, so its locks are held while the
    // operation runs on the store's own connection.
    pqxx::connection other(dsn);
    pqxx::work tx(other);
    tx.exec(inFlight);
    auto run = std::async(std::launch::async, [&] { return outcome(op); });
    // A failed check here must not skip the commit: the future's destructor waits for the
    // operation, which waits for the row, and the test would hang.
    EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout) << "did not wait for the row";
    tx.commit();
    return run.get();
  }
};

TEST_F(IPLocks, DefaultWaitsForADedication) {
  auto ip = addr("203.0.113.2");
  // FOR UPDATE takes the strongest row lock in PostgreSQL, one that conflicts with all other row
  // locks, before the dedication is written.
  auto o = whileInFlight("SELECT 1 FROM ips WHERE id = '" + ip + "' FOR UPDATE; UPDATE ips SET dedicated_to = '" +
                             cust + "' WHERE id = '" + ip + "'",
                         [&] { s->SetDefaultIP(ctx, ip); });
  EXPECT_EQ(o.text, "already exists: a dedicated address cannot be the shared default");
  EXPECT_EQ(scalar("SELECT is_default FROM ips WHERE id = '" + ip + "'"), "f");
}

TEST_F(IPLocks, RemovalWaitsForABinding) {
  auto ip = addr("203.0.113.2");
  auto d = domain(cust, "a.test");
  // The uncommitted binding is invisible to other connections, so a removal that counted sites
  // without waiting would find none and go ahead.
  auto o = whileInFlight("UPDATE domains SET ip_id = '" + ip + "' WHERE id = '" + d + "'",
                         [&] { s->DeleteIP(ctx, ip); });
  EXPECT_EQ(o.text, "already exists: sites are bound to this address");
  // The site must still point at the address, not have been unbound by the removal.
  EXPECT_EQ(scalar("SELECT ip_id::text FROM domains WHERE id = '" + d + "'"), ip);
}

TEST_F(IPLocks, DedicationWaitsForABinding) {
  auto ip = addr("203.0.113.2");
  auto d = domain(rival, "r.test");
  // The binding belongs to the other customer's site, so once it is committed the dedication has
  // to be refused.
  auto o = whileInFlight("UPDATE domains SET ip_id = '" + ip + "' WHERE id = '" + d + "'",
                         [&] { s->DedicateIP(ctx, ip, cust); });
  EXPECT_EQ(o.text, "already exists: sites of other customers use this address");
}

TEST_F(IPLocks, BindingWaitsForADedication) {
  auto ip = addr("203.0.113.2");
  auto d = domain(rival, "r.test");
  auto o = whileInFlight("SELECT 1 FROM ips WHERE id = '" + ip + "' FOR UPDATE; UPDATE ips SET dedicated_to = '" +
                             cust + "' WHERE id = '" + ip + "'",
                         [&] { s->SetDomainIP(ctx, d, ip); });
  EXPECT_EQ(o.text, "already exists: this address is not available for the site");
  // The address was free for this site when the call began; the rule must be tested after the
  // wait, and nothing may be stored.
  EXPECT_EQ(scalar("SELECT ip_id IS NULL FROM domains WHERE id = '" + d + "'"), "t");
}

}  // namespace
