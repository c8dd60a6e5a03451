// Every operation the panel's client declares has an answer in the stand-in,
// and the stand-in's table refuses a name listed twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "client/ops.h"
#include "support/simclient.h"
#include "velqord-sim/table.h"

using namespace velqor;
using testing::HasSubstr;
using testing::Not;

namespace {

class SimOperations : public testsim::AgentTest {};

TEST_F(SimOperations, AnswersEveryOperationOfTheClient) {
  // The stand-in's answer to a name it lacks, so the check below means something.
  EXPECT_THAT(refused("no.such.operation", {}).second, HasSubstr("unknown operation"));
  auto names = client::operationNames();
  ASSERT_FALSE(names.empty());
  for (auto name : names) {
    // An empty payload may be refused as incomplete; only the name matters here.
    auto [status, text] = refused(std::string(name), {});
    EXPECT_THAT(text, Not(HasSubstr("unknown operation"))) << name;
  }
}

int handlerA() { return 1; }
int handlerB() { return 2; }
using H = int (*)();
using Table = std::map<std::string, H>;

TEST(SimTable, RefusesANameListedTwice) {
  using velqord_sim::addOperations;
  using velqord_sim::operationTable;
  struct Case {
    std::string name;
    std::function<Table()> build;
    std::map<std::string, int> want;  // each name and what its handler answers
    std::string refusal;              // set: building the table fails so
  };
  const Case cases[] = {
      {"distinct names", [] { return operationTable<H>({{"a.one", handlerA}, {"a.two", handlerB}}); },
       {{"a.one", 1}, {"a.two", 2}}, ""},
      {"areas apart",
       [] {
         auto t = operationTable<H>({{"a.one", handlerA}});
         addOperations(t, operationTable<H>({{"b.one", handlerB}}));
         return t;
       },
       {{"a.one", 1}, {"b.one", 2}}, ""},
      {"twice in one area", [] { return operationTable<H>({{"a.one", handlerA}, {"a.one", handlerB}}); }, {},
       R"(operation "a.one" is listed twice)"},
      {"in two areas",
       [] {
         auto t = operationTable<H>({{"a.one", handlerA}, {"b.one", handlerA}});
         addOperations(t, operationTable<H>({{"b.two", handlerB}, {"b.one", handlerB}}));
         return t;
       },
       {}, R"(operation "b.one" is listed twice)"},
  };
  for (const auto& c : cases) {
    try {
      auto t = c.build();
      std::map<std::string, int> got;
      for (const auto& [name, h] : t) got[name] = h();
      EXPECT_TRUE(c.refusal.empty()) << c.name << ": built";
      EXPECT_EQ(got, c.want) << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal) << c.name;
    }
  }
}

}  // namespace
