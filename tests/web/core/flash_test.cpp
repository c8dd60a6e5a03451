// A flash is shown once: the answer that shows it deletes its cookie,
// whatever its status (error pages set their status before they render).
#include "web/panel.h"

using namespace paneltest;

// The pages differ in who asks: the first two have a session, the last two only a form token. The
// sign-in POST sends the same 43 characters as cookie and as _csrf field, so that it reaches the
// sign-in page's own 400 answer.
TEST_F(Panel, FlashIsDeletedByEveryPageThatShowsIt) {
  auto s = server();
  auto customer = session(user("alice", "customer"));
  const std::string flash = "velqor_flash=" + str::base64URLEncode("ok|Saved the thing.");
  const std::string form = std::string(43, 'f');
  struct Case {
    std::string name, method, target, body, cookies;
    int code;
  } cases[] = {
      {"404 page", "GET", "/sites/nope", "", "velqor_session=" + customer, 404},
      {"403 page", "GET", "/settings", "", "velqor_session=" + customer, 403},
      {"sign-in 400", "POST", "/login", "_csrf=" + form + "&login=a&password=b", "velqor_csrf=" + form, 400},
      {"reset 410", "GET", "/login/reset?t=nope", "", "velqor_csrf=" + form, 410},
  };
  for (const auto& c : cases) {
    auto r = call(*s, c.method, c.target, c.body, {{"Cookie", c.cookies + "; " + flash}});
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_NE(r.body.find("Saved the thing."), std::string::npos) << c.name;
    bool deleted = false;
    // An answer may set several cookies, so all Set-Cookie values are searched. A deletion needs
    // both the empty value and Max-Age=0.
    for (const auto& v : r.header.values("Set-Cookie"))
      if (v.rfind("velqor_flash=;", 0) == 0 && v.find("Max-Age=0") != std::string::npos) deleted = true;
    EXPECT_TRUE(deleted) << c.name;
  }
}
