// The in-process request builder reads a target as the server does.
#include <gtest/gtest.h>

#include "http/httptest.h"

namespace velqor::http {
namespace {

TEST(TestRequests, TargetsReadAsTheServerReadsThem) {
  struct {
    // Only a target that begins with a scheme names its own host; the others get example.com. A
    // "://" after the question mark is plain query text. The path is expected decoded, the query
    // as sent, and a missing path becomes "/".
    std::string target, host, path, query;
  } cases[] = {
      {"/login?next=http://evil.example/x", "example.com", "/login", "next=http://evil.example/x"},
      {"/a%20b?x=1", "example.com", "/a b", "x=1"},
      {"http://panel.example/sites?x=https://y", "panel.example", "/sites", "x=https://y"},
      {"https://panel.example", "panel.example", "/", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = test::newRequest("GET", c.target);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->url.path, c.path);
    EXPECT_EQ(r->url.rawQuery, c.query);
  }
}

}  // namespace
}  // namespace velqor::http
