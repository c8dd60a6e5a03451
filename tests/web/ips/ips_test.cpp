// The address page against the stand-in agent: role gates, detection, every
// change with its refusal and audit entry, and the catch-all push that
// follows each change (its bytes, and its failure).
#include <thread>

#include "web/panel.h"
#include "web/ips/ips.h"

using namespace paneltest;

namespace {

// Fixture for the page tests. The helpers write and read the tables directly, so a test can set up
// or inspect rows without passing through the handlers. What the agent was sent is read separately
// through sim.raw, where an empty string means the call never arrived.
struct IPsPage : Panel {
  // Member initialisers run before the constructor body, so this user is created before start() is
  // called.
  std::string admin = user("root", "admin");
  IPsPage() { start(hostConfig(), {.agent = true}); }
  // Inserts a row behind the page's back, so no push or audit entry comes from it. With def set
  // the row gets the web role as well, matching the rule that the shared default serves web.
  // Returns the id as text, ready to be put into a path.
  std::string addr(const std::string& a, bool def = false) {
    return rows("INSERT INTO ips (address, is_default, use_web) VALUES ('" + a + "', " + (def ? "true" : "false") +
               ", " + (def ? "true" : "false") + ") RETURNING id::text")[0][0]
        .as<std::string>();
  }
  // Packs a row into one string for comparison: W web, N DNS, M mail, D default, then +owner if
  // dedicated, then a blank and the PTR name. A default address with web and DNS and the PTR
  // host.example. reads "WND host.example."; a row with none of these gives an empty string.
  std::string roles(const std::string& id) {
    auto r = rows("SELECT use_web, use_dns, use_mail, is_default, COALESCE(dedicated_to::text, ''), ptr FROM ips "
                 "WHERE id = '" + id + "'")[0];
    std::string out;
    if (r[0].as<bool>()) out += "W";
    if (r[1].as<bool>()) out += "N";
    if (r[2].as<bool>()) out += "M";
    if (r[3].as<bool>()) out += "D";
    if (!r[4].as<std::string>().empty()) out += "+owner";
    if (!r[5].as<std::string>().empty()) out += " " + r[5].as<std::string>();
    return out;
  }
  // Ties a site of the owner to the address, which is what blocks removing it or dedicating it to
  // someone else.
  void bind(const std::string& owner, const std::string& domain, const std::string& ipID) {
    rows("INSERT INTO domains (user_id, name, ip_id) VALUES ('" + owner + "', '" + domain + "', '" + ipID + "')");
  }
};

}  // namespace

TEST_F(IPsPage, AdministratorsOnly) {
  // A real id is used so that the role gate alone decides: with a made-up one a 404 could hide a
  // missing gate.
  auto addrID = addr("192.0.2.10", true);
  for (const std::string role : {"reseller", "customer"}) {
    auto t = session(user("u-" + role, role));
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/ips"},
             {"POST", "/ips/detect"},
             {"POST", "/ips/" + addrID + "/roles"},
             {"POST", "/ips/" + addrID + "/default"},
             {"POST", "/ips/" + addrID + "/dedicate"},
             {"POST", "/ips/" + addrID + "/delete"}}) {
      EXPECT_EQ((method == "GET" ? with(t).get(target) : with(t).post(target)).code, 403) << role << " " << method << " " << target;
    }
  }
  // Checked before the administrator's request below, because showing the list itself asks the
  // agent for system.ips.
  EXPECT_EQ(sim.raw("system.ips"), "");
  EXPECT_EQ(sim.raw("nginx.catchall"), "");
  EXPECT_EQ(as(admin).get("/ips").code, 200);
}

TEST_F(IPsPage, ListMarksAddressesTheHostLacks) {
  auto r = as(admin).get("/ips");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("No addresses yet."), std::string::npos);

  addr("192.0.2.10", true);
  addr("198.51.100.7");
  // Created in reverse alphabetical order, so a select box in insertion order would fail the check
  // further down.
  user("zed", "customer");
  user("amy", "customer");
  user("rita", "reseller");
  r = as(admin).get("/ips");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body.find("No addresses yet."), std::string::npos);
  EXPECT_NE(r.body.find("<title>IP addresses"), std::string::npos);
  // Only the address the host does not have carries the mark.
  auto missing = r.body.find("not on this server");
  ASSERT_NE(missing, std::string::npos);
  // The mark follows the address in its row, so its position must be past 198.51.100.7. The second
  // search starts one character on and proves there is only one mark.
  EXPECT_GT(missing, r.body.find("198.51.100.7"));
  EXPECT_EQ(r.body.find("not on this server", missing + 1), std::string::npos);
  EXPECT_NE(r.body.find("shared default"), std::string::npos);
  // Customers by user name, no reseller; the shared choice first.
  auto shared = r.body.find("<option value=\"\">— shared —</option>");
  auto amy = r.body.find(">amy</option>"), zed = r.body.find(">zed</option>");
  ASSERT_NE(shared, std::string::npos);
  EXPECT_LT(shared, amy);
  EXPECT_LT(amy, zed);
  EXPECT_EQ(r.body.find(">rita</option>"), std::string::npos);

  // Without an answer from the agent nothing is marked.
  sim.fail("system.ips");
  r = as(admin).get("/ips");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body.find("not on this server"), std::string::npos);
}

TEST_F(IPsPage, DetectionAddsAndPushesTheCatchAll) {
  addr("192.0.2.10", true);
  auto r = as(admin).post("/ips/detect");
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/ips");
  EXPECT_EQ(flashOf(r.header), "ok|2 new addresses were added. Choose what they are used for.");
  EXPECT_EQ(audit("ip.detect"), "ip  {\"added\": 2}");
  // The push carries the whole table split by family, whatever the roles: the two detected
  // addresses are in it although they serve nothing yet.
  EXPECT_EQ(sim.raw("nginx.catchall"),
            R"({"ipv4":["192.0.2.10","192.0.2.25"],"ipv6":["2001:db8::10"],"skip_https":["192.0.2.10"]})");
  // Detected addresses come in with their interface and no role.
  auto row = rows("SELECT interface, use_web OR use_dns OR use_mail OR is_default FROM ips WHERE address = '2001:db8::10'")[0];
  EXPECT_EQ(row[0].as<std::string>(), "eth0");
  EXPECT_FALSE(row[1].as<bool>());

  // Only known addresses: said so, and the catch-all is pushed all the same.
  sim.state({{"host_addresses", json::array({{{"interface", "eth1"}, {"address", "203.0.113.9"}}})}});
  r = as(admin).post("/ips/detect");
  EXPECT_EQ(flashOf(r.header), "ok|1 new address was added. Choose what they are used for.");
  // Removing the row by hand changes what a fresh push must contain. The empty ipv6 list below
  // therefore proves that a detection which adds nothing still pushed.
  rows("DELETE FROM ips WHERE address = '2001:db8::10'");
  sim.state({{"host_addresses", json::array({{{"interface", "eth0"}, {"address", "192.0.2.10"}}})}});
  r = as(admin).post("/ips/detect");
  EXPECT_EQ(flashOf(r.header), "ok|No new addresses found.");
  // Two of these IPv4 addresses are no longer reported by the agent but stay listed: detection
  // adds rows and does not remove any.
  EXPECT_EQ(sim.raw("nginx.catchall"), R"({"ipv4":["192.0.2.10","192.0.2.25","203.0.113.9"],"ipv6":[],"skip_https":["192.0.2.10"]})");
  EXPECT_EQ(audit("ip.detect"), "ip  {\"added\": 0}");

  // The agent cannot list: nothing stored, no audit entry.
  sim.fail("system.ips");
  auto before = audits().size();
  r = as(admin).post("/ips/detect");
  EXPECT_EQ(flashOf(r.header), "error|The server could not list its addresses.");
  EXPECT_EQ(audits().size(), before);
}

TEST_F(IPsPage, ChangesRefusalsAndAuditEntries) {
  auto cust = user("cust1", "customer");
  auto rival = user("cust2", "customer");
  auto def = addr("192.0.2.10", true);
  auto spare = addr("192.0.2.11");
  auto bound = addr("192.0.2.12");
  bind(rival, "rival.test", bound);
  // Well formed but matching no row, so the 404 comes from the lookup and not from the check on
  // the id's form.
  const std::string unknown = "00000000-0000-0000-0000-00000000abcd";
  // 249 letters plus the four characters of ".com" make 253 bytes.
  const std::string ptr253 = std::string(249, 'a') + ".com";

  // One request and all that must hold after it. An empty id skips the check of the row, while an
  // empty roles string beside an id demands a row without any role.
  struct Case {
    std::string name, target, body;
    int code;
    std::string flash;  // "" for the 404 page
    std::string id, roles;
    std::string audit;  // the entry written, "" for none
  };
  // The cases run in order on the same rows, so moving one changes what the later ones expect. The
  // spare address goes from nothing to M, to WM+owner when dedicated (which switches web on), back
  // to WM, then to WMD; only then can the old default be deleted. In the form bodies a plus sign
  // is a blank: the leading one in "+host.example." is trimmed, the inner one in "a+b.example" is
  // refused.
  const Case cases[] = {
      {"roles of the default without web keep web", "/ips/" + def + "/roles", "dns=1&ptr=+host.example.", 303,
       "ok|Saved.", def, "WND host.example.", "ip.update"},
      {"a PTR of 253 bytes", "/ips/" + spare + "/roles", "mail=on&ptr=" + ptr253, 303, "ok|Saved.", spare,
       "M " + ptr253, "ip.update"},
      {"a PTR with a blank", "/ips/" + spare + "/roles", "web=1&ptr=a+b.example", 303, "error|PTR name.", spare,
       "M " + ptr253, ""},
      {"dedicate the default", "/ips/" + def + "/dedicate", "user=" + cust, 303,
       "error|The shared default address cannot be dedicated.", def, "WND host.example.", ""},
      {"dedicate with another's site", "/ips/" + bound + "/dedicate", "user=" + cust, 303,
       "error|Sites of other customers use this address.", bound, "", ""},
      {"dedicate to a non-customer", "/ips/" + spare + "/dedicate", "user=" + admin, 404, "", spare,
       "M " + ptr253, ""},
      {"dedicate", "/ips/" + spare + "/dedicate", "user=" + cust, 303, "ok|The address now belongs to one customer.",
       spare, "WM+owner " + ptr253, "ip.dedicate"},
      {"a dedicated address cannot be the default", "/ips/" + spare + "/default", "", 303,
       "error|A dedicated address cannot be the shared default.", spare, "WM+owner " + ptr253, ""},
      {"shared again keeps web", "/ips/" + spare + "/dedicate", "user=", 303, "ok|The address is shared again.",
       spare, "WM " + ptr253, "ip.dedicate"},
      {"remove the default", "/ips/" + def + "/delete", "", 303, "error|Choose another default first.", def,
       "WND host.example.", ""},
      {"remove with sites", "/ips/" + bound + "/delete", "", 303, "error|Sites are bound to this address.", bound,
       "", ""},
      {"make default", "/ips/" + spare + "/default", "", 303,
       "ok|This is now the shared default address. Existing sites keep their address; new sites get this one.",
       spare, "WMD " + ptr253, "ip.default"},
      {"the old default may go now", "/ips/" + def + "/delete", "", 303,
       "ok|Removed from the list. The address itself stays on the server.", "", "", "ip.delete"},
      {"unknown address", "/ips/" + unknown + "/roles", "web=1", 404, "", "", "", ""},
      {"unknown address to delete", "/ips/" + unknown + "/delete", "", 404, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto before = audits().size();
    // The body is sent as written, so the plus signs and the "on" value reach the form parser
    // unchanged.
    auto r = as(admin).postRaw(c.target, c.body);
    EXPECT_EQ(r.code, c.code) << c.name;
    if (c.code == 303) {
      EXPECT_EQ(r.header.get("Location"), "/ips") << c.name;
      EXPECT_EQ(flashOf(r.header), c.flash) << c.name;
    } else {
      EXPECT_NE(r.body.find("This page or item does not exist."), std::string::npos) << c.name;
    }
    if (!c.id.empty()) {
      // For a refusal the expected string is the state left by the earlier cases, which shows that
      // nothing was half applied.
      EXPECT_EQ(roles(c.id), c.roles) << c.name;
    }
    EXPECT_EQ(audits().size() - before, c.audit.empty() ? 0u : 1u) << c.name;
  }
  // audit() gives the newest entry of an action: the default address was updated first, yet the
  // spare one is expected here.
  EXPECT_EQ(audit("ip.update"), "ip " + spare + " {}");
  EXPECT_EQ(audit("ip.dedicate"), "ip " + spare + " {\"user\": \"\"}");
  EXPECT_EQ(audit("ip.default"), "ip " + spare + " {}");
  EXPECT_EQ(audit("ip.delete"), "ip " + def + " {}");
  // The last change's push: the table as it is now.
  EXPECT_EQ(sim.raw("nginx.catchall"), R"({"ipv4":["192.0.2.11","192.0.2.12"],"ipv6":[],"skip_https":["192.0.2.10"]})");
}

TEST_F(IPsPage, PathsThatAreNoIDsAreNotFound) {
  for (const std::string action : {"roles", "default", "dedicate", "delete"}) {
    // No UUID at all, one with a letter outside the hexadecimal digits, and one with a digit too
    // many. Each must end as a plain 404 rather than as a database error.
    for (const std::string id : {"nope", "00000000-0000-0000-0000-00000000000g", "00000000-0000-0000-0000-0000000000001"}) {
      auto r = as(admin).post("/ips/" + id + "/" + action, {{"web", "1"}});
      EXPECT_EQ(r.code, 404) << action << " " << id;
    }
  }
  EXPECT_EQ(sim.raw("nginx.catchall"), "");
}

TEST_F(IPsPage, FailedPushKeepsTheChange) {
  auto spare = addr("2001:db8::5");
  // Fails a single call, so the change is stored and audited while the push after it is refused.
  // The message then opens with "Saved." but is flagged as an error, with the agent's text
  // appended.
  sim.fail("nginx.catchall", {.msg = "nginx -t failed", .times = 1});
  auto r = as(admin).post("/ips/" + spare + "/roles", {{"web", "1"}});
  EXPECT_EQ(flashOf(r.header), "error|Saved. The web server could not be updated: nginx -t failed (HTTP 502)");
  EXPECT_EQ(roles(spare), "W");
  EXPECT_EQ(audit("ip.update"), "ip " + spare + " {}");
  // Without a web IPv4 address the key is left out.
  start({}, {.agent = true});
  // The same id still resolves after the second start(), so the rows outlast it. This later change
  // also brings the agent up to date with the address whose first push failed.
  r = as(admin).post("/ips/" + spare + "/roles", {{"dns", "1"}});
  EXPECT_EQ(flashOf(r.header), "ok|Saved.");
  EXPECT_EQ(sim.raw("nginx.catchall"), R"({"ipv4":[],"ipv6":["2001:db8::5"]})");
}

TEST_F(IPsPage, CatchAllPushesWaitForTheirTurn) {
  addr("192.0.2.10", true);
  // Another push of the list is under way: this one waits behind it (and
  // gives up at its deadline) rather than overtaking it.
  auto turn = s->pushes().enter(ctx, "nginx.catchall");
  // Bounds the wait: the turn above is held until the test ends, so the call below cannot get in
  // before its 200 milliseconds run out.
  auto short_ = ctx.withTimeout(std::chrono::milliseconds(200));
  EXPECT_THROW(web::syncCatchAll(*s, short_), std::exception);
  // Nothing reached the agent, so the exception came from the waiting and not from a failed push.
  EXPECT_EQ(sim.raw("nginx.catchall"), "");
}

// Needs no panel, as the function only turns text into text. The prefix "already exists: " is cut,
// the first letter is raised and a full stop added, so "already exists: choose another default
// first" becomes "Choose another default first." If nothing is left to say, a general sentence
// stands in. The refusals in the table of changes above show sentences of this form.
TEST(ConflictText, Sentences) {
  const std::pair<std::string, std::string> cases[] = {
      {"already exists", "That change is not possible."},
      {"already exists: ", "That change is not possible."},
      {"already exists: choose another default first", "Choose another default first."},
      {"already exists: PTR name", "PTR name."},
      {"something else", "Something else."},
      {"", "That change is not possible."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(web::conflictText(in), want) << in;
}
