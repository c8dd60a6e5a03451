// The terminal: its page, the administrator's own system account, and the
// WebSocket bridge to a real shell in the stand-in, over real sockets.
#include <dirent.h>

#include <fstream>
#include <sstream>

#include "http/testserver.h"
#include "web/panel.h"
#include "web/shell/wsclient.h"

namespace paneltest {
namespace {

using namespace std::chrono_literals;

struct ShellTest : Panel {
  std::string ada;
  void SetUp() override {
    start(agentConfig(), {.agent = true});
    ada = user("ada", "admin");
    sim.state({{"shell_accounts", {"ada"}}});
  }
};

TEST_F(ShellTest, PageStates) {
  auto other = user("bea", "admin");
  auto root = user("root", "admin");
  auto cust = customer("carl");
  // The request and the preparation are functions because both must run inside the loop, after the
  // state left by the case before has been put back.
  struct Case {
    std::string name;
    std::function<Result()> open;
    std::function<void()> setup;
    int code;
    std::vector<std::string> shows, hides;
  } cases[] = {
      {"the terminal as the own account", [&] { return as(ada).get("/shell"); }, [] {}, 200,
       {"<h1>Terminal <span class=\"shell-as\">as <code>ada</code>", "data-socket=\"/shell/ws?t=" + csrf(tokenOf(ada)) + "\"",
        "Copy", "Paste", "Edit &amp; paste", "New session", "Take it back", "/static/vendor/xterm/xterm.js",
        "/static/vendor/xterm/addon-fit.js", "/static/terminal.js", "/static/vendor/xterm/xterm.css",
        "velqor shell link ada"},
       {"No system account"}},
      {"linked to an account that exists", [&] { return as(ada).get("/shell"); },
       [&] { sim.state({{"shell_links", {{"ada", "ops"}}}, {"shell_accounts", {"ops"}}}); }, 200,
       {"as <code>ops</code>", "(linked to your login by root)"}, {"To run as another account"}},
      {"linked to an account that is gone", [&] { return as(ada).get("/shell"); },
       [&] { sim.state({{"shell_links", {{"ada", "gone"}}}, {"shell_accounts", json::array()}}); }, 200,
       {"No system account", "<code>gone</code>, which does not exist", "velqor shell link ada"},
       {"Create the system account", "data-socket", "as <code>"}},
      {"no account yet", [&] { return as(other).get("/shell"); }, [] {}, 200,
       {"No system account", "action=\"/shell/account\"", "Create the system account bea"}, {"data-socket"}},
      {"a reserved user name", [&] { return as(root).get("/shell"); }, [] {}, 200,
       {"Your user name is reserved for the system, so it cannot be one. Sign in with another administrator to use "
        "the terminal."},
       {"Create the system account", "data-socket"}},
      {"the agent fails", [&] { return as(ada).get("/shell"); },
       [&] { sim.fail("shell.account", {.status = 500, .msg = "agent is busy", .times = 1}); }, 200,
       {"The terminal cannot start: agent is busy"}, {"data-socket"}},
      {"acting as another user", [&] { return with(session(ada, {other})).get("/shell"); }, [] {}, 200,
       {"The terminal is not available while signed in as another user."}, {"data-socket", "Create the system"}},
      {"a customer", [&] { return as(cust).get("/shell"); }, [] {}, 403, {}, {"data-socket"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The links are set to null and then to an empty object, so that a link from an earlier case
    // does not survive beside the new ones. Only ada's account is left.
    sim.state({{"shell_links", nullptr}, {"shell_accounts", {"ada"}}});
    sim.state({{"shell_links", json::object()}});
    // Runs after the reset, which would otherwise wipe out the links and accounts that the case
    // needs.
    c.setup();
    auto r = c.open();
    EXPECT_EQ(r.code, c.code);
    for (auto& s : c.shows) EXPECT_TRUE(r.has(s)) << s << "\n" << r.body;
    for (auto& s : c.hides) EXPECT_FALSE(r.has(s)) << s;
    // A customer gets 403, and that answer is not held to the headers and title of the terminal
    // page.
    if (c.code == 200) {
      // There is no script-src, so default-src 'self' applies to scripts and an inline one would
      // not run. The page therefore loads its script as a static file and hands it the socket's
      // address in the data-socket attribute.
      EXPECT_EQ(r.header.get("Content-Security-Policy"),
                "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'; "
                "form-action 'self'; base-uri 'none'");
      EXPECT_TRUE(r.has("<title>Terminal"));
    }
  }
  EXPECT_EQ(sim.last("shell.account"), json({{"login", "ada"}})) << "the effective user's name, also while acting";
}

TEST_F(ShellTest, TheEmulatorIsServed) {
  for (auto path : {"/static/vendor/xterm/xterm.js", "/static/vendor/xterm/xterm.css",
                    "/static/vendor/xterm/addon-fit.js", "/static/vendor/xterm/LICENSE", "/static/terminal.js"}) {
    auto r = as(ada).get(path);
    EXPECT_EQ(r.code, 200) << path;
    // A size above 100 bytes tells a real file from an empty or token answer.
    EXPECT_GT(r.body.size(), 100u) << path;
  }
}

TEST_F(ShellTest, OwnSystemAccount) {
  auto bea = user("bea", "admin");
  auto root = user("root", "admin");
  // The who field is a user id, except for the word "acting", which the loop turns into a session
  // of one user with another behind it. The created field says whether an audit entry is expected.
  struct Case {
    std::string name;
    std::string who;
    std::function<void()> setup;
    std::string flash;
    bool created;
  } cases[] = {
      {"the account exists", ada, [] {}, "error|Nothing to do.", false},
      {"the login is linked", bea, [&] { sim.state({{"shell_links", {{"bea", "ops"}}}}); }, "error|Nothing to do.",
       false},
      {"the agent does not answer", bea, [&] { sim.fail("shell.account", {.status = 502, .msg = "down", .times = 1}); },
       "error|Nothing to do.", false},
      {"acting as another user", "acting", [] {}, "error|Nothing to do.", false},
      {"a reserved name", root, [] {},
       "error|Your user name cannot be a system account: invalid username: \"root\" is reserved", false},
      {"the agent refuses", bea,
       [&] { sim.fail("user.create", {.status = 409, .msg = "user bea already exists", .times = 1}); },
       "error|The server could not create the account: user bea already exists (HTTP 409)", false},
      {"created", bea, [] {}, "ok|Your system account bea is ready.", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link that one of the cases gives bea, since with it the later ones would find
    // nothing to do.
    sim.state({{"shell_links", nullptr}});
    sim.state({{"shell_links", json::object()}});
    c.setup();
    // The acting session is built on bea, who has no account yet, so it is the acting that stops
    // the request and not an existing account.
    auto v = c.who == "acting" ? with(session(bea, {ada})) : as(c.who);
    auto r = v.post("/shell/account");
    EXPECT_EQ(r.code, 303);
    EXPECT_EQ(r.header.get("Location"), "/shell");
    EXPECT_EQ(r.flash(), c.flash);
    // Entries are not cleared between cases, so the one case that creates an account has to stay
    // last; any case after it would find its entry.
    EXPECT_EQ(!audits("shell.account").empty(), c.created);
  }
  EXPECT_EQ(sim.raw("user.create"), R"({"index":"","parent":"","username":"bea"})");
  // The user id and home directory of the new account are kept in the panel's own users table.
  EXPECT_EQ(q("SELECT linux_uid::text || ' ' || home_dir FROM users WHERE id = '" + bea + "'"), "2000 /home/bea");
  EXPECT_EQ(audit("shell.account"), "user " + bea + " {\"username\": \"bea\"}");
  // Now it exists: the page shows the terminal, and a second post has nothing to do.
  EXPECT_TRUE(as(bea).get("/shell").has("data-socket"));
  EXPECT_EQ(as(bea).post("/shell/account").flash(), "error|Nothing to do.");
}

TEST_F(ShellTest, AccountStoredFails) {
  auto bea = user("bea", "admin");
  // Updates of the users table fail from here on, so the agent can still create the account but
  // the panel cannot record it.
  breakTable("users", "UPDATE");
  auto r = as(bea).post("/shell/account");
  EXPECT_EQ(r.flash(), "error|The account was created but could not be stored.");
  // The creation is not undone when storing fails, so the panel and the server disagree until
  // someone acts.
  EXPECT_TRUE(sim.state()["users"].contains("bea")) << "the account stays on the server";
  // The audit entry stands for a completed creation, so this half-finished one has none.
  EXPECT_TRUE(audits("shell.account").empty());
}

// The socket's refusals before any upgrade, through the handler chain.
TEST_F(ShellTest, SocketRefusals) {
  auto bea = user("bea", "admin");
  auto cust = customer("carl");
  // A complete and correct WebSocket handshake, so that none of the refusals below can be blamed
  // on a malformed upgrade.
  Pairs ws{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Host", "panel.test"}};
  // The list is taken by value, so the shared headers stay unchanged, and an empty name adds
  // nothing, which makes the case without an origin. The lambda hides the fixture's function of
  // the same name, hence the qualified Panel::with in the loop.
  auto with = [&](Pairs h, std::pair<std::string, std::string> extra) {
    if (!extra.first.empty()) h.push_back(extra);
    return h;
  };
  // Each token case has the right origin and each origin case the right token, so just one thing
  // is wrong at a time. The acting case has no token either, yet gets the message about acting,
  // which shows that this is checked before the token.
  struct Case {
    std::string name;
    std::string who, token;
    std::pair<std::string, std::string> origin;
    int code;
    std::string body;
  } cases[] = {
      {"no token", ada, "", {"Origin", "http://panel.test"}, 403, "invalid token\n"},
      {"another session's token", ada, csrf(tokenOf(bea)), {"Origin", "http://panel.test"}, 403, "invalid token\n"},
      {"acting as another user", "acting", "", {"Origin", "http://panel.test"}, 403,
       "no terminal while acting as another user\n"},
      {"no origin", ada, csrf(tokenOf(ada)), {}, 403, ""},
      {"a foreign origin", ada, csrf(tokenOf(ada)), {"Origin", "http://evil.test"}, 403, ""},
      {"an origin that only starts alike", ada, csrf(tokenOf(ada)), {"Origin", "http://panel.test.evil.test"}, 403, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = c.who == "acting" ? Panel::with(session(ada, {bea})) : as(c.who);
    auto r = v.get("/shell/ws?t=" + c.token, with(ws, c.origin));
    EXPECT_EQ(r.code, c.code);
    // The refusals over the origin have an empty body, unlike those over the token or the acting.
    EXPECT_EQ(r.body, c.body);
  }
  // Token and origin are both right here; the role alone causes the refusal.
  EXPECT_EQ(as(cust).get("/shell/ws?t=" + csrf(tokenOf(cust)), with(ws, {"Origin", "http://panel.test"})).code, 403);
  EXPECT_FALSE(sim.received("shell")) << "nothing reached the agent";
  EXPECT_TRUE(audits("shell.open").empty());
}

// The bridge over real sockets: the panel behind a loopback HTTP server, the
// stand-in's shell under a pty behind it.
struct BridgeTest : ShellTest {
  // Listens on a loopback port and runs in this process, so the tests can reach the panel's logs
  // and database as well as its sockets.
  std::unique_ptr<http::testing::TestServer> srv;
  // The base class must go first, since the handler forwards each request to the panel that it
  // starts.
  void SetUp() override {
    ShellTest::SetUp();
    http::ServerConfig cfg;
    cfg.log = &logs.logger;
    srv = std::make_unique<http::testing::TestServer>([this](http::ResponseWriter& w, http::Request& r) { s->ServeHTTP(w, r); },
                                                      cfg);
  }
  // The server is stopped while the panel that its handler calls still exists.
  void TearDown() override { srv.reset(); }
  // The port is known only once the server is listening, so the origin is put together on each
  // call.
  std::string origin() { return "http://127.0.0.1:" + std::to_string(srv->port()); }
  // An empty origin stands for the panel's own. This helper can therefore not leave the header
  // out, and OriginOverARealSocket builds such a client by hand.
  std::unique_ptr<wstest::Client> open(const std::string& who, std::string origin = "") {
    if (origin.empty()) origin = this->origin();
    // One session token serves both for the cookie and for the token in the address, which has to
    // belong to the same session.
    auto tok = tokenOf(who);
    return std::make_unique<wstest::Client>(srv->port(), "/shell/ws?t=" + csrf(tok),
                                            std::vector<std::pair<std::string, std::string>>{
                                                {"Origin", origin}, {"Cookie", "velqor_session=" + tok}});
  }
  // The frames the stand-in received on the last terminal stream.
  // (null until the stream is open: the browser's socket is upgraded first).
  json frames() {
    try {
      return sim.ctl("last", {{"op", "shell"}})["frames"];
    } catch (const client::Error&) {
      return nullptr;
    }
  }
  // Waits until the stand-in has received n frames.
  json waitFrames(size_t n) {
    // Gives up after 500 rounds of 10 ms, about five seconds. The caller then gets whatever has
    // arrived, so its comparison fails with the real frames in the message.
    for (int i = 0; i < 500; ++i) {
      auto f = frames();
      if (f.is_array() && f.size() >= n) return f;
      std::this_thread::sleep_for(10ms);
    }
    return frames();
  }
  std::string exitOf(wstest::Client& c) {
    EXPECT_TRUE(c.waitClosed());
    auto t = c.texts();
    return t.empty() ? "<none>" : t.back();
  }
};

TEST_F(BridgeTest, TypesIntoARealShellAndSeesTheEnd) {
  auto c = open(ada);
  ASSERT_EQ(c->status(), 101) << c->head();
  // The size goes first so that the shell's terminal has it before stty asks. Columns come before
  // rows here, whereas stty prints "30 100".
  c->text(R"({"c":100,"r":30})");
  // The terminal also echoes what is typed, but the typed line holds the sum and not its result.
  // Finding "hi-42" therefore proves that a shell worked it out.
  c->text(R"({"d":"echo hi-$((6*7)); stty size\n"})");
  EXPECT_TRUE(c->waitOutput("hi-42")) << c->output();
  // Read only after output has come back, when the stream is certainly open.
  EXPECT_EQ(sim.ctl("last", {{"op", "shell"}})["query"]["login"], "ada");
  EXPECT_TRUE(c->waitOutput("30 100")) << c->output();
  c->text(R"({"d":"exit 3\n"})");
  // The shell's own exit status reaches the browser as a text and, in the same words, the audit
  // entry as its reason.
  EXPECT_EQ(exitOf(*c), R"({"exit":"the shell exited with status 3"})");
  EXPECT_EQ(audits("shell.open"), std::vector<std::string>{"user " + ada + " {\"login\": \"ada\"}"});
  // The duration is in whole seconds, so this test relies on the session ending within its first
  // second.
  EXPECT_EQ(audit("shell.close"),
            "user " + ada + " {\"login\": \"ada\", \"reason\": \"the shell exited with status 3\", \"seconds\": 0}");
}

TEST_F(BridgeTest, MessagesBecomeFrames) {
  auto c = open(ada);
  ASSERT_EQ(c->status(), 101);
  c->text("{}");                                   // nothing
  c->text(R"({"c":1001,"r":40,"d":"a"})");          // the size is out of range: the data goes
  // A message with both a valid size and data counts as a resize, and its data is dropped; when
  // the size is not usable, as in the messages around it, the data is sent.
  c->text(R"({"c":80,"r":24,"d":"b"})");            // only the resize
  c->text(R"({"c":0,"r":24,"d":"c"})");             // no resize for 0 columns
  c->text(R"({"c":1000,"r":500})");                 // the largest size
  // The shell now feeds what follows to cat, so the large text is not run as commands. The line is
  // 15 bytes with its newline, the length expected in the fifth frame.
  c->text(R"({"d":"cat >/dev/null\n"})");
  // Short lines of 100 bytes, because a terminal in line mode holds only a limited amount of a
  // line that has not been ended.
  std::string big;
  while (big.size() < 70000) big += std::string(99, 'x') + "\n";
  big.resize(70000);
  c->text(json{{"d", big}}.dump());
  // The empty message makes no frame, the next four and the cat line one each, and the large text
  // three: eight in all.
  auto f = waitFrames(8);
  // Kind 0 is input and kind 1 a resize, whose four bytes hold columns and rows. Input is cut into
  // pieces of at most 32768 bytes, so 70000 becomes 32768, 32768 and 4464.
  json want = json::array({{{"kind", 0}, {"len", 1}},
                           {{"cols", 80}, {"kind", 1}, {"len", 4}, {"rows", 24}},
                           {{"kind", 0}, {"len", 1}},
                           {{"cols", 1000}, {"kind", 1}, {"len", 4}, {"rows", 500}},
                           {{"kind", 0}, {"len", 15}},
                           {{"kind", 0}, {"len", 32768}},
                           {{"kind", 0}, {"len", 32768}},
                           {{"kind", 0}, {"len", 4464}}});
  EXPECT_EQ(f, want);
  c->text(R"({"k":true,"d":"ignored"})");  // only the kill
  EXPECT_EQ(exitOf(*c), R"({"exit":"the session was ended"})");
  // The ending is a frame of its own kind without content, and the data sent beside it does not
  // appear.
  EXPECT_EQ(waitFrames(9).back(), json({{"kind", 3}, {"len", 0}}));
}

TEST_F(BridgeTest, BrowserSideEnds) {
  // Each case ends the session from the browser's side in its own way, and all are expected to
  // look the same to the agent and in the audit log.
  struct Case {
    std::string name;
    std::function<void(wstest::Client&)> end;
  } cases[] = {
      {"a text that is not JSON", [](wstest::Client& c) { c.text("hello"); }},
      {"a value of the wrong type", [](wstest::Client& c) { c.text(R"({"d":5})"); }},
      {"the browser closes the socket", [](wstest::Client& c) { c.close(); }},
      {"the connection drops", [](wstest::Client& c) { c.drop(); }},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Each case adds a closing entry, so the wait below looks for one more than there were.
    auto before = audits("shell.close").size();
    auto c = open(ada);
    ASSERT_EQ(c->status(), 101);
    c->text(R"({"d":"echo up\n"})");
    // The prompt is out too: no output is on its way while the browser leaves
    // (a send that fails ends the output side first, and the stream may then
    // close before the close frame is written; the agent reads the end of the
    // stream the same way).
    ASSERT_TRUE(c->waitOutput("up\r\n$ "));
    cs.end(*c);
    // The echo command was the first frame, so the second one must be the notice that the page has
    // gone, of kind 2 and without content.
    EXPECT_EQ(waitFrames(2).back(), json({{"kind", 2}, {"len", 0}})) << "the agent is told the page has gone";
    // The entry is written by the panel some time after the browser has left, so it is waited for,
    // up to about three seconds.
    for (int i = 0; i < 300 && audits("shell.close").size() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(audits("shell.close").size(), before + 1);
    EXPECT_THAT(audit("shell.close"), ::testing::HasSubstr("\"reason\": \"closed\""));
  }
}

TEST_F(BridgeTest, TheAgentDoesNotOpenTheStream) {
  sim.fail("shell", {.status = 403, .msg = "the terminal is switched off", .times = 1});
  auto c = open(ada);
  // The socket is upgraded before the agent is asked, so the browser sees 101 even though no
  // terminal will come. The reason can only follow as a message.
  ASSERT_EQ(c->status(), 101);
  // The raw string needs the delimiter x because its text contains a closing bracket followed by a
  // quote, which would end it early.
  EXPECT_EQ(exitOf(*c), R"x({"exit":"The terminal could not start: the terminal is switched off (HTTP 403)"})x");
  // No shell was opened, so neither an opening nor a closing is recorded.
  EXPECT_TRUE(audits("shell.open").empty());
  EXPECT_TRUE(audits("shell.close").empty());
}

TEST_F(BridgeTest, OriginOverARealSocket) {
  // Browsers send the word "null" as the origin of pages that have none of their own, such as
  // sandboxed frames; it has to be refused like a foreign one.
  for (std::string o : {"http://evil.test", "null"}) {
    auto c = open(ada, o);
    EXPECT_EQ(c->status(), 403) << o;
  }
  // Built directly, with a valid cookie and token but no Origin header.
  auto bare = std::make_unique<wstest::Client>(
      srv->port(), "/shell/ws?t=" + csrf(tokenOf(ada)),
      std::vector<std::pair<std::string, std::string>>{{"Cookie", "velqor_session=" + tokenOf(ada)}});
  EXPECT_EQ(bare->status(), 403);
  EXPECT_FALSE(sim.received("shell"));
}

// The token travels in the URL: nothing the panel logs may hold it, also
// when the request is refused or fails.
TEST_F(BridgeTest, TheTokenIsNeverLogged) {
  // The same value that open() puts into the address, since both derive it from ada's session.
  auto token = csrf(tokenOf(ada));
  {
    // First a session that works and ends normally, then a refused origin, then a failing agent,
    // so the log covers all three ways out.
    auto c = open(ada);
    ASSERT_EQ(c->status(), 101);
    c->text(R"({"d":"exit\n"})");
    exitOf(*c);
  }
  open(ada, "http://evil.test");
  sim.fail("shell", {.status = 500, .msg = "no", .times = 1});
  {
    auto c = open(ada);
    exitOf(*c);
  }
  srv.reset();  // every connection finished
  // The panel's threads write to these lines as well, so they are read under the lock.
  std::lock_guard lk(logs.mu);
  // Proves that the failing case did write to the log; without this the search for the token could
  // pass on a log that never mentioned the request.
  bool logged = false;
  for (const auto& l : logs.lines) logged = logged || l.find("open the terminal stream") != std::string::npos;
  EXPECT_TRUE(logged) << "the failed opening is logged, without the token";
  for (const auto& l : logs.lines) EXPECT_EQ(l.find(token), std::string::npos) << l;
}

// Counts the entries of a directory, leaving out names that start with a dot; a directory that
// cannot be opened counts as 0. For this process's own descriptors the one held by opendir is
// included, the same on every call, so differences stay right.
int count(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Processes whose parent is pid (a shell not reaped would stay as one).
int children(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (auto e = ::readdir(d)) {
      // In /proc only the directories named by a number are processes.
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      std::getline(in, line);
      // The command name stands in brackets and may itself hold blanks or brackets, so the fields
      // are counted from the last closing one.
      auto close = line.rfind(')');
      // A process that ended since it was listed gives an empty line and is passed over.
      if (close == std::string::npos) continue;
      // Skips the bracket and the blank after it: from "42 (sh) S 7" this leaves "S 7", the state
      // and then the parent.
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == pid) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Lists each open descriptor with what it points to, for the message when the count in the last
// test is too high.
std::string fds() {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (auto e = ::readdir(d)) {
      // readlink writes no end mark, so the buffer starts as zeros and its last byte is never
      // offered.
      char buf[256] = {0};
      if (::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), buf, sizeof buf - 1) > 0)
        out += std::string(e->d_name) + " " + buf + "\n";
    }
    ::closedir(d);
  }
  return out;
}

// Terminals opened and closed in a loop leave no thread or descriptor
// behind, in the panel or in the stand-in (whose shells are reaped).
TEST_F(BridgeTest, OpenAndCloseLeavesNothingBehind) {
  auto simFds = "/proc/" + std::to_string(sim.process().pid()) + "/fd";
  auto simTasks = "/proc/" + std::to_string(sim.process().pid()) + "/task";
  // Opens one terminal, sees it answer and ends it: odd numbers through the kill message, even
  // ones by closing the socket, so both ways are tried equally often.
  auto one = [&](int i) {
    auto c = open(ada);
    ASSERT_EQ(c->status(), 101);
    c->text(R"({"d":"echo n)" + std::to_string(i) + R"(\n"})");
    ASSERT_TRUE(c->waitOutput("n" + std::to_string(i)));
    if (i % 2) c->text(R"({"k":true})");
    else c->close();
    ASSERT_TRUE(c->waitClosed());
  };
  for (int i = 0; i < 20; ++i) one(i);  // the database pool and the agent client reach their size
  auto settle = [&] {
    std::this_thread::sleep_for(300ms);
    return std::array<int, 4>{count("/proc/self/task"), count("/proc/self/fd"), count(simTasks), count(simFds)};
  };
  auto before = settle();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) one(i);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  auto after = settle();
  // Measures again for up to 20 rounds while something is still winding down. The panel's own
  // descriptors, at index 1, are not waited for, because they are allowed to end slightly higher.
  for (int i = 0; i < 20 && (after[0] != before[0] || after[2] != before[2] || after[3] != before[3]); ++i)
    after = settle();
  std::printf("200 terminals in %lld ms; panel threads %d -> %d, descriptors %d -> %d; stand-in threads %d -> %d, "
              "descriptors %d -> %d\n",
              static_cast<long long>(ms), before[0], after[0], before[1], after[1], before[2], after[2], before[3],
              after[3]);
  // Threads and the stand-in's descriptors come back exactly. The panel's
  // may be one or two more: its database pool and the agent client keep
  // idle connections, and one more is opened when two requests overlap (a
  // leak per terminal would be 200).
  EXPECT_EQ(after[0], before[0]);
  // On failure the open descriptors are listed, which shows what kind of them was left.
  EXPECT_LE(after[1], before[1] + 2) << fds();
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(after[3], before[3]);
  EXPECT_EQ(children(sim.process().pid()), 0) << "every shell is reaped";
  // The 20 warm-up terminals and the 200 measured ones, each with one opening and one closing
  // entry.
  EXPECT_EQ(audits("shell.open").size(), 220u);
  EXPECT_EQ(audits("shell.close").size(), 220u);
}

}  // namespace
}  // namespace paneltest
