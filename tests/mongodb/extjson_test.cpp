// The Extended JSON codec against libbson alone: what the writer gives for
// each type, that libbson's reader reads it back to the same bytes, the
// layout and the cuts of the pages, and the reader's refusals.
#include <gtest/gtest.h>

#include "mongodb/extjson.h"
#include "support/thrown.h"

using namespace velqor;
using namespace velqor::mongodb;

namespace {

// Reads a test's input through libbson directly, not through parse(), so the starting document
// does not depend on the reader these tests check. Text libbson refuses throws with libbson's
// reason, which fails the test that supplied it.
Bson canonical(const std::string& text) {
  bson_error_t err{};
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &err);
  if (!b) throw std::runtime_error(std::string("libbson refuses ") + text + ": " + err.message);
  // bson_new_from_json hands its result to the caller, so b has to be destroyed here. The returned
  // Bson outlives b, which works only as long as Bson(b) takes a copy of its own.
  Bson out(b);
  bson_destroy(b);
  return out;
}

// Runs f and returns the message of what it threw, or "" when nothing was thrown. Callers compare
// with a non-empty text, so a call that wrongly succeeds fails their check too.
std::string errorOf(auto f) {
  try {
    f();
  } catch (const std::exception& e) {
    // Non-fatal on purpose of the flow: even with the wrong error kind the message is still
    // returned and compared by the caller.
    EXPECT_TRUE(is(e, ErrInvalidInput)) << e.what();
    return e.what();
  }
  return "";
}

TEST(ExtJSON, EveryTypeBothModesAndBackThroughLibbson) {
  struct Case {
    const char* in;  // canonical, as libbson reads it
    const char* relaxed;
    const char* canonical;
  };
  const Case cases[] = {
      {R"({"v":{"$numberInt":"7"}})", R"({"v":7})", R"({"v":{"$numberInt":"7"}})"},
      {R"({"v":{"$numberLong":"3000000000"}})", R"({"v":3000000000})", R"({"v":{"$numberLong":"3000000000"}})"},
      {R"({"v":{"$numberDouble":"1.0"}})", R"({"v":1.0})", R"({"v":{"$numberDouble":"1.0"}})"},
      {R"({"v":{"$numberDouble":"0.1"}})", R"({"v":0.1})", R"({"v":{"$numberDouble":"0.1"}})"},
      {R"({"v":{"$numberDouble":"-0.0"}})", R"({"v":-0.0})", R"({"v":{"$numberDouble":"-0.0"}})"},
      {R"({"v":{"$numberDouble":"1e+300"}})", R"({"v":1e+300})", R"({"v":{"$numberDouble":"1e+300"}})"},
      {R"({"v":{"$numberDouble":"NaN"}})", R"({"v":{"$numberDouble":"NaN"}})", R"({"v":{"$numberDouble":"NaN"}})"},
      {R"({"v":{"$numberDouble":"-Infinity"}})", R"({"v":{"$numberDouble":"-Infinity"}})",
       R"({"v":{"$numberDouble":"-Infinity"}})"},
      {R"({"v":{"$numberDecimal":"1.50"}})", R"({"v":{"$numberDecimal":"1.50"}})", R"({"v":{"$numberDecimal":"1.50"}})"},
      {R"({"v":"a\"b\\c\n<&>é"})", R"({"v":"a\"b\\c\n<&>é"})", R"({"v":"a\"b\\c\n<&>é"})"},
      {R"({"v":{"$oid":"5f1d7c3e9b1e8a3c4d5e6f70"}})", R"({"v":{"$oid":"5f1d7c3e9b1e8a3c4d5e6f70"}})",
       R"({"v":{"$oid":"5f1d7c3e9b1e8a3c4d5e6f70"}})"},
      {R"({"v":{"$date":{"$numberLong":"1577934245123"}}})", R"({"v":{"$date":"2020-01-02T03:04:05.123Z"}})",
       R"({"v":{"$date":{"$numberLong":"1577934245123"}}})"},
      {R"({"v":{"$date":{"$numberLong":"1577836800000"}}})", R"({"v":{"$date":"2020-01-01T00:00:00Z"}})",
       R"({"v":{"$date":{"$numberLong":"1577836800000"}}})"},
      // Before 1970 and after 9999 a date keeps its number form.
      {R"({"v":{"$date":{"$numberLong":"-5"}}})", R"({"v":{"$date":{"$numberLong":"-5"}}})",
       R"({"v":{"$date":{"$numberLong":"-5"}}})"},
      {R"({"v":{"$date":{"$numberLong":"253402300800000"}}})", R"({"v":{"$date":{"$numberLong":"253402300800000"}}})",
       R"({"v":{"$date":{"$numberLong":"253402300800000"}}})"},
      {R"({"v":{"$binary":{"base64":"AQI=","subType":"80"}}})", R"({"v":{"$binary":{"base64":"AQI=","subType":"80"}}})",
       R"({"v":{"$binary":{"base64":"AQI=","subType":"80"}}})"},
      {R"({"v":{"$regularExpression":{"pattern":"^a\"","options":"ix"}}})",
       R"({"v":{"$regularExpression":{"pattern":"^a\"","options":"ix"}}})",
       R"({"v":{"$regularExpression":{"pattern":"^a\"","options":"ix"}}})"},
      {R"({"v":{"$timestamp":{"t":1,"i":2}}})", R"({"v":{"$timestamp":{"t":1,"i":2}}})",
       R"({"v":{"$timestamp":{"t":1,"i":2}}})"},
      {R"({"v":null,"w":true,"x":false})", R"({"v":null,"w":true,"x":false})", R"({"v":null,"w":true,"x":false})"},
      {R"({"v":{"$minKey":1},"w":{"$maxKey":1}})", R"({"v":{"$minKey":1},"w":{"$maxKey":1}})",
       R"({"v":{"$minKey":1},"w":{"$maxKey":1}})"},
      {R"({"v":{"$code":"f"},"w":{"$code":"g","$scope":{"x":{"$numberInt":"1"}}}})",
       R"({"v":{"$code":"f"},"w":{"$code":"g","$scope":{"x":1}}})",
       R"({"v":{"$code":"f"},"w":{"$code":"g","$scope":{"x":{"$numberInt":"1"}}}})"},
      {R"({"v":{"$symbol":"s"},"w":{"$undefined":true}})", R"({"v":{"$symbol":"s"},"w":{"$undefined":true}})",
       R"({"v":{"$symbol":"s"},"w":{"$undefined":true}})"},
      {R"({"v":{"$dbPointer":{"$ref":"a.b","$id":{"$oid":"5f1d7c3e9b1e8a3c4d5e6f70"}}}})",
       R"({"v":{"$dbPointer":{"$ref":"a.b","$id":{"$oid":"5f1d7c3e9b1e8a3c4d5e6f70"}}}})",
       R"({"v":{"$dbPointer":{"$ref":"a.b","$id":{"$oid":"5f1d7c3e9b1e8a3c4d5e6f70"}}}})"},
      {R"({"v":[{"$numberInt":"1"},{"a":[]},{}],"a":{"$numberInt":"1"},"a":{"$numberInt":"2"}})",
       R"({"v":[1,{"a":[]},{}],"a":1,"a":2})",
       R"({"v":[{"$numberInt":"1"},{"a":[]},{}],"a":{"$numberInt":"1"},"a":{"$numberInt":"2"}})"},
  };
  for (const auto& c : cases) {
    auto doc = canonical(c.in);
    EXPECT_EQ(writeCompact(*doc.get(), Mode::relaxed), c.relaxed) << c.in;
    EXPECT_EQ(writeCompact(*doc.get(), Mode::canonical), c.canonical) << c.in;
    // libbson reads both texts back to the very same bytes (NaN aside, whose
    // payload bits need not survive).
    for (auto mode : {Mode::relaxed, Mode::canonical}) {
      // Relaxed text has lost its type wrappers, so the number's spelling must carry the type: 7
      // fits 32 bits and reads as an int32, 3000000000 is above 2147483647 and reads as an int64,
      // and 1.0 is a double only because the writer keeps the ".0".
      auto back = parse(writeCompact(*doc.get(), mode), "The document");
      if (std::string(c.in).find("NaN") == std::string::npos) {
        // bson_equal compares raw bytes, so field order and repeated keys count as well: the last
        // case, with "a" twice, must come back with both fields in place.
        EXPECT_TRUE(bson_equal(back.get(), doc.get())) << c.in << " in mode " << static_cast<int>(mode);
      }
    }
  }
}

TEST(ExtJSON, ShowIndentsByTwoBlanks) {
  // Empty containers stay on one line, and the string "x:{,}" holds the very characters that steer
  // the layout, which must not break or indent anything inside quotes.
  auto doc = canonical(R"({"_id":{"$oid":"5f1d7c3e9b1e8a3c4d5e6f70"},"tags":["a","b"],"e":{},"n":[],"s":"x:{,}"})");
  EXPECT_EQ(show(*doc.get()),
            "{\n  \"_id\": {\n    \"$oid\": \"5f1d7c3e9b1e8a3c4d5e6f70\"\n  },\n  \"tags\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"e\": {},\n  \"n\": [],\n  \"s\": \"x:{,}\"\n}");
  EXPECT_EQ(show(*Bson().get()), "{}");
}

// Bytes that are no UTF-8 show as U+FFFD, in values and keys, instead of
// failing the document (and with it the page).
TEST(ExtJSON, BrokenUTF8ShowsReplacementCharacter) {
  Bson doc;
  // The literal is split because "\xffc" would read as one hex escape. The six bytes are a, b, ff,
  // c, e2, 82; the last two begin a three-byte character that never ends, and each of them becomes
  // its own U+FFFD.
  bson_append_utf8(doc.get(), "s", -1, "ab\xff" "c\xe2\x82", 6);
  bson_append_utf8(doc.get(), "k\xc3", 2, "v", 1);
  EXPECT_EQ(writeCompact(*doc.get(), Mode::relaxed), "{\"s\":\"ab\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd\",\"k\xef\xbf\xbd\":\"v\"}");
  EXPECT_EQ(line(*doc.get()), "{\"s\":\"ab\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd\",\"k\xef\xbf\xbd\":\"v\"}");
  EXPECT_EQ(validText("a\xff\xc3"), "a\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ExtJSON, ShowCutsAfterOneMebibyteBetweenCharacters) {
  Bson doc;
  // {"s1": "éééé…"}: the byte 1,048,576 falls inside an é.
  std::string s;
  while (s.size() < (1u << 20)) s += "\xc3\xa9";
  // With show's layout 11 bytes stand before the text ({, line break, two blanks, "s1", colon,
  // blank, quote), so each é starts at an odd offset and the even limit splits one. A one-letter
  // key would make it 10 bytes, and the cut would fall between characters.
  bson_append_utf8(doc.get(), "s1", -1, s.data(), static_cast<int>(s.size()));
  auto shown = show(*doc.get());
  const std::string tail = "\n… (cut: too long to show)";
  // Fatal, because the subtraction below would wrap around if the text were shorter than the tail.
  ASSERT_TRUE(shown.ends_with(tail));
  auto kept = shown.substr(0, shown.size() - tail.size());
  EXPECT_EQ(kept.size(), (1u << 20) - 1);  // the é that would be split goes whole
  // validText replaces broken bytes, so an unchanged result proves that no half character was left
  // at the cut.
  EXPECT_EQ(validText(kept), kept);

  Bson small;
  bson_append_utf8(small.get(), "s", -1, "x", 1);
  EXPECT_EQ(show(*small.get()), "{\n  \"s\": \"x\"\n}");
}

TEST(ExtJSON, LineCutsAt160Characters) {
  auto withText = [](const std::string& t) {
    Bson d;
    bson_append_utf8(d.get(), "s", -1, t.data(), static_cast<int>(t.size()));
    return d;
  };
  // {"s":"…"} is 8 characters around the text.
  auto fits = withText(std::string(152, 'a'));
  // 152 + 8 is exactly 160, the longest line that stays whole and gets no ellipsis.
  EXPECT_EQ(line(*fits.get()), "{\"s\":\"" + std::string(152, 'a') + "\"}");
  std::string e;
  for (int i = 0; i < 153; ++i) e += "é";
  auto over = withText(e);  // 161 characters, each é two bytes
  std::string want = "{\"s\":\"";
  for (int i = 0; i < 153; ++i) want += "é";
  // The 160 characters kept are 6 before the text, 153 é and the closing quote; only the brace
  // goes, and the ellipsis comes on top. Counted in bytes the line would be 314 long and be cut
  // far earlier.
  EXPECT_EQ(line(*over.get()), want + "\"…");
}

TEST(ExtJSON, ParseReadsOneObjectInOrder) {
  // Blank input is no error but gives an empty document.
  EXPECT_TRUE(parse("  \n ", "The filter").empty());
  auto d = parse(R"( {"b": 1, "a": {"$gt": 30}, "b": 2} )", "The filter");
  EXPECT_EQ(writeCompact(*d.get(), Mode::canonical),
            R"({"b":{"$numberInt":"1"},"a":{"$gt":{"$numberInt":"30"}},"b":{"$numberInt":"2"}})");
  struct Bad {
    const char* text;
    const char* what;
    // Only the beginning is compared; entries ending in ": " leave the detail that follows open.
    const char* starts;
  };
  const Bad bad[] = {
      {"[1, 2]", "The filter", "invalid input: The filter is not a JSON object: expected { at the start"},
      {"{} {}", "The sort order", "invalid input: The sort order is not a JSON object: more than one object"},
      {R"({"a": 1} x)", "The document", "invalid input: The document is not a JSON object: "},
      {R"({"a": })", "The keys", "invalid input: The keys is not a JSON object: "},
      {R"({"a": {"$oid": "zz"}})", "The command", "invalid input: The command is not a JSON object: "},
      {"7", "The filter", "invalid input: The filter is not a JSON object: expected { at the start"},
  };
  for (const auto& b : bad) {
    auto msg = errorOf([&] { parse(b.text, b.what); });
    EXPECT_TRUE(msg.starts_with(b.starts)) << b.text << " gave " << msg;
  }
}

TEST(ExtJSON, IdTextBothWays) {
  struct Case {
    const char* id;
    const char* filter;  // canonical, or "" for a refusal
  };
  // A bare 7 and its wrapped form give the same filter, while the quoted "7" stays a string. The
  // text 7, "x": 1 would add a second field if simply placed after the _id key, so it must be
  // refused.
  const Case cases[] = {
      {R"({"$numberInt":"7"})", R"({"_id":{"$numberInt":"7"}})"},
      {"7", R"({"_id":{"$numberInt":"7"}})"},
      {R"("7")", R"({"_id":"7"})"},
      {R"({"$oid":"5f1d7c3e9b1e8a3c4d5e6f70"})", R"({"_id":{"$oid":"5f1d7c3e9b1e8a3c4d5e6f70"}})"},
      {"null", R"({"_id":null})"},
      {R"(7, "x": 1)", ""},
      {"", ""},
      {"nonsense", ""},
  };
  for (const auto& c : cases) {
    if (!*c.filter) {
      // Every refusal gives this one message, whether the text is empty, malformed or more than
      // one value.
      EXPECT_EQ(errorOf([&] { idFilter(c.id); }), "invalid input: unknown document") << c.id;
      continue;
    }
    auto f = idFilter(c.id);
    EXPECT_EQ(writeCompact(*f.get(), Mode::canonical), c.filter) << c.id;
    bson_iter_t it;
    // Fatal, since without a found _id the iterator has no value for idString to read.
    ASSERT_TRUE(bson_iter_init_find(&it, f.get(), "_id"));
    auto back = idFilter(idString(it));  // the id text reads back to the same value
    EXPECT_TRUE(bson_equal(back.get(), f.get())) << c.id;
  }
}

}  // namespace
