// Breadcrumbs: a page without them has no breadcrumbs element at all (an
// empty navigation landmark), a page with them has one.
#include "web/webtest.h"

using namespace webtest;

TEST_F(Panel, BreadcrumbsOnlyWhereThereAreAny) {
  auto s = server();
  auto tok = session(user("alice", "customer"));
  struct Case {
    std::string path;
    bool crumbs;
  } cases[] = {{"/", false}, {"/account", true}, {"/sites/nope", true}};
  for (const auto& c : cases) {
    auto r = call(*s, "GET", c.path, "", {{"Cookie", "velqor_session=" + tok}});
    EXPECT_NE(r.body.find("<main"), std::string::npos) << c.path;
    EXPECT_EQ(r.body.find("class=\"crumbs\"") != std::string::npos, c.crumbs) << c.path;
  }
}
