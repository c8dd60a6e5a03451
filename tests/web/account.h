// Helpers of the own-account tests: signed-in posts, the flash of an answer.
#pragma once

#include "webtest.h"

namespace accounttest {

using namespace webtest;

struct Account : Panel {
  // A user with a real password hash.
  std::string member(const std::string& name, const std::string& role, const std::string& password) {
    auto id = user(name, role);
    st->SetPasswordHash(ctx, id, auth::HashPassword(password));
    return id;
  }
  static std::pair<std::string, std::string> cookie(const std::string& token) {
    return {"Cookie", "velqor_session=" + token};
  }
  Result get(web::Server& s, const std::string& token, const std::string& target) {
    return call(s, "GET", target, "", {cookie(token)});
  }
  // A signed-in form post; fields are form-encoded here.
  Result post(web::Server& s, const std::string& token, const std::string& target,
              std::vector<std::pair<std::string, std::string>> fields = {},
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Values v;
    v.set("_csrf", csrf(token));
    for (auto& [k, val] : fields) v.add(k, val);
    headers.push_back(cookie(token));
    return call(s, "POST", target, v.encode(), headers);
  }
  // The value of a Set-Cookie of the answer ("" when none).
  static std::string setCookie(const Result& r, const std::string& name) {
    for (const auto& v : r.header.values("Set-Cookie"))
      if (v.rfind(name + "=", 0) == 0) return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
    return "";
  }
  // "kind|text" of the flash the answer sets.
  static std::string flash(const Result& r) {
    std::string out;
    str::base64URLDecode(setCookie(r, "velqor_flash"), out);
    return out;
  }
  int64_t auditCount(const std::string& action) {
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    return tx.exec_params1("SELECT count(*) FROM audit_log WHERE action = $1", action)[0].as<int64_t>();
  }
  static bool contains(const std::string& body, const std::string& piece) {
    return body.find(piece) != std::string::npos;
  }
};

}  // namespace accounttest
