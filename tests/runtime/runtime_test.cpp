// The text forms of apps and containers: what users type and what it becomes.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "runtime/runtime.h"

using namespace velqor;
using runtime::Env;
using runtime::Volume;

namespace {

// The refusal's text, or "" when the call gave a result.
template <class F>
std::string refusal(F&& f) {
  // Only Error counts as a refusal. An exception of another type leaves the helper and fails the
  // test, so an unexpected failure cannot pass for a refused input.
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  // A call that succeeds by mistake still shows up, because the tables below expect a non-empty
  // text in each case.
  return "";
}

// Expected when a line has no = or only blanks before it. A name that is present but badly formed
// gets the other message, which quotes the name.
const std::string kFormat = "environment lines must look like KEY=value";

// Builds n lines with distinct names, V0 to V(n-1). Two calls overlap: names(100) + names(50) has
// 150 lines but 100 names, since V0 to V49 come again.
std::string names(int n) {
  std::string t;
  for (int i = 0; i < n; i++) t += "V" + std::to_string(i) + "=x\n";
  return t;
}

// A line is cut at its first =, so later ones belong to the value. The name loses the blanks on
// both sides, while the value keeps its leading blank and loses only trailing CRs: "  NAME =
// value" gives NAME and " value".
TEST(Env, ParsesWhatUsersType) {
  struct Case {
    const char* what;
    std::string text;
    Env want;
  } cases[] = {
      {"empty text", "", {}},
      {"blank lines only", "\n  \n\t\r\n", {}},
      {"later line wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"blanks around =", "  NAME = value", {{"NAME", " value"}}},
      {"= inside the value", "URL=postgres://u:p@h/d?x=1&y==", {{"URL", "postgres://u:p@h/d?x=1&y=="}}},
      {"CRLF as LF", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"every trailing CR", "A=1\r\r\n", {{"A", "1"}}},
      {"empty value", "EMPTY=", {{"EMPTY", ""}}},
      {"underscores and digits", "_x=1\nA_1=2", {{"_x", "1"}, {"A_1", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::parseEnv(c.text), c.want) << c.what;
  // The limit counts names, not lines.
  EXPECT_EQ(runtime::parseEnv(names(100) + names(50)).size(), 100u);
}

TEST(Env, RefusesLinesAndNames) {
  // The refused name follows in quotes. A CR inside it appears as backslash and r, so the message
  // stays on one line, while the bytes of a UTF-8 letter are shown as they are.
  const std::string name = "environment variable names are letters, digits and _, not beginning with a digit: ";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"=value", kFormat},
      {"no equals sign", kFormat},
      {"   =x", kFormat},
      {"A=1\nbroken", kFormat},
      // Names that would change a unit file or a container's environment.
      {"#A=1", name + "\"#A\""},
      {"A B=1", name + "\"A B\""},
      {"1A=1", name + "\"1A\""},
      {"A-B=1", name + "\"A-B\""},
      {"A\rB=1", name + "\"A\\rB\""},
      {"\xC3\xA4=1", name + "\"\xC3\xA4\""},
      {names(101), "at most 100 environment variables"},
      // A bad line wins over the count, and the first bad line decides.
      {names(101) + "x", kFormat},
      {"#A=1\nbroken", name + "\"#A\""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { runtime::parseEnv(c.text); }), c.want) << c.text;
  EXPECT_TRUE(runtime::validEnvName("PATH"));
  // An empty name is invalid here too, though parseEnv reports "=value" as a badly formed line and
  // not as a bad name.
  EXPECT_FALSE(runtime::validEnvName(""));
}

TEST(Env, TextIsSortedByBytesAndReadsBack) {
  // Byte order puts A (0x41) and B (0x42) before _ (0x5F) and b (0x62). The value of B begins with
  // a blank because reading back must keep it.
  Env env{{"b", "2"}, {"B", " two = 2"}, {"A", ""}, {"_", "x"}};
  EXPECT_EQ(runtime::envText(env), "A=\nB= two = 2\n_=x\nb=2\n");
  EXPECT_EQ(runtime::parseEnv(runtime::envText(env)), env);
  EXPECT_EQ(runtime::envText({}), "");
}

TEST(Lines, TrimmedWithoutBlanks) {
  // Blanks go only from the ends of a line, and lines with nothing left are dropped, so a argument
  // list typed with gaps gives no empty arguments.
  EXPECT_EQ(runtime::lines("  /usr/bin/node \n\n\t server.js\r\n  \n--port=3000"),
            (std::vector<std::string>{"/usr/bin/node", "server.js", "--port=3000"}));
  EXPECT_TRUE(runtime::lines(" \n\r\n\t").empty());
}

TEST(Volumes, Parses) {
  std::string sixteen;
  std::vector<Volume> want;
  for (int i = 0; i < 16; i++) {
    // The extra line break leaves a blank line after each entry: the text has twice as many lines
    // as volumes and still meets the limit of 16, so blank lines are not counted.
    sixteen += "d" + std::to_string(i) + ":/t" + std::to_string(i) + "\n\n";
    want.push_back({"d" + std::to_string(i), "/t" + std::to_string(i)});
  }
  EXPECT_EQ(runtime::parseVolumes(sixteen), want);
  // Blanks around the colon are trimmed from both paths. Two dots are refused only as a whole path
  // component, so a..b and /x..y pass, and a single dot names the home itself.
  EXPECT_EQ(runtime::parseVolumes(" data/db : /var/lib/data \n\n.:/srv\na..b:/x..y"),
            (std::vector<Volume>{{"data/db", "/var/lib/data"}, {".", "/srv"}, {"a..b", "/x..y"}}));
  EXPECT_TRUE(runtime::parseVolumes("").empty());
}

// Three refusals are told apart: a missing half or a target without a leading slash is a format
// error, a source that leaves the home is a relative-path error, and a forbidden character is a
// separator error. A second colon therefore counts as a forbidden character, not as bad format.
TEST(Volumes, Refuses) {
  const std::string format = "volumes must look like data/db:/var/lib/data, one per line";
  const std::string relative = "a volume source is a directory relative to the owner's home (no leading slash, no ..)";
  const std::string separator = "volume paths may not contain ':', ',', '\"' or control characters";
  std::string seventeen;
  // One entry over the limit, each with its own target. With "bad" appended, the format error is
  // expected instead, so a malformed line wins over the count.
  for (int i = 0; i < 17; i++) seventeen += "d:/t" + std::to_string(i) + "\n";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"data", format},
      {":/data", format},
      {"data:", format},
      {"data:var/lib", format},
      {"/etc:/data", relative},
      {"data/../../etc:/data", relative},
      {"..:/data", relative},
      // Mount options smuggled in through a path.
      {"data:/data:rw", separator},
      {"data:/data,readonly=false", separator},
      {"a,target=/etc:/data", separator},
      {"data:/da\"ta", separator},
      {"da\tta:/data", separator},
      {seventeen, "at most 16 volumes"},
      {seventeen + "bad", format},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { runtime::parseVolumes(c.text); }), c.want) << c.text;
}

// The result is the home plus the typed folder, with doubled slashes and single-dot components
// removed. Input that would leave just the home gives nullopt. Two dots are refused anywhere in
// the text, even in a..b, which is stricter than for volume paths.
TEST(Workdir, JoinedWithTheHome) {
  struct Case {
    std::string typed;
    std::optional<std::string> want;
  } cases[] = {
      {"app", "/home/ann/app"},
      {"app/", "/home/ann/app"},
      {"apps//web/./current", "/home/ann/apps/web/current"},
      {"my app", "/home/ann/my app"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"./.", std::nullopt},
      {"/app", std::nullopt},
      {"../bob", std::nullopt},
      {"app/..", std::nullopt},
      {"a..b", std::nullopt},
      // A line break would let the folder rewrite the agent's unit.
      {"app\nExecStartPre=/bin/sh", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::workdir("/home/ann", c.typed), c.want) << c.typed;
  // A slash at the end of the home must not be doubled in the result.
  EXPECT_EQ(runtime::workdir("/home/ann/", "app"), "/home/ann/app");
}

// A colon is a port when a slash follows later, as in localhost:5000/team/app, and otherwise
// begins the tag. A tag and a digest may stand together. The 129-character tag is one over the
// longest allowed.
TEST(Runtime, ImageReferences) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string image;
    bool ok;
  } cases[] = {
      {"nginx", true},
      {"nginx:1.27", true},
      {"library/nginx:1.27-alpine", true},
      {"ghcr.io/owner/app:latest", true},
      {"localhost:5000/team/app", true},
      {"registry.example.test:443/a_b/c__d/e--f.g:v1.0_rc", true},
      {"postgres@" + digest, true},
      {"postgres:16@" + digest, true},
      {"x\"><svg/onload=alert(1)>", false},
      {"Nginx", false},              // name components are lower-case
      {"nginx:", false},             // an empty tag
      {"nginx:-x", false},           // a tag begins with a word character
      {"nginx:" + std::string(129, 't'), false},
      {"/nginx", false},
      {"nginx/", false},
      {"a//b", false},
      {"nginx@sha256:abc", false},   // a digest is at least 32 hex digits
      {"nginx;rm", false},
      {"nginx$(id)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::imageReference(c.image), c.ok) << c.image;
}

}  // namespace
