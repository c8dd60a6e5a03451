/*
 * Runs four validators over tables of inputs that sit at the edges of what they accept. Username,
 * Slug and Domain refuse by throwing, so their rows pair an input with the exact error text and go
 * through one shared runner. Email answers with a bool, so its test loops over a table of its own
 * and compares only the verdict. Rows share no state, so their order has no effect on the result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "validate/validate.h"

using namespace velqor;
using velqor::validate::ErrInvalidDomain;
using velqor::validate::ErrInvalidName;
using velqor::validate::ErrInvalidUsername;

namespace {

struct Case {
  std::string name;
  std::string err;  // empty: the name is accepted
};

// Runs every case through check; a refusal must carry the sentinel and the exact text.
void runTable(const char* what, const std::function<void(std::string_view)>& check, const Sentinel& sentinel,
              const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A failure in this shared loop reports the same line for every table, so the trace adds the
    // validator's name and the input.
    SCOPED_TRACE(std::string(what) + " " + str::quote(c.name));
    try {
      check(c.name);
      // Reached only when check returned without throwing. A row that expects a refusal has a
      // non-empty err, so the comparison fails and prints the text that never came.
      EXPECT_EQ(c.err, "") << "accepted";
    } catch (const Error& e) {
      // Comparing with a std::string compares characters, not pointers. A row that should be
      // accepted also fails here, because its err is empty.
      EXPECT_EQ(e.what(), c.err);
      EXPECT_TRUE(is(e, sentinel));
    }
  }
}

}  // namespace

TEST(Validate, Username) {
  // 1 + 31 = 32 bytes is the longest name accepted and 33 is refused; "ab" and "a" pin the lower
  // end at two. "administrator" passes although "admin" is reserved, so reserved names match as a
  // whole and not as a prefix.
  const std::string n32 = "a" + std::string(31, 'b'), n33 = "a" + std::string(32, 'b');
  runTable("Username", validate::Username, ErrInvalidUsername,
           {
               {"ab", ""},
               {n32, ""},
               {"administrator", ""},
               {"web_user-2", ""},
               {"a", "invalid username: \"a\""},
               {n33, "invalid username: \"" + n33 + "\""},
               {"", "invalid username: \"\""},
               {"1abc", "invalid username: \"1abc\""},
               {"Abc", "invalid username: \"Abc\""},
               {"ab.c", "invalid username: \"ab.c\""},
               {"abc\n", "invalid username: \"abc\\n\""},
               {"ab c", "invalid username: \"ab c\""},
               {"admin", "invalid username: \"admin\" is reserved"},
               {"nobody", "invalid username: \"nobody\" is reserved"},
               {"velqor", "invalid username: \"velqor\" is reserved"},
               {"public_html", "invalid username: \"public_html\" is reserved"},
               {"www-data", "invalid username: \"www-data\" is reserved"},
               {"backups", "invalid username: \"backups\" is reserved"},
               // The pattern is tested first: a reserved name that fails it gets the pattern text.
               {"Root", "invalid username: \"Root\""},
           });
}

TEST(Validate, Slug) {
  // 63 bytes pass and 64 are refused, while a single "0" is enough. A leading digit is fine here,
  // unlike in a username.
  const std::string n63 = std::string(63, 'a'), n64 = std::string(64, 'a');
  runTable("Slug", validate::Slug, ErrInvalidName,
           {
               {"0", ""},
               {"my_app-2", ""},
               {n63, ""},
               {"admin", ""},  // no reserved names for apps
               {"", "invalid name: \"\""},
               {"-app", "invalid name: \"-app\""},
               {"_app", "invalid name: \"_app\""},
               {"App", "invalid name: \"App\""},
               {n64, "invalid name: \"" + n64 + "\""},
               {"app\n", "invalid name: \"app\\n\""},
               {"my.app", "invalid name: \"my.app\""},
           });
}

TEST(Validate, Domain) {
  const std::string l63(63, 'x'), l64(64, 'x');
  // 253 bytes: three labels of 63 and one of 61, joined by dots.
  const std::string d253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'c');
  // Dropping one x and adding "b." gives 252 + 2 = 254 bytes. The first label shrinks to 62 and no
  // label exceeds 63, so only the total length can cause the refusal.
  const std::string d254 = "b." + d253.substr(1);
  ASSERT_EQ(d253.size(), 253u);
  ASSERT_EQ(d254.size(), 254u);
  runTable("Domain", validate::Domain, ErrInvalidDomain,
           {
               {"ab.cd", ""},
               {"a.b.c", ""},
               {d253, ""},
               {l63 + ".com", ""},
               {"xn--bcher-kva.example", ""},
               {"my-site.co.uk", ""},
               {"host.c0m", ""},
               {"123.com", ""},  // only the last label may not be all digits
               {"", "invalid domain: length"},
               {d254, "invalid domain: length"},
               {"localhost", "invalid domain: \"localhost\" needs at least two labels"},
               {"1.2.3.4", "invalid domain: \"1.2.3.4\" looks like an IP address"},
               {"host.123", "invalid domain: \"host.123\" looks like an IP address"},
               {"ab.cd.", "invalid domain: \"ab.cd.\""},
               {".ab.cd", "invalid domain: \".ab.cd\""},
               {"-a.cd", "invalid domain: \"-a.cd\""},
               {"a-.cd", "invalid domain: \"a-.cd\""},
               {"Ab.cd", "invalid domain: \"Ab.cd\""},
               {"a..cd", "invalid domain: \"a..cd\""},
               {"a_b.cd", "invalid domain: \"a_b.cd\""},
               {l64 + ".com", "invalid domain: \"" + l64 + ".com\""},
               {"ab.cd\n", "invalid domain: \"ab.cd\\n\""},
               {"b\xc3\xbc" "cher.de", "invalid domain: \"b\xc3\xbc" "cher.de\""},
               // A bad label is refused before the last label is looked at.
               {"A.123", "invalid domain: \"A.123\""},
           });
}

TEST(EmailAddress, OneAddressInMessageSyntax) {
  const std::string at254 = std::string(64, 'a') + "@" + std::string(185, 'b') + ".test";
  // Hides the file-level Case inside this test, since Email gives no error text to compare.
  struct Case {
    std::string text;
    bool ok;
  };
  // A comma inside a quoted display name belongs to the name, but between two addresses it makes a
  // list, which is refused. The row with CR LF holds text that would begin another header line in
  // a message.
  const Case cases[] = {
      {"ann@example.test", true},
      {"Ann Lee <ann@example.test>", true},
      {"\"Lee, Ann\" <ann@example.test>", true},
      {"first.last+tag@sub.example.test", true},
      {"\"odd local\"@example.test", true},
      {"root@[192.0.2.1]", true},
      {"user@localhost", true},
      {at254, true},
      {"", false},
      {"plain", false},
      {"@example.test", false},
      {"ann@", false},
      {"a..b@example.test", false},
      {".a@example.test", false},
      {"ann@example..test", false},
      {"ann@example.test, bob@example.test", false},
      {"Ann <ann@example.test", false},
      {"ann@exa mple.test", false},
      {"ann@example.test\r\nBcc: x@y.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(velqor::validate::Email(c.text), c.ok) << c.text;
}
