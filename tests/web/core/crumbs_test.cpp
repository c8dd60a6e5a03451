// Breadcrumbs: a page without them has no breadcrumbs element at all (an
// empty navigation landmark), a page with them has one.
#include "web/panel.h"

using namespace paneltest;

TEST_F(Panel, BreadcrumbsOnlyWhereThereAreAny) {
  auto s = server();
  auto alice = as(user("alice", "customer"), *s);
  struct Case {
    std::string path;
    bool crumbs;
  } cases[] = {{"/", false}, {"/account", true}, {"/sites/nope", true}};
  for (const auto& c : cases) {
    auto r = alice.get(c.path);
    EXPECT_NE(r.body.find("<main"), std::string::npos) << c.path;
    EXPECT_EQ(r.body.find("class=\"crumbs\"") != std::string::npos, c.crumbs) << c.path;
  }
}
