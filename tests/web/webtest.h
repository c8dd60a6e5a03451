// A panel over a fresh migrated database, driven in-process through the
// whole handler chain.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "base/strings.h"
#include "http/httptest.h"
#include "store/store.h"
#include "support/logcapture.h"
#include "support/testdb.h"
#include "web/core/server.h"

namespace webtest {

using namespace velqor;
using http::test::ResponseRecorder;

using testlog::LogCapture;

struct Panel : ::testing::Test {
  Context ctx = Context::background();
  std::string dsn = testdb::createMigrated();
  std::shared_ptr<store::Store> st = store::New(store::Connect(ctx, dsn, 8));
  LogCapture logs;

  std::unique_ptr<web::Server> server(web::Config cfg = {}) {
    cfg.Version = "v0.1.12";
    return web::New(st, nullptr, nullptr, logs.logger, cfg);
  }

  // The first field of the first row of sql ("" for no row or NULL).
  std::string q(const std::string& sql) { return testdb::one(dsn, sql); }

  // A user written straight into the table (e-mail name@x.test, password
  // hash "h"), with the home folder /home/<name> unless home is false. A
  // reseller or customer gets a package of its kind named after him when
  // limits names its columns (values their values, "5, 5" for "max_sites,
  // max_domains").
  std::string account(const std::string& name, const std::string& role, const std::string& parent = "",
                      const std::string& limits = "", const std::string& values = "", bool home = true) {
    std::string pkg = "NULL";
    if (role != "admin" && !limits.empty())
      pkg = "'" + q("INSERT INTO packages (kind, name, " + limits + ") VALUES ('" +
                    std::string(role == "reseller" ? "reseller" : "customer") + "', '" + name + "', " + values +
                    ") RETURNING id") +
            "'";
    return q("INSERT INTO users (username, email, password_hash, role, parent_id, package_id, home_dir) VALUES ('" +
             name + "', '" + name + "@x.test', 'h', '" + role + "', " +
             (parent.empty() ? "NULL" : "'" + parent + "'") + "::uuid, " + pkg + ", " +
             (home ? "'/home/" + name + "'" : "NULL") + ") RETURNING id");
  }

  std::string user(const std::string& name, const std::string& role = "customer") {
    store::User u;
    u.Username = name;
    u.Email = name + "@x.test";
    u.PasswordHash = "h";
    u.Role = role;
    return st->CreateUser(ctx, u);
  }

  // A live session of userID; returns the cookie's token.
  std::string session(const std::string& userID, std::vector<std::string> stack = {},
                      std::chrono::seconds ttl = std::chrono::hours(1)) {
    auto t = auth::NewToken();
    st->CreateSession(ctx, t.hash, userID, stack, std::chrono::system_clock::now() + ttl, "127.0.0.1", "test");
    return t.text;
  }
  static std::string csrf(const std::string& token) { return auth::CSRFToken(sha(token)); }
  static std::string sha(const std::string& token) { return web::sha256(token); }

  struct Result {
    int code;
    std::string body;
    http::Header header;
  };
  // One request through the whole chain.
  Result call(web::Server& s, const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = http::test::newRequest(method, target, body);
    for (auto& [k, v] : headers) r->header.add(k, v);
    if (!body.empty() && !r->header.has("Content-Type"))
      r->header.set("Content-Type", "application/x-www-form-urlencoded");
    ResponseRecorder w;
    s.ServeHTTP(w, *r);
    return {w.code, w.body, w.result()};
  }
};

}  // namespace webtest
