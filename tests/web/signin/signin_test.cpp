// Sign-in through the whole chain: the form token, the browser check, the
// rate limiter, wrong and unknown logins, the second step, sign-out, and the
// administrator's terminal reset.
#include <algorithm>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <pqxx/pqxx>
#include <thread>

#include "client/client.h"
#include "web/panel.h"

using namespace paneltest;

namespace {

struct SignIn : Panel {};

// RFC 6238 with SHA-1, 30-second steps, 6 digits, written out here so the
// panel's own code is not checking itself.
std::string totpCode(const std::string& base32, std::chrono::system_clock::time_point t) {
  std::string key;
  int bits = 0, acc = 0;
  for (char ch : base32) {
    const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    const char* p = std::strchr(alpha, ch);
    if (!p || !ch) continue;
    acc = (acc << 5) | int(p - alpha);
    bits += 5;
    if (bits >= 8) {
      key.push_back(char((acc >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  uint64_t step = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() / 30;
  unsigned char msg[8];
  for (int i = 7; i >= 0; i--, step >>= 8) msg[i] = static_cast<unsigned char>(step & 0xFF);
  unsigned char md[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), msg, 8, md, &len);
  int off = md[19] & 0x0F;
  uint32_t bin = (uint32_t(md[off] & 0x7F) << 24) | (uint32_t(md[off + 1]) << 16) | (uint32_t(md[off + 2]) << 8) |
                 uint32_t(md[off + 3]);
  char out[8];
  std::snprintf(out, sizeof out, "%06u", bin % 1000000);
  return out;
}

std::vector<std::string> auditActions(const std::string& dsn, const std::string& where = "true") {
  pqxx::connection c(dsn);
  pqxx::nontransaction tx(c);
  std::vector<std::string> out;
  for (const auto& row : tx.exec("SELECT action || ' ' || target_id || ' ' || coalesce(host(ip), '-') || ' ' || "
                                 "details::text FROM audit_log WHERE " + where + " ORDER BY id"))
    out.push_back(row[0].as<std::string>());
  return out;
}

}  // namespace

TEST_F(SignIn, FormTokenAndOriginComeFirst) {
  auto s = server();
  user("alice", "customer", {.password = kPass});
  auto b = open(*s);
  struct Case {
    std::string name;
    std::string cookie;  // the velqor_csrf cookie sent ("" for none)
    std::string field;   // the _csrf field posted
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"no cookie", "", b.form, {}},
      {"field differs", b.form, b.form.substr(0, 42) + "x", {}},
      {"empty cookie and field", "", "", {{"Cookie", "velqor_csrf="}}},
      {"cross-site fetch", b.form, b.form, {{"Sec-Fetch-Site", "cross-site"}}},
      {"foreign origin", b.form, b.form, {{"Origin", "https://evil.test"}}},
  };
  for (const auto& c : cases) {
    Browser x = b;
    x.form = c.cookie;
    auto r = login(*s, x, {{"_csrf", c.field}, {"pow", b.pow}, {"pow_n", solve(b.pow)}, {"login", "alice"},
                          {"password", kPass}}, c.headers);
    EXPECT_EQ(r.code, 403) << c.name;
    // The styled error page, not a bare text.
    EXPECT_EQ(r.header.get("Content-Type"), "text/html; charset=utf-8") << c.name;
    EXPECT_NE(r.body.find("invalid or missing CSRF token; reload the page and try again"), std::string::npos) << c.name;
    EXPECT_NE(r.body.find("<main"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(auditActions(dsn).empty());

  // The pre-sign-in cookie: a short one is replaced, a full one survives.
  auto r = call(*s, "GET", "/login", "", {{"Cookie", "velqor_csrf=" + std::string(31, 'a')}});
  auto set = cookieOf(r.header, "velqor_csrf");
  EXPECT_TRUE(RE2::FullMatch(set, R"(velqor_csrf=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; SameSite=Strict)")) << set;
  r = call(*s, "GET", "/login", "", {{"Cookie", "velqor_csrf=" + b.form}});
  EXPECT_EQ(cookieOf(r.header, "velqor_csrf"), "");
  EXPECT_NE(r.body.find("name=\"_csrf\" value=\"" + b.form + "\""), std::string::npos);
}

TEST_F(SignIn, BrowserCheckIsRequired) {
  auto s = server();
  user("alice", "customer", {.password = kPass});
  auto b = open(*s);
  const std::string answer = solve(b.pow);
  struct Case {
    std::string name, pow, n;
  } cases[] = {
      {"no answer", b.pow, ""},
      {"wrong answer", b.pow, answer == "0" ? "1" : "0"},
      {"no challenge", "", answer},
  };
  for (const auto& c : cases) {
    auto r = login(*s, b, {{"_csrf", b.form}, {"pow", c.pow}, {"pow_n", c.n}, {"login", "alice"}, {"password", kPass}});
    EXPECT_EQ(r.code, 400) << c.name;
    EXPECT_NE(r.body.find("The browser check did not pass. Allow JavaScript for this page and try again."),
              std::string::npos)
        << c.name;
  }
  EXPECT_TRUE(logs.has("msg=\"panel login failed\" ip=192.0.2.1 login=\"browser check\""));
  // Solved once, accepted once.
  EXPECT_EQ(signIn(*s, b, "alice", kPass).code, 303);
  auto again =
      login(*s, b, {{"_csrf", b.form}, {"pow", b.pow}, {"pow_n", answer}, {"login", "alice"}, {"password", kPass}});
  EXPECT_EQ(again.code, 400);
}

TEST_F(SignIn, WrongPasswordAndUnknownLoginLookAlike) {
  user("alice", "customer", {.password = kPass});
  auto off = user("olga", "customer", {.password = kPass});
  st->SetUserActive(ctx, off, false);
  auth::VerifyPassword("warm", auth::DummyHash());  // the dummy hash is made on first use

  // The answers differ only in the fresh challenge.
  auto normalise = [](std::string body) {
    RE2::GlobalReplace(&body, R"([0-9a-f]{24}\.[0-9]+:[0-9a-f]{64}:[0-9]+:[0-9a-f]{64})", "CHALLENGE");
    RE2::GlobalReplace(&body, R"(name="_csrf" value="[A-Za-z0-9_-]+")", "FORM-TOKEN");  // one per browser
    RE2::GlobalReplace(&body, R"(name="login" value="[^"]*")", "TYPED-LOGIN");  // what each typed, kept
    return body;
  };
  struct Case {
    std::string name, login, password;
  } cases[] = {
      {"wrong password", "  alice ", "wrong password!"},
      {"unknown login", "nobody", kPass},
      {"inactive account, right password", "olga", kPass},
  };
  // Four rounds, each on a fresh panel (so the limiter never blocks), each
  // case timed beside one plain check of a panel hash; the fastest of each
  // counts, as other tests share the machine.
  std::string first;
  std::vector<double> seconds(std::size(cases), 1e9);
  double one = 1e9;
  for (int round = 0; round < 4; round++) {
    auto s = server();
    auto b = open(*s);
    for (size_t i = 0; i < std::size(cases); i++) {
      const auto& c = cases[i];
      auto t0 = std::chrono::steady_clock::now();
      auth::VerifyPassword("x", auth::DummyHash());
      one = std::min(one, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      const std::string n = solve(b.pow);
      t0 = std::chrono::steady_clock::now();
      auto r = login(*s, b, {{"_csrf", b.form}, {"pow", b.pow}, {"pow_n", n}, {"login", c.login}, {"password", c.password}});
      seconds[i] = std::min(seconds[i], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      auto at = r.body.find("data-pow=\"");
      b.pow = r.body.substr(at + 10, r.body.find('"', at + 10) - at - 10);
      EXPECT_EQ(r.code, 401) << c.name;
      EXPECT_NE(r.body.find("Wrong user name or password."), std::string::npos) << c.name;
      EXPECT_EQ(cookieOf(r.header, "velqor_session"), "") << c.name;
      if (first.empty()) first = normalise(r.body);
      EXPECT_EQ(normalise(r.body), first) << c.name;
    }
  }
  // Every answer costs a check of a panel hash: none is answered early. Load
  // from other tests only makes answers slower, so the lower bound is firm;
  // the comparison among the cases only catches one costing several checks
  // more than another, since parallel hashing can slow a round several-fold.
  double fastest = *std::min_element(seconds.begin(), seconds.end());
  for (size_t i = 0; i < seconds.size(); i++) {
    EXPECT_GT(seconds[i], one * 0.5) << cases[i].name;
    EXPECT_LT(seconds[i], fastest * 6 + 0.1) << cases[i].name;
  }
  std::printf("one hash check %.3f s; wrong password %.3f s, unknown login %.3f s, inactive %.3f s\n", one, seconds[0],
              seconds[1], seconds[2]);

  auto audits = auditActions(dsn);
  audits.resize(3);  // the first round's
  EXPECT_EQ(audits, (std::vector<std::string>{"login.failed alice 192.0.2.1 {}", "login.failed nobody 192.0.2.1 {}",
                                              "login.failed olga 192.0.2.1 {}"}));
  EXPECT_TRUE(logs.has("level=WARN msg=\"panel login failed\" ip=192.0.2.1 login=alice"));
}

TEST_F(SignIn, LimiterBlocksAfterEightFailures) {
  auto s = server();
  user("alice", "customer", {.password = kPass});
  user("bob", "customer", {.password = kPass});
  const std::string other = "198.51.100.7", third = "203.0.113.9";
  for (int i = 0; i < 8; i++) {
    auto b = open(*s);
    EXPECT_EQ(signIn(*s, b, "Alice", "wrong").code, 401);
  }
  auto b = open(*s);
  auto r = signIn(*s, b, "alice", kPass);
  EXPECT_EQ(r.code, 429);
  EXPECT_NE(r.body.find("Too many failed attempts. Try again in a few minutes."), std::string::npos);
  // The same login from elsewhere is blocked too; another login from elsewhere is not.
  b = open(*s, other);
  EXPECT_EQ(signIn(*s, b, "ALICE", kPass).code, 429);
  b = open(*s, other);
  EXPECT_EQ(signIn(*s, b, "bob", kPass).code, 303);
  // Eight failures from one address block every login from it.
  for (int i = 0; i < 8; i++) {
    b = open(*s, third);
    EXPECT_EQ(signIn(*s, b, "nobody" + std::to_string(i), "x").code, 401);
  }
  b = open(*s, third);
  EXPECT_EQ(signIn(*s, b, "bob", kPass).code, 429);
  // Blocked attempts are neither counted nor audited.
  EXPECT_EQ(auditActions(dsn, "action = 'login.failed'").size(), 16u);
}

// Parallel guesses for one account: each is counted before its password is
// checked, so no more than the allowance are checked.
TEST_F(SignIn, ParallelGuessesCheckAtMostTheAllowance) {
  auto s = server();
  user("alice", "customer", {.password = kPass});
  std::vector<Browser> browsers;
  for (int i = 0; i < 40; i++) browsers.push_back(open(*s));
  std::vector<Result> answers(40);
  std::vector<std::string> answersPow(40);
  for (int i = 0; i < 40; i++) answersPow[i] = solve(browsers[i].pow);
  std::atomic<int> ready{0};
  std::vector<std::thread> guesses;
  for (int i = 0; i < 40; i++) {
    guesses.emplace_back([&, i] {
      ready++;
      while (ready.load() < 40) std::this_thread::yield();
      answers[i] = login(*s, browsers[i], {{"_csrf", browsers[i].form}, {"pow", browsers[i].pow},
                                          {"pow_n", answersPow[i]}, {"login", "alice"},
                                          {"password", i == 39 ? kPass : "guess " + std::to_string(i)}});
    });
  }
  for (auto& t : guesses) t.join();
  int checked = 0, blocked = 0;
  for (const auto& r : answers) {
    if (r.code == 429) blocked++;
    else checked++;
  }
  EXPECT_LE(checked, 8);
  EXPECT_EQ(checked + blocked, 40);
  std::printf("40 parallel guesses: %d checked, %d refused\n", checked, blocked);
}

// Every spelling that reaches an account counts on its one key: its user
// name and its address, in any case the database folds. Logins with control
// characters reach nothing, and a huge login is kept only in part.
TEST_F(SignIn, EverySpellingOfAnAccountSharesItsCount) {
  auto s = server();
  user("alice", "customer", {.password = kPass});
  const std::string spellings[] = {"alice", "ALICE", "AL\xc4\xb0" "CE", "alice@x.test", "Alice@X.Test",
                                   "al\xc4\xb0" "ce@x.test", "alIce", "ALICE@x.test"};
  for (size_t i = 0; i < std::size(spellings); i++) {
    auto b = open(*s, "198.51.100." + std::to_string(i + 1));
    EXPECT_EQ(signIn(*s, b, spellings[i], "wrong").code, 401) << i;
  }
  auto b = open(*s, "198.51.100.100");
  auto blocked = signIn(*s, b, "alice@x.test", kPass);
  EXPECT_EQ(blocked.code, 429);
  // The refused login stays in its field, marked with the error.
  EXPECT_NE(blocked.body.find("name=\"login\" value=\"alice@x.test\""), std::string::npos);
  EXPECT_NE(blocked.body.find("aria-invalid=\"true\" aria-describedby=\"signin-error\""), std::string::npos);
  EXPECT_NE(blocked.body.find("id=\"signin-error\""), std::string::npos);

  // A NUL would be cut by the driver: "bob\0x" would reach bob.
  user("bob", "customer", {.password = kPass});
  b = open(*s, "203.0.113.50");
  EXPECT_EQ(signIn(*s, b, std::string("bob\0x", 5), kPass).code, 401);
  b = open(*s, "203.0.113.51");
  EXPECT_EQ(signIn(*s, b, std::string(100000, 'z'), kPass).code, 401);
  auto audits = auditActions(dsn, "action = 'login.failed' AND ip = '203.0.113.51'");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0], "login.failed " + std::string(auth::kMaxLoginBytes, 'z') + " 203.0.113.51 {}");
  EXPECT_EQ(auditActions(dsn, "action = 'login.failed' AND ip = '203.0.113.50'"),
            (std::vector<std::string>{"login.failed bob?x 203.0.113.50 {}"}));
  b = open(*s, "203.0.113.52");
  EXPECT_EQ(signIn(*s, b, "bob", kPass).code, 303);
}

TEST_F(SignIn, SessionAndSignOut) {
  auto s = server();
  auto id = user("alice", "customer", {.password = kPass});
  // A legacy hash signs in and is replaced by a panel hash.
  {
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    tx.exec_params0("UPDATE users SET password_hash = $1 WHERE id = $2::uuid", kSha512Crypt, id);
  }
  auto b = open(*s);
  auto r = signIn(*s, b, "ALICE@x.test", "legacy-password");
  ASSERT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/");
  auto set = cookieOf(r.header, "velqor_session");
  EXPECT_TRUE(RE2::PartialMatch(set, R"(^velqor_session=[A-Za-z0-9_-]{43}; Path=/; Expires=[^;]+; HttpOnly; SameSite=Lax$)"))
      << set;
  EXPECT_TRUE(st->UserByID(ctx, id).PasswordHash.starts_with("$argon2id$"));
  const std::string tok = set.substr(15, 43);
  auto sess = st->SessionByHash(ctx, sha(tok));
  EXPECT_EQ(sess.UserID, id);
  auto left = std::chrono::duration_cast<std::chrono::minutes>(sess.ExpiresAt - std::chrono::system_clock::now());
  EXPECT_NEAR(left.count(), 12 * 60, 2);
  EXPECT_EQ(call(*s, "GET", "/", "", {{"Cookie", "velqor_session=" + tok}}).code, 200);

  // Sign-out needs the session's form token, then ends the session.
  auto cookie = std::pair<std::string, std::string>{"Cookie", "velqor_session=" + tok};
  EXPECT_EQ(call(*s, "POST", "/logout", "_csrf=x", {cookie}).code, 403);
  r = call(*s, "POST", "/logout", "_csrf=" + csrf(tok), {cookie});
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/login");
  EXPECT_TRUE(cookieOf(r.header, "velqor_session").starts_with("velqor_session=; Path=/; Max-Age=0"));
  EXPECT_THROW(st->SessionByHash(ctx, sha(tok)), std::exception);
  r = call(*s, "GET", "/", "", {cookie});
  EXPECT_EQ(r.code, 303);
  EXPECT_EQ(r.header.get("Location"), "/login");
  EXPECT_EQ(auditActions(dsn), (std::vector<std::string>{"login.ok " + id + " 192.0.2.1 {}",
                                                         "logout " + id + " 192.0.2.1 {}"}));
}

TEST_F(SignIn, SecondStepWithinFiveAttempts) {
  const std::string secret = auth::NewTOTPSecret();
  auto id = user("alice", "customer", {.password = kPass});
  auto box = std::make_shared<secrets::Box>(secrets::NewBox(std::string(32, 'k')));
  auto s = server({}, {.sealer = box});
  auto codes = enableTOTP(id, box->Seal(secret, "totp:" + id), 3);

  // The password alone makes no session: it opens the code form.
  auto b = open(*s);
  auto r = signIn(*s, b, "alice", kPass);
  ASSERT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("Two-factor code"), std::string::npos);
  EXPECT_EQ(cookieOf(r.header, "velqor_session"), "");
  auto ch = cookieOf(r.header, "velqor_2fa");
  EXPECT_TRUE(RE2::FullMatch(ch, R"(velqor_2fa=[A-Za-z0-9_-]{43}; Path=/; Max-Age=300; HttpOnly; SameSite=Strict)"))
      << ch;
  b.challenge = ch.substr(11, 43);

  // Four wrong codes are answered on the code form, the fifth ends the challenge.
  const char* wrong[] = {"000000", "12 34 56", "not-a-code", "abcd-efgh-jkmn", "999999"};
  for (int i = 0; i < 5; i++) {
    r = code(*s, b, wrong[i]);
    EXPECT_EQ(r.code, 401) << i;
    if (i < 4) {
      EXPECT_NE(r.body.find("That code is not right."), std::string::npos) << i;
    } else {
      EXPECT_NE(r.body.find("Too many wrong codes. Sign in again."), std::string::npos);
      EXPECT_TRUE(cookieOf(r.header, "velqor_2fa").starts_with("velqor_2fa=; Path=/; Max-Age=0"));
    }
  }
  r = code(*s, b, totpCode(secret, std::chrono::system_clock::now()));
  EXPECT_EQ(r.code, 401);
  EXPECT_NE(r.body.find("The sign-in expired or had too many wrong codes. Start again."), std::string::npos);
  EXPECT_TRUE(logs.has("level=WARN msg=\"panel login failed\" ip=192.0.2.1 login=alice"));

  // A TOTP code computed here passes; the same code does not pass twice.
  const std::string now = totpCode(secret, std::chrono::system_clock::now());
  b = open(*s, "198.51.100.1");
  b.challenge = cookieOf(signIn(*s, b, "alice", kPass).header, "velqor_2fa").substr(11, 43);
  r = code(*s, b, now.substr(0, 3) + " " + now.substr(3));
  ASSERT_EQ(r.code, 303);
  EXPECT_NE(cookieOf(r.header, "velqor_session"), "");
  b = open(*s, "198.51.100.2");
  b.challenge = cookieOf(signIn(*s, b, "alice", kPass).header, "velqor_2fa").substr(11, 43);
  r = code(*s, b, now);
  EXPECT_EQ(r.code, 401);
  EXPECT_NE(r.body.find("That code is not right."), std::string::npos);

  // A recovery code typed in capitals with blanks around it; the flash counts what is left.
  struct Case {
    std::string typed;
    std::string flash;
  } cases[] = {
      {"  " + str::toUpper(codes[0]) + " ", "2 recovery codes are"},
      {codes[1], "1 recovery code is"},
  };
  for (const auto& c : cases) {
    b = open(*s, "198.51.100.3");
    b.challenge = cookieOf(signIn(*s, b, "alice", kPass).header, "velqor_2fa").substr(11, 43);
    r = code(*s, b, c.typed);
    ASSERT_EQ(r.code, 303) << c.typed;
    EXPECT_EQ(flashOf(r.header), "error|You signed in with a recovery code. " + c.flash +
                                     " left; set up your authenticator again on the account page.");
  }
  // Without the challenge cookie.
  b.challenge.clear();
  r = code(*s, b, codes[2]);
  EXPECT_EQ(r.code, 401);
  EXPECT_NE(r.body.find("The sign-in took too long. Start again."), std::string::npos);

  EXPECT_EQ(auditActions(dsn, "action LIKE 'login.%' AND action <> 'login.2fa_failed'"),
            (std::vector<std::string>{"login.ok " + id + " 198.51.100.1 {\"second_factor\": \"totp\"}",
                                      "login.ok " + id + " 198.51.100.3 {\"second_factor\": \"recovery\"}",
                                      "login.ok " + id + " 198.51.100.3 {\"second_factor\": \"recovery\"}"}));
  EXPECT_EQ(auditActions(dsn, "action = 'login.2fa_failed'").size(), 6u);
}

namespace {
// An agent that answers only when the test lets it, and then fails.
struct SlowAgent : client::Daemon {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::string op;
  nlohmann::json payload;
  std::unique_ptr<client::Reader> BackupFile(const Context&, const std::string&, const std::string&,
                                             const std::string&) override {
    return nullptr;
  }
  nlohmann::json Call(const Context& ctx, const std::string& o, const nlohmann::json& p) override {
    std::unique_lock lk(mu);
    op = o;
    payload = p;
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return release || ctx.done(); });
    throw Error("cannot reach velqord");
  }
  client::DownloadReply Download(const Context&, const client::Query&) override { return {}; }
  std::unique_ptr<client::Reader> DumpDatabase(const Context&, const std::string&, const std::string&) override {
    return nullptr;
  }
  std::unique_ptr<client::Conn> Shell(const Context&, const std::string&) override { return nullptr; }
  int64_t Upload(const Context&, const client::Query&, client::Reader&, int64_t) override { return 0; }
};
}  // namespace

TEST_F(SignIn, AdministratorSignInDoesNotWaitForTheTerminalReset) {
  auto agent = std::make_shared<SlowAgent>();
  web::Config cfg;
  cfg.Version = "v0.1.12";
  auto s = web::New(st, agent, nullptr, logs.logger, cfg);
  user("root", "admin", {.password = kPass});
  auto b = open(*s);
  EXPECT_EQ(signIn(*s, b, "root", kPass).code, 303);  // while the agent still holds the call
  EXPECT_FALSE(logs.has("terminal reset at sign-in"));
  {
    std::lock_guard lk(agent->mu);
    agent->release = true;
  }
  agent->cv.notify_all();
  for (int i = 0; i < 100 && !logs.has("terminal reset at sign-in"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(logs.has("level=WARN msg=\"terminal reset at sign-in\" err=\"cannot reach velqord\""));
  std::lock_guard lk(agent->mu);
  EXPECT_EQ(agent->op, "shell.reset");
  EXPECT_EQ(agent->payload, (nlohmann::json{{"login", "root"}}));
}

TEST(Device, Labels) {
  struct {
    std::string ua, want;
  } cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 "
       "Edg/120.0",
       "Edge on Windows"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Mobile/15E148 "
       "Safari/604.1",
       "Safari on iPhone"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36",
       "Chrome on Android"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox on Linux"},
      {"curl/8.5.0", "curl"},
      {"", "Browser"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::device(c.ua), c.want) << c.ua;
}
