// The typed agent operations against the stand-in agent over its socket: the
// bytes each request puts on the wire, the stand-in's own answers decoded,
// and a table of scripted replies through the strict decoder.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "client/ops.h"
#include "client/ops/decode.h"
#include "support/simclient.h"
#include "support/thrown.h"

using namespace velqor;
using client::Client;
using json = nlohmann::json;

namespace {

// The agent, ctx, sim and control names the tests use come from the base fixture; this class adds
// a way to see what a request looked like on arrival.
class OpsTest : public testsim::AgentTest {
 protected:
  std::string raw(const std::string& op) { return control("last", {{"op", op}})["raw"]; }
};

// Milliseconds since the Unix epoch, with anything finer cut off. A default Time gives 0, which is
// why an unset time shows as at=0 or finished=0 in the expected lines further down.
int64_t millis(client::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

using testsupport::thrown;

// Runs a call the stand-in is expected to refuse.
void refusedCall(const std::function<void()>& f) { EXPECT_FALSE(thrown(f).empty()); }

}  // namespace

TEST_F(OpsTest, RequestsGoOnTheWireAsTheAgentReadsThem) {
  // Parent, Databases and Exclude are left unset to show their defaults on the wire: the parent
  // travels as an empty string and the two lists as null.
  client::BackupUserJob bare{.Username = "bob", .Meta = {{"username", "bob"}}};
  // The counterpart with each list filled. A database is written engine first, then name, so the
  // pair becomes {"engine":"mysql","name":"ann_shop"} in the request.
  client::BackupUserJob full{.Username = "ann",
                             .Parent = "res1",
                             .Databases = {{"mysql", "ann_shop"}},
                             .Meta = {{"username", "ann"}},
                             .Exclude = {"carl"}};
  // The calls capture the fixture and the two jobs by reference, so they must run while this test
  // body is alive.
  struct Case {
    // Used both to look up the received request and to label a failure, so it must match the name
    // the typed function really sends.
    const char* op;
    std::function<void()> call;
    // Keys stand in alphabetical order whatever the order of the struct's fields, because
    // nlohmann::json keeps its objects sorted by key. A new case has to follow that order too.
    std::string wire;
  } cases[] = {
      {"mail.send",
       [&] { client::MailSend(agent, ctx, {.Domain = "a.test", .To = "ann@a.test", .Subject = "Hi", .Body = "Hello"}); },
       R"({"body":"Hello","domain":"a.test","subject":"Hi","to":"ann@a.test"})"},
      {"mail.status", [&] { client::MailStatus(agent, ctx); }, "{}"},
      {"shell.reset", [&] { client::ShellReset(agent, ctx, {.Login = "bob"}); }, R"({"login":"bob"})"},
      {"shell.account", [&] { client::ShellAccount(agent, ctx, {.Login = "bob"}); }, R"({"login":"bob"})"},
      {"ftp.status", [&] { client::FTPStatus(agent, ctx); }, "{}"},
      {"site.remove", [&] { client::SiteRemove(agent, ctx, {.Domain = "a.test"}); }, R"({"domain":"a.test"})"},
      {"system.ping", [&] { client::SystemPing(agent, ctx); }, "{}"},
      {"panel.listen.get", [&] { client::PanelListenGet(agent, ctx); }, "{}"},
      {"update.check", [&] { client::UpdateCheck(agent, ctx); }, "{}"},
      {"system.updates.check", [&] { client::SystemUpdatesCheck(agent, ctx, {.Refresh = false}); },
       R"({"refresh":false})"},
      {"metrics.sample", [&] { client::MetricsSample(agent, ctx); }, "{}"},
      {"quota.status", [&] { client::QuotaStatus(agent, ctx); }, "{}"},
      // A limit of 0 (none) is written, not left out.
      {"quota.set", [&] { client::QuotaSet(agent, ctx, {.Username = "bob", .LimitMB = 0}); },
       R"({"limit_mb":0,"username":"bob"})"},
      {"db.engines", [&] { client::DBEngines(agent, ctx); }, "{}"},
      {"db.create", [&] { client::DBCreate(agent, ctx, {.Engine = "mysql", .Name = "ann_shop", .Password = "pw"}); },
       R"({"engine":"mysql","name":"ann_shop","password":"pw"})"},
      {"traffic.scan",
       [&] {
         // The inode of b.test is 2^64 - 1, the largest unsigned 64-bit value. It must arrive
         // digit for digit: a signed field would turn it into -1 and a double would round it.
         client::TrafficScan(agent, ctx, {.Items = {{"a.test", 0, 0}, {"b.test", 18446744073709551615ull, 4096}},
                                          .Stats = true});
       },
       R"({"items":[{"domain":"a.test","inode":0,"offset":0},)"
       R"({"domain":"b.test","inode":18446744073709551615,"offset":4096}],"stats":true})"},
      {"geoip.update", [&] { client::GeoIPUpdate(agent, ctx); }, "{}"},
      {"ftp.reload", [&] { client::FTPReload(agent, ctx); }, "{}"},
      {"backup.status", [&] { client::BackupStatus(agent, ctx); }, "{}"},
      {"backup.config.get", [&] { client::BackupConfigGet(agent, ctx); }, "{}"},
      // Every target field but the kind is left out when empty; the policy is always written.
      {"backup.config.set",
       [&] { client::BackupConfigSet(agent, ctx, {.Target = {.Kind = "local", .Path = "/srv/b"}, .Policy = {7, 0, 0}}); },
       R"({"policy":{"keep_daily":7,"keep_monthly":0,"keep_weekly":0},"target":{"kind":"local","path":"/srv/b"}})"},
      {"backup.key", [&] { client::BackupKey(agent, ctx); }, "{}"},
      {"backup.snapshots", [&] { client::BackupSnapshots(agent, ctx, {.Owner = "bob"}); }, R"({"owner":"bob"})"},
      // No such snapshot: the stand-in refuses, and what it received is what counts here.
      {"backup.files", [&] { refusedCall([&] { client::BackupFiles(agent, ctx, {.Snapshot = "0123abcd", .Owner = "bob"}); }); },
       R"({"owner":"bob","snapshot":"0123abcd"})"},
      {"backup.restore",
       [&] { refusedCall([&] { client::BackupRestore(agent, ctx, {.Snapshot = "0123abcd", .Owner = "bob", .Parent = ""}); }); },
       R"({"owner":"bob","parent":"","snapshot":"0123abcd"})"},
      // Every empty list of a run travels as null, the filled ones as lists.
      {"backup.start", [&] { client::BackupStart(agent, ctx, {}); }, R"({"system":false,"users":null})"},
      {"backup.start", [&] { client::BackupStart(agent, ctx, {.Users = {bare, full}, .System = true}); },
       R"({"system":true,"users":[)"
       R"({"databases":null,"exclude":null,"meta":{"username":"bob"},"parent":"","username":"bob"},)"
       R"({"databases":[{"engine":"mysql","name":"ann_shop"}],"exclude":["carl"],"meta":{"username":"ann"},)"
       R"("parent":"res1","username":"ann"}]})"},
  };
  // The table may name an operation twice, as it does with backup.start, so the request is checked
  // straight after its call and before the next case runs.
  for (const auto& c : cases) {
    c.call();
    EXPECT_EQ(raw(c.op), c.wire) << c.op;
  }
}

// Three ways to express a missing value are kept apart here: null, an empty list, and a key that
// does not appear at all.
TEST_F(OpsTest, RequestHelpersForNullEmptyAndLeftOut) {
  using Opt = std::optional<std::vector<std::string>>;
  // No value in the optional means null, while an optional that holds an empty list, as in the
  // next check, stays a list and gives [].
  EXPECT_EQ(client::orNull(Opt{}), json(nullptr));
  EXPECT_EQ(client::orNull(Opt{std::vector<std::string>{}}).dump(), "[]");
  // A plain vector has no separate state for absent, so here emptiness itself is what becomes
  // null.
  EXPECT_EQ(client::nullIfEmpty(std::vector<int>{}), json(nullptr));
  EXPECT_EQ(client::nullIfEmpty(std::vector<int>{1}).dump(), "[1]");
  // Starts as an explicit object, since a default json value is null and would not dump as {} if
  // nothing were added.
  json j = json::object();
  // An empty string and the number 0 both count as empty and add no key, so of the three calls
  // just kind leaves a trace. That suits optional fields, but not one like limit_mb, where 0 has a
  // meaning and must be sent.
  client::omitEmpty(j, "path", std::string());
  client::omitEmpty(j, "port", 0);
  client::omitEmpty(j, "kind", std::string("local"));
  EXPECT_EQ(j.dump(), R"({"kind":"local"})");
}

// What the stand-in keeps comes back through the typed replies.
TEST_F(OpsTest, TheStandInsAnswersDecode) {
  auto mail = client::MailStatus(agent, ctx);
  EXPECT_TRUE(mail.Installed);
  EXPECT_EQ(mail.Hostname, "mail.example.test");
  // A state change stays in force for the calls that follow, so the same typed function now has to
  // report the other value.
  control("state", {{"mail_installed", false}});
  EXPECT_FALSE(client::MailStatus(agent, ctx).Installed);

  EXPECT_EQ(client::SystemPing(agent, ctx).Version, "0.1.0-sim");
  auto listen = client::PanelListenGet(agent, ctx);
  EXPECT_TRUE(listen.Ready);
  EXPECT_EQ(listen.IP, "127.0.0.1");
  EXPECT_TRUE(client::QuotaStatus(agent, ctx).Enabled);
  EXPECT_TRUE(client::FTPStatus(agent, ctx).Installed);
  // Vectors compare element by element, so the order of the engines is checked along with their
  // names.
  EXPECT_EQ(client::DBEngines(agent, ctx).Engines, (std::vector<std::string>{"postgresql", "mysql", "mongodb"}));

  control("state", {{"latest", "9.9.9"}, {"notes_url", "https://notes.example.test/9.9.9"}});
  auto upd = client::UpdateCheck(agent, ctx);
  EXPECT_EQ(upd.Current, "0.1.0-sim");
  EXPECT_EQ(upd.Latest, "9.9.9");
  EXPECT_TRUE(upd.Available);
  EXPECT_EQ(upd.NotesURL, "https://notes.example.test/9.9.9");

  // Brace lists turn into JSON by shape: a list of pairs that begin with a string becomes an
  // object, other lists become arrays. The additional braces around the record make packages a
  // list of one object; without them it would be an object.
  control("state", {{"packages", {{{"name", "openssl"}, {"from", "3.0.1"}, {"to", "3.0.2"}, {"suite", "stable-security"},
                                  {"security", true}}}}});
  auto pk = client::SystemUpdatesCheck(agent, ctx, {.Refresh = true}).Packages;
  // Stops the test on a wrong size, because the lines after it index the first element.
  ASSERT_EQ(pk.size(), 1u);
  EXPECT_EQ(pk[0].Name + " " + pk[0].From + " " + pk[0].To + " " + pk[0].Suite, "openssl 3.0.1 3.0.2 stable-security");
  EXPECT_TRUE(pk[0].Security);

  // The bound lies two seconds back so that a reply time cut to whole seconds does not fall before
  // it. The backup's finish time is held against the same bound further down.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  auto sample = client::MetricsSample(agent, ctx);
  EXPECT_GT(sample.Host.Cores, 0);
  EXPECT_GT(sample.Host.MemTotal, 0);
  EXPECT_FALSE(sample.Host.Disks.empty());
  EXPECT_GE(sample.At, before);
  ASSERT_TRUE(sample.Users.has_value());  // the stand-in sends [] when it has no accounts
  EXPECT_TRUE(sample.Users->empty());
  // With one account in the state, the list that was empty a moment ago must carry its figures on
  // the next sample.
  control("state", {{"metrics_users", {{{"uid", 1001}, {"cpu", 2.5}, {"mem", 4096}}}}});
  sample = client::MetricsSample(agent, ctx);
  ASSERT_EQ(sample.Users->size(), 1u);
  EXPECT_EQ((*sample.Users)[0].UID, 1001);
  // Exact comparison works here because 2.5 has an exact binary form; a value such as 0.1 would be
  // a poor choice if a narrower type were involved.
  EXPECT_EQ((*sample.Users)[0].CPU, 2.5);
  EXPECT_EQ((*sample.Users)[0].Mem, 4096);

  // Has to come before the backup is started: with no run yet, the finish time is the default
  // Time, not some moment in the past.
  EXPECT_EQ(client::BackupStatus(agent, ctx).Finished, client::Time{});
  // Meta is given as an explicit empty object because a default json value is null, which is a
  // different thing on the wire.
  client::BackupStart(agent, ctx, {.Users = {{.Username = "bob", .Meta = json::object()}}, .System = true});
  auto st = client::BackupStatus(agent, ctx);
  EXPECT_FALSE(st.Running);
  EXPECT_GE(st.Finished, before);
  // The run also had System set, yet one result is expected: the system part adds no entry of its
  // own, and bob's is the one in the list.
  ASSERT_EQ(st.Results.size(), 1u);
  EXPECT_EQ(st.Results[0].Name, "bob");
  EXPECT_TRUE(st.Results[0].OK);
}

// The agent's refusal and an absent agent pass through the typed functions
// unchanged.
// Databases belong to the account their name begins with and go with it.
TEST_F(OpsTest, TheStandInKeepsDatabasesPerAccount) {
  // One account name is the beginning of the other on purpose. bob_x_log starts with both bob_ and
  // bob_x_, so it shows whether the owner is found by the longest matching name.
  client::UserCreate(agent, ctx, {.Username = "bob", .Parent = "", .Index = ""});
  client::UserCreate(agent, ctx, {.Username = "bob_x", .Parent = "", .Index = ""});
  client::DBCreate(agent, ctx, {.Engine = "mysql", .Name = "bob_shop", .Password = "pw1"});
  client::DBCreate(agent, ctx, {.Engine = "postgresql", .Name = "bob_x_log", .Password = "pw2"});
  auto dbs = control("state", json::object())["databases"];
  EXPECT_EQ(dbs["mysql"]["bob_shop"]["owner"], "bob");
  EXPECT_EQ(dbs["postgresql"]["bob_x_log"]["owner"], "bob_x");
  // Sizes are asked per engine, so bob_x_log, which lives in postgresql, must not appear. A new
  // database counts as 0 bytes.
  EXPECT_EQ(client::DBSizes(agent, ctx, {.Engine = "mysql"}).Sizes, (std::map<std::string, int64_t>{{"bob_shop", 0}}));
  // The refusal is matched by part of its text. If nothing is thrown the text is empty, the search
  // finds nothing, and the check fails as it should.
  EXPECT_NE(thrown([&] { client::DBCreate(agent, ctx, {.Engine = "mysql", .Name = "bob_shop", .Password = "pw"}); })
                .find("database bob_shop already exists"),
            std::string::npos);
  EXPECT_NE(thrown([&] { client::DBCreate(agent, ctx, {.Engine = "oracle", .Name = "bob_o", .Password = "pw"}); })
                .find("database engine oracle is not installed"),
            std::string::npos);
  // Deleting bob must take bob_shop along but leave bob_x_log, although that name also begins with
  // bob_.
  client::UserDelete(agent, ctx, {.Username = "bob", .Parent = "", .RemoveFiles = false});
  dbs = control("state", json::object())["databases"];
  // Indexing a missing key of a mutable json object adds a null there, and contains on null is
  // false. The check therefore holds whether the engine's entry is empty or gone.
  EXPECT_FALSE(dbs["mysql"].contains("bob_shop"));
  EXPECT_TRUE(dbs["postgresql"].contains("bob_x_log"));
  EXPECT_TRUE(client::DBSizes(agent, ctx, {.Engine = "mysql"}).Sizes.empty());
}

// Covers two kinds of failure: an answer that says no, which keeps its status and message, and a
// socket nobody answers on, which has no status at all.
TEST_F(OpsTest, RefusalsPassThrough) {
  control("fail", {{"op", "quota.set"}, {"status", 409}, {"message", "disk quotas are not enabled on this host"}});
  try {
    client::QuotaSet(agent, ctx, {.Username = "bob", .LimitMB = 10});
    // Reached when the call returns normally. Without this line a call that wrongly succeeds would
    // let the test pass, since the checks sit in the catch block.
    ADD_FAILURE() << "no refusal";
  } catch (const client::Error& e) {
    EXPECT_EQ(e.Status, 409);
    EXPECT_EQ(e.Message, "disk quotas are not enabled on this host");
  }
  Client gone(sim.dir + "/missing.sock");
  try {
    client::MailStatus(gone, ctx);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    // Compares the kind of error, not its wording, which may include details from the system; the
    // text is printed to help when the kind is wrong.
    EXPECT_TRUE(is(e, client::ErrUnreachable)) << e.what();
  }
}

// Replies scripted byte for byte, decoded by the typed functions. Each
// operation's reply is summed up as a line; a refused reply gives the error's
// text instead.
TEST_F(OpsTest, RepliesAreDecodedStrictly) {
  // One entry per operation used in the table below, found by name. Each makes the call and
  // flattens the decoded struct into a line, so replies of different types can be compared as
  // plain strings.
  std::map<std::string, std::function<std::string()>> summary = {
      {"mail.status",
       [&] {
         auto r = client::MailStatus(agent, ctx);
         // A bool becomes 1 or 0 here, so a true flag reads installed=1. A missing hostname leaves
         // nothing after its equals sign.
         return "installed=" + std::to_string(r.Installed) + " hostname=" + r.Hostname;
       }},
      {"shell.reset",
       [&] {
         // The call returns nothing to sum up, so a fixed word stands for having come back without
         // an error, even when the result has an unexpected type.
         client::ShellReset(agent, ctx, {.Login = "bob"});
         return std::string("ok");
       }},
      {"shell.account",
       [&] {
         auto r = client::ShellAccount(agent, ctx, {.Login = "bob"});
         return r.Account + " linked=" + std::to_string(r.Linked) + " exists=" + std::to_string(r.Exists);
       }},
      {"update.check",
       [&] {
         auto r = client::UpdateCheck(agent, ctx);
         return r.Current + " " + r.Latest + " " + std::to_string(r.Available) + " " + r.NotesURL;
       }},
      {"db.engines",
       [&] {
         std::string s;
         // The comma follows each name instead of separating them, which makes an empty name
         // visible: ["mysql",null] gives "mysql,,", while a null list gives an empty line.
         for (const auto& e : client::DBEngines(agent, ctx).Engines) s += e + ",";
         return s;
       }},
      {"metrics.sample",
       [&] {
         auto r = client::MetricsSample(agent, ctx);
         // A stream prints 12.5 as 12.5 and 12 as 12, where std::to_string would pad both to six
         // decimals.
         std::ostringstream o;
         o << "at=" << millis(r.At) << " cpu=" << r.Host.CPU << " cores=" << r.Host.Cores
           << " mem_total=" << r.Host.MemTotal << " disks=" << r.Host.Disks.size();
         for (const auto& d : r.Host.Disks) o << " " << d.Path << ":" << d.Used << "/" << d.Total;
         // An absent list and an empty one get different words, users=absent and users=0, because
         // the decoder has to keep that difference.
         if (!r.Users) {
           o << " users=absent";
         } else {
           o << " users=" << r.Users->size();
           for (const auto& u : *r.Users) o << " " << u.UID << ":" << u.CPU << ":" << u.Mem;
         }
         return o.str();
       }},
      {"backup.status",
       [&] {
         auto r = client::BackupStatus(agent, ctx);
         std::ostringstream o;
         o << "running=" << r.Running << " started=" << millis(r.Started) << " finished=" << millis(r.Finished)
           << " error=" << r.Error;
         // Fields are joined by colons and the error comes last, so a good result ends in a bare
         // colon. A result without a time shows 0 in that place, as ann's does in the table.
         for (const auto& x : r.Results)
           o << " " << x.Name << ":" << x.OK << ":" << x.Bytes << ":" << x.Snapshot << ":" << millis(x.At) << ":"
             << x.Error;
         return o.str();
       }},
  };
  // The common start of each decoding error. The operation's name and the path to the offending
  // value follow, for example host.disks[1].total, with list positions counted from 0.
  const std::string bad = "velqord returned an invalid response: ";
  // Rows that expect success and rows that expect an error share one column, because the loop puts
  // either outcome into the same string.
  struct Case {
    const char* name;
    const char* op;
    std::string body;  // the whole reply
    std::string want;  // the summary, or the error's text
  } cases[] = {
      // Keys, case and nulls.
      {"right", "mail.status", R"({"ok":true,"result":{"installed":true,"hostname":"mail.a.test"}})",
       "installed=1 hostname=mail.a.test"},
      {"keys in other case", "mail.status", R"({"ok":true,"result":{"Installed":true,"HostName":"m.a.test"}})",
       "installed=1 hostname=m.a.test"},
      {"exact name first", "mail.status", R"({"ok":true,"result":{"INSTALLED":false,"installed":true}})",
       "installed=1 hostname="},
      {"missing key", "mail.status", R"({"ok":true,"result":{"installed":true}})", "installed=1 hostname="},
      {"null values", "mail.status", R"({"ok":true,"result":{"installed":null,"hostname":null}})",
       "installed=0 hostname="},
      {"extra keys", "mail.status",
       R"({"ok":true,"result":{"installed":true,"hostname":"x","queue":[1,"a"],"more":{"installed":"no"}}})",
       "installed=1 hostname=x"},
      {"no result", "mail.status", R"({"ok":true})", "installed=0 hostname="},
      {"null result", "mail.status", R"({"ok":true,"result":null})", "installed=0 hostname="},
      {"notes_url in other case", "update.check",
       R"({"ok":true,"result":{"Current":"1.0","LATEST":"1.1","available":true,"Notes_URL":"https://n.test"}})",
       "1.0 1.1 1 https://n.test"},
      // Wrong types.
      {"boolean as text", "mail.status", R"({"ok":true,"result":{"installed":"true"}})",
       bad + "mail.status: \"installed\" is a string, not a boolean"},
      {"boolean as number", "mail.status", R"({"ok":true,"result":{"Installed":1}})",
       bad + "mail.status: \"installed\" is an integer, not a boolean"},
      {"text as number", "mail.status", R"({"ok":true,"result":{"installed":true,"hostname":5}})",
       bad + "mail.status: \"hostname\" is an integer, not a string"},
      {"result a string", "mail.status", R"({"ok":true,"result":"yes"})",
       bad + "mail.status: the reply is a string, not an object"},
      {"result a list", "mail.status", R"({"ok":true,"result":[true]})",
       bad + "mail.status: the reply is a list, not an object"},
      {"keys in any case", "shell.account", R"({"ok":true,"result":{"Account":"ops","LINKED":true,"exists":false}})",
       "ops linked=1 exists=0"},
      {"unused reply is not read", "shell.reset", R"({"ok":true,"result":"done"})", "ok"},
      // Lists.
      {"list", "db.engines", R"({"ok":true,"result":{"engines":["postgresql","mysql"]}})", "postgresql,mysql,"},
      {"null list", "db.engines", R"({"ok":true,"result":{"Engines":null}})", ""},
      {"null element", "db.engines", R"({"ok":true,"result":{"engines":["mysql",null]}})", "mysql,,"},
      {"list as text", "db.engines", R"({"ok":true,"result":{"engines":"mysql"}})",
       bad + "db.engines: \"engines\" is a string, not a list"},
      {"wrong element", "db.engines", R"({"ok":true,"result":{"engines":["mysql",5]}})",
       bad + "db.engines: \"engines[1]\" is an integer, not a string"},
      // Numbers, nested records and an absent list told from an empty one.
      {"sample", "metrics.sample",
       R"({"ok":true,"result":{"at":"2026-12-17T10:00:00Z","host":{"cpu":12.5,"cores":8,"mem_total":17179869184,)"
       R"("disks":[{"path":"/","total":100,"used":40}]},"users":[{"uid":1001,"cpu":0.5,"mem":2048}]}})",
       "at=1797501600000 cpu=12.5 cores=8 mem_total=17179869184 disks=1 /:40/100 users=1 1001:0.5:2048"},
      {"whole number in a float field", "metrics.sample", R"({"ok":true,"result":{"host":{"cpu":12,"cores":2}}})",
       "at=0 cpu=12 cores=2 mem_total=0 disks=0 users=absent"},
      {"users null", "metrics.sample", R"({"ok":true,"result":{"users":null}})",
       "at=0 cpu=0 cores=0 mem_total=0 disks=0 users=absent"},
      {"users empty", "metrics.sample", R"({"ok":true,"result":{"users":[]}})",
       "at=0 cpu=0 cores=0 mem_total=0 disks=0 users=0"},
      {"fraction in an integer", "metrics.sample", R"({"ok":true,"result":{"host":{"cores":8.5}}})",
       bad + "metrics.sample: \"host.cores\" is a floating-point number, not an integer"},
      {"exponent in an integer", "metrics.sample", R"({"ok":true,"result":{"host":{"mem_total":1e3}}})",
       bad + "metrics.sample: \"host.mem_total\" is a floating-point number, not an integer"},
      {"integer as text", "metrics.sample", R"({"ok":true,"result":{"host":{"cores":"8"}}})",
       bad + "metrics.sample: \"host.cores\" is a string, not an integer"},
      {"integer out of range", "metrics.sample", R"({"ok":true,"result":{"host":{"cores":4294967296}}})",
       bad + "metrics.sample: \"host.cores\" is out of range: 4294967296"},
      {"text as float", "metrics.sample", R"({"ok":true,"result":{"host":{"cpu":"1.5"}}})",
       bad + "metrics.sample: \"host.cpu\" is a string, not a number"},
      {"deep wrong type", "metrics.sample",
       R"({"ok":true,"result":{"host":{"disks":[{"path":"/","total":1},{"path":"/srv","total":"100"}]}}})",
       bad + "metrics.sample: \"host.disks[1].total\" is a string, not an integer"},
      {"record as list", "metrics.sample", R"({"ok":true,"result":{"host":[1]}})",
       bad + "metrics.sample: \"host\" is a list, not an object"},
      // Times.
      {"time with offset and fraction", "metrics.sample",
       R"({"ok":true,"result":{"at":"2026-12-17T11:00:00.25+01:00"}})",
       "at=1797501600250 cpu=0 cores=0 mem_total=0 disks=0 users=absent"},
      {"the agent's zero time", "metrics.sample", R"({"ok":true,"result":{"at":"0001-01-01T00:00:00Z"}})",
       "at=0 cpu=0 cores=0 mem_total=0 disks=0 users=absent"},
      {"time not a time", "metrics.sample", R"({"ok":true,"result":{"at":"yesterday"}})",
       bad + "metrics.sample: \"at\" is not a time: \"yesterday\""},
      {"time without zone", "metrics.sample", R"({"ok":true,"result":{"at":"2026-12-17T10:00:00"}})",
       bad + "metrics.sample: \"at\" is not a time: \"2026-12-17T10:00:00\""},
      {"time as number", "metrics.sample", R"({"ok":true,"result":{"at":1797501600}})",
       bad + "metrics.sample: \"at\" is an integer, not a time"},
      {"backup run", "backup.status",
       R"({"ok":true,"result":{"running":false,"started":"2026-12-17T03:00:00Z","finished":"2026-12-17T03:05:00Z",)"
       R"("results":[{"name":"bob","ok":true,"bytes":1234,"snapshot":"ab12cd34","at":"2026-12-17T03:04:00Z"},)"
       R"({"name":"ann","ok":false,"error":"disk full"}]}})",
       "running=0 started=1797476400000 finished=1797476700000 error= bob:1:1234:ab12cd34:1797476640000: "
       "ann:0:0::0:disk full"},
      {"backup never ran", "backup.status", R"({"ok":true,"result":{"running":false}})",
       "running=0 started=0 finished=0 error="},
  };
  for (const auto& c : cases) {
    // Sets the complete reply text for the operation, envelope included. Many rows share an
    // operation, so each one replaces the reply scripted by the row before it.
    control("reply", {{"op", c.op}, {"status", 200}, {"body", c.body}});
    std::string got;
    try {
      // An operation with no entry in the map throws std::out_of_range here; the catch block takes
      // it, and the row fails on the kind of error.
      got = summary.at(c.op)();
    } catch (const std::exception& e) {
      got = e.what();
      // The text alone is not enough: a caller tells a bad reply from a refusal by the kind of
      // error, so that is checked for each exception.
      EXPECT_TRUE(is(e, client::ErrInvalidResponse)) << c.name << ": " << got;
    }
    // Runs for both outcomes. A reply that should have been refused yields a summary here, and one
    // that should have decoded yields an error text, so either mistake shows up as a mismatch.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The scan's results with their day reports, and the template states of the
// ping, each read on its own.
TEST_F(OpsTest, ScanResultsAndTemplateStatesDecode) {
  // Three forms of site entry are used: a plain number, an object with an error, and an object
  // that spells out months and day statistics.
  control("state", {{"traffic",
                     {{"a.test", 250000},
                      {"b.test", {{"error", "no log"}}},
                      {"c.test",
                       {{"months", {{"2026-11", 7}}},
                        {"stats",
                         {{"2026-11-30", {{"pageviews", 2}, {"visitors", {{"h1", {{"country", "DE"}, {"os", "Linux"}}}}}}}}}}}}}});
  // Items are written as domain, inode and offset. The results are checked by position, so they
  // must come back in the order asked.
  auto r = client::TrafficScan(agent, ctx, {.Items = {{"a.test", 5, 100}, {"b.test", 0, 0}, {"c.test", 0, 0}}, .Stats = true});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Results.size(), 3u);
  EXPECT_EQ(r->Results[0].Inode, 5u);
  // The scan began at offset 100 and read 180 * 6 = 1080 bytes, so it ends at 1180, the offset the
  // following scan passes in.
  EXPECT_EQ(r->Results[0].Offset, 100 + 180 * 6);
  EXPECT_EQ(r->Results[0].Months.size(), 1u);
  EXPECT_EQ(r->Results[1].Error, "no log");
  // A failed site keeps the offset it was asked with, so a later scan starts again from the same
  // place and skips nothing.
  EXPECT_EQ(r->Results[1].Offset, 0);
  EXPECT_EQ(r->Results[2].Months.at("2026-11"), 7);
  // The day's report can be empty even when its key exists, so it is tested before the next two
  // lines look inside it. A missing key would throw from at.
  ASSERT_TRUE(r->Results[2].Stats.at("2026-11-30"));
  EXPECT_EQ(r->Results[2].Stats.at("2026-11-30")->PageViews, 2);
  EXPECT_EQ(r->Results[2].Stats.at("2026-11-30")->Visitors.at("h1").Country, "DE");
  // Read once: the next scan finds nothing new.
  r = client::TrafficScan(agent, ctx, {.Items = {{"a.test", 5, 1180}}, .Stats = true});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Results.size(), 1u);
  // Starting where the last scan ended, the offset stays at 1180, and with nothing read there are
  // no months to report.
  EXPECT_EQ(r->Results[0].Offset, 1180);
  EXPECT_TRUE(r->Results[0].Months.empty());
  // An answer of another shape does not read; a refusal is thrown.
  control("reply", {{"op", "traffic.scan"}, {"result", {{"results", {{{"inode", -1}}}}}}});
  // An inode of -1 does not fit the unsigned field. This function answers with an empty result in
  // that case, unlike the strict decoding above, which throws.
  EXPECT_FALSE(client::TrafficScan(agent, ctx, {}));
  control("reply", {{"op", "traffic.scan"}, {"clear", true}});
  EXPECT_THROW(client::TrafficScan(agent, ctx, {.Items = {{"", 0, -1}}}), client::Error);

  // The two template values differ in type: the site's is text, "3", and the app's is the number
  // 2.
  EXPECT_EQ(client::SystemPingSiteTemplate(agent, ctx)->SiteVhost, "3");
  EXPECT_EQ(client::SystemPingAppTemplate(agent, ctx)->AppUnitTemplate, 2);
  // Text in place of a number spoils the app's state alone. Its reader then returns an empty
  // result, while the site's value must still be read as before.
  control("state", {{"app_unit_template", "two"}});
  EXPECT_FALSE(client::SystemPingAppTemplate(agent, ctx));
  EXPECT_EQ(client::SystemPingSiteTemplate(agent, ctx)->SiteVhost, "3");

  // The reply's result comes back as JSON text, unparsed. The order of the two calls matters: the
  // first finds something to update, the second no longer does.
  EXPECT_EQ(client::GeoIPUpdate(agent, ctx), R"({"updated":true})");
  EXPECT_EQ(client::GeoIPUpdate(agent, ctx), R"({"updated":false})");
}
