// A pass of each job over 1,000 sites of 50 customers against the stand-in:
// the time of each and the transactions the database server committed for
// it (autocommit reads count one each). Printed for the record; the bounds
// only catch a pass that went per-row where it should not.
#include <cstdio>
#include <thread>

#include "pg/pool.h"
#include "web/panel.h"
#include "web/sites/reapply.h"
#include "web/sites/renewals.h"
#include "web/jobs/traffic.h"

using namespace paneltest;
using namespace std::chrono;

namespace {

struct JobFigures : Panel {
  JobFigures() { start(agentConfig(), {.agent = true, .clock = true}); }
  int64_t committed() { return testdb::committed(dsn); }
  struct Figure {
    double ms;
    int64_t tx;
  };
  // Runs fn on a server of its own over a pool of its own, closed after it.
  template <class F>
  Figure measure(F&& fn) {
    auto pool = store::Connect(ctx, dsn, 8);
    auto mst = store::New(pool);
    auto ms = web::New(mst, sim.agent(), nullptr, logs.logger, agentConfig());
    auto before = committed();
    auto start = steady_clock::now();
    fn(*ms);
    double took = duration<double, std::milli>(steady_clock::now() - start).count();
    ms.reset();
    mst.reset();
    pool->close();
    pool.reset();
    // The connections' own opening (settings, listener) is measured apart.
    return {took, committed() - before};
  }
};

// Slow (the server reports its counts when connections end): run it by name
// with --gtest_also_run_disabled_tests when the figures are wanted.
TEST_F(JobFigures, DISABLED_PassesOverAThousandSites) {
  auto pkg = q("SELECT package_id FROM users WHERE id = '" + customer("seed") + "'");
  exec("UPDATE packages SET bandwidth_mb = 1024, bandwidth_enforce = true");
  exec("INSERT INTO users (username, email, password_hash, role, package_id, home_dir) SELECT 'c' || i, 'c' || i || "
       "'@x.test', 'h', 'customer', '" + pkg + "', '/home/c' || i FROM generate_series(1, 50) i");
  exec("INSERT INTO domains (user_id, name, docroot) SELECT u.id, u.username || '-' || j || '.test', 'public_html' "
       "FROM users u, generate_series(1, 20) j WHERE u.username ~ '^c[0-9]+$'");
  exec("INSERT INTO sites (domain_id, kind) SELECT id, 'static' FROM domains");
  exec("UPDATE domains SET panel_cert_status = 'active', panel_cert_expires = now() + interval '60 days'");
  exec("ANALYZE");
  ASSERT_EQ(q("SELECT count(*) FROM sites"), "1000");
  sim.state({{"mail_installed", false}, {"geoip_fresh", false}});
  auto idle = measure([](web::Server&) {});

  auto report = [&](const char* what, Figure f) {
    std::printf("%-44s %8.1f ms %6lld transactions\n", what, f.ms, static_cast<long long>(f.tx - idle.tx));
  };
  web::trafficPass first, steady;
  report("traffic pass, first (every position new)", measure([&](web::Server& s) { first = web::TrafficOnce(s, ctx); }));
  report("traffic pass, steady", measure([&](web::Server& s) { steady = web::TrafficOnce(s, ctx); }));
  EXPECT_EQ(first.Err, "");
  EXPECT_EQ(steady.Sites, 1000);
  auto enforce = measure([&](web::Server& s) { web::EnforceTraffic(s, ctx); });
  report("enforcement, nothing to change", enforce);
  EXPECT_LT(enforce.tx - idle.tx, 10);
  report("site template pass (1,000 site.apply)", measure([&](web::Server& s) { web::MigrateSites(s, ctx); }));
  report("site template pass, nothing to do", measure([&](web::Server& s) { web::MigrateSites(s, ctx); }));
  exec("INSERT INTO ssl_certs (domain_id, provider, method, names, cert_path, key_path, status, expires_at) SELECT id, "
       "'letsencrypt', 'http-01', ARRAY[name::text], 'c', 'k', 'active', now() + interval '60 days' FROM domains");
  std::vector<std::string> lines;
  report("renewal pass (1,000 ssl.info, none held)", measure([&](web::Server& s) { lines = web::RenewOnce(s, ctx); }));
  EXPECT_EQ(lines.size(), 1000u);
}

}  // namespace
