/*
 * Runs tables of byte strings through the path cleaner, the two leaf-name checks and the download
 * header builder, and compares each answer with exact text. Refusal takes three forms: Clean
 * throws, which a helper turns into a marker so that one table holds both outcomes; leafProblem
 * returns a sentence for the user; safeBase returns an empty string. Names that leafProblem
 * accepts are also passed to valid() below a directory, which ties the two sets of rules together.
 * The tests share no changing state and can run in any order.
 */
#include "files/files.h"

#include <gtest/gtest.h>

#include <string>

using namespace velqor;
using namespace velqor::files;

namespace {

const std::string kRefused = "<refused>";

std::string cleaned(const std::string& p) {
  try {
    return Clean(p);
  } catch (const Error& e) {
    // Both the kind of error and its exact text are pinned. These checks record a failure without
    // leaving the function, so the marker still reaches the table.
    EXPECT_TRUE(is(e, ErrInvalidPath));
    EXPECT_STREQ(e.what(), "invalid path");
    return kRefused;
  }
}

TEST(Clean, Cases) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "."},
      {"./", "."},
      {"a//b/", "a/b"},
      {"/etc/passwd", "etc/passwd"},
      {"/public_html/x", "public_html/x"},
      {"...", "..."},
      {"./a/./b", "a/b"},
      {"..", kRefused},
      {"a/../b", kRefused},
      {"a/b/..", kRefused},
      {"../x", kRefused},
      {std::string("a\0b", 3), kRefused},
      {std::string(255, 'x'), std::string(255, 'x')},
      {std::string(256, 'x'), kRefused},
      {"a\tb", kRefused},
      {"a\nb", kRefused},
      {"a\x7f", kRefused},
      {"\xc2\x85", "\xc2\x85"},  // U+0085 passes
      {"a\xff", "a\xff"},        // a lone byte that is not UTF-8 passes
  };
  for (const auto& c : cases) EXPECT_EQ(cleaned(c.in), c.want) << "Clean(" << c.in << ")";
}

TEST(Clean, LengthLimit) {
  // 16 parts of 255 bytes and their slashes: 4,095 bytes; one more byte makes 4,096.
  std::string p;
  for (int i = 0; i < 16; ++i) p += (i ? "/" : "") + std::string(255, 'a');
  p += "/";
  ASSERT_EQ(p.size(), 4096u);
  // The input has 4,096 bytes, but its last slash goes in cleaning and 4,095 remain. With "b"
  // added that slash stays and the result is too long.
  EXPECT_NE(cleaned(p), kRefused);
  EXPECT_EQ(cleaned(p + "b"), kRefused);
}

TEST(LeafProblem, Cases) {
  const std::string slashes = "Enter a name without slashes (up to 255 characters).";
  const std::string control = "Enter a name without control characters such as tabs or line breaks.";
  struct {
    std::string in, want;
  } cases[] = {
      {"x", ""},
      {"...", ""},
      {std::string(255, 'n'), ""},
      {"na\xc3\xafve \xff", ""},
      {"", slashes},
      {".", slashes},
      {"..", slashes},
      {"a/b", slashes},
      {"a\\b", slashes},
      {std::string("a\0", 2), slashes},
      {std::string(256, 'n'), slashes},
      {"a\nb", control},
      {"a\tb", control},
      {"a\x7f", control},
  };
  for (const auto& c : cases) EXPECT_EQ(leafProblem(c.in), c.want) << "leafProblem(" << c.in << ")";
  // Whatever it accepts, the path rules accept too.
  for (const auto& c : cases) {
    if (c.want.empty()) {
      EXPECT_TRUE(valid("dir/" + c.in)) << c.in;
    }
  }
}

TEST(SafeBase, Cases) {
  // Both kinds of slash separate parts, and trailing ones are dropped first. What remains must
  // still be a valid name: an overlong one gives "" and is not cut short.
  struct {
    std::string in, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"C:\\Users\\me\\report.pdf", "report.pdf"},
      {"..\\..\\x", "x"},
      {"dir/", "dir"},
      {"a/b/c.txt", "c.txt"},
      {"", ""},
      {"..", ""},
      {".", ""},
      {"/", ""},
      {"///", ""},
      {std::string(256, 'f'), ""},
      {std::string(255, 'f'), std::string(255, 'f')},
      {std::string("a\0b", 3), ""},
      {"line\nbreak.txt", ""},
      {"tab\there", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safeBase(c.in), c.want) << "safeBase(" << c.in << ")";
}

TEST(ContentDisposition, Cases) {
  // The quoted name gets underscores where the encoded one gets percent escapes. "a\r\nb" becomes
  // a__b and a%0D%0Ab, so a name cannot start a new header line.
  struct {
    std::string in, ascii, enc;
  } cases[] = {
      {"report.2026.txt", "report.2026.txt", "report.2026.txt"},
      {"na\xc3\xafve;1.txt", "na_ve_1.txt", "na%C3%AFve%3B1.txt"},
      {"say \"hi\".txt", "say _hi_.txt", "say%20%22hi%22.txt"},
      {"back\\slash", "back_slash", "back%5Cslash"},
      {"a\r\nb", "a__b", "a%0D%0Ab"},
      {"del\x7f", "del_", "del%7F"},
      {"\xe2\x82\xac 5", "_ 5", "%E2%82%AC%205"},           // one underscore per character
      {"\xf0\x9f\x93\x81.zip", "_.zip", "%F0%9F%93%81.zip"},  // four bytes, one character
      {"bad\xff\xfe", "bad__", "bad%FF%FE"},                  // each stray byte counts alone
      {"a$&+:=@~-_.b", "a$&+:=@~-_.b", "a$&+:=@~-_.b"},
      {"q?#%/,", "q?#%/,", "q%3F%23%25%2F%2C"},
      {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contentDisposition(c.in), "attachment; filename=\"" + c.ascii + "\"; filename*=UTF-8''" + c.enc)
        << c.in;
}

}  // namespace
