// What a route asks where it is registered (roles, body limit, read time,
// presence gate), and the per-server state of the areas.
#include <atomic>
#include <thread>

#include "web/core/page.h"
#include "web/panel.h"

using namespace paneltest;

namespace {

// The page of every test route: the length of the posted field x, after the
// wrappers have had their say.
void echo(web::Page& p) { p.w.write("x=" + std::to_string(p.form("x").size())); }
// The body limit the handler sees.
void limit(web::Page& p) { p.w.write(std::to_string(p.r.bodyLimit())); }
// A gate that answers for an absent feature itself.
bool absent(web::Page& p) {
  p.w.writeHeader(404);
  p.w.write("not installed");
  return false;
}
bool here(web::Page&) { return true; }

}  // namespace

TEST_F(Panel, RouteOptionsApplyBeforeTheBodyIsRead) {
  auto s = server();
  auto admin = session(user("root1", "admin"));
  auto reseller = session(user("res1", "reseller"));
  http::ServeMux mux;
  web::Routes m(*s, mux);
  m.page("POST /plain", echo);
  m.page("POST /big", {.bodyLimit = int64_t(2) << 20}, echo);
  m.page("POST /admin-big", {.roles = {"admin"}, .bodyLimit = int64_t(2) << 20}, echo);
  m.page("POST /gone", {.present = absent}, echo);
  m.page("POST /admin-gone", {.roles = {"admin"}, .present = absent}, echo);
  m.page("POST /there", {.present = here}, echo);
  m.page("GET /upload", {.bodyLimit = web::kUploadBodyLimit, .readDeadline = web::kUploadReadDeadline}, limit);
  m.page("GET /default", limit);
  m.open("POST /open-big", {.bodyLimit = int64_t(2) << 20}, echo);
  m.open("POST /open-plain", echo);
  // The chain's defaults come first, as in the panel.
  auto h = s->secure([&](http::ResponseWriter& w, http::Request& r) { mux.serve(w, r); });

  const std::string mid(int64_t(3) << 19, 'a');  // 1.5 MiB: over the default, under 2 MiB
  const std::string huge(int64_t(5) << 19, 'a');  // 2.5 MiB
  struct Case {
    std::string name, method, path, tok, body;
    int code;
    std::string answer;  // "" when only the code is checked
  };
  const Case cases[] = {
      {"default limit refuses 1.5 MiB", "POST", "/plain", admin, mid, 400, "bad request\n"},
      {"default limit takes a small form", "POST", "/plain", admin, "ab", 200, "x=2"},
      {"2 MiB route takes 1.5 MiB", "POST", "/big", admin, mid, 200, "x=" + std::to_string(mid.size())},
      {"2 MiB route refuses 2.5 MiB", "POST", "/big", admin, huge, 400, "bad request\n"},
      {"roles and limit: the role passes", "POST", "/admin-big", admin, mid, 200, "x=" + std::to_string(mid.size())},
      {"roles and limit: another role", "POST", "/admin-big", reseller, "ab", 403, ""},
      {"presence gate answers itself", "POST", "/gone", admin, "ab", 404, "not installed"},
      {"roles before the presence gate", "POST", "/admin-gone", reseller, "ab", 403, ""},
      {"present: the page", "POST", "/there", reseller, "ab", 200, "x=2"},
      {"upload limit", "GET", "/upload", admin, "", 200, std::to_string(int64_t(1) << 30)},
      {"default limit", "GET", "/default", admin, "", 200, std::to_string(int64_t(1) << 20)},
      {"open route with a larger limit", "POST", "/open-big", "", mid, 200, "x=" + std::to_string(mid.size())},
      {"open route keeps the default", "POST", "/open-plain", "", mid, 200, "x=0"},
  };
  for (const auto& c : cases) {
    std::string body = c.body.empty() ? "" : (c.tok.empty() ? "" : "_csrf=" + csrf(c.tok) + "&") + "x=" + c.body;
    auto r = http::test::newRequest(c.method, c.path, body);
    if (!c.tok.empty()) r->header.set("Cookie", "velqor_session=" + c.tok);
    if (!body.empty()) r->header.set("Content-Type", "application/x-www-form-urlencoded");
    ResponseRecorder w;
    h(w, *r);
    EXPECT_EQ(w.code, c.code) << c.name;
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body, c.answer) << c.name;
    }
  }
  // A page reached without a session has no role to check.
  EXPECT_THROW(m.open("GET /open-roles", {.roles = {"admin"}}, echo), Error);
}

namespace {
// The time a context has left, in whole seconds ("none": no deadline).
std::string leftOf(const Context& ctx) {
  auto r = ctx.remaining();
  return r ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*r + std::chrono::milliseconds(500)).count())
           : "none";
}
// The page that answers the time its request has left.
void left(web::Page& p) { p.w.write(leftOf(p.ctx())); }
}  // namespace

// A page has a deadline of its own, which every store and agent call made for
// it inherits; a change and a route that streams have none (their agent calls
// keep the client's own limit).
TEST_F(Panel, RequestsCarryTheirRoutesDeadline) {
  auto s = server();
  auto admin = session(user("root1", "admin"));
  http::ServeMux mux;
  web::Routes m(*s, mux);
  m.page("GET /page", left);
  m.page("POST /change", left);
  m.page("GET /stream", {.deadline = web::kNoDeadline}, left);
  m.page("POST /slow", {.deadline = std::chrono::seconds(600)}, left);
  m.open("GET /open", left);
  auto h = s->secure([&](http::ResponseWriter& w, http::Request& r) { mux.serve(w, r); });
  const std::string page = std::to_string(web::kPageDeadline.count());
  const std::pair<std::string, std::string> cases[] = {
      {"GET /page", page}, {"POST /change", "none"}, {"GET /stream", "none"}, {"POST /slow", "600"}, {"GET /open", page},
  };
  for (const auto& c : cases) {
    auto sp = c.first.find(' ');
    std::string method = c.first.substr(0, sp), path = c.first.substr(sp + 1);
    auto r = http::test::newRequest(method, path, method == "POST" ? "_csrf=" + csrf(admin) : "");
    r->header.set("Cookie", "velqor_session=" + admin);
    if (method == "POST") r->header.set("Content-Type", "application/x-www-form-urlencoded");
    ResponseRecorder w;
    h(w, *r);
    EXPECT_EQ(w.body, c.second) << c.first;
  }
  // The panel's own routes: the request keeps the context its route gave it.
  // What streams (the downloads and the CSV exports, read a batch at a time
  // as the reader takes them) is not cut at the page deadline.
  const std::pair<std::string, std::string> panel[] = {
      {"/audit", page},
      {"/audit.csv", "none"},
      {"/monitor", page},
      {"/monitor/export.csv", "none"},
      {"/sites/1/stats", page},
      {"/sites/1/stats.csv", "none"},
      {"/files/download?path=a.txt", "none"},
      {"/backups/1/file", "none"},
  };
  for (const auto& [path, want] : panel) {
    auto r = http::test::newRequest("GET", path, "");
    r->header.set("Cookie", "velqor_session=" + admin);
    ResponseRecorder w;
    s->ServeHTTP(w, *r);
    EXPECT_EQ(leftOf(r->context()), want) << path;
  }
}

TEST_F(Panel, StartPageTakesFormsUpTo2MiB) {
  auto s = server();
  auto tok = session(user("root1", "admin"));
  struct Case {
    std::string name;
    int64_t size;
    int code;  // 200: the form came back with the page's own refusal
  } cases[] = {
      {"1.5 MiB reaches the page", int64_t(3) << 19, 200},
      {"2.5 MiB is refused by the limit", int64_t(5) << 19, 400},
  };
  for (const auto& c : cases) {
    auto r = call(*s, "POST", "/start-page", "_csrf=" + csrf(tok) + "&page=" + std::string(c.size, 'a'),
                  {{"Cookie", "velqor_session=" + tok}});
    EXPECT_EQ(r.code, c.code) << c.name;
  }
}

namespace {

struct counter {
  std::mutex mu;
  int n = 0;
};
struct other {
  int n = 7;
};
// Counts the live instances of tracked.
std::atomic<int> tracked_live{0};
struct tracked {
  tracked() { tracked_live++; }
  ~tracked() { tracked_live--; }
};

}  // namespace

TEST_F(Panel, AreaStateIsOnePerServerAndType) {
  auto a = server();
  auto b = server();
  auto& ca = a->areaState<counter>();
  ca.n = 3;
  EXPECT_EQ(&a->areaState<counter>(), &ca);
  EXPECT_EQ(a->areaState<counter>().n, 3);
  EXPECT_NE(&b->areaState<counter>(), &ca);
  EXPECT_EQ(b->areaState<counter>().n, 0);
  EXPECT_EQ(a->areaState<other>().n, 7);
  EXPECT_NE(static_cast<void*>(&a->areaState<other>()), static_cast<void*>(&ca));

  // The first use from many threads at once makes one state.
  std::vector<std::thread> ts;
  std::vector<counter*> seen(16);
  for (size_t i = 0; i < seen.size(); i++)
    ts.emplace_back([&, i] {
      auto& c = b->areaState<counter>();
      std::lock_guard lk(c.mu);
      c.n++;
      seen[i] = &c;
    });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(b->areaState<counter>().n, 16);

  // The state goes with its server.
  a->areaState<tracked>();
  b->areaState<tracked>();
  EXPECT_EQ(tracked_live.load(), 2);
  a.reset();
  EXPECT_EQ(tracked_live.load(), 1);
  b.reset();
  EXPECT_EQ(tracked_live.load(), 0);
}
