/*
 * Checks the base library from the outside: error chains and their sentinels, cancellable
 * contexts, text and encoding helpers, log lines and command-line flags. Each test builds its own
 * objects, so the tests can run in any order; they share just the two constant sentinels. The text
 * and flag tests mostly walk a table with one loop and print the input on failure, so that a
 * failing row can be found. The context tests run on the real clock, so their limits leave wide
 * margins around the expected times.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/strings.h"

using namespace velqor;

namespace {
// Its text equals that of a plain error built in the first test, which shows that is() does not go
// by the text.
const Sentinel ErrTest{"not found"};
const Sentinel ErrOther{"other"};
}  // namespace

TEST(Errors, SentinelSurvivesWrapping) {
  Error bare(ErrTest);
  EXPECT_STREQ(bare.what(), "not found");
  Error detail(ErrTest, "user name or e-mail");
  EXPECT_STREQ(detail.what(), "not found: user name or e-mail");
  EXPECT_TRUE(is(detail, ErrTest));
  EXPECT_FALSE(is(detail, ErrOther));

  // wrapCurrent works on the exception being handled, so it is called inside the inner catch. The
  // error it returns is thrown from there and caught by the outer try, with the new text in front
  // of the old.
  try {
    try {
      throw detail;
    } catch (...) {
      throw Error::wrapCurrent("user \"bob\"");
    }
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "user \"bob\": not found: user name or e-mail");
    EXPECT_TRUE(is(e, ErrTest));
    EXPECT_NE(as<Error>(e), nullptr);
  }
  // A plain error with the sentinel's text is not the sentinel.
  EXPECT_FALSE(is(Error("not found"), ErrTest));
}

TEST(Errors, AsFindsTypeInChain) {
  struct Refusal : Error {
    int status;
    Refusal(int s) : Error("refused"), status(s) {}
  };
  try {
    try {
      throw Refusal(409);
    } catch (...) {
      throw Error::wrapCurrent("create site");
    }
  } catch (const std::exception& e) {
    // The caught object is the wrapper and not a Refusal itself, so the status can be reached only
    // by following the chain.
    auto r = as<Refusal>(e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 409);
  }
}

TEST(Context, CancelReachesChildrenAndWakesSleepers) {
  auto root = Context::background();
  auto parent = root.withCancel();
  // An hour is far beyond the length of the test, so only the parent's cancel can end this child.
  auto child = parent.withTimeout(std::chrono::hours(1));
  EXPECT_FALSE(child.done());
  std::thread t([&] {
    // The pause lets the main thread get into its sleep, so that the cancel has a sleeper to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    parent.cancel();
  });
  auto start = Context::Clock::now();
  // sleep returns false when the context ends before the time is up. Here that comes after about
  // 50 ms, well under the 2 s allowed and far from the 10 s asked for.
  EXPECT_FALSE(child.sleep(std::chrono::seconds(10)));
  EXPECT_LT(Context::Clock::now() - start, std::chrono::seconds(2));
  t.join();
  EXPECT_TRUE(child.done());
  // Cancelling goes down the chain only: the root the parent was made from stays usable.
  EXPECT_FALSE(root.done());
  EXPECT_THROW(child.check(), Error);
  // A child made after the cancel starts cancelled; a detached copy is free.
  EXPECT_TRUE(parent.withCancel().done());
  // child is already done here, so a copy that still hung on the chain would be done as well.
  EXPECT_FALSE(child.detached().done());
}

TEST(Context, DeadlineIsTheEarliestAlongTheChain) {
  auto a = Context::background().withTimeout(std::chrono::milliseconds(30));
  auto b = a.withTimeout(std::chrono::hours(1));
  // b asks for an hour but hangs on a, which ends after 30 ms, so b may not report anything later
  // than a's deadline.
  EXPECT_LE(*b.deadline(), *a.deadline());
  EXPECT_FALSE(b.sleep(std::chrono::seconds(5)));
  EXPECT_TRUE(b.done());
  try {
    b.check();
    FAIL();
  } catch (const Error& e) {
    // An expired deadline has a sentinel of its own, so a caller can tell it from a cancel.
    EXPECT_TRUE(is(e, ErrDeadlineExceeded));
  }
  // Nothing ends the background context, so the sleep runs its full time and returns true.
  EXPECT_TRUE(Context::background().sleep(std::chrono::milliseconds(1)));
}

// Request-local values: one per type, seen by copies and children, hidden by
// a newer value of the same type, not carried by a detached copy; setting a
// value keeps the cancellation it was set on.
TEST(Context, ValuesTravelWithCopiesAndChildren) {
  struct Req {
    int n;
  };
  auto root = Context::background().withCancel();
  EXPECT_EQ(root.value<Req>(), nullptr);
  auto a = root.withValue(std::make_shared<Req>(Req{1}));
  auto other = a.withValue(std::make_shared<std::string>("x"));
  // withValue returns a new context and leaves the one it was called on as it was.
  EXPECT_EQ(root.value<Req>(), nullptr);
  ASSERT_NE(other.value<Req>(), nullptr);
  EXPECT_EQ(other.value<Req>()->n, 1);
  EXPECT_EQ(*other.value<std::string>(), "x");
  // The value has to pass through two further layers, a deadline and a cancel, neither of which
  // knows of it.
  auto child = other.withTimeout(std::chrono::hours(1)).withCancel();
  EXPECT_EQ(child.value<Req>()->n, 1);
  auto copy = child;
  EXPECT_EQ(copy.value<Req>()->n, 1);
  EXPECT_EQ(child.withValue(std::make_shared<Req>(Req{2})).value<Req>()->n, 2);
  EXPECT_EQ(child.value<Req>()->n, 1);
  EXPECT_EQ(child.detached().value<Req>(), nullptr);
  EXPECT_EQ(child.detached().value<std::string>(), nullptr);
  // The cancel is made on the root, below which the values were set, so it must pass through the
  // value layers to reach a and child.
  root.cancel();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(child.done());
}

TEST(Strings, QuoteEscapesLikeTheMessagesNeed) {
  struct {
    std::string in, out;
  } cases[] = {
      {"Serve", R"("Serve")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable Unicode stays
      {"\xff", R"("\xff")"},              // invalid UTF-8
      {"\xc2\x85", R"("\u0085")"},        // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},    // zero-width space (format)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(str::quote(c.in), c.out) << c.in;
}

TEST(Strings, UTF8DecodesOnlyTheShortestFormOfAUnicodeCharacter) {
  // For e2 82 ac the character is (0x2 << 12) | (0x02 << 6) | 0x2c = 0x20ac, with a length of 3. A
  // refused input gives length 0, which keeps it apart from a NUL, whose length is 1.
  struct {
    std::string in;
    size_t len;  // 0: refused
    char32_t cp;
  } cases[] = {
      {"A", 1, 'A'},
      {std::string("\0", 1), 1, 0},
      {"\xc3\xa9", 2, 0xe9},
      {"\xe2\x82\xac", 3, 0x20ac},
      {"\xef\xbf\xbf", 3, 0xffff},
      {"\xf0\x9f\x98\x80", 4, 0x1f600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xc3\xa9x", 2, 0xe9},            // only the first character
      {"\x80", 0, 0},                    // a lone continuation byte
      {"\xc3", 0, 0},                    // cut short
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x98", 0, 0},
      {"\xc3(", 0, 0},                   // no continuation byte
      {"\xe2(\xac", 0, 0},
      {"\xc0\xaf", 0, 0},                // overlong
      {"\xc1\xbf", 0, 0},
      {"\xe0\x80\xaf", 0, 0},
      {"\xf0\x80\x80\xaf", 0, 0},
      {"\xed\xa0\x80", 0, 0},            // surrogate
      {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},        // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0, 0},    // five bytes
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    // Starts at a value no row expects, so the NUL row, which expects 0, passes only if the
    // decoder wrote to it.
    char32_t cp = 0xdead;
    EXPECT_EQ(str::decodeUTF8(c.in, 0, &cp), c.len) << str::quote(c.in);
    EXPECT_EQ(str::decodeUTF8(c.in, 0), c.len) << str::quote(c.in);
    if (c.len == 0) continue;
    EXPECT_EQ(cp, c.cp) << str::quote(c.in);
    std::string back;
    str::appendUTF8(back, c.cp);
    // The input is cut to the decoded length because one row has a further byte behind its
    // character.
    EXPECT_EQ(back, c.in.substr(0, c.len));
  }
  EXPECT_TRUE(str::validUTF8(""));
  EXPECT_TRUE(str::validUTF8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(str::validUTF8("caf\xc3"));
  EXPECT_FALSE(str::validUTF8("caf\xc3\xa9\xed\xa0\x80"));
}

TEST(Strings, UnicodeCaseAndSpace) {
  EXPECT_EQ(str::lowerText("J\xc3\x96RG \xce\xa3"), "j\xc3\xb6rg \xcf\x83");
  EXPECT_EQ(str::upperText("j\xc3\xb6rg"), "J\xc3\x96RG");
  // The literals are split because a hex escape takes in every hex digit after it: unsplit, the B
  // would become part of \xff.
  EXPECT_EQ(str::lowerText("A\xff" "B\xc3"), "a\xff" "b\xc3");  // bytes that are not UTF-8 stay
  for (char32_t c : {U' ', U'\t', U'\r', U'\u0085', U'\u00a0', U'\u1680', U'\u2007', U'\u2028', U'\u202f',
                     U'\u3000'})
    EXPECT_TRUE(str::unicodeSpace(c)) << static_cast<unsigned>(c);
  // Zero-width characters do not count as space, although some of them are easily taken for it.
  for (char32_t c : {U'a', U'\0', U'\u180e', U'\u200b', U'\u2060', U'\ufeff'})
    EXPECT_FALSE(str::unicodeSpace(c)) << static_cast<unsigned>(c);
}

TEST(Strings, CleanPath) {
  // The work is done on the text alone. In a/../../b the first .. cancels a and the second has
  // nothing left to cancel, so it stays: ../b. In an absolute path such a .. is dropped at the
  // root.
  struct {
    const char *in, *out;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"//a//b/", "/a/b"},   {"/a/./b/../c", "/a/c"},
      {"/../..", "/"},   {"a/../../b", "../b"}, {"/.//evil.com", "/evil.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(str::cleanPath(c.in), c.out) << c.in;
}

TEST(Strings, Base64RoundTripAndRejects) {
  // Lengths 0 to 6 cover each remainder of a division by 3, and so endings with no, one and two
  // padding signs.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string out;
    ASSERT_TRUE(str::base64Decode(str::base64Encode(s), out));
    EXPECT_EQ(out, s);
    ASSERT_TRUE(str::base64URLDecode(str::base64URLEncode(s), out));
    EXPECT_EQ(out, s);
  }
  std::string out;
  EXPECT_FALSE(str::base64Decode("Zm9v!", out));
  // h stands for 33, binary 100001. One byte needs only the upper two of those bits, and the lower
  // four are not zero; the accepted spelling of "f" is Zg==.
  EXPECT_FALSE(str::base64Decode("Zh==", out));  // non-zero trailing bits
  EXPECT_FALSE(str::base64URLDecode("Zm9v=", out));
  // 32 bytes are 256 bits, which take 43 characters of 6 bits; padding would make it 44.
  EXPECT_EQ(str::base64URLEncode(std::string(32, '\xff')).size(), 43u);
}

TEST(Strings, ParseInt64Bounds) {
  int64_t v;
  // The smallest value has no positive counterpart in 64 bits, so reading the digits as a positive
  // number and negating it would overflow.
  EXPECT_TRUE(str::parseInt64("-9223372036854775808", v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_TRUE(str::parseInt64("+9223372036854775807", v));
  EXPECT_FALSE(str::parseInt64("9223372036854775808", v));
  EXPECT_FALSE(str::parseInt64(" 1", v));
  EXPECT_FALSE(str::parseInt64("-", v));
  EXPECT_FALSE(str::parseInt64("99999999999999999999999", v));
}

TEST(Log, LineFormatQuotesWhatNeedsIt) {
  // With false as the last argument the line has no time field and can be compared whole. Values
  // that are empty or hold a space or an equals sign are quoted, so each field can be split off
  // again.
  auto line = log::formatLine(log::Level::Warn, "panel login failed",
                              {{"ip", "127.0.0.1"}, {"login", "bob smith"}, {"n", 3}, {"empty", ""}, {"eq", "a=b"}},
                              false);
  EXPECT_EQ(line, "level=WARN msg=\"panel login failed\" ip=127.0.0.1 login=\"bob smith\" n=3 empty=\"\" eq=\"a=b\"\n");
  std::string got;
  log::Logger l([&](std::string_view s) { got = s; });
  l.info("velqor-web started", {{"listen", "127.0.0.1:2087"}});
  // The time changes from run to run, so only the start and the rest of the line are compared.
  EXPECT_TRUE(got.starts_with("time=")) << got;
  EXPECT_NE(got.find(" level=INFO msg=\"velqor-web started\" listen=127.0.0.1:2087\n"), std::string::npos) << got;
}

TEST(Flags, ParsesTheClassicSyntax) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Result result;
    std::string name, err;
    int port;
    std::vector<std::string> rest;
  };
  // A name ends at the first equals sign, so -name=x=y gives x=y. A string flag takes the next
  // argument even if it starts with a dash, while a boolean does not: -v -name q still sets the
  // name. Flags end at the first plain argument, which is kept, or at --, which is dropped.
  Case cases[] = {
      {{}, FlagSet::Result::Ok, "def", "", 7, {}},
      {{"-name", "x"}, FlagSet::Result::Ok, "x", "", 7, {}},
      {{"-name=x=y"}, FlagSet::Result::Ok, "x=y", "", 7, {}},
      {{"--name", "-dash"}, FlagSet::Result::Ok, "-dash", "", 7, {}},
      {{"-name="}, FlagSet::Result::Ok, "", "", 7, {}},
      {{"-port", "0x10", "rest", "-name", "z"}, FlagSet::Result::Ok, "def", "", 16, {"rest", "-name", "z"}},
      {{"-", "-name", "z"}, FlagSet::Result::Ok, "def", "", 7, {"-", "-name", "z"}},
      {{"--", "-name", "z"}, FlagSet::Result::Ok, "def", "", 7, {"-name", "z"}},
      {{"-v", "-name", "q"}, FlagSet::Result::Ok, "q", "", 7, {}},
      {{"-nope"}, FlagSet::Result::Error, "def", "flag provided but not defined: -nope", 7, {}},
      {{"-name"}, FlagSet::Result::Error, "def", "flag needs an argument: -name", 7, {}},
      {{"-port", "abc"}, FlagSet::Result::Error, "def", "invalid value \"abc\" for flag -port: parse error", 7, {}},
      {{"-port", "99999999999"}, FlagSet::Result::Error, "def",
       "invalid value \"99999999999\" for flag -port: value out of range", 7, {}},
      {{"---x"}, FlagSet::Result::Error, "def", "bad flag syntax: ---x", 7, {}},
      {{"-v=maybe"}, FlagSet::Result::Error, "def", "invalid boolean value \"maybe\" for -v: parse error", 7, {}},
      {{"-h"}, FlagSet::Result::Help, "def", "", 7, {}},
      {{"--help"}, FlagSet::Result::Help, "def", "", 7, {}},
  };
  for (const auto& c : cases) {
    // A new set for each row, so that no value or leftover argument carries over from the row
    // before.
    FlagSet fs("test");
    std::string name;
    int port;
    bool v;
    fs.stringVar(&name, "name", "def", "a name");
    fs.intVar(&port, "port", 7, "a port");
    fs.boolVar(&v, "v", false, "verbose");
    std::string err;
    EXPECT_EQ(fs.parse(c.args, &err), c.result) << testing::PrintToString(c.args);
    EXPECT_EQ(err, c.err);
    // For the Error and Help rows only the result and the message are compared, not the variables.
    if (c.result == FlagSet::Result::Ok) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(fs.args(), c.rest);
    }
  }
}

TEST(Flags, UsageListsEveryFlagSortedWithDefaults) {
  FlagSet fs("migrate");
  std::string a, b;
  int n;
  // Registered out of order on purpose of the check: the listing must come out sorted by name. An
  // empty default is not shown, a text default is quoted and a number is not.
  fs.stringVar(&b, "db-dsn", "", "PostgreSQL connection string");
  fs.stringVar(&a, "cookie-secure", "auto", "auto, always or never");
  fs.intVar(&n, "panel-port", 2006, "the port");
  EXPECT_EQ(fs.usage(),
            "Usage of migrate:\n"
            "  -cookie-secure string\n    \tauto, always or never (default \"auto\")\n"
            "  -db-dsn string\n    \tPostgreSQL connection string\n"
            "  -panel-port int\n    \tthe port (default 2006)\n");
}
