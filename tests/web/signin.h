// A browser on the sign-in page: its form token, the challenge of the
// browser check solved here, and the cookies of the steps.
#pragma once

#include <openssl/sha.h>

#include "support/powsolve.h"
#include "webtest.h"

#include "secrets/secrets.h"

namespace webtest {

// Drives the web server through the sign-in inside the test process, handing built requests
// straight to ServeHTTP. A Browser carries the state between steps: open fills in its form token
// and browser check, signIn posts the password, and code posts the second factor. The steps take
// the Browser as const, so the caller must copy the velqor_2fa value from an answer into challenge
// before calling code.
inline const std::string kPass = "correct horse battery";
// SHA-512 crypt of "legacy-password" (salt "saltsalt").
inline const std::string kSha512Crypt =
    "$6$saltsalt$Uy8zfSflRPgt9ICkX09SS9Trzmzwd5Dfi4dDGbbC9UUay7dCEgrwEKU9VTkBvmI7jvrmG3Zid9xfhycKU862N1";

// Returns the whole Set-Cookie value, name and attributes included, or "" if there is none. The
// "=" in the prefix keeps a longer name with the same start from matching.
inline std::string cookieOf(const http::Header& h, const std::string& name) {
  for (const auto& v : h.values("Set-Cookie"))
    if (v.rfind(name + "=", 0) == 0) return v;
  return "";
}

// "kind|text" of the flash cookie set by an answer.
inline std::string flashOf(const http::Header& h) {
  auto c = cookieOf(h, "velqor_flash");
  if (c.empty()) return "";
  // 13 is the length of "velqor_flash=": in "velqor_flash=abc; Path=/" the semicolon is at 16, so
  // three characters are taken. The check for empty above matters, as substr would throw on a
  // shorter string.
  auto v = c.substr(13, c.find(';') - 13);
  std::string out;
  str::base64URLDecode(v, out);
  return out;
}

// Holds bare cookie values, to which send adds the names. An empty form or challenge means that
// cookie is not sent.
struct Browser {
  std::string ip = "192.0.2.1";
  std::string form;       // the velqor_csrf cookie
  std::string pow;        // the page's challenge
  std::string challenge;  // the velqor_2fa cookie
};

struct SignIn : Panel {
  std::unique_ptr<web::Server> server(web::Config cfg = {}, std::shared_ptr<secrets::Box> box = nullptr) {
    cfg.Version = "v0.1.12";
    return web::New(st, nullptr, box, logs.logger, cfg);
  }

  std::string user(const std::string& name, const std::string& password, const std::string& role = "customer") {
    store::User u;
    u.Username = str::toLower(name);
    u.Email = str::toLower(name) + "@x.test";
    u.PasswordHash = auth::HashPassword(password);
    u.Role = role;
    return st->CreateUser(ctx, u);
  }

  static std::string solve(const std::string& challenge) { return testpow::solve(challenge); }

  Result send(web::Server& s, const std::string& method, const std::string& target, const std::string& body,
              const Browser& b, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = http::test::newRequest(method, target, body);
    r->remoteAddr = b.ip + ":40000";
    std::string cookies;
    if (!b.form.empty()) cookies = "velqor_csrf=" + b.form;
    // The separator goes in only when the form cookie stands before it, so either cookie can also
    // be sent alone.
    if (!b.challenge.empty()) cookies += (cookies.empty() ? "" : "; ") + std::string("velqor_2fa=") + b.challenge;
    if (!cookies.empty()) r->header.add("Cookie", cookies);
    for (auto& [k, v] : headers) r->header.add(k, v);
    if (!body.empty()) r->header.set("Content-Type", "application/x-www-form-urlencoded");
    ResponseRecorder w;
    s.ServeHTTP(w, *r);
    return {w.code, w.body, w.result()};
  }

  // Opens the sign-in page.
  Browser open(web::Server& s, const std::string& ip = "192.0.2.1") {
    Browser b;
    b.ip = ip;
    // The Browser has no cookies yet, so the page is requested as on a first visit.
    auto r = send(s, "GET", "/login", "", b);
    EXPECT_EQ(r.code, 200);
    auto c = cookieOf(r.header, "velqor_csrf");
    b.form = c.substr(12, c.find(';') - 12);
    auto at = r.body.find("data-pow=\"");
    EXPECT_NE(at, std::string::npos);
    // The value starts 10 characters after the match, past data-pow=", and runs to the next quote:
    // with at = 100 and that quote at 150, it is the 40 characters from 110.
    b.pow = r.body.substr(at + 10, r.body.find('"', at + 10) - at - 10);
    return b;
  }

  // Adds no form token of its own: the cookie comes from b and the _csrf field from the caller, so
  // a test can leave it out or make the two differ.
  Result post(web::Server& s, const Browser& b, std::vector<std::pair<std::string, std::string>> fields,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Values v;
    for (auto& [k, x] : fields) v.add(k, x);
    return send(s, "POST", "/login", v.encode(), b, std::move(headers));
  }

  // The password step with the browser check solved.
  Result signIn(web::Server& s, const Browser& b, const std::string& login, const std::string& password) {
    return post(s, b, {{"_csrf", b.form}, {"pow", b.pow}, {"pow_n", solve(b.pow)}, {"login", login},
                       {"password", password}});
  }

  Result code(web::Server& s, const Browser& b, const std::string& typed) {
    return post(s, b, {{"_csrf", b.form}, {"step", "2fa"}, {"code", typed}});
  }

  // Switches the second factor on; returns n recovery codes.
  std::vector<std::string> enableTOTP(const std::string& userID, const std::string& sealed, size_t n) {
    st->SetTOTPSecret(ctx, userID, sealed);
    auto codes = auth::NewRecoveryCodes(n);
    std::vector<std::string> hashes;
    // The store gets hashes of the normalized codes, while the caller gets the plain ones to type
    // in.
    for (const auto& c : codes) hashes.push_back(web::sha256(auth::NormalizeRecoveryCode(c)));
    st->EnableTOTP(ctx, userID, 1, hashes);
    return codes;
  }
};

}  // namespace webtest
