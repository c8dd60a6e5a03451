// The mail configuration's wire form and the reading of the agent's answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/zone.h"
#include "mail/wire.h"

using namespace velqor::mail;
using json = nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

namespace {

// Midnight UTC of the day unless an hour is given.
Time day(int y, unsigned m, unsigned d, int hour = 0) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::hours{hour};
}

// The dumps in these tests list keys alphabetically because nlohmann's json keeps objects sorted,
// whatever order the fields are set in.
TEST(MailState, EmptyConfigurationShape) {
  // Nothing on: domains and sign_only null, the three lists [], customers {}.
  EXPECT_EQ(json(State{}).dump(),
            R"({"accounts":[],"aliases":[],"customers":{},"domains":null,"lists":[],"sign_only":null})");

  // A customer without domains is written as [], unlike the top-level domains list, which is null
  // when empty.
  State s;
  s.Customers["carol"] = {};
  EXPECT_EQ(json(s)["customers"].dump(), R"({"carol":[]})");
}

TEST(MailState, FullConfiguration) {
  State s;
  s.Domains = {"a.test", "b.test"};
  s.SignOnly = {"panel.test"};
  s.Customers = {{"carol", {"a.test"}}, {"dave", {}}};
  // No reply leaves the "reply" key out altogether, while an empty parent is still written as "".
  s.Accounts.push_back({"info@a.test", "carol", "rita", "$2y$11$h", 500, std::nullopt});
  // Empty days are left out of the reply, so the wire form has neither "from" nor "until".
  s.Accounts.push_back({"away@a.test", "carol", "", "$2y$11$i", 0, Reply{"Away", "Back soon", "", ""}});
  s.Accounts.push_back({"trip@b.test", "carol", "", "$2y$11$j", 0, Reply{"Trip", "Gone", "2026-12-20", "2027-01-03"}});
  s.Aliases.push_back({"@a.test", {"info@a.test"}});
  s.Aliases.push_back({"sales@a.test", {"x@elsewhere.test", "y@elsewhere.test"}});
  s.Lists.push_back({"team@b.test", {}, true});
  // The whole text is compared, so a key too many, or null in place of [], fails the test.
  EXPECT_EQ(json(s).dump(),
            R"({"accounts":[)"
            R"({"address":"info@a.test","hash":"$2y$11$h","owner":"carol","parent":"rita","quota_mb":500},)"
            R"({"address":"away@a.test","hash":"$2y$11$i","owner":"carol","parent":"","quota_mb":0,)"
            R"("reply":{"body":"Back soon","subject":"Away"}},)"
            R"({"address":"trip@b.test","hash":"$2y$11$j","owner":"carol","parent":"","quota_mb":0,)"
            R"("reply":{"body":"Gone","from":"2026-12-20","subject":"Trip","until":"2027-01-03"}}],)"
            R"("aliases":[{"destinations":["info@a.test"],"source":"@a.test"},)"
            R"({"destinations":["x@elsewhere.test","y@elsewhere.test"],"source":"sales@a.test"}],)"
            R"("customers":{"carol":["a.test"],"dave":[]},"domains":["a.test","b.test"],)"
            R"("lists":[{"address":"team@b.test","members":[],"members_only":true}],"sign_only":["panel.test"]})");
}

TEST(MailState, ReplyFromTheStoredOne) {
  // The switch decides alone: turned off, there is no reply even with a subject, a body and a
  // start day.
  EXPECT_FALSE(mailReply(false, "s", "b", day(2026, 12, 20), std::nullopt));

  auto r = mailReply(true, "Away", "Back", std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(json(*r).dump(), R"({"body":"Back","subject":"Away"})");

  // The days are calendar days in UTC, whatever the time of day held.
  r = mailReply(true, "S", "B", day(2026, 12, 20, 23), day(2027, 1, 3));
  ASSERT_TRUE(r);
  // 23:00 still belongs to the 20th; a conversion to a zone east of UTC would give the 21st.
  EXPECT_EQ(r->From, "2026-12-20");
  EXPECT_EQ(r->Until, "2027-01-03");
}

TEST(MailState, DKIMValuesOfTheReply) {
  // Keys are matched without regard to case, and of two entries for one name the later wins, so A2
  // replaces A1. A leading "default._domainkey." is cut off once only, which leaves the second one
  // in the c.test name; a name with another selector stays whole.
  auto v = dkimValues(json::parse(R"({"dkim":[
      {"name":"default._domainkey.a.test","value":"v=DKIM1; p=A1"},
      {"Name":"selector2._domainkey.b.test","VALUE":"v=DKIM1; p=B"},
      {"name":"default._domainkey.a.test","value":"v=DKIM1; p=A2"},
      {"name":"default._domainkey.default._domainkey.c.test","value":"C"}]})"));
  // ElementsAre checks order too: the result comes sorted by name, not in the order of the answer.
  EXPECT_THAT(v, ElementsAre(Pair("a.test", "v=DKIM1; p=A2"), Pair("default._domainkey.c.test", "C"),
                             Pair("selector2._domainkey.b.test", "v=DKIM1; p=B")));

  EXPECT_THAT(dkimValues(json::parse(R"({"DKIM":null})")), IsEmpty());
  EXPECT_THAT(dkimValues(json::parse(R"({"dkim":[]})")), IsEmpty());
  // A malformed answer gives an empty result and no exception. It is all or nothing: in the last
  // case the valid first entry is dropped because the second has a number as its name.
  for (const char* bad : {R"(null)", R"("x")", R"({"dkim":"x"})", R"({"dkim":[1]})",
                          R"({"dkim":[{"name":"default._domainkey.a.test","value":"ok"},{"name":7}]})"})
    EXPECT_THAT(dkimValues(json::parse(bad)), IsEmpty()) << bad;
}

}  // namespace
