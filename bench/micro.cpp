// Micro benchmarks of the panel's hot paths: route matching over the real
// route table, rendering a signed-in page (the template with the layout
// alone), whole signed-in requests through the handler chain in-process (the
// dashboard and the account page with the reads they make; the mailbox page
// with 1,000 mailboxes), the identity
// reads of a signed-in request (three statements or one, a lease per
// statement or one per request), a setting read, the CSRF check and one
// Argon2id hash.
//
// The ones that read the database need VELQOR_BENCH_DSN (bench/run sets it to
// its private cluster); without it they are skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "auth/auth.h"
#include "base/embed.h"
#include "base/memory.h"
#include "http/httptest.h"
#include "http/templates.h"
#include "pg/pool.h"
#include "store/store.h"
#include "web/core/server.h"
#include "web/core/layout.h"

namespace {

using namespace velqor;
using http::test::ResponseRecorder;

struct Env {
  Context ctx = Context::background();
  log::Logger logger{[](std::string_view) {}};
  bool db = false;
  std::shared_ptr<store::Store> st;
  std::unique_ptr<web::Server> srv;
  std::string token;  // the session cookie's value
  std::string impersonating;  // the hash of a session of an admin acting as a customer

  // The account of that name, made on the first run.
  std::string account(const std::string& name, const std::string& role) {
    try {
      return st->UserByLogin(ctx, name).ID;
    } catch (const std::exception&) {
      store::User u;
      u.Username = name;
      u.Email = name + "@bench.test";
      u.PasswordHash = "x";
      u.Role = role;
      return st->CreateUser(ctx, u);
    }
  }

  // A session of userID for an hour; stack: the real users it acts for.
  auth::Token session(const std::string& userID, const std::vector<std::string>& stack) {
    auto t = auth::NewToken();
    st->CreateSession(ctx, t.hash, userID, stack, std::chrono::system_clock::now() + std::chrono::hours(1),
                      "127.0.0.1", "micro");
    return t;
  }

  Env() {
    // The allocator as the server sets it (a long page's memory is given back
    // between requests, and its cost shows).
    mem::tuneForBursts();
    const char* dsn = std::getenv("VELQOR_BENCH_DSN");
    db = dsn && *dsn;
    // Without a database the pool is never used (it connects on demand).
    auto pool = db ? store::Connect(ctx, dsn, 4) : std::make_shared<pg::Pool>("host=/nonexistent", 1);
    st = store::New(pool);
    web::Config cfg;
    cfg.Hostname = "bench.test";
    srv = web::New(st, nullptr, nullptr, logger, cfg);
    if (!db) return;
    std::string id = account("microbench", "admin");
    token = session(id, {}).text;
    // The administrator acting as a customer.
    impersonating = session(account("microcustomer", "customer"), {id}).hash;
  }
};

Env& env() {
  static Env e;
  return e;
}

bool needDB(benchmark::State& state) {
  if (env().db) return true;
  state.SkipWithError("VELQOR_BENCH_DSN is not set");
  return false;
}

// One pass matches every target once; the figure is per match.
void BM_RouteMatch(benchmark::State& state) {
  const auto& mux = env().srv->routeTable();
  const std::pair<const char*, const char*> targets[] = {
      {"GET", "/static/app.css"},  {"GET", "/login/app.css"},    {"GET", "/login/a/pow.js"},
      {"GET", "/"},                {"POST", "/context/domain"},  {"GET", "/login"},
      {"POST", "/login"},          {"GET", "/account"},          {"POST", "/account/password"},
      {"GET", "/sites/42/edit"},   {"GET", "/no/such/page"},     {"HEAD", "/static/app.js"},
  };
  std::vector<std::unique_ptr<http::Request>> reqs;
  for (auto [m, t] : targets) reqs.push_back(http::test::newRequest(m, t));
  for (auto _ : state)
    for (auto& r : reqs) benchmark::DoNotOptimize(mux.handler(*r));
  state.SetItemsProcessed(state.iterations() * int64_t(reqs.size()));
}
BENCHMARK(BM_RouteMatch);

// The layout of a signed-in administrator around the dashboard: the template
// work of a page, without the database.
void BM_RenderTemplate(benchmark::State& state) {
  static auto pages = http::Templates::fromTree(embed::templates());
  store::User u;
  u.ID = "6f1c8e0a-0000-4000-8000-000000000001";
  u.Username = "benchadmin";
  u.Email = "benchadmin@bench.test";
  u.Role = "admin";
  u.Theme = "auto";
  const std::vector<std::string> domains = {"site1.bench.test", "site2.bench.test", "site3.bench.test"};
  const std::string csrf = auth::CSRFToken(web::sha256("token"));
  const auto data = nlohmann::json::object();
  size_t bytes = 0;
  for (auto _ : state) {
    web::layoutView v;
    v.Title = "Dashboard";
    v.User = &u;
    v.CSRF = csrf;
    v.Path = "/";
    v.LoginPath = "/login";
    v.Server = "bench.test";
    v.MinPassword = 12;
    v.Domains = &domains;
    auto out = pages->render("dashboard", [&](http::Templates::Dict& d) { web::fillLayout(d, v, data); });
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_RenderTemplate);

// A whole signed-in GET of target through the handler chain, in-process:
// security headers, routing, the session wrapper's reads, the page.
void signedIn(benchmark::State& state, const char* target, const std::string& cookies = "") {
  if (!needDB(state)) return;
  auto& e = env();
  for (auto _ : state) {
    auto r = http::test::newRequest("GET", target);
    r->header.set("Cookie", "velqor_session=" + e.token + cookies);
    ResponseRecorder w;
    e.srv->ServeHTTP(w, *r);
    if (w.code != 200) state.SkipWithError("the page did not answer 200");
    benchmark::DoNotOptimize(w.body);
  }
}

void BM_SignedInPageChain(benchmark::State& state) { signedIn(state, "/"); }
BENCHMARK(BM_SignedInPageChain)->UseRealTime();

void BM_AccountPageChain(benchmark::State& state) { signedIn(state, "/account"); }
BENCHMARK(BM_AccountPageChain)->UseRealTime();

// The mailbox tab of an administrator with 1,000 mailboxes on a domain with
// mail on (made on the first run): a long list, rendered row by row.
void BM_MailboxPageChain(benchmark::State& state) {
  if (!needDB(state)) return;
  auto& e = env();
  static bool made = [&] {
    auto owner = e.account("microbench", "admin");
    auto domains = e.st->MailDomains(e.ctx, store::Everyone());
    for (const auto& d : domains)
      if (d.Name == "mailbench.test") return true;
    auto id = e.st->AddDomain(e.ctx, owner, "mailbench.test");
    e.st->SetMailEnabled(e.ctx, id, true);
    for (int i = 1; i <= 1000; i++) e.st->AddMailAccount(e.ctx, owner, id, "box" + std::to_string(i), "x", i % 3 * 100);
    return true;
  }();
  benchmark::DoNotOptimize(made);
  // The working domain: the page shows its mailboxes only.
  signedIn(state, "/mail/mailboxes", "; velqor_domain=mailbench.test");
}
BENCHMARK(BM_MailboxPageChain)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reads of a signed-in request's identity for an impersonating session:
// SessionByHash, then UserByID of the effective and of the real user (three
// statements), against SignedInByHash (one); each with a pool lease per
// statement, or with the one lease of a request scope (pg::RequestConn).
void identity(benchmark::State& state, bool oneRead, bool scoped) {
  if (!needDB(state)) return;
  auto& e = env();
  for (auto _ : state) {
    std::optional<pg::RequestConn> scope;
    if (scoped) scope.emplace(e.st->pool(), e.ctx);
    const Context& c = scoped ? scope->context() : e.ctx;
    if (oneRead) {
      auto s = e.st->SignedInByHash(c, e.impersonating);
      benchmark::DoNotOptimize(s);
    } else {
      auto s = e.st->SessionByHash(c, e.impersonating);
      auto u = e.st->UserByID(c, s.UserID);
      auto r = e.st->UserByID(c, s.ImpersonationStack.front());
      benchmark::DoNotOptimize(u);
      benchmark::DoNotOptimize(r);
    }
  }
}
void BM_IdentityThreeReads(benchmark::State& state) { identity(state, false, false); }
BENCHMARK(BM_IdentityThreeReads)->UseRealTime();
void BM_IdentityThreeReadsOneLease(benchmark::State& state) { identity(state, false, true); }
BENCHMARK(BM_IdentityThreeReadsOneLease)->UseRealTime();
void BM_IdentityOneRead(benchmark::State& state) { identity(state, true, false); }
BENCHMARK(BM_IdentityOneRead)->UseRealTime();
void BM_IdentityOneReadOneLease(benchmark::State& state) { identity(state, true, true); }
BENCHMARK(BM_IdentityOneReadOneLease)->UseRealTime();

// A setting every page reads, answered from memory once the listener is up.
void BM_SettingRead(benchmark::State& state) {
  if (!needDB(state)) return;
  auto& e = env();
  e.st->Setting(e.ctx, "require_2fa");
  for (int i = 0; i < 500 && !e.st->SettingsCached(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto _ : state) benchmark::DoNotOptimize(e.st->Setting(e.ctx, "require_2fa"));
}
BENCHMARK(BM_SettingRead);

void BM_CSRFCheck(benchmark::State& state) {
  auto hash = web::sha256(auth::NewToken().text);
  auto posted = auth::CSRFToken(hash);
  for (auto _ : state) benchmark::DoNotOptimize(auth::CheckCSRF(hash, posted));
}
BENCHMARK(BM_CSRFCheck);

void BM_Argon2idHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(auth::HashPassword("correct horse battery staple"));
}
BENCHMARK(BM_Argon2idHash)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
