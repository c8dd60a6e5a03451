#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "auth/login.h"
#include "support/testdb.h"

using velqor::auth::FoldLogin;
using velqor::auth::kMaxLoginBytes;
using velqor::auth::PlainText;
using velqor::auth::ValidLogin;

TEST(Login, ValidLogin) {
  struct {
    std::string login;
    bool ok;
  } cases[] = {
      {"alice", true},
      {"j\xc3\xb6rg@example.org", true},
      {"", true},  // names no account, but is no malformed text
      {"a b", true},
      {std::string(kMaxLoginBytes, 'a'), true},
      {std::string(kMaxLoginBytes + 1, 'a'), false},
      {std::string("res2\0x", 6), false},
      {"ali\tce", false},
      {"alice\n", false},
      {"ali\x7f" "ce", false},
      {"ali\xc2\x85" "ce", false},  // C1 NEXT LINE
      {"ali\xc2\xa0" "ce", true},   // a no-break space is no control
      {"ali\xff" "ce", false},      // not UTF-8
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"j\xc3", false},             // cut in a character
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.login));
    EXPECT_EQ(ValidLogin(c.login), c.ok);
    if (c.login.size() <= kMaxLoginBytes) {
      EXPECT_EQ(PlainText(c.login), c.ok);
    }
  }
}

TEST(Login, PrintableLogin) {
  EXPECT_EQ(velqor::auth::PrintableLogin(std::string("res2\0x", 6)), "res2?x");
  EXPECT_EQ(velqor::auth::PrintableLogin("j\xc3\xb6rg\n\xff"), "j\xc3\xb6rg??");
  // Cut inside a character: the broken rest becomes '?'.
  auto cut = velqor::auth::PrintableLogin(std::string(kMaxLoginBytes - 1, 'a') + "\xc3\xb6" + std::string(1000, 'b'));
  EXPECT_EQ(cut, std::string(kMaxLoginBytes - 1, 'a') + "?");
  EXPECT_TRUE(ValidLogin(cut));
}

// Every spelling the database takes for one account gives one limiter key:
// the fold agrees with the comparison of the case-insensitive columns on the
// real server, pair by pair.
TEST(Login, FoldAgreesWithTheDatabase) {
  const std::vector<std::string> spellings = {
      "admin",  "ADMIN",  "Admin", "adm\xc4\xb0n" /* dotted capital I */, "adm\xc4\xb1n" /* dotless i */,
      "j\xc3\xb6rg@example.org", "J\xc3\x96RG@EXAMPLE.ORG", "J\xc3\xb6rg@Example.Org", "jorg@example.org",
      "\xce\xa3\xce\xbf\xcf\x86\xce\xaf\xce\xb1", "\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1",  // Greek capital / small sigma
      "stra\xc3\x9f" "e", "STRASSE", "\xef\xbc\xa1" /* fullwidth A */, "\xef\xbd\x81" /* fullwidth a */,
      "\xe1\xba\x9e" /* capital sharp s */, "\xc3\x9f",
  };
  EXPECT_EQ(FoldLogin("J\xc3\x96RG@EXAMPLE.ORG"), "j\xc3\xb6rg@example.org");
  EXPECT_EQ(FoldLogin("adm\xc4\xb0n"), "admin");
  EXPECT_EQ(FoldLogin("ali\xff" "CE"), "ali\xff" "ce");  // bytes that are no UTF-8 stay

  pqxx::connection c(testdb::dsnFor("velqor_template"));
  pqxx::nontransaction tx(c);
  for (size_t i = 0; i < spellings.size(); i++) {
    for (size_t j = 0; j < spellings.size(); j++) {
      bool same = tx.exec_params1("SELECT $1::citext = $2::citext", spellings[i], spellings[j])[0].as<bool>();
      EXPECT_EQ(FoldLogin(spellings[i]) == FoldLogin(spellings[j]), same)
          << testing::PrintToString(spellings[i]) << " and " << testing::PrintToString(spellings[j]);
    }
  }
}
