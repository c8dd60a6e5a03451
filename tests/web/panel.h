// The fixture of the web tests: a panel over a fresh migrated database,
// driven in-process through the whole handler chain, with or without the
// stand-in agent over its socket.
//
//   auto& s = start(agentConfig(), {.agent = true});  // the panel (also s)
//   auto ann = customer("ann");                        // users in one line
//   as(ann).post("/sites/new", {{"domain", "a.test"}}); // signed in, CSRF, encoded
//   sim.fail("site.create", {.status = 409, .times = 1});
//   sim.last("site.create")["domain"];
//   audits("site.create");                             // oldest first
#pragma once

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "base/strings.h"
#include "base/zone.h"
#include "client/client.h"
#include "dns/dns.h"
#include "http/httptest.h"
#include "pg/pg.h"
#include "secrets/secrets.h"
#include "store/store.h"
#include "support/logcapture.h"
#include "support/powsolve.h"
#include "support/sim.h"
#include "support/testdb.h"
#include "web/core/saga.h"
#include "web/core/server.h"

namespace paneltest {

using namespace velqor;
using json = nlohmann::json;
using http::test::ResponseRecorder;
using testlog::LogCapture;
using Time = std::chrono::system_clock::time_point;
// Form fields or headers, in order.
using Pairs = std::vector<std::pair<std::string, std::string>>;

inline const std::string kPass = "correct horse battery";
// SHA-512 crypt of "legacy-password" (salt "saltsalt").
inline const std::string kSha512Crypt =
    "$6$saltsalt$Uy8zfSflRPgt9ICkX09SS9Trzmzwd5Dfi4dDGbbC9UUay7dCEgrwEKU9VTkBvmI7jvrmG3Zid9xfhycKU862N1";

// The whole Set-Cookie of name in h ("name=value; ..."), "" when none.
inline std::string cookieOf(const http::Header& h, const std::string& name) {
  for (const auto& v : h.values("Set-Cookie"))
    if (v.rfind(name + "=", 0) == 0) return v;
  return "";
}

struct Result {
  int code;
  std::string body;
  http::Header header;

  std::string cookie(const std::string& name) const { return cookieOf(header, name); }
  // The value of the Set-Cookie of name, "" when none.
  std::string cookieValue(const std::string& name) const {
    auto c = cookie(name);
    return c.empty() ? "" : c.substr(name.size() + 1, c.find(';') - name.size() - 1);
  }
  // "kind|text" of the flash the answer sets ("" when none).
  std::string flash() const {
    std::string out;
    str::base64URLDecode(cookieValue("velqor_flash"), out);
    return out;
  }
  bool has(const std::string& piece) const { return body.find(piece) != std::string::npos; }
  // "kind|text" of the answer to a form: its flash, or for a form shown
  // again with its refusal (422), "error|" and the text the page shows (at
  // the top of the form or under the field it is about).
  std::string answer() const;
};

// One request through the whole chain of srv.
inline Result call(web::Server& srv, const std::string& method, const std::string& target,
                   const std::string& body = "", const Pairs& headers = {}, const std::string& ip = "") {
  auto r = http::test::newRequest(method, target, body);
  if (!ip.empty()) r->remoteAddr = ip + ":40000";
  for (auto& [k, v] : headers) r->header.add(k, v);
  if (!body.empty() && !r->header.has("Content-Type"))
    r->header.set("Content-Type", "application/x-www-form-urlencoded");
  ResponseRecorder w;
  srv.ServeHTTP(w, *r);
  return {w.code, w.body, w.result()};
}

inline bool contains(const std::string& body, const std::string& piece) {
  return body.find(piece) != std::string::npos;
}

inline std::string form(const Pairs& fields) {
  http::Values v;
  for (auto& [k, x] : fields) v.add(k, x);
  return v.encode();
}

// How the stand-in refuses an operation.
struct Failure {
  int status = 502;
  std::string msg = "upstream refused";
  int times = 0;  // the next calls refused; 0: until unfail
  std::string holding{};  // only calls whose body holds this text
};

// The stand-in agent, started on first use.
class Sim {
 public:
  // The client the panel is given.
  std::shared_ptr<client::Client> agent() {
    if (!proc_) {
      proc_.emplace();
      client_ = client::New(proc_->socket);
    }
    return client_;
  }
  testsim::SimProcess& process() {
    agent();
    return *proc_;
  }
  // An instruction to the stand-in (sim.last, sim.fail, sim.state ...).
  json ctl(const std::string& name, const json& p = json::object()) {
    return agent()->Call(Context::background(), "sim." + name, p);
  }
  // Refuses op with f.status and f.msg, the next f.times calls or until
  // unfail (with f.holding, only calls whose body holds that text).
  void fail(const std::string& op, Failure f = {}) {
    ctl("fail", {{"op", op}, {"status", f.status}, {"message", f.msg}, {"times", f.times}, {"holding", f.holding}});
  }
  void unfail(const std::string& op) { ctl("fail", {{"op", op}, {"clear", true}}); }
  // The answer op gives from now on, and back to its own.
  void reply(const std::string& op, const json& result) { ctl("reply", {{"op", op}, {"result", result}}); }
  void forget(const std::string& op) { ctl("reply", {{"op", op}, {"clear", true}}); }
  // The payload of the last request of op; null when none came.
  json last(const std::string& op) {
    try {
      return ctl("last", {{"op", op}})["payload"];
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  bool received(const std::string& op) {
    try {
      ctl("last", {{"op", op}});
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // How many requests of op came since the stand-in started or was reset.
  long long count(const std::string& op) {
    try {
      return ctl("last", {{"op", op}})["count"].get<long long>();
    } catch (const std::exception&) {
      return 0;
    }
  }
  // The bytes of the last request of op; "" when none came.
  std::string raw(const std::string& op) {
    try {
      return ctl("last", {{"op", op}})["raw"];
    } catch (const std::exception&) {
      return "";
    }
  }
  json state(const json& set = json::object()) { return ctl("state", set); }
  // A call to the stand-in's own operations (dns.zone.get ...).
  json call(const std::string& op, const json& p = json::object()) {
    return agent()->Call(Context::background(), op, p);
  }
  // A zone with these record sets ({name, type, ttl, records}).
  void seedZone(const std::string& zone, json sets) { state({{"zones", {{zone, std::move(sets)}}}}); }
  // The zone's record sets as "name type" → records; empty when there is no zone.
  std::map<std::string, std::vector<std::string>> zone(const std::string& name) {
    std::map<std::string, std::vector<std::string>> out;
    try {
      auto z = dns::parseZone(call("dns.zone.get", {{"domain", name}}));
      for (const auto& s : z.value_or(std::vector<dns::RRSet>{})) out[s.Name + " " + s.Type] = s.Records;
    } catch (const std::exception&) {
      return {};  // no zone
    }
    return out;
  }
  bool hasZone(const std::string& name) {
    try {
      call("dns.zone.get", {{"domain", name}});
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // A zone as the panel creates one for a domain.
  void createZone(const std::string& zone) {
    call("dns.zone.create", {{"domain", zone}, {"nameservers", json::array({"ns1.b.test", ""})},
                             {"web_ipv4", "192.0.2.10"}});
  }

 private:
  std::optional<testsim::SimProcess> proc_;
  std::shared_ptr<client::Client> client_;
};

// A browser on the sign-in page: its form token, the challenge of the
// browser check, and the cookies of the steps.
struct Browser {
  std::string ip = "192.0.2.1";
  std::string form;       // the velqor_csrf cookie
  std::string pow;        // the page's challenge
  std::string challenge;  // the velqor_2fa cookie
};

// "kind|text" of the flash cookie set by an answer.
inline std::string flashOf(const http::Header& h) {
  auto c = cookieOf(h, "velqor_flash");
  if (c.empty()) return "";
  auto v = c.substr(13, c.find(';') - 13);
  std::string out;
  str::base64URLDecode(v, out);
  return out;
}

// Text as the pages show it (HTML-escaped).
inline std::string html(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') out += "&#39;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// The form's error message as the page shows it: at the top of the form, or
// under the field it is about.
inline std::string formError(const std::string& body) {
  auto at = body.find("class=\"flash flash-error\" role=\"alert\">");
  if (at != std::string::npos) {
    at = body.find('>', at) + 1;
    return body.substr(at, body.find("</div>", at) - at);
  }
  at = body.find("<span class=\"field-error\"");
  if (at == std::string::npos) return "";
  at = body.find('>', at) + 1;
  return body.substr(at, body.find("</span>", at) - at);
}
inline std::string Result::answer() const {
  if (code != 422) return flash();
  std::string text = formError(body), out;
  for (size_t i = 0; i < text.size(); ++i) {
    bool hit = false;
    for (auto [esc, c] : {std::pair{"&#39;", '\''}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}})
      if (text.compare(i, std::strlen(esc), esc) == 0) {
        out += c;
        i += std::strlen(esc) - 1;
        hit = true;
        break;
      }
    if (!hit) out += text[i];
  }
  return "error|" + out;
}

// The id of the field the page marks as refused ("" for none).
inline std::string invalidField(const std::string& body) {
  const std::string mark = " aria-invalid=\"true\" aria-describedby=\"";
  auto at = body.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return body.substr(at, body.find("-error\"", at) - at);
}

// "2026-12" of t, as the panel counts months.
inline std::string month(Time t) {
  auto d = Zone::local().dateOf(t);
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()));
  return b;
}

// The browser check of the sign-in page solved.
inline std::string solve(const std::string& challenge) { return testpow::solve(challenge); }

// What a panel of a test is given.
struct Options {
  bool agent = false;                         // the stand-in is the agent
  bool box = false;                           // a secrets box: sealed passwords
  bool clock = false;                         // the server's clock is Panel::clock
  std::shared_ptr<web::Mailer> mail{};        // instead of the agent's mail.send
  std::shared_ptr<secrets::Box> sealer{};     // this box instead of Panel::box
};

// A user's place and means.
struct Who {
  std::string parent{};
  std::string password{};                     // hashed; else the hash is "h"
  std::optional<store::Package> package{};    // one of the role's kind
  bool home = false;                          // the home folder /home/<name>
};

struct Panel : ::testing::Test {
  Context ctx = Context::background();
  std::string dsn = testdb::createMigrated();
  // Before the store: the store's listener threads log through the panel's
  // logger until the store goes.
  LogCapture logs;
  std::shared_ptr<store::Store> st = store::New(store::Connect(ctx, dsn, 8));
  Sim sim;
  // The panel of start(); as(..) talks to it.
  std::unique_ptr<web::Server> s;
  // The server's clock when started with .clock; tests move it.
  std::atomic<Time> clock{std::chrono::system_clock::now()};

  // The server's names and addresses for pages that build zones: a panel
  // domain inside the base domain b.test, one name server there and one
  // elsewhere.
  static web::Config zoneConfig() {
    web::Config cfg;
    cfg.PanelDomain = "panel.b.test";
    cfg.WebIPv4 = "192.0.2.10";
    cfg.NS1 = "ns1.b.test";
    cfg.NS1IP = "192.0.2.53";
    cfg.NS2 = "ns2.elsewhere.net";
    return cfg;
  }
  // zoneConfig() with the server's other addresses.
  static web::Config agentConfig() {
    auto cfg = zoneConfig();
    cfg.WebIPv6 = "2001:db8::10";
    cfg.MailIPv4 = "192.0.2.25";
    cfg.NS2IP = "198.51.100.53";
    return cfg;
  }
  // Only the server's web address.
  static web::Config hostConfig() {
    web::Config cfg;
    cfg.WebIPv4 = "192.0.2.10";
    return cfg;
  }

  std::shared_ptr<secrets::Box> box = std::make_shared<secrets::Box>(secrets::NewBox(std::string(32, 'k')));

  // A panel of its own.
  std::unique_ptr<web::Server> server(web::Config cfg = {}, Options o = {}) {
    cfg.Version = "v0.1.12";
    auto srv = web::New(st, o.agent ? sim.agent() : nullptr, o.sealer ? o.sealer : o.box ? box : nullptr,
                        logs.logger, cfg);
    if (o.clock) srv->now = [this] { return clock.load(); };
    if (o.mail) srv->mail = o.mail;
    return srv;
  }
  // The panel as(..) talks to.
  web::Server& start(web::Config cfg = {}, Options o = {}) {
    s = server(std::move(cfg), std::move(o));
    return *s;
  }

  // The first field of the first row of sql ("" for no row or NULL).
  std::string q(const std::string& sql) { return testdb::one(dsn, sql); }
  pqxx::result rows(const std::string& sql) { return testdb::query(dsn, sql); }
  // Runs sql on the panel's own pool, as the panel's own writes run: what
  // the panel keeps in memory of signed-in requests sees it at once.
  void exec(const std::string& sql) {
    pg::autocommit(st->pool(), ctx, [&](pqxx::transaction_base& tx) { tx.exec(sql); });
  }

  // Users. A bare user: e-mail name@x.test, password hash "h" unless a
  // password is given.
  std::string user(const std::string& name, const std::string& role = "customer", Who a = {}) {
    store::User u;
    u.Username = name;
    u.Email = name + "@x.test";
    u.PasswordHash = a.password.empty() ? "h" : auth::HashPassword(a.password);
    u.Role = role;
    if (a.package) {
      a.package->Kind = role;
      u.PackageID = st->CreatePackage(ctx, *a.package);
    }
    auto id = st->CreateUser(ctx, u);
    if (a.home) exec("UPDATE users SET home_dir = '/home/" + name + "' WHERE id = '" + id + "'");
    if (!a.parent.empty()) exec("UPDATE users SET parent_id = '" + a.parent + "' WHERE id = '" + id + "'");
    return id;
  }
  // A customer with a home folder and a package that holds plenty of everything.
  std::string customer(const std::string& name, const std::string& parent = "") {
    store::Package p;
    p.Name = name + "-pkg";
    for (auto f : {&store::Package::DiskMB, &store::Package::BandwidthMB, &store::Package::MaxDomains,
                   &store::Package::MaxSubdomains, &store::Package::MaxSites, &store::Package::MaxEmail,
                   &store::Package::MaxEmailLists, &store::Package::MaxEmailForwarders, &store::Package::MaxFTP})
      p.*f = 100;
    return user(name, "customer", {.parent = parent, .package = p, .home = true});
  }
  // A reseller with a home folder and a package holding a pool of each
  // count (1000 MB of disk), both database engines and the file browser.
  std::string reseller(const std::string& name, int64_t each = 10) {
    store::Package p;
    p.Name = name + "-pool";
    p.DiskMB = 1000;
    for (auto f : {&store::Package::MaxDomains, &store::Package::MaxSubdomains, &store::Package::MaxSites,
                   &store::Package::MaxApps, &store::Package::MaxEmail, &store::Package::MaxEmailLists,
                   &store::Package::MaxEmailForwarders, &store::Package::MaxFTP, &store::Package::MaxCustomers,
                   &store::Package::MaxPG, &store::Package::MaxMySQL})
      p.*f = each;
    p.DBEngines = {"postgresql", "mysql"};
    p.AllowFilebrowser = true;
    return user(name, "reseller", {.package = p, .home = true});
  }

  // A top-level domain of owner, its mail on unless said otherwise.
  std::string mailDomain(const std::string& owner, const std::string& name, bool on = true, bool managed = false) {
    auto id = st->AddDomain(ctx, owner, name);
    if (on) st->SetMailEnabled(ctx, id, true);
    if (managed) exec("UPDATE domains SET dns_managed = true WHERE id = '" + id + "'");
    return id;
  }
  store::MailDomain mailDomainRow(const std::string& name) {
    for (const auto& d : st->MailDomains(ctx, store::Everyone()))
      if (d.Name == name) return d;
    throw std::runtime_error("no mail domain " + name);
  }
  // A static site of owner on domain, with the document root
  // domains/<domain>/public_html when docroot.
  std::string site(const std::string& owner, const std::string& domain, bool docroot = false) {
    store::NewSite ns;
    ns.UserID = owner;
    ns.Domain = domain;
    ns.Kind = "static";
    if (docroot) ns.Docroot = "domains/" + domain + "/public_html";
    return st->AddSite(ctx, ns);
  }
  // A static site (document root domains/<domain>/public_html) whose
  // creation was refused and whose undo could not run yet: its row with the
  // creation's journal entry, taken up by no change of this process.
  std::string waitingSite(const std::string& owner, const std::string& domain) {
    store::NewSite ns;
    ns.UserID = owner;
    ns.Domain = domain;
    ns.Kind = "static";
    ns.Docroot = "domains/" + domain + "/public_html";
    store::JournalStart start{"site.create", "domain", "site.apply", {{"domain", domain}}};
    return st->AddSite(ctx, ns, &start);
  }
  // Runs job while the host takes 1.5 s for each site.apply; once the first
  // is under way, the creation of the site on domainID turns out refused and
  // the journal pass undoes it (its one entry ended) while job still runs.
  void journalUndoesSiteDuring(const std::string& domainID, const std::string& domain,
                               const std::function<void()>& job) {
    sim.ctl("slow", {{"op", "site.apply"}, {"ms", 1500}});
    std::thread pass([&] {
      while (sim.count("site.apply") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      exec("INSERT INTO journal (change, object_type, object_id, step, data, updated_at) VALUES ('site.create', "
           "'domain', '" + domainID + "', 'site.apply', '{\"domain\": \"" + domain +
           "\"}', now() - interval '1 minute')");
      EXPECT_EQ(web::JournalOnce(*s, ctx).Ended, 1);
    });
    job();
    pass.join();
    sim.ctl("slow", {{"op", "site.apply"}, {"clear", true}});
  }
  std::string setting(const std::string& key) { return st->Setting(ctx, key).value_or("<none>"); }
  // A trigger that makes statements of kind ("UPDATE", "DELETE") on table fail.
  void breakTable(const std::string& table, const std::string& kind) {
    exec("CREATE OR REPLACE FUNCTION broken() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
         "'disk full'; END $$; CREATE TRIGGER broken BEFORE " +
         kind + " ON " + table + " FOR EACH ROW EXECUTE FUNCTION broken()");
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

  // Someone signed in with a session token.
  struct Visitor {
    web::Server& srv;
    std::string token;

    Pairs cookie(Pairs headers) const {
      headers.push_back({"Cookie", "velqor_session=" + token});
      return headers;
    }
    Result get(const std::string& path, Pairs headers = {}) const {
      return call(srv, "GET", path, "", cookie(std::move(headers)));
    }
    // A form post; fields are URL-encoded after the CSRF token.
    Result post(const std::string& path, const Pairs& fields = {}, Pairs headers = {}) const {
      Pairs all{{"_csrf", csrf(token)}};
      all.insert(all.end(), fields.begin(), fields.end());
      return call(srv, "POST", path, form(all), cookie(std::move(headers)));
    }
    // A form post of a body as it is typed here, after the CSRF token.
    Result postRaw(const std::string& path, const std::string& body, Pairs headers = {}) const {
      return call(srv, "POST", path, "_csrf=" + csrf(token) + (body.empty() ? "" : "&" + body),
                  cookie(std::move(headers)));
    }
    // Any request with the session cookie and nothing else.
    Result send(const std::string& method, const std::string& path, const std::string& body = "",
                Pairs headers = {}) const {
      return call(srv, method, path, body, cookie(std::move(headers)));
    }
  };
  // userID signed in on the panel of start() (one session per user) or on srv.
  Visitor as(const std::string& userID) { return as(userID, *s); }
  Visitor as(const std::string& userID, web::Server& srv) { return {srv, tokenOf(userID)}; }
  // The session token as(userID) uses.
  std::string tokenOf(const std::string& userID) {
    auto& t = tokens_[userID];
    if (t.empty()) t = session(userID);
    return t;
  }
  // A visitor with this session token.
  Visitor with(const std::string& token) { return {*s, token}; }
  Visitor with(const std::string& token, web::Server& srv) { return {srv, token}; }

  // The audit entries of action, oldest first, as "target_type target_id
  // details"; all entries when action is "", each after its action.
  std::vector<std::string> audits(const std::string& action = "") {
    std::vector<std::string> out;
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    for (const auto& r : tx.exec_params(
             "SELECT CASE WHEN $1 = '' THEN action || ' ' ELSE '' END || coalesce(target_type, '') || ' ' || "
             "coalesce(target_id, '') || ' ' || "
             "details::text FROM audit_log WHERE $1 = '' OR action = $1 ORDER BY id",
             action))
      out.push_back(r[0].as<std::string>());
    return out;
  }
  // The newest of them ("" when none).
  std::string audit(const std::string& action) {
    auto a = audits(action);
    return a.empty() ? "" : a.back();
  }

  // The sign-in page. A request of browser b.
  Result send(web::Server& srv, const std::string& method, const std::string& target, const std::string& body,
              const Browser& b, Pairs headers = {}) {
    std::string cookies;
    if (!b.form.empty()) cookies = "velqor_csrf=" + b.form;
    if (!b.challenge.empty()) cookies += (cookies.empty() ? "" : "; ") + std::string("velqor_2fa=") + b.challenge;
    if (!cookies.empty()) headers.insert(headers.begin(), {"Cookie", cookies});
    return call(srv, method, target, body, headers, b.ip);
  }
  // Opens the sign-in page.
  Browser open(web::Server& srv, const std::string& ip = "192.0.2.1") {
    Browser b;
    b.ip = ip;
    auto r = send(srv, "GET", "/login", "", b);
    EXPECT_EQ(r.code, 200);
    auto c = cookieOf(r.header, "velqor_csrf");
    b.form = c.substr(12, c.find(';') - 12);
    auto at = r.body.find("data-pow=\"");
    EXPECT_NE(at, std::string::npos);
    b.pow = r.body.substr(at + 10, r.body.find('"', at + 10) - at - 10);
    return b;
  }
  // A post of the sign-in form.
  Result login(web::Server& srv, const Browser& b, const Pairs& fields, Pairs headers = {}) {
    return send(srv, "POST", "/login", form(fields), b, std::move(headers));
  }
  // The password step with the browser check solved.
  Result signIn(web::Server& srv, const Browser& b, const std::string& name, const std::string& password) {
    return login(srv, b, {{"_csrf", b.form}, {"pow", b.pow}, {"pow_n", solve(b.pow)}, {"login", name},
                          {"password", password}});
  }
  // The second step.
  Result code(web::Server& srv, const Browser& b, const std::string& typed) {
    return login(srv, b, {{"_csrf", b.form}, {"step", "2fa"}, {"code", typed}});
  }
  // Switches the second factor on; returns n recovery codes.
  std::vector<std::string> enableTOTP(const std::string& userID, const std::string& sealed, size_t n) {
    st->SetTOTPSecret(ctx, userID, sealed);
    auto codes = auth::NewRecoveryCodes(n);
    std::vector<std::string> hashes;
    for (const auto& c : codes) hashes.push_back(web::sha256(auth::NormalizeRecoveryCode(c)));
    st->EnableTOTP(ctx, userID, 1, hashes);
    return codes;
  }

 private:
  std::map<std::string, std::string> tokens_;
};

}  // namespace paneltest
