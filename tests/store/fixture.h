// A store over a fresh migrated database, with small builders of rows.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <pqxx/pqxx>
#include <string>

#include "store/store.h"
#include "support/testdb.h"

namespace storetest {

using namespace velqor;

// What a call threw: its text, whether it carries the sentinel, and the
// per-container cap a pool refusal names (nullptr for none).
struct Outcome {
  bool threw = false;
  std::string text;
  const Sentinel* sentinel = nullptr;
  store::PackageField cap = nullptr;
};

inline Outcome outcome(const std::function<void()>& fn) {
  try {
    fn();
    return {};
  } catch (const Error& e) {
    Outcome o{true, e.what(), nullptr};
    for (auto s : {&store::ErrNotFound, &store::ErrExists, &store::ErrInUse, &store::ErrLimit,
                   &store::ErrPoolExceeded})
      if (is(e, *s)) o.sentinel = s;
    if (auto c = as<store::PoolCapError>(e)) o.cap = c->Field;
    return o;
  } catch (const std::exception& e) {
    return {true, e.what(), nullptr};
  }
}

struct DB : ::testing::Test {
  Context ctx = Context::background();
  std::string dsn = testdb::createMigrated();
  std::shared_ptr<store::Store> s = store::New(store::Connect(ctx, dsn, 8));

  // A user with a password hash "h" and e-mail <name>@x.test.
  std::string user(const std::string& name, const std::string& role,
                   const std::optional<std::string>& parent = std::nullopt,
                   const std::optional<std::string>& package = std::nullopt) {
    store::User u;
    u.Username = name;
    u.Email = name + "@x.test";
    u.PasswordHash = "h";
    u.Role = role;
    u.ParentID = parent;
    u.PackageID = package;
    return s->CreateUser(ctx, u);
  }
  store::User viewer(const std::string& id) { return s->UserByID(ctx, id); }

  std::string package(const std::string& name, const std::string& kind,
                      const std::optional<std::string>& owner = std::nullopt) {
    store::Package p;
    p.Name = name;
    p.Kind = kind;
    p.OwnerID = owner;
    return s->CreatePackage(ctx, p);
  }

  // Runs SQL on its own connection.
  void exec(const std::string& q) { testdb::exec(dsn, q); }
  // The first column of the first row as text ("NULL" for NULL).
  std::string scalar(const std::string& q) {
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    auto f = tx.exec1(q)[0];
    return f.is_null() ? "NULL" : f.c_str();
  }
};

}  // namespace storetest
