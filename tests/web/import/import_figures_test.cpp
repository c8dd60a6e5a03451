// The import page's figure with a large source and a large panel: 1,000
// source users (a domain each with two mailboxes, a forwarder and a few
// records), 1,000 databases, and 1,000 accounts of the panel, half of them
// under source users' names. Printed for the record; run by name with
// --gtest_also_run_disabled_tests and read the statements from the
// cluster's log between the marks.
#include <cstdio>
#include <thread>

#include "importpanel.h"

using namespace importtest;
using namespace std::chrono;

namespace {

struct ImportFigures : ImportPanel {};

TEST_F(ImportFigures, DISABLED_AThousandSourceUsers) {
  target("rex");
  exec("INSERT INTO users (username, email, password_hash, role) SELECT 'u' || lpad(g::text, 4, '0'), "
       "'u' || g || '@panel.test', 'x', 'customer' FROM generate_series(1, 1000, 2) g");
  exec("INSERT INTO users (username, email, password_hash, role) SELECT 'other' || g, 'other' || g || "
       "'@panel.test', 'x', 'customer' FROM generate_series(1, 500) g");
  json users = json::array(), dbs = json::array();
  for (int i = 1; i <= 1000; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "u%04d", i);
    const std::string n = name, dom = n + ".src.test";
    users.push_back(daUser(n, {{"domains", json::array({{{"name", dom},
                                                         {"root", "/home/" + n + "/domains/" + dom + "/public_html"},
                                                         {"web_bytes", 1000},
                                                         {"php", true},
                                                         {"proxy_port", 0},
                                                         {"mailboxes", json::array({{{"local", "info"}, {"hash", ""}, {"quota_mb", 10}, {"bytes", 5}},
                                                                                    {{"local", "sales"}, {"hash", ""}, {"quota_mb", 10}, {"bytes", 5}}})},
                                                         {"forwards", json::array({{{"local", "all"}, {"to", json::array({"info@" + dom})}}})},
                                                         {"records", json::array({{{"name", "@"}, {"type", "A"}, {"ttl", 3600}, {"content", "198.51.100.10"}},
                                                                                  {{"name", "www"}, {"type", "A"}, {"ttl", 3600}, {"content", "198.51.100.10"}},
                                                                                  {{"name", "@"}, {"type", "MX"}, {"ttl", 3600}, {"content", "10 mail." + dom + "."}}})}}})}}));
    dbs.push_back({{"name", n + "_db"}, {"owner", n}, {"bytes", 100}, {"users", json::array({{{"name", n + "_db"}, {"hash", ""}, {"hosts", json::array({"localhost"})}}})}});
  }
  inventory(daInventory(users, dbs));
  ASSERT_EQ(connect().code, 303);
  auto page = adm().get("/import");
  ASSERT_EQ(page.code, 200);
  ASSERT_TRUE(page.has("u1000"));

  auto t = steady_clock::now();
  for (int i = 0; i < 20; i++) adm().get("/import");
  std::printf("GET /import (1,000 source users, 1,500 accounts): %.2f ms a page, %zu bytes\n",
              duration<double, std::milli>(steady_clock::now() - t).count() / 20, page.body.size());
  // Every session logs its statements for one page (run alone: this is the
  // cluster's setting).
  q("ALTER SYSTEM SET log_statement = 'all'");
  q("SELECT pg_reload_conf()");
  std::this_thread::sleep_for(200ms);
  q("SELECT 'mark-begin /import'");
  adm().get("/import");
  q("SELECT 'mark-end /import'");
  q("ALTER SYSTEM RESET log_statement");
  q("SELECT pg_reload_conf()");
}

}  // namespace
