// The FTP page through the whole handler chain, with the stand-in agent
// receiving the login list.
#include <regex>

#include "web/panel.h"
#include "web/ftp/ftp.h"

#include <crypt.h>

using namespace paneltest;
using testing::HasSubstr;
using testing::Not;

namespace {

struct FTP : Panel {
  FTP() { start(agentConfig(), {.agent = true}); }
  std::string admin = user("root", "admin");
  std::string web1 = customer("web1");

  // Promotes an ordinary customer in place. customer() has to run first, because both UPDATEs work
  // on the row it made and the second one finds the package through that row's package_id.
  std::string reseller(const std::string& name) {
    auto id = customer(name);
    exec("UPDATE users SET role = 'reseller' WHERE id = '" + id + "'");
    // Room for his own logins beside what his customers' packages take.
    exec("UPDATE packages SET max_ftp_accounts = 1000 WHERE id = (SELECT package_id FROM users WHERE id = '" + id + "')");
    return id;
  }
  // Only GET is told apart: every other method goes out as a POST with the body as given, and a
  // GET drops its body. Bodies must therefore arrive already form-encoded.
  Result request(const std::string& who, const std::string& method, const std::string& path,
                 const std::string& body = "") {
    return method == "GET" ? as(who).get(path) : as(who).postRaw(path, body);
  }
  // The owner goes in unencoded because an id is only hex digits and dashes. The other fields may
  // hold blanks, slashes, backslashes or a NUL and would break the form without enc().
  Result create(const std::string& who, const std::string& owner, const std::string& suffix,
                const std::string& dir = "", const std::string& password = "") {
    return request(who, "POST", "/ftp/new",
              "owner=" + owner + "&suffix=" + enc(suffix) + "&dir=" + enc(dir) + "&password=" + enc(password));
  }
  // Percent-encodes every byte that is not a letter or digit, so "a/b" becomes "a%2Fb". Iterating
  // as unsigned char keeps bytes from 0x80 up non-negative, which isalnum needs and which holds
  // %02X to two digits.
  static std::string enc(const std::string& v) {
    std::string out;
    for (unsigned char c : v) {
      // Exactly a percent sign, two hex digits and the closing NUL.
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(b);
    }
    return out;
  }
  // Lists as a made-up user who has the administrator's role and no id, so the result spans all
  // owners whoever sent the request under test.
  std::vector<store::FTPAccount> logins() {
    store::User a;
    a.Role = "admin";
    return st->FTPAccounts(ctx, a);
  }
  // Gives an empty string when no row has the login, so callers first assert that the creation
  // worked.
  std::string loginID(const std::string& login) {
    for (const auto& a : logins())
      if (a.Login == login) return a.ID;
    return "";
  }
  // The password shown once on the page.
  static std::string shown(const std::string& body) {
    // The match holds iterators into body, not copies; str() copies the group out before body can
    // go away.
    std::smatch m;
    // The group ends at the next "<" and is returned as it stands in the HTML, with entities left
    // undecoded. The passwords compared with it contain no character that HTML escapes.
    std::regex re(R"(<code class="secret">([^<]*)</code>)");
    return std::regex_search(body, m, re) ? m[1].str() : "";
  }
};

TEST_F(FTP, CreateShowsThePasswordOnceAndPushesTheList) {
  // Both fields are deliberately untidy: "  Web " has to be trimmed and lower-cased to give
  // web1_web, and "/public_html/" has to lose its outer slashes to be stored as public_html.
  auto r = create(admin, web1, "  Web ", "/public_html/");
  ASSERT_EQ(r.code, 200) << flashOf(r.header);
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  EXPECT_THAT(r.body, HasSubstr("Password of web1_web"));
  EXPECT_THAT(r.body, HasSubstr("Write it down now: it is not stored in readable form and is shown only this once."));
  auto pw = shown(r.body);
  // The password field was left empty, so this one was generated; 20 is its full length.
  EXPECT_EQ(pw.size(), 20u);

  auto rows = logins();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Login, "web1_web");
  EXPECT_EQ(rows[0].Dir, "public_html");
  // Hashing the shown password with the stored hash as the setting reproduces that hash only if
  // the two belong together. crypt() returns a static buffer, hence the copy into a string.
  EXPECT_EQ(std::string(crypt(pw.c_str(), rows[0].PasswordHash.c_str())), rows[0].PasswordHash);
  // Each login's keys in the agent's order, not sorted.
  EXPECT_EQ(sim.raw("ftp.sync"), R"({"accounts":[{"login":"web1_web","owner":"web1","parent":"","hash":")" +
                                     rows[0].PasswordHash + R"(","dir":"public_html"}]})");
  EXPECT_THAT(audits().back(), HasSubstr(R"(ftp.create)"));
  EXPECT_THAT(audits().back(), HasSubstr(R"("dir": "public_html", "login": "web1_web")"));

  // The next visit shows no password.
  auto page = request(admin, "GET", "/ftp");
  EXPECT_EQ(page.code, 200);
  EXPECT_THAT(page.body, Not(HasSubstr("Password of")));
  EXPECT_THAT(page.body, HasSubstr("~/public_html"));
  EXPECT_THAT(page.body, HasSubstr("panel.b.test"));
}

TEST_F(FTP, CreationRefusals) {
  auto res = reseller("res1");
  // A customer of res1: its name as the first part of a directory in the reseller's home stands
  // for this customer's home and is refused below.
  customer("cust1", res);
  auto longName = customer("abcdefghijklmnopqrst");  // 20 characters
  auto dashed = customer("web-2");
  store::Package none;
  none.Name = "noftp";
  none.Kind = "customer";
  none.DiskMB = 100;
  auto noFTP = user("noftp");
  exec("UPDATE users SET home_dir = '/home/noftp', package_id = '" + st->CreatePackage(ctx, none) +
       "' WHERE id = '" + noFTP + "'");
  // Takes the name web1_taken for the duplicate case, and is the one row that may exist when the
  // table has been worked through.
  ASSERT_EQ(create(admin, web1, "taken", "").code, 200);

  const std::string dirText =
      "error|The directory is a path inside the home, like public_html or sites/shop (no .. and no leading /).";
  const std::string resText =
      "error|A reseller's login needs a directory of its own, like public_html or domains/example.com: its home also "
      "holds its customers' homes.";
  // The fields after name follow the order of create()'s arguments; flash is the complete expected
  // answer.
  struct Case {
    std::string name, owner, suffix, dir, password, flash;
  };
  // Each case breaks one rule and keeps the others, so the text shows which check answered. A
  // login has at most 32 characters: web1_ leaves 27, the 20-character name and its underscore
  // leave 11, and "abcdefghijkl" has 12. The NUL case passes its length of 14 explicitly, since
  // the literal would otherwise end at the NUL with 12 bytes. At 201 characters the range text
  // wins over the 72-byte text, so the range is checked first.
  const Case cases[] = {
      {"unknown owner", "00000000-0000-0000-0000-000000000000", "web", "", "", "error|Choose the account the login belongs to."},
      {"administrator is no owner", admin, "web", "", "", "error|Choose the account the login belongs to."},
      {"suffix starts with _", web1, "_web", "", "", "error|The login name: lower-case letters, digits and _, up to 27 characters after web1_."},
      {"suffix too long for the name", longName, "abcdefghijkl", "", "",
       "error|The login name: lower-case letters, digits and _, up to 11 characters after abcdefghijklmnopqrst_."},
      {"doubled slash", web1, "a1", "a//b", "", dirText},
      {"dot segment", web1, "a1", "a/./b", "", dirText},
      {"dot dot", web1, "a1", "../x", "", dirText},
      {"backslash", web1, "a1", "a\\b", "", dirText},
      {"colon", web1, "a1", "a:b", "", dirText},
      {"256 bytes", web1, "a1", std::string(256, 'd'), "", dirText},
      {"reseller whole home", res, "a1", "", "", resText},
      {"reseller customer's home", res, "a1", "cust1", "", resText},
      {"reseller inside customer's home", res, "a1", "cust1/www", "", resText},
      {"password too short", web1, "a1", "", "elevenbytes", "error|The password must be 12-200 characters long (leave it empty to get one made)."},
      {"password too long", web1, "a1", "", std::string(201, 'p'), "error|The password must be 12-200 characters long (leave it empty to get one made)."},
      // bcrypt would read only the first 72 bytes of a longer one.
      {"password beyond bcrypt", web1, "a1", "", std::string(73, 'p'), "error|The password can be at most 72 bytes long (a letter outside English takes two or more)."},
      {"password with NUL", web1, "a1", "", std::string("twelve bytes\0x", 14), "error|The password cannot contain a NUL character."},
      {"login taken", web1, "taken", "", "", "error|web1_taken exists already."},
      {"owner name with a dash", dashed, "web", "", "", "error|Could not create the login."},
      {"package allows none", noFTP, "web", "", "", "error|The owner's package limit is reached: package limit reached: ftp (0 of 0)"},
  };
  // The page comes again (422) with the text under the field it is about
  // and the form as typed, the password aside.
  auto fieldOf = [&](const std::string& text) -> std::string {
    // rfind with position 0 can match only at the start, which makes it a prefix test. The
    // login-taken text begins with the login itself and is therefore searched for anywhere.
    if (text.rfind("error|Choose the account", 0) == 0) return "ftp-owner";
    if (text.rfind("error|The login name", 0) == 0 || text.find("exists already") != std::string::npos)
      return "ftp-suffix";
    if (text == dirText || text == resText) return "ftp-dir";
    if (text.rfind("error|The password", 0) == 0) return "ftp-pw";
    // The dash in the owner's name and the used-up package belong to no single input, so no field
    // may be marked for them.
    return "";
  };
  for (const auto& c : cases) {
    // The administrator sends every case, so what is refused depends on the owner and the values
    // and not on the sender's rights.
    auto r = create(admin, c.owner, c.suffix, c.dir, c.password);
    EXPECT_EQ(r.code, 422) << c.name;
    EXPECT_EQ(r.answer(), c.flash) << c.name;
    EXPECT_EQ(invalidField(r.body), fieldOf(c.flash)) << c.name;
    // The typed value comes back HTML-escaped and otherwise unchanged, even when it is the value
    // that was refused.
    EXPECT_THAT(r.body, HasSubstr("name=\"suffix\" maxlength=\"30\" placeholder=\"web\" required value=\"" + html(c.suffix) + "\""))
        << c.name;
    EXPECT_THAT(r.body, HasSubstr("name=\"dir\" maxlength=\"255\" placeholder=\"public_html\" value=\"" + html(c.dir) + "\""))
        << c.name;
    // Every string contains the empty string, so without this condition the check would fail for
    // each case that sends no password.
    if (!c.password.empty()) {
      EXPECT_THAT(r.body, Not(HasSubstr(c.password))) << c.name;
    }
  }
  // Only web1_taken: none of the refusals left a row behind.
  EXPECT_EQ(logins().size(), 1u);
  // The answer for the owner with a dash names no cause; the error from adding the login is found
  // in the log.
  EXPECT_TRUE(logs.has("level=ERROR msg=\"add ftp login\""));

  // A reseller's own directories that only look like a customer's.
  for (auto dir : {"cust10", "www/cust1"}) {
    // The first letter of the directory keeps the logins apart: cust10 gives res1_dc and www/cust1
    // gives res1_dw. Both must pass, because only a whole first path segment equal to cust1 is the
    // customer's home.
    auto r = create(admin, res, std::string("d") + dir[0], dir);
    EXPECT_EQ(r.code, 200) << dir << " " << flashOf(r.header);
  }
  // A 12-byte password and one of 72 bytes are taken as typed.
  EXPECT_EQ(create(admin, web1, "p12", "", "twelve bytes").code, 200);
  // 72 bytes is the longest password bcrypt reads in full, one less than the refused case above.
  auto r = create(admin, web1, "p72", "", std::string(72, 'q'));
  EXPECT_EQ(shown(r.body), std::string(72, 'q'));
}

TEST_F(FTP, GatesAndScope) {
  store::Package p;
  p.Name = "webonly";
  p.Kind = "customer";
  // One site and no FTP allowance, which is what hides the FTP page from this customer.
  p.MaxSites = 1;
  auto plain = user("plain");
  exec("UPDATE users SET home_dir = '/home/plain', package_id = '" + st->CreatePackage(ctx, p) + "' WHERE id = '" +
       plain + "'");
  auto other = customer("other");
  // An assertion and not an expectation, because the paths below are built from this login's id.
  ASSERT_EQ(create(admin, other, "web").code, 200);
  auto id = loginID("other_web");

  // A customer without FTP sees nothing of it; nobody reaches another's login.
  for (const auto& [who, method, path, body] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {plain, "GET", "/ftp", ""},
           {plain, "POST", "/ftp/new", "owner=" + plain + "&suffix=web"},
           {plain, "POST", "/ftp/" + id + "/delete", "confirm=other_web"},
           {web1, "POST", "/ftp/" + id + "/delete", "confirm=other_web"},
           {web1, "POST", "/ftp/" + id + "/password", ""},
           {admin, "POST", "/ftp/" + id + "/rename", ""},
           {admin, "POST", "/ftp/not-a-uuid/delete", "confirm=x"},
       }) {
    auto r = request(who, method, path, body);
    // The deletions of other_web carry the right confirmation, so nothing but the access check can
    // stop them. A missing package right, a foreign login, an unknown action and a malformed id
    // all get the same 404, which does not tell whether the login exists.
    EXPECT_EQ(r.code, 404) << method << " " << path;
  }
  ASSERT_EQ(logins().size(), 1u);

  // A customer offers only himself; the page shows only his logins.
  auto page = request(web1, "GET", "/ftp");
  EXPECT_EQ(page.code, 200);
  EXPECT_THAT(page.body, Not(HasSubstr("other_web")));
  EXPECT_THAT(page.body, HasSubstr(R"(<option value=")" + web1 + R"(" selected>web1</option>)"));
  EXPECT_THAT(page.body, Not(HasSubstr(">other</option>")));
  EXPECT_THAT(page.body, HasSubstr("No logins yet."));
}

TEST_F(FTP, RefusedPushesAreUndone) {
  // Creation: the row goes again, the list is pushed once more, no audit.
  sim.fail("ftp.sync", {.status = 500, .msg = "proftpd: config rejected", .times = 1});
  auto r = create(admin, web1, "web");
  EXPECT_EQ(r.code, 422);
  EXPECT_EQ(r.answer(), "error|The server did not accept the login: proftpd: config rejected (HTTP 500)");
  EXPECT_TRUE(logins().empty());
  // The refused push still listed web1_web. An empty list as the last one received shows that the
  // undo removed the row first and then pushed again; .times = 1 let that second push through.
  EXPECT_EQ(sim.raw("ftp.sync"), R"({"accounts":[]})");
  for (const auto& a : audits()) EXPECT_THAT(a, Not(HasSubstr("ftp.create")));

  // Password change: the previous hash comes back.
  ASSERT_EQ(create(admin, web1, "web").code, 200);
  // A copy of the row, whose hash is the reference for both the undone change and the accepted
  // one.
  auto before = logins()[0];
  sim.fail("ftp.sync", {.status = 500, .msg = "proftpd: config rejected", .times = 1});
  r = request(admin, "POST", "/ftp/" + before.ID + "/password", "password=");
  EXPECT_EQ(flashOf(r.header), "error|The server did not accept the change: proftpd: config rejected (HTTP 500)");
  // The empty field had a new password made and its hash stored before the push, so equality here
  // means the old hash was written back.
  EXPECT_EQ(logins()[0].PasswordHash, before.PasswordHash);
  EXPECT_THAT(sim.raw("ftp.sync"), HasSubstr(before.PasswordHash));

  // And a new password that is taken.
  r = request(web1, "POST", "/ftp/" + before.ID + "/password", "password=a+fine+new+one");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  // The plus signs of the form body decode to blanks. The 14 characters lie within the limits, and
  // the password is shown exactly as typed.
  EXPECT_EQ(shown(r.body), "a fine new one");
  EXPECT_NE(logins()[0].PasswordHash, before.PasswordHash);
  EXPECT_THAT(audits().back(), HasSubstr("ftp.password"));

  // Deletion is not undone: when the push fails the answer says the server
  // still has the login, and the push is retried until the login is gone.
  r = request(web1, "POST", "/ftp/" + before.ID + "/delete", "confirm=WEB1_WEB");
  EXPECT_EQ(r.code, 422);
  // The confirmation is case-sensitive: WEB1_WEB does not delete web1_web.
  EXPECT_EQ(r.answer(), "error|Type the login to confirm the deletion.");
  // The field's id carries the login's id, so the error lands at the right row when several logins
  // are listed.
  EXPECT_EQ(invalidField(r.body), "del-" + before.ID);
  EXPECT_THAT(r.body, HasSubstr("value=\"WEB1_WEB\""));
  // One failure only: it hits the push made by the request, and the retry in the background
  // succeeds.
  sim.fail("ftp.sync", {.status = 500, .msg = "proftpd: down", .times = 1});
  r = request(web1, "POST", "/ftp/" + before.ID + "/delete", "confirm=web1_web");
  EXPECT_EQ(flashOf(r.header), "ok|Deleted web1_web. The files stay. The server still has it; retrying.");
  EXPECT_TRUE(logins().empty());
  EXPECT_TRUE(logs.has("level=ERROR msg=\"push after delete failed; retrying\" what=ftp.sync"));
  EXPECT_THAT(audits().back(), HasSubstr("ftp.delete"));
  // The retry runs beside the test; without waiting here, the next two checks would race with it.
  s->waitBackground();
  EXPECT_TRUE(logs.has("msg=\"push after delete went through\" what=ftp.sync"));
  EXPECT_EQ(sim.last("ftp.sync")["accounts"], json::array());
}

TEST_F(FTP, QuietPushOnlyWhenInstalled) {
  // Rows added through the store bypass the handlers, so syncFTPQuietly makes the push. The prefix
  // of 7 characters plus 53 gives the 60 of a bcrypt hash. The insertion order web1_b, alpha_a,
  // web1_a differs from the expected one, so the order has to come from sorting.
  st->AddFTPAccount(ctx, web1, "web1_b", "$2b$11$" + std::string(53, 'b'), "");
  auto reseller1 = reseller("alpha");
  st->AddFTPAccount(ctx, reseller1, "alpha_a", "$2b$11$" + std::string(53, 'a'), "www");
  st->AddFTPAccount(ctx, web1, "web1_a", "$2b$11$" + std::string(53, 'c'), "");
  web::syncFTPQuietly(*s, ctx);
  auto sent = json::parse(sim.raw("ftp.sync"))["accounts"];
  ASSERT_EQ(sent.size(), 3u);  // by owner, then login
  EXPECT_EQ(sent[0]["login"], "alpha_a");
  EXPECT_EQ(sent[1]["login"], "web1_a");
  EXPECT_EQ(sent[2]["login"], "web1_b");

  sim.state({{"ftp_installed", false}});
  st->AddFTPAccount(ctx, web1, "web1_c", "$2b$11$" + std::string(53, 'd'), "");
  web::syncFTPQuietly(*s, ctx);
  // The store now holds four logins, so a push would have replaced the recorded body with one of
  // four. Three means the earlier body is still the last.
  EXPECT_EQ(json::parse(sim.raw("ftp.sync"))["accounts"].size(), 3u);  // nothing sent
  EXPECT_FALSE(logs.has("ftp sync"));
}

TEST_F(FTP, AThousandLogins) {
  exec("UPDATE packages SET max_ftp_accounts = 1000");
  // One statement makes web1_1 to web1_1000 without going through the form or hashing a password
  // for each.
  exec("INSERT INTO ftp_accounts (user_id, login, password_hash, dir) SELECT '" + web1 + "', 'web1_' || i, '$2b$11$" +
       std::string(53, 'a') + "', 'public_html' FROM generate_series(1, 1000) i");
  // Signing in happens once, outside the timed loop, so the figure covers the page alone.
  auto tok = session(web1);
  auto get = [&] { return call(*s, "GET", "/ftp", "", {{"Cookie", "velqor_session=" + tok}}); };
  get();  // the first request prepares the statements
  auto t0 = std::chrono::steady_clock::now();
  Result r{};
  for (int i = 0; i < 10; i++) r = get();
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 10;
  EXPECT_EQ(r.code, 200);
  EXPECT_THAT(r.body, HasSubstr("web1_999"));
  // The time is printed and not checked, so a slow machine cannot fail the test.
  std::cerr << "GET /ftp with 1000 logins: " << ms << " ms a page, " << r.body.size() << " bytes\n";
}

}  // namespace
