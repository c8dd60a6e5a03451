// The check of a copy task and the records as the agent gets them.
#include <gtest/gtest.h>

#include "directadmin/directadmin.h"
#include "support/thrown.h"

using namespace velqor::directadmin;
using json = nlohmann::json;
using testsupport::thrown;

namespace {

// Check reports a refusal by throwing. The text names the kind of value and quotes the value as
// given, with escapes, so a line break in a user name shows as \n. Each case starts from an
// accepted task, which ties the expected message to the field that was changed. A mailbox message
// shows local part and domain together, whichever of the two is wrong.
TEST(Task, CheckTakesTheFirstOffendingValue) {
  const Task mail{.Kind = "mail", .User = "ann", .Domain = "ann-shop.test", .Local = "info", .Dest = "imap/ann-shop.test/info/Maildir"};
  // Each base task fills just the fields its kind needs: the mysql task below has neither a source
  // nor a destination and must still pass.
  const Task files{.Kind = "files", .User = "ann", .Source = "/home/ann/domains/ann-shop.test/public_html",
                   .Dest = "domains/ann-shop.test/public_html"};
  const Task mysql{.Kind = "mysql", .User = "ann", .DB = "ann_shop"};
  // The task comes in by value, so change edits a copy and the shared base tasks stay valid for
  // the cases after it.
  auto with = [](Task t, auto change) {
    change(t);
    return t;
  };
  struct Case {
    const char* name;
    Task task;
    std::string want;  // "" = accepted
  };
  // Several cases sit at a limit: a user name of 33 characters ("a" and 32 times "b") and a
  // database name of 65 are refused, and a destination may have six segments but not seven. Two
  // dots inside a name are judged differently on the two sides: "/home/ann/a..b" is refused as a
  // source, while "a..b/.well" passes as a destination. An empty local part with an empty domain
  // means the user's own mailbox; a local part without a domain is an error.
  const Case cases[] = {
      {"mailbox", mail, ""},
      {"own mailbox needs no domain", with(mail, [](Task& t) { t.Local = t.Domain = ""; t.Dest = "Maildir"; }), ""},
      {"files", files, ""},
      {"database needs no destination", mysql, ""},
      {"user in capitals", with(mail, [](Task& t) { t.User = "Ann"; }), R"(user "Ann")"},
      {"user quoted with escapes", with(mysql, [](Task& t) { t.User = "a\"b\n"; }), R"(user "a\"b\n")"},
      {"user of 33", with(mysql, [](Task& t) { t.User = "a" + std::string(32, 'b'); }),
       "user \"a" + std::string(32, 'b') + "\""},
      {"local part in capitals", with(mail, [](Task& t) { t.Local = "Info"; }), R"(mailbox "Info"@"ann-shop.test")"},
      {"domain without a dot", with(mail, [](Task& t) { t.Domain = "localhost"; }), R"(mailbox "info"@"localhost")"},
      {"mailbox without domain", with(mail, [](Task& t) { t.Domain = ""; }), R"(mailbox "info"@"")"},
      {"another user's home", with(files, [](Task& t) { t.Source = "/home/bob/domains/x.test/public_html"; }),
       R"(folder "/home/bob/domains/x.test/public_html")"},
      {"climbing", with(files, [](Task& t) { t.Source = "/home/ann/../bob/x"; }), R"(folder "/home/ann/../bob/x")"},
      {"dots in a name", with(files, [](Task& t) { t.Source = "/home/ann/a..b"; }), R"(folder "/home/ann/a..b")"},
      {"not cleaned", with(files, [](Task& t) { t.Source = "/home/ann//x"; }), R"(folder "/home/ann//x")"},
      {"trailing slash", with(files, [](Task& t) { t.Source = "/home/ann/x/"; }), R"(folder "/home/ann/x/")"},
      {"the home itself", with(files, [](Task& t) { t.Source = "/home/ann"; }), R"(folder "/home/ann")"},
      {"a blank", with(files, [](Task& t) { t.Source = "/home/ann/my site"; }), R"(folder "/home/ann/my site")"},
      {"database with a blank", with(mysql, [](Task& t) { t.DB = "ann shop"; }), R"(database "ann shop")"},
      {"database of 65", with(mysql, [](Task& t) { t.DB = std::string(65, 'a'); }),
       "database \"" + std::string(65, 'a') + "\""},
      {"unknown kind", with(mysql, [](Task& t) { t.Kind = "ftp"; }), R"(kind "ftp")"},
      {"dot segment", with(files, [](Task& t) { t.Dest = "domains/./x"; }), R"(destination "domains/./x")"},
      {"dot-dot segment", with(mail, [](Task& t) { t.Dest = "imap/../../x"; }), R"(destination "imap/../../x")"},
      {"dot alone", with(mail, [](Task& t) { t.Dest = "."; }), R"(destination ".")"},
      {"dot-dot alone", with(files, [](Task& t) { t.Dest = ".."; }), R"(destination "..")"},
      {"dots in a name are fine", with(files, [](Task& t) { t.Dest = "a..b/.well"; }), ""},
      {"absolute", with(files, [](Task& t) { t.Dest = "/etc"; }), R"(destination "/etc")"},
      {"empty", with(files, [](Task& t) { t.Dest = ""; }), R"(destination "")"},
      {"six segments", with(files, [](Task& t) { t.Dest = "a/b/c/d/e/f"; }), ""},
      {"seven segments", with(files, [](Task& t) { t.Dest = "a/b/c/d/e/f/g"; }), R"(destination "a/b/c/d/e/f/g")"},
      {"trailing slash in destination", with(files, [](Task& t) { t.Dest = "a/"; }), R"(destination "a/")"},
  };
  // The call sits in a lambda so that thrown can run it and turn the exception into its text. The
  // whole text is compared, so a right value under the wrong label fails too.
  for (const auto& c : cases) EXPECT_EQ(thrown([&] { c.task.Check(); }), c.want) << c.name;
}

// The library keeps object keys sorted, so the expected texts list them alphabetically, not in the
// order of the fields.
TEST(Records, KeysAsTheAgentReadsThem) {
  // Empty optional keys are left out; lists are arrays, also when empty.
  EXPECT_EQ(json(Task{.Kind = "mysql", .User = "ann", .DB = "ann_shop", .Total = 5}).dump(),
            R"({"db":"ann_shop","kind":"mysql","total":5,"user":"ann"})");
  // A total of 0 is still written, unlike the empty source and database name, so the reader can
  // count on that key.
  EXPECT_EQ(json(Task{.Kind = "mail", .User = "ann", .Domain = "a.test", .Local = "x", .Dest = "m"}).dump(),
            R"({"dest":"m","domain":"a.test","kind":"mail","local":"x","total":0,"user":"ann"})");
  Inventory inv;
  // The first domain carries database hints but no parent. The exact dump compared below has a key
  // for neither, so the hints stay on this side.
  inv.Users.push_back({.Name = "ann", .Domains = {{.Name = "a.test", .DBHints = {{"d", "u", "p"}}},
                                                  {.Name = "b.a.test", .Parent = "a.test"}}});
  inv.Databases.push_back({.Name = "ann_x", .Owner = "ann"});
  inv.Databases.push_back({.Name = "ann_y", .Owner = "ann", .Password = "secret"});
  // The conversion takes a snapshot: later changes to inv show up in j once it is assigned again.
  json j = inv;
  EXPECT_FALSE(j.contains("start_page"));
  EXPECT_FALSE(j.contains("start_page_of"));
  EXPECT_EQ(j["warnings"], json::array());
  EXPECT_EQ(j["users"][0]["domains"][0].dump(),
            R"({"forwards":[],"mailboxes":[],"name":"a.test","php":false,"proxy_port":0,"records":[],"root":"","web_bytes":0})");
  EXPECT_EQ(j["users"][0]["domains"][1]["parent"], "a.test");
  EXPECT_FALSE(j["databases"][0].contains("password"));
  EXPECT_EQ(j["databases"][1]["password"], "secret");
  inv.StartPage = "<h1>Hi</h1>";
  inv.StartPageOf = "ann";
  j = inv;
  EXPECT_EQ(j["start_page"], "<h1>Hi</h1>");
  EXPECT_EQ(j["start_page_of"], "ann");
}

// Reading is lenient about keys and strict about types: the unknown "owner" is skipped and a null
// "local" counts as empty, which is why neither comes back when the task is written again.
TEST(Records, TheAgentReadsATask) {
  Task t = json::parse(R"({"kind":"files","user":"ann","source":"/home/ann/x","dest":"x","total":7,"owner":"o","local":null})")
               .get<Task>();
  EXPECT_EQ(json(t).dump(), R"({"dest":"x","kind":"files","source":"/home/ann/x","total":7,"user":"ann"})");
  EXPECT_EQ(thrown([] { (void)json::parse(R"({"kind":1})").get<Task>(); }), R"(task: "kind" is not a text)");
  // Digits in a text are not converted to a number; the error names the key and the type it
  // wanted.
  EXPECT_EQ(thrown([] { (void)json::parse(R"({"total":"7"})").get<Task>(); }), R"(task: "total" is not a whole number)");
  EXPECT_EQ(thrown([] { (void)json::parse(R"([])").get<Task>(); }), "task: not an object");
}

// Mail is the mailboxes plus each user's system mail: 10 + 20 + 1 for ann and 300 + 2 for bob make
// 333. Web is 100 + 5 + 1000 = 1105 and the databases are 7 + 8 = 15. The numbers differ in size
// so that a part left out or counted twice changes the sum.
TEST(Inventory, SourceSizesAddUpMailWebAndDatabases) {
  Inventory inv;
  inv.Users = {{.Name = "ann",
                .Domains = {{.WebBytes = 100, .Mailboxes = {{.Bytes = 10}, {.Bytes = 20}}}, {.WebBytes = 5}},
                .SystemMail = 1},
               {.Name = "bob", .Domains = {{.WebBytes = 1000, .Mailboxes = {{.Bytes = 300}}}}, .SystemMail = 2}};
  inv.Databases = {{.Bytes = 7}, {.Bytes = 8}};
  auto s = inv.SourceSizes();
  EXPECT_EQ(s.Mail, 333);
  EXPECT_EQ(s.Web, 1105);
  EXPECT_EQ(s.DB, 15);
  EXPECT_EQ(Inventory{}.SourceSizes().Mail, 0);
}

TEST(Names, SourceFoldersAndDomains) {
  EXPECT_TRUE(safeSource("/home/ann/domains/a.test/public_html", "ann"));
  // "/home/anna" begins with "/home/ann", so the comparison must include the slash after the user
  // name, or ann could copy from anna's home.
  EXPECT_FALSE(safeSource("/home/anna/x", "ann"));
  // Every character here is allowed in a path; the 520 characters in all are what gets it refused.
  EXPECT_FALSE(safeSource("/home/ann/" + std::string(510, 'x'), "ann"));
  EXPECT_TRUE(validDomain("ann-shop.test"));
  EXPECT_FALSE(validDomain("Ann-Shop.test"));
  EXPECT_FALSE(validDomain("localhost"));
}

}  // namespace
