// The mail pages through the whole handler chain, with the stand-in agent
// receiving the mail configuration.
#include <crypt.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "web/panel.h"
#include "web/mail/maildns.h"


using namespace paneltest;
using testing::HasSubstr;
using testing::Not;

namespace {

struct MailPages : Panel {
  // This body runs after the member initialisers below, so the admin, carol and a.test are already
  // in the database when the server starts.
  MailPages() { start(agentConfig(), {.agent = true}); }
  std::string admin = user("root", "admin");
  std::string carol = customer("carol");
  // Must stay declared after carol: members are initialised in declaration order, and this one
  // uses her id.
  std::string a = mailDomain(carol, "a.test");

  // The body is sent as it stands, so callers percent-encode it themselves, and a plus means a
  // space. For GET it is ignored.
  Result request(const std::string& who, const std::string& method, const std::string& path,
                 const std::string& body = "") {
    return method == "GET" ? as(who).get(path) : as(who).postRaw(path, body);
  }
  // Percent-encodes whatever is not a letter or digit, so "a b." becomes "a%20b%2E". The loop
  // variable is unsigned because isalnum is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  static std::string enc(const std::string& v) {
    std::string out;
    for (unsigned char c : v) {
      // Room for a percent sign, two hex digits and the closing NUL.
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(b);
    }
    return out;
  }
  // Makes a customer whose package sets limits for sites and FTP but leaves the mail fields at
  // their defaults. The gate test relies on such a package giving no access to mail.
  std::string noMailCustomer(const std::string& name) {
    store::Package p;
    p.Name = name + "-pkg";
    p.Kind = "customer";
    p.MaxSites = 1;
    p.MaxFTP = 1;
    auto id = user(name);
    exec("UPDATE users SET home_dir = '/home/" + name + "', package_id = '" + st->CreatePackage(ctx, p) +
         "' WHERE id = '" + id + "'");
    return id;
  }
  // These three read the store directly, with the admin role, so the checks do not depend on what
  // a page chooses to show.
  std::vector<store::MailAccount> boxes() { return st->MailAccounts(ctx, adminUser()); }
  std::vector<store::MailAlias> aliases() { return st->MailAliases(ctx, adminUser()); }
  std::vector<store::MailList> lists() { return st->MailLists(ctx, adminUser()); }
  static store::User adminUser() {
    store::User u;
    u.Role = "admin";
    return u;
  }
  // Takes the first secret on the page, or an empty string when there is none. A caller that needs
  // a password must therefore check the length, as the mailbox test does.
  static std::string shown(const std::string& body) {
    std::smatch m;
    std::regex re(R"(<code class="secret">([^<]*)</code>)");
    return std::regex_search(body, m, re) ? m[1].str() : "";
  }
  json pushed() { return json::parse(sim.raw("mail.sync")); }
};

// The same addresses are asked for twice, by a customer with mail and by one without. The second
// gets 404 rather than a refusal with a reason, for reading and for posting alike.
TEST_F(MailPages, TabsAndGate) {
  auto plain = noMailCustomer("plain");
  auto r = request(carol, "GET", "/mail");
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/mail/mailboxes");
  for (auto [path, title] : std::vector<std::pair<std::string, std::string>>{{"/mail/mailboxes", "Mailboxes"},
                                                                            {"/mail/forwarders", "Forwarders"},
                                                                            {"/mail/lists", "Mailing lists"},
                                                                            {"/mail/domains", "Mail domains"}}) {
    r = request(carol, "GET", path);
    EXPECT_EQ(r.code, 200) << path;
    EXPECT_THAT(r.body, HasSubstr("<h1>" + title + "</h1>")) << path;
    EXPECT_EQ(request(plain, "GET", path).code, 404) << path;
  }
  EXPECT_EQ(request(plain, "GET", "/mail").code, 404);
  // Stored directly, so the quota address below names a mailbox that exists. The hash is only
  // filler with the 60 characters of a bcrypt hash; no test logs in with it.
  auto box = st->AddMailAccount(ctx, carol, a, "info", "$2b$11$" + std::string(53, 'a'), 0);
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/mail/domains/new", "domain=x.test&owner=" + plain},
           {"/mail/domains/" + a, "enabled=1"},
           {"/mail/domains/" + a + "/cert", ""},
           {"/mail/domains/" + a + "/remove", "confirm=a.test"},
           {"/mail/accounts/new", "domain_id=" + a + "&local=x"},
           {"/mail/accounts/" + box + "/quota", "quota=1"},
           {"/mail/aliases/new", "domain_id=" + a + "&local=x&destinations=y@b.test"},
           {"/mail/lists/new", "domain_id=" + a + "&local=x&members=y@b.test"},
       })
    EXPECT_EQ(request(plain, "POST", path, body).code, 404) << path;
}

// One mailbox goes through creation, a run of changes and deletion. The steps build on each other:
// the later checks read what the last accepted change left behind.
TEST_F(MailPages, MailboxLifecycle) {
  // Creation: trimmed and lower-cased, the password shown once.
  auto r = request(carol, "POST", "/mail/accounts/new", "domain_id=" + a + "&local=+Info+&quota=+10+&password=");
  // Fatal on purpose, as is the row count below: the lines after them index the first row, which
  // would be undefined on an empty list.
  ASSERT_EQ(r.code, 200) << r.answer();
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  EXPECT_THAT(r.body, HasSubstr("Password of info@a.test"));
  auto pw = shown(r.body);
  // The form sent an empty password, which asks the panel to make one; a made one has 20
  // characters.
  EXPECT_EQ(pw.size(), 20u);
  auto rows = boxes();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].QuotaMB, 10);
  // The stored hash doubles as the setting, since it carries the method, cost and salt. Hashing
  // the shown password with it gives the same string back only if that password is the one stored.
  EXPECT_EQ(std::string(crypt(pw.c_str(), rows[0].PasswordHash.c_str())), rows[0].PasswordHash);
  EXPECT_EQ(pushed()["accounts"][0]["hash"], rows[0].PasswordHash);
  EXPECT_THAT(audits().back(), HasSubstr(R"(mail.account_create)"));
  auto id = rows[0].ID;
  auto post = [&](const std::string& action, const std::string& body) {
    return request(carol, "POST", "/mail/accounts/" + id + "/" + action, body);
  };

  // The usage figures on the tab; a later visit shows no password.
  sim.state({{"mail_usage", {{"info@a.test", {{"bytes", 2048}, {"messages", 7}}}}}});
  r = request(carol, "GET", "/mail/mailboxes");
  EXPECT_THAT(r.body, Not(HasSubstr("Password of")));
  EXPECT_THAT(r.body, HasSubstr(">7</td>"));
  // The usage question carries less than a push does: the row has a quota of 10 and a hash by now,
  // yet the request says quota 0 and an empty hash. The whole body is compared, so a field that
  // leaks in later would fail here.
  EXPECT_EQ(sim.raw("mail.usage"), R"({"accounts":[{"address":"info@a.test","hash":"","owner":"carol","parent":"","quota_mb":0}]})");

  struct Case {
    std::string name, action, body, flash;
  };
  // Repeats a piece that is already percent-encoded. "%C3%A9" is one character of two bytes, so
  // 200 repeats send 200 characters in 400 bytes, which tells a limit on characters from one on
  // bytes.
  auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Order matters, because the cases run on one mailbox and the checks after the loop expect the
  // last accepted quota (empty, stored as 0) and the last accepted reply. Values sit on both sides
  // of a limit where there is one: 100 and 101 MB, 200 and 201 characters, 5000 and 5001.
  // "elevenbytes" is 11 long, one too short. The NUL case has 12 characters before the NUL, so a
  // length check that stopped there would let it through.
  const Case cases[] = {
      {"quota words", "quota", "quota=10MB", "error|The quota must be a whole number of MB."},
      {"quota negative", "quota", "quota=-1", "error|The quota must be a whole number of MB."},
      {"quota above disk", "quota", "quota=101", "error|The quota cannot be more than the owner's disk space (100 MB)."},
      {"quota equal to disk", "quota", "quota=100", "ok|Quota of info@a.test saved."},
      {"quota empty", "quota", "quota=", "ok|Quota of info@a.test saved."},
      {"short password", "password", "password=elevenbytes",
       "error|The password must be 12-200 characters long (leave it empty to get one made)."},
      {"password over 200 bytes", "password", "password=" + std::string(201, 'x'),
       "error|The password must be 12-200 characters long (leave it empty to get one made)."},
      // bcrypt would read only the first 72 bytes of a longer one.
      {"password over 72 bytes", "password", "password=" + std::string(73, 'x'),
       "error|The password can be at most 72 bytes long (a letter outside English takes two or more)."},
      {"password of 200 bytes", "password", "password=" + std::string(200, 'x'),
       "error|The password can be at most 72 bytes long (a letter outside English takes two or more)."},
      {"password with NUL", "password", "password=twelve+bytes%00x", "error|The password cannot contain a NUL character."},
      {"reply on without subject", "autoreply", "on=1&subject=&body=x",
       "error|The subject must be one line of 1-200 characters."},
      {"reply bad date while off", "autoreply", "from=2026-13-01", "error|The dates must be dates."},
      {"reply window reversed", "autoreply", "on=1&subject=Away&body=x&from=2026-12-20&until=2026-12-19",
       "error|The last day is before the first day."},
      {"reply off stores empty texts", "autoreply", "subject=&body=", "ok|The automatic reply of info@a.test is off."},
      // Subject and text are counted in characters, not bytes.
      {"reply subject of 201 characters", "autoreply", "on=1&body=x&subject=" + repeat("%C3%A9", 201),
       "error|The subject must be one line of 1-200 characters."},
      {"reply subject of two lines", "autoreply", "on=1&body=x&subject=Away%0Anow",
       "error|The subject must be one line of 1-200 characters."},
      {"reply subject of 200 characters", "autoreply", "on=1&body=x&subject=" + repeat("%C3%A9", 200),
       "ok|info@a.test answers automatically now, once a day to each sender."},
      {"reply without text", "autoreply", "on=1&subject=Away&body=+", "error|The text must be 1-5000 characters."},
      {"reply text of 5001 characters", "autoreply", "on=1&subject=Away&body=" + repeat("%C3%A9", 5001),
       "error|The text must be 1-5000 characters."},
      {"reply text of 5000 characters", "autoreply", "on=1&subject=Away&body=" + repeat("%C3%A9", 5000),
       "ok|info@a.test answers automatically now, once a day to each sender."},
      {"reply on", "autoreply", "on=1&subject=Away&body=line1%0D%0Aline2&from=2026-12-20&until=2026-12-20",
       "ok|info@a.test answers automatically now, once a day to each sender."},
      {"unknown action", "rename", "", ""},
  };
  for (const auto& c : cases) {
    r = post(c.action, c.body);
    // An empty flash marks an action that has no route: only the 404 is checked, as there is no
    // message to compare.
    if (c.flash.empty()) {
      EXPECT_EQ(r.code, 404) << c.name;
      continue;
    }
    // A refusal shows the page again with the row's form open.
    EXPECT_EQ(r.code, c.flash.rfind("ok|", 0) == 0 ? 303 : 422) << c.name;
    EXPECT_EQ(r.answer(), c.flash) << c.name;
  }
  // The accepted 100 was followed by an empty quota, which is stored as 0.
  EXPECT_EQ(boxes()[0].QuotaMB, 0);
  // The form sent CR LF between the lines; only LF is stored.
  EXPECT_EQ(boxes()[0].Reply.Body, "line1\nline2");
  // Compared as a whole object, so an extra or missing key fails too. First and last day are equal
  // here, which is a valid window of one day.
  EXPECT_EQ(pushed()["accounts"][0]["reply"],
            json({{"subject", "Away"}, {"body", "line1\nline2"}, {"from", "2026-12-20"}, {"until", "2026-12-20"}}));

  // Deletion: exact confirmation; a refused push leaves it deleted.
  EXPECT_EQ(post("delete", "confirm=INFO@a.test").answer(), "error|Type the address to confirm the deletion.");
  // Fails one push only, so the background retry succeeds and the empty account list can be
  // checked below.
  sim.fail("mail.sync", {.status = 500, .msg = "dovecot: down", .times = 1});
  EXPECT_EQ(post("delete", "confirm=info@a.test").answer(),
            "ok|Deleted info@a.test. Its mail stays in the owner's files under mail/a.test/info until removed there. "
            "The server still has it; retrying.");
  EXPECT_TRUE(boxes().empty());
  EXPECT_TRUE(logs.has("level=ERROR msg=\"push after delete failed; retrying\" what=mail.sync"));
  // The retry runs in the background; without this wait the next line could still see the old
  // accounts.
  s->waitBackground();
  EXPECT_EQ(pushed()["accounts"], json::array());
}

// Creating or changing a mailbox is all or nothing: when the agent refuses the push, the store
// returns to its former state and a second push brings the agent back in line. Deletion differs,
// as the lifecycle test shows: it stands and is retried.
TEST_F(MailPages, MailboxRefusalsAndUndo) {
  auto off = mailDomain(carol, "off.test", false);
  struct Case {
    std::string name, body, flash;
  };
  const Case cases[] = {
      {"mail off", "domain_id=" + off + "&local=x", "error|Choose a domain that has mail on."},
      {"no domain", "local=x", "error|Choose a domain that has mail on."},
      {"two dots", "domain_id=" + a + "&local=a..b", "error|The name before @ may use letters, digits and . _ + - (not at the start or end)."},
      {"star", "domain_id=" + a + "&local=*", "error|The name before @ may use letters, digits and . _ + - (not at the start or end)."},
      {"65 characters", "domain_id=" + a + "&local=" + std::string(65, 'a'), "error|The name before @ may use letters, digits and . _ + - (not at the start or end)."},
  };
  // An unknown or absent domain gets the same answer as one with mail off, and these checks come
  // before anything is stored.
  for (const auto& c : cases) EXPECT_EQ(request(carol, "POST", "/mail/accounts/new", c.body).answer(), c.flash) << c.name;

  // A refused push: the row is gone, a second push was sent, no audit.
  sim.fail("mail.sync", {.status = 500, .msg = "dovecot: config rejected", .times = 1});
  auto r = request(carol, "POST", "/mail/accounts/new", "domain_id=" + a + "&local=info");
  EXPECT_EQ(r.answer(), "error|The mail server did not accept the mailbox: dovecot: config rejected (HTTP 500)");
  EXPECT_TRUE(boxes().empty());
  // Empty because the push that followed the undo no longer holds the mailbox.
  EXPECT_EQ(pushed()["accounts"], json::array());
  // Looks at the whole audit, not just its last line, because setting up the fixture may have
  // written entries of its own.
  for (const auto& line : audits()) EXPECT_THAT(line, Not(HasSubstr("mail.account_create")));

  // Taken addresses, and a change undone.
  st->AddMailAlias(ctx, carol, a, "sales", {"x@b.test"});
  // Mailboxes and forwarders share one set of addresses within a domain, so a forwarder blocks a
  // mailbox of the same name.
  EXPECT_EQ(request(carol, "POST", "/mail/accounts/new", "domain_id=" + a + "&local=sales").answer(),
            "error|sales@a.test exists already (as a mailbox or a forwarder).");
  auto box = st->AddMailAccount(ctx, carol, a, "info", "$2b$11$" + std::string(53, 'a'), 5);
  sim.fail("mail.sync", {.status = 500, .msg = "dovecot: config rejected", .times = 1});
  r = request(carol, "POST", "/mail/accounts/" + box + "/quota", "quota=9");
  EXPECT_EQ(r.answer(), "error|The mail server did not accept the change: dovecot: config rejected (HTTP 500)");
  // The quota went from 5 to 9 and back: both the row and the last push must say 5, or panel and
  // agent would disagree after a refusal.
  EXPECT_EQ(boxes()[0].QuotaMB, 5);
  EXPECT_EQ(pushed()["accounts"][0]["quota_mb"], 5);

  // Another customer's mailbox is not there for him.
  auto dave = customer("dave");
  // A mailbox of someone else answers as if it did not exist, so the reply does not reveal that
  // the id is real.
  EXPECT_EQ(request(dave, "POST", "/mail/accounts/" + box + "/quota", "quota=1").code, 404);
  // An id that is not even well formed ends in the same 404 instead of an error from the database.
  EXPECT_EQ(request(dave, "POST", "/mail/accounts/not-a-uuid/quota", "quota=1").code, 404);
}

// Forwarders and lists take addresses from a free text field, so this covers splitting, duplicates
// and limits first, then deletion and undo. The counts further down depend on which of the early
// calls succeed.
TEST_F(MailPages, ForwardersAndLists) {
  auto fw = [&](const std::string& body) { return request(carol, "POST", "/mail/aliases/new", "domain_id=" + a + "&" + body).answer(); };
  auto ls = [&](const std::string& body) { return request(carol, "POST", "/mail/lists/new", "domain_id=" + a + "&" + body).answer(); };
  std::string twentyFive, twentyOne, thousand;
  // 25 entries but only 20 different ones, as u0 to u4 come twice. Accepted, because duplicates
  // are dropped before the limit of 20 is applied.
  for (int i = 0; i < 25; ++i) twentyFive += "u" + std::to_string(i % 20) + "@b.test%0A";
  // 21 different addresses, one over the limit. The three strings also use three separators:
  // newline, comma and space.
  for (int i = 0; i < 21; ++i) twentyOne += "u" + std::to_string(i) + "@b.test,";
  for (int i = 0; i < 1000; ++i) thousand += "m" + std::to_string(i) + "@b.test+";

  // Both spellings are the same address once lower-cased, so only one destination remains.
  EXPECT_EQ(fw("local=Sales&destinations=x@b.test+X@B.test"), "ok|Mail to sales@a.test goes to x@b.test.");
  // With the catch-all box ticked the local part is not used, so even a malformed name does no
  // harm.
  EXPECT_EQ(fw("local=bad..name&catchall=1&destinations=x@b.test"), "ok|Mail to every other address @a.test goes to x@b.test.");
  // The catch-all is an address like the others: a domain can have it once.
  EXPECT_EQ(fw("catchall=1&destinations=y@b.test"), "error|That address exists already (as a mailbox or a forwarder).");
  EXPECT_EQ(fw("local=many&destinations=" + twentyFive), "ok|Mail to many@a.test goes to u0@b.test, u1@b.test, u2@b.test, u3@b.test, u4@b.test, u5@b.test, u6@b.test, u7@b.test, u8@b.test, u9@b.test, u10@b.test, u11@b.test, u12@b.test, u13@b.test, u14@b.test, u15@b.test, u16@b.test, u17@b.test, u18@b.test, u19@b.test.");
  EXPECT_EQ(fw("local=more&destinations=" + twentyOne), "error|Enter 1 to 20 addresses to forward to.");
  // A semicolon (%3B) does not separate forwarder destinations, so the whole text is judged as one
  // address. The member field of a list does split on it, as the next list call shows with 2
  // members.
  EXPECT_EQ(fw("local=semi&destinations=x@b.test%3By@b.test"), "error|x@b.test;y@b.test is not a valid address.");
  EXPECT_EQ(fw("local=none&destinations=+,+,"), "error|Enter 1 to 20 addresses to forward to.");
  EXPECT_EQ(ls("local=semi&members=x@b.test%3By@b.test"), "ok|Mail to semi@a.test goes to 2 members.");
  EXPECT_EQ(ls("local=big&members=" + thousand), "ok|Mail to big@a.test goes to 1000 members.");
  // The string ends in a separator, so the extra address is a separate entry, number 1001.
  EXPECT_EQ(ls("local=bigger&members=" + thousand + "extra@b.test"), "error|Enter 1 to 1000 member addresses.");
  EXPECT_EQ(ls("local=sales&members=x@b.test"), "error|That address exists already (as a mailbox, a forwarder or a list).");

  auto page = request(carol, "GET", "/mail/forwarders").body;
  EXPECT_THAT(page, HasSubstr("any other address @a.test"));
  auto sent = pushed();
  // The accepted ones: sales, the catch-all and many as forwarders; semi and big as lists.
  EXPECT_EQ(sent["aliases"].size(), 3u);
  EXPECT_EQ(sent["lists"].size(), 2u);

  // Deleting the catch-all; updating a list, undone when refused.
  std::string catchAll, semi;
  // Pages address records by id, so the ids are looked up by name. The catch-all is stored with
  // "*" as its local part.
  for (const auto& x : aliases())
    if (x.LocalPart == "*") catchAll = x.ID;
  for (const auto& l : lists())
    if (l.LocalPart == "semi") semi = l.ID;
  EXPECT_EQ(request(carol, "POST", "/mail/aliases/" + catchAll + "/delete").answer(), "ok|Deleted the forwarder of @a.test.");

  // A deletion whose push is refused stands, the answer says that the
  // server still has it, and the retry's push leaves it out.
  std::string sales, big;
  for (const auto& x : aliases())
    if (x.LocalPart == "sales") sales = x.ID;
  for (const auto& l : lists())
    if (l.LocalPart == "big") big = l.ID;
  const struct {
    std::string name, path, answer;
  } refused[] = {
      {"forwarder", "/mail/aliases/" + sales + "/delete",
       "ok|Deleted the forwarder of sales@a.test. The server still has it; retrying."},
      {"list", "/mail/lists/" + big + "/delete", "ok|Deleted the list big@a.test. The server still has it; retrying."},
  };
  for (const auto& c : refused) {
    // Armed anew for each round, since a failure is used up by one push.
    sim.fail("mail.sync", {.status = 500, .msg = "postfix: down", .times = 1});
    EXPECT_EQ(request(carol, "POST", c.path).answer(), c.answer) << c.name;
  }
  EXPECT_TRUE(logs.has("level=ERROR msg=\"push after delete failed; retrying\" what=mail.sync"));
  for (const auto& x : aliases()) EXPECT_NE(x.LocalPart, "sales");
  for (const auto& l : lists()) EXPECT_NE(l.LocalPart, "big");
  s->waitBackground();
  sent = pushed();
  std::vector<std::string> left;
  for (const auto& x : sent["aliases"]) left.push_back(x["source"]);
  for (const auto& l : sent["lists"]) left.push_back(l["address"]);
  // What is left after the catch-all, sales and big are gone. The vector compares order as well:
  // forwarders first, then lists.
  EXPECT_EQ(left, (std::vector<std::string>{"many@a.test", "semi@a.test"}));
  sim.fail("mail.sync", {.status = 500, .msg = "postfix: no", .times = 1});
  EXPECT_EQ(request(carol, "POST", "/mail/lists/" + semi + "/update", "members=z@b.test").answer(),
            "error|The mail server did not accept the list: postfix: no (HTTP 500)");
  for (const auto& l : lists())
    if (l.ID == semi) {
      // Still the two members from creation, not the single one from the refused update.
      EXPECT_EQ(l.Members.size(), 2u);
      EXPECT_TRUE(l.MembersOnly == false);
    }
  // The same change goes through now, because the armed failure has been used up.
  EXPECT_EQ(request(carol, "POST", "/mail/lists/" + semi + "/update", "members=z@b.test&members_only=1").answer(),
            "ok|Saved the list semi@a.test.");
  EXPECT_EQ(request(carol, "POST", "/mail/lists/" + semi + "/rename").code, 404);
  auto dave = customer("dave");
  EXPECT_EQ(request(dave, "POST", "/mail/lists/" + semi + "/delete").code, 404);
  EXPECT_EQ(request(carol, "POST", "/mail/lists/" + semi + "/delete").answer(), "ok|Deleted the list semi@a.test.");
}

// Follows a domain's mail through switching on and off, adding with a DNS zone, and removal with
// its blocking conditions. The blockers are cleared one at a time, so each refusal has a single
// cause.
TEST_F(MailPages, DomainsOnOffAddRemove) {
  auto b = mailDomain(carol, "b.test", false);
  auto post = [&](const std::string& path, const std::string& body) { return request(carol, "POST", path, body).answer(); };
  EXPECT_EQ(post("/mail/domains/" + a, "enabled=1"), "ok|Nothing changed.");
  // A 404 carries no flash, so the answer is empty; the next line checks the code itself.
  EXPECT_EQ(post("/mail/domains/" + b + "/cert", ""), "");  // 404: mail off
  EXPECT_EQ(request(carol, "POST", "/mail/domains/" + b + "/cert").code, 404);

  // On, refused by the agent: the flag is back.
  sim.fail("mail.sync", {.status = 500, .msg = "postfix: no", .times = 1});
  EXPECT_EQ(post("/mail/domains/" + b, "enabled=1"), "error|The mail server did not accept the change: postfix: no (HTTP 500)");
  EXPECT_FALSE(mailDomainRow("b.test").Enabled);
  EXPECT_EQ(post("/mail/domains/" + b, "enabled=1"), "ok|Mail is on for b.test.");
  EXPECT_TRUE(mailDomainRow("b.test").Enabled);
  // Lets work started by switching on finish before mail is switched off again.
  s->waitBackground();
  // An unticked checkbox is not sent by a form, so an empty body means off.
  EXPECT_EQ(post("/mail/domains/" + b, ""),
            "ok|Mail is off for b.test. Mailboxes and forwarders are kept, and the mail in them stays in the owner's files.");

  // Switching on needs the mail server; off does not.
  sim.state({{"mail_installed", false}});
  EXPECT_EQ(post("/mail/domains/" + b, "enabled=1"), "error|The mail server is not installed on this server.");
  sim.state({{"mail_installed", true}});

  // A mail-only domain: the name cleaned, reserved names refused.
  auto add = [&](const std::string& name) {
    // The name is encoded so that spaces and the final dot reach the server as typed.
    return post("/mail/domains/new", "domain=" + enc(name) + "&owner=" + carol + "&create_zone=1");
  };
  EXPECT_EQ(add("single"), "error|Enter a valid domain name, for example example.com.");
  // b.test exists as a domain as well, yet the answer names the reservation: that check comes
  // before the one for duplicates, whose text is seen further down.
  for (auto reserved : {"panel.b.test", "x.panel.b.test", "b.test", "ns1.b.test", "ns2.elsewhere.net"})
    EXPECT_EQ(add(reserved), "error|That domain cannot be added: the name belongs to this server.") << reserved;
  {
    // The host name of a server that has one, none of its base zone's names.
    auto cfg = agentConfig();
    cfg.Hostname = "server.b.test";
    // A second server with its own configuration, next to the fixture's. It lives only in this
    // block, so the calls after it use the first one again.
    auto named = server(cfg, {.agent = true});
    auto r = as(carol, *named).post("/mail/domains/new", {{"domain", "Server.b.test"}, {"owner", carol}, {"create_zone", "1"}});
    EXPECT_EQ(r.code, 422);
    EXPECT_EQ(r.answer(), "error|That domain cannot be added: the name belongs to this server.");
    // The refusal must come before anything is made: neither a row nor a zone may be left over.
    EXPECT_EQ(q("SELECT count(*) FROM domains WHERE name = 'server.b.test'"), "0");
    EXPECT_FALSE(sim.hasZone("server.b.test"));
  }
  // Outer spaces, upper case and the final dot are cleaned away, which leaves shop.test.
  auto msg = add("  Shop.Test. ");
  EXPECT_THAT(msg, HasSubstr("ok|shop.test is added. Mail is on."));
  EXPECT_THAT(msg, HasSubstr("The certificate of its mail names is requested now; it needs mail.shop.test to point to this server."));
  EXPECT_TRUE(mailDomainRow("shop.test").Enabled);
  EXPECT_TRUE(sim.hasZone("shop.test"));
  EXPECT_EQ(add("shop.test"), "error|That domain cannot be added: the domain exists.");
  auto other = customer("other");
  // carol names another customer as the owner. Her own id works above, so the refusal is about
  // whom she may choose.
  EXPECT_EQ(post("/mail/domains/new", "domain=x.test&owner=" + other), "error|Choose an owner whose package includes mail.");
  s->waitBackground();

  // Removal: a site under it blocks it by name (its row would go with the domain's).
  auto shop = mailDomainRow("shop.test").ID;
  site(carol, "blog.shop.test");
  EXPECT_EQ(post("/mail/domains/" + shop + "/remove", "confirm=shop.test"),
            "error|shop.test holds the sites blog.shop.test: remove them under Sites first.");
  // Removes the site's row directly to clear the first blocker; the next refusal is then about the
  // confirmation alone.
  exec("DELETE FROM domains WHERE name = 'blog.shop.test'");
  // The typed name must match exactly: cleaning applies when a domain is added, not when its
  // removal is confirmed.
  EXPECT_EQ(post("/mail/domains/" + shop + "/remove", "confirm=Shop.test"), "error|Type the domain name to remove it.");
  // The confirmation comes back (422) open and as typed, its text under the
  // field, which has the focus; the zone box as it was left.
  for (const auto& [zone, box] : std::vector<std::pair<std::string, std::string>>{
           {"", "name=\"zone\" value=\"1\"> Delete"}, {"&zone=1", "name=\"zone\" value=\"1\" checked> Delete"}}) {
    auto r = request(carol, "POST", "/mail/domains/" + shop + "/remove", "confirm=Shop.test" + zone);
    EXPECT_EQ(r.code, 422) << zone;
    EXPECT_EQ(invalidField(r.body), "rm-" + shop) << zone;
    EXPECT_THAT(r.body, HasSubstr("id=\"rm-" + shop + "\" name=\"confirm\" autocomplete=\"off\" required value=\"Shop.test\" "
                                  "aria-invalid=\"true\" aria-describedby=\"rm-" + shop + "-error\" autofocus>"
                                  "<span class=\"field-error\" id=\"rm-" + shop + "-error\">Type the domain name to remove it.</span>"))
        << zone;
    EXPECT_THAT(r.body, HasSubstr("<details class=\"fold\" open><summary class=\"btn btn-sm btn-danger\">Remove</summary>"))
        << zone;
    EXPECT_THAT(r.body, HasSubstr(box)) << zone;
  }
  // After the refusals both the row and the zone are still there, also in the round that had the
  // zone box ticked.
  EXPECT_TRUE(mailDomainRow("shop.test").Enabled);
  EXPECT_TRUE(sim.hasZone("shop.test"));
  st->AddMailAlias(ctx, carol, shop, "x", {"y@b.test"});
  EXPECT_EQ(post("/mail/domains/" + shop + "/remove", "confirm=shop.test"),
            "error|Delete the mailboxes, forwarders and lists of shop.test first.");
  exec("DELETE FROM mail_aliases");
  // zone=1 asks for the DNS zone to go too, which the next line checks at the agent.
  EXPECT_EQ(post("/mail/domains/" + shop + "/remove", "confirm=shop.test&zone=1"), "ok|Removed shop.test.");
  EXPECT_FALSE(sim.hasZone("shop.test"));
  EXPECT_THAT(audits().back(), HasSubstr("mail.domain_remove"));
  s->waitBackground();
}

// Fills the tables with plain SQL, which is quick and causes no push, then loads each tab. 999
// domains plus a.test make 1000 rows for the domains tab.
TEST_F(MailPages, AThousandRowsOnEveryTab) {
  const std::string hash = "$2b$11$" + std::string(53, 'a');
  exec("INSERT INTO domains (user_id, name, docroot, mail_enabled) SELECT '" + carol +
       "', 'm' || i || '.test', 'public_html', true FROM generate_series(1, 999) i");
  exec("INSERT INTO mail_accounts (domain_id, local_part, password_hash) SELECT '" + a + "', 'box' || i, '" + hash +
       "' FROM generate_series(1, 1000) i");
  exec("INSERT INTO mail_aliases (domain_id, local_part, destinations) SELECT '" + a +
       "', 'fwd' || i, '{x@y.test}' FROM generate_series(1, 1000) i");
  exec("INSERT INTO mail_lists (domain_id, local_part, members) SELECT '" + a +
       "', 'list' || i, '{x@y.test,z@y.test}' FROM generate_series(1, 1000) i");
  // The planner's statistics as the server's own analysis keeps them after
  // bulk changes.
  exec("ANALYZE");
  // One session serves the whole loop, so the timing covers the page request and not a login.
  auto tok = session(carol);
  for (auto [path, row] : std::vector<std::pair<std::string, std::string>>{{"/mail/mailboxes", "box999@a.test"},
                                                                          {"/mail/forwarders", "fwd999@a.test"},
                                                                          {"/mail/lists", "list999@a.test"},
                                                                          {"/mail/domains", "m999.test"}}) {
    // The path by an init-capture: clang 14 cannot capture a structured binding.
    auto get = [&, target = path] { return call(*s, "GET", target, "", {{"Cookie", "velqor_session=" + tok}}); };
    get();  // the first request prepares the statements
    // A steady clock cannot jump when the system time is set, which a measured interval needs.
    auto t0 = std::chrono::steady_clock::now();
    Result r{};
    for (int i = 0; i < 10; i++) r = get();
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 10;
    EXPECT_EQ(r.code, 200) << path;
    EXPECT_THAT(r.body, HasSubstr(row)) << path;
    // The time is printed for a reader and not checked, so a slow machine does not fail the test.
    std::cerr << "GET " << path << " with 1000 rows: " << ms << " ms a page, " << r.body.size() << " bytes\n";
  }
  // More than 500 mailboxes: the agent is not asked for their usage.
  EXPECT_FALSE(sim.received("mail.usage"));
}

}  // namespace

namespace {

// A refused mail form comes back (422) as typed, its text under the field it
// is about, which has the focus; a row's form comes back open.
TEST_F(MailPages, RefusedFormsKeepWhatWasTyped) {
  auto box = st->AddMailAccount(ctx, carol, a, "info", "$2b$11$" + std::string(53, 'a'), 5);
  auto list = st->AddMailList(ctx, carol, a, "team", {"x@b.test"}, true);
  // "field" is the id of the input that must be marked invalid; "shown" lists pieces of the page
  // that prove the typed values came back.
  struct Case {
    std::string name, path, body, field;
    std::vector<std::string> shown;
  };
  // The values return as typed, not cleaned: "Sales" keeps its capital and the newline between
  // destinations survives. In the reversed window the last day is marked, not the first. A row's
  // fields carry the record id in theirs, as a page can hold many such forms.
  const Case cases[] = {
      {"forwarder", "/mail/aliases/new", "domain_id=" + a + "&local=Sales&catchall=1&destinations=ok@b.test%0Anot+valid",
       "fw-dest",
       {"value=\"Sales\"", "name=\"catchall\" value=\"1\" checked", ">ok@b.test\nnot valid</textarea>"}},
      {"forwarder name", "/mail/aliases/new", "domain_id=" + a + "&local=a..b&destinations=ok@b.test", "fw-local",
       {"value=\"a..b\"", ">ok@b.test</textarea>"}},
      {"automatic reply", "/mail/accounts/" + box + "/autoreply",
       "on=1&subject=Away+now&body=Back+soon&from=2026-12-20&until=2026-12-19", "until-" + box,
       {"<details class=\"fold\" open>", "name=\"on\" value=\"1\" checked", "value=\"Away now\"",
        ">Back soon</textarea>", "value=\"2026-12-20\"", "value=\"2026-12-19\""}},
      {"automatic reply subject", "/mail/accounts/" + box + "/autoreply", "on=1&subject=&body=Back", "subj-" + box,
       {"name=\"on\" value=\"1\" checked", ">Back</textarea>"}},
      {"new mailbox", "/mail/accounts/new", "domain_id=" + a + "&local=-x&quota=7", "box-local",
       {"value=\"-x\"", "name=\"quota\" min=\"0\" value=\"7\""}},
      {"mailbox quota", "/mail/accounts/" + box + "/quota", "quota=-5", "quota-" + box, {"value=\"-5\""}},
      {"new list", "/mail/lists/new", "domain_id=" + a + "&local=news&members=bad", "list-members",
       {"value=\"news\"", ">bad</textarea>"}},
      {"list members", "/mail/lists/" + list + "/update", "members=a@b.test+bad", "members-" + list,
       {"<details class=\"fold list-fold\" open>", ">a@b.test bad</textarea>"}},
  };
  for (const auto& c : cases) {
    auto r = request(carol, "POST", c.path, c.body);
    EXPECT_EQ(r.code, 422) << c.name;
    EXPECT_EQ(invalidField(r.body), c.field) << c.name;
    EXPECT_THAT(r.body, HasSubstr("id=\"" + c.field + "-error\"")) << c.name;
    for (const auto& piece : c.shown) EXPECT_THAT(r.body, HasSubstr(piece)) << c.name;
  }
  // Nothing of it was stored.
  EXPECT_EQ(aliases().size(), 0u);
  EXPECT_FALSE(boxes()[0].Reply.On);
  EXPECT_EQ(boxes()[0].QuotaMB, 5);
}

// The page with record ids numbered in the order they first appear and the
// form token named: what a run makes afresh, so the rest can be pinned.
std::string normalised(const std::string& page, const std::string& csrf) {
  // Lower case only, so an id written in capitals would stay in the page as it is.
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // Reads 36 characters without checking the length, so the caller must test the size first.
  // Dashes are expected at 8, 13, 18 and 23, the usual UUID form.
  auto isID = [&](std::string_view s) {
    for (size_t i = 0; i < 36; ++i)
      if ((i == 8 || i == 13 || i == 18 || i == 23) ? s[i] != '-' : !hex(s[i])) return false;
    return true;
  };
  std::map<std::string, int, std::less<>> ids;
  std::string out;
  out.reserve(page.size());
  // No step in the header: each branch moves on by what it consumed, 36 for an id, the token's
  // length for the token, otherwise 1.
  for (size_t i = 0; i < page.size();) {
    std::string_view rest(page.data() + i, page.size() - i);
    // The check for an empty token is needed: any text starts with an empty string, and adding its
    // length of 0 would loop forever.
    if (!csrf.empty() && rest.starts_with(csrf)) {
      out += "{csrf}";
      i += csrf.size();
    } else if (rest.size() >= 36 && isID(rest)) {
      // The size is taken before the insertion, so numbering starts at 0. An id seen before keeps
      // its number: ids A, B, A become {id0}, {id1}, {id0}, so a link to the wrong record still
      // changes the page.
      auto [it, fresh] = ids.try_emplace(std::string(rest.substr(0, 36)), static_cast<int>(ids.size()));
      out += "{id" + std::to_string(it->second) + "}";
      i += 36;
    } else {
      out += page[i++];
    }
  }
  return out;
}

// The mailbox tab's bytes, pinned: its rendering may get faster, never
// different. Mailboxes of two owners with automatic replies, dates, quotas,
// and texts that need escaping in text, attributes and a textarea; the
// usage figures (asked for up to 500 mailboxes); a row's refused form. A
// mismatch leaves the page in a file to compare.
TEST_F(MailPages, MailboxTabBytesArePinned) {
  auto dave = customer("dave");
  auto b = mailDomain(dave, "b.test");
  // Each value is computed from the row number, so a run gives the same rows again. Row 1 is
  // box0001 on a.test with quota 250 and an empty subject; row 9 is b.9+tag on b.test, also 250,
  // with markup in its text. Changing a divisor changes the pinned pages.
  auto fill = [&](int n) {
    exec("INSERT INTO mail_accounts (domain_id, local_part, password_hash, quota_mb, reply_on, reply_subject, "
         "reply_body, reply_from, reply_until) "
         "SELECT CASE WHEN g % 3 = 0 THEN '" + b + "' ELSE '" + a + "' END::uuid, "
         "CASE WHEN g % 9 = 0 THEN 'b.' || g || '+tag' ELSE 'box' || lpad(g::text, 4, '0') END, 'x', (g % 4) * 250, "
         "g % 7 = 0, "
         "CASE WHEN g % 5 = 0 THEN 'Away <\"now\"> Tom & Jerry''s' WHEN g % 5 = 1 THEN '' ELSE 'Back soon' END, "
         "CASE WHEN g % 3 = 0 THEN E'Line one\n</textarea><script>x()</script> & \u00e9t\u00e9' ELSE '' END, "
         "CASE WHEN g % 11 = 0 THEN DATE '2027-01-02' END, CASE WHEN g % 13 = 0 THEN DATE '2027-02-03' END "
         "FROM generate_series(1, " + std::to_string(n) + ") g");
  };
  // The page is a function so that its data is made only when its turn comes, not while the array
  // is built.
  struct Case {
    std::string name;
    std::function<Result()> page;
    int code;
    std::string sha256;
  };
  // The order is part of the test: the first case needs an empty table, the second adds 12 rows,
  // the third posts to one of them, and the last clears the table before filling it again.
  const Case cases[] = {
      {"none", [&] { return as(admin).get("/mail/mailboxes"); }, 200,
       "e6fe6d262f6f72e778c0c748d2d90d8a4b2c74110df3cd9efe12990a661da7eb"},
      {"usage figures", [&] {
         fill(12);
         // The cast matters: 5 shifted by 30 is 5,368,709,120, too large for a 32-bit int.
         sim.state({{"mail_usage", {{"box0001@a.test", {{"bytes", 2048}, {"messages", 7}}},
                                    {"box0002@a.test", {{"bytes", int64_t(5) << 30}, {"messages", 12345}}}}}});
         return as(carol).get("/mail/mailboxes");
       },
       200, "a20ed1a92c0601061ed39d49fb775a25c81fcada130c6b385cc94aa8fc643cf2"},
      {"refused row", [&] {
         // Row 4 from the case before. 4 is not divisible by 3, so it lies on a.test and carol may
         // post to it.
         auto id = q("SELECT id FROM mail_accounts WHERE local_part = 'box0004'");
         return request(carol, "POST", "/mail/accounts/" + id + "/autoreply",
                        "on=1&subject=%3Ci%3E&body=x&from=2026-12-20&until=2026-12-19");
       },
       422, "07685947c0d3342003e5f389400c6dbeb4f1ae530bc7d0c093f0868c6a05457b"},
      {"1,000 mailboxes", [&] {
         exec("DELETE FROM mail_accounts");
         fill(1000);
         return as(admin).get("/mail/mailboxes");
       },
       200, "cb7be9e363c9477954df3a3ca795956f0aeaa41af73fe10f821f1759656b5a89"},
  };
  for (const auto& c : cases) {
    auto r = c.page();
    EXPECT_EQ(r.code, c.code) << c.name;
    // The form token belongs to the user who asked for the page. A new case requested as admin
    // must be added here, or its token stays in the page and the hash differs on each run.
    const auto& token = tokenOf(c.name == "none" || c.name == "1,000 mailboxes" ? admin : carol);
    auto page = normalised(r.body, csrf(token));
    auto sum = str::hex(web::sha256(page));
    if (sum != c.sha256) {
      // The case's index in the array names the file, since the case names hold spaces and a
      // comma.
      auto file = testing::TempDir() + "mailbox-tab-" + std::to_string(&c - cases) + ".html";
      std::ofstream(file) << page;
      // Not fatal, so the remaining cases still run and leave their own files.
      ADD_FAILURE() << c.name << ": the page changed (SHA-256 " << sum << ", " << page.size()
                    << " bytes), written to " << file;
    }
  }
}

}  // namespace

namespace {

// Changes that wait for a push share the next one: twelve changes at once
// against a push of 0.4 s are all answered within about two pushes (one at a
// time would take 4.8 s), and the configuration the agent keeps holds each.
TEST_F(MailPages, ChangesAtOnceShareThePush) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i)
    ids.push_back(st->AddMailAccount(ctx, carol, a, "b" + std::to_string(i), "$2b$11$" + std::string(53, 'a'), 0));
  // Brings the agent up to date with the twelve new mailboxes before the push is slowed and the
  // clock starts.
  web::syncMail(*s, ctx);
  sim.ctl("slow", {{"op", "mail.sync"}, {"ms", 400}});
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> changes;
  // The index is captured by value, because the loop changes it while the threads run. The other
  // captures are references and outlive the threads, which are joined below.
  for (size_t i = 0; i < ids.size(); ++i)
    changes.emplace_back([&, i] {
      // Quotas 1 to 12: each differs from the starting 0 and from the others, so a lost or
      // mixed-up change shows.
      auto r = request(carol, "POST", "/mail/accounts/" + ids[i] + "/quota", "quota=" + std::to_string(i + 1));
      EXPECT_EQ(r.answer(), "ok|Quota of b" + std::to_string(i) + "@a.test saved.");
    });
  for (auto& t : changes) t.join();
  // Between the two outcomes: about 0.8 s for two shared pushes and 4.8 s for twelve in a row,
  // with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  std::map<std::string, int> quotas;
  // The last push alone must hold the twelve quotas. They are looked up by address, so the order
  // of accounts in it does not matter.
  auto last = pushed();
  for (const auto& acc : last["accounts"]) quotas[acc["address"].get<std::string>()] = acc["quota_mb"].get<int>();
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(quotas["b" + std::to_string(i) + "@a.test"], int(i + 1));
}

}  // namespace
