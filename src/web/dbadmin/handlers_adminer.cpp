// The database-admin sign-on. A token lives 60 seconds in memory only (a
// restart voids them all), is bound to the hash of the issuing session and
// is spent at its one presentation, valid or not. Expired tokens are dropped
// whenever a new one is issued, so the map stays as small as the tokens of
// the last minute.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/strings.h"
#include "secrets/secrets.h"
#include "web/core/owners.h"
#include "web/core/page.h"
#include "web/databases/databases.h"
#include "web/dbadmin/dbadmin.h"

namespace velqor::web {

namespace {

constexpr std::chrono::seconds kTokenLife{60};

struct adminerToken {
  std::string dbID;
  std::string session;  // hex SHA-256 of the issuing session's token
  std::chrono::system_clock::time_point expires{};
};

struct adminerTokens {
  std::mutex mu;  // guards tokens
  std::map<std::string, adminerToken> tokens;
};

std::string back(const store::Database& d) { return "/databases/" + d.ID; }

void adminerOpen(Page& p) {
  auto db = visibleDB(p);
  if (!db) return;
  const auto driver = adminerDriver(db->Engine);
  if (driver.empty()) return p.fail(back(*db), "Adminer opens PostgreSQL and MySQL databases only.");
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) {
    p.log().error("adminer token", {{"err", "the random source failed"}});
    return p.fail(back(*db), "Could not start the sign-in.");
  }
  const auto token = str::hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  const auto now = p.s.now();
  auto& st = p.s.areaState<adminerTokens>();
  {
    std::lock_guard lock(st.mu);
    std::erase_if(st.tokens, [&](const auto& kv) { return kv.second.expires < now; });
    st.tokens[token] = {db->ID, str::hex(p.who().Session.TokenHash), now + kTokenLife};
  }
  p.audit("database.adminer", "database", db->ID, {{"name", db->Name}});
  p.redirect("/dbadmin/?db=" + str::queryEscape(db->Name) + "&" + driver + "=&username=" +
             str::queryEscape(db->DBUser) + "&velqor_sso=" + token);
}

void refuse(Page& p, const std::string& text, int status) {
  p.w.header().set("Cache-Control", "no-store");
  http::error(p.w, text, status);
}

void adminerSSO(Page& p) {
  const auto token = p.r.url.query().get("token");
  std::optional<adminerToken> t;
  {
    auto& st = p.s.areaState<adminerTokens>();
    std::lock_guard lock(st.mu);
    if (auto it = st.tokens.find(token); it != st.tokens.end()) {
      t = std::move(it->second);
      st.tokens.erase(it);
    }
  }
  const auto mine = str::hex(p.who().Session.TokenHash);
  const auto gone = [&] { refuse(p, "unknown or expired token", 403); };
  if (!t || p.s.now() > t->expires || t->session.size() != mine.size() ||
      CRYPTO_memcmp(t->session.data(), mine.data(), mine.size()) != 0)
    return gone();
  auto db = p.found("read database", [&] { return p.st().DatabaseByID(p.ctx(), t->dbID); });
  if (!db || !mayAccessOwner(p.s, p.ctx(), db->UserID, p.who().User)) return gone();
  std::string password;
  try {
    password = openDatabasePassword(p.s, *db);
  } catch (const std::exception& e) {
    p.warn("open database password", e);
    return refuse(p, "the stored password cannot be read", 409);
  }
  nlohmann::ordered_json j;
  j["db"] = db->Name;
  j["driver"] = adminerDriver(db->Engine);
  j["password"] = password;
  j["username"] = db->DBUser;
  p.w.header().set("Content-Type", "application/json");
  p.w.header().set("Cache-Control", "no-store");
  p.w.writeHeader(200);
  p.w.write(j.dump() + "\n");
}

// Asked by the front server with the browser's cookie before every request
// under /dbadmin/: 204 with the database users the tool may admit, 401
// without a session, 403 for a user who may not use the tool.
void adminerAuth(Page& p) {
  auto answer = [&](int status) {
    p.w.header().set("Cache-Control", "no-store");
    p.w.writeHeader(status);
  };
  std::optional<Server::sessionResult> s;
  try {
    s = p.s.session(p.w, p.r);
  } catch (const std::exception& e) {
    p.log().error("load session", {{"err", e}});
    return answer(403);
  }
  if (!s) return answer(401);
  const auto& who = *s->ctx;
  try {
    if (p.s.mustEnroll(who, p.r)) return answer(403);
  } catch (const std::exception& e) {
    p.warn("second factor rule", e);
    return answer(403);
  }
  const auto& u = who.User;
  if (u.Role == "customer" && !u.Caps.Databases) return answer(403);
  std::string users;
  if (u.Role == "admin") {
    users = "*";
  } else {
    std::vector<store::Database> dbs;
    try {
      dbs = p.st().ListDatabases(p.ctx(), u);
    } catch (const std::exception& e) {
      p.log().error("list databases", {{"err", e}});
      return answer(403);
    }
    for (const auto& d : dbs) {
      const auto driver = adminerDriver(d.Engine);
      if (driver.empty()) continue;
      users += (users.empty() ? "" : ",") + driver + ":" + d.DBUser;
    }
  }
  p.w.header().set("X-Velqor-DB-Users", users);
  answer(204);
}

}  // namespace

std::string adminerDriver(const std::string& engine) {
  if (engine == "mysql") return "server";
  if (engine == "postgresql") return "pgsql";
  return "";
}

void adminerRoutes(Routes& m) {
  m.open("GET /internal/dbadmin-auth", adminerAuth);
  m.page("POST /databases/{id}/adminer", adminerOpen);
  m.page("GET /internal/dbadmin-sso", adminerSSO);
}

}  // namespace velqor::web
