// Every route that names one object by its id or domain answers the 404 page
// for an object outside the viewer's scope and for an id that is no id, the
// same page an object that does not exist gets; the role gates answer 403.
// Nothing is changed, sent or audited on the way.
#include "web/panel.h"

using namespace paneltest;

namespace {

struct Scope : Panel {
  Scope() { start(agentConfig(), {.agent = true}); }
  // A reseller with a package of 10 customers.
  std::string reseller10(const std::string& name) {
    store::Package p;
    p.Name = name;
    p.MaxCustomers = 10;
    return user(name, "reseller", {.package = p, .home = true});
  }
  std::string admin = user("root", "admin");
  std::string rita = reseller10("rita");
  std::string ann = customer("ann", rita);
  std::string rolf = reseller10("rolf");
  std::string bob = customer("bob", rolf);

  // Bob's objects, which neither ann nor rita may reach.
  std::string site = Panel::site(bob, "bob.test");
  std::string mailDom = mailDomain(bob, "bobmail.test");
  std::string box = st->AddMailAccount(ctx, bob, mailDom, "info", "$2b$11$" + std::string(53, 'a'), 0);
  std::string alias = st->AddMailAlias(ctx, bob, mailDom, "fw", {"x@y.test"});
  std::string list = st->AddMailList(ctx, bob, mailDom, "team", {"x@y.test"}, true);
  std::string ftp = st->AddFTPAccount(ctx, bob, "bob_web", "$2b$11$" + std::string(53, 'a'), "");
  std::string app = q("INSERT INTO apps (user_id, name, runtime, workdir, command, port) VALUES ('" + bob +
                      "', 'api', 'node', '/home/bob/app', '[\"node\"]', 21003) RETURNING id");
  std::string ctr = q("INSERT INTO containers (user_id, name, image, host_port, container_port) VALUES ('" + bob +
                      "', 'db', 'nginx', 21004, 80) RETURNING id");
  std::string rolfPkg = q("INSERT INTO packages (owner_id, kind, name) VALUES ('" + rolf +
                          "', 'customer', 'rolf-small') RETURNING id");
  std::string ritaOwn = q("SELECT package_id FROM users WHERE id = '" + rita + "'");
  std::string ip = q("INSERT INTO ips (address, use_web) VALUES ('192.0.2.77', true) RETURNING id");

  Result request(const std::string& who, const std::string& method, const std::string& path,
                 const std::string& body = "") {
    return method == "GET" ? as(who).get(path) : as(who).postRaw(path, body);
  }
  // What a request could have changed: the rows of bob's objects, the
  // audit log and the changes the stand-in was asked for.
  std::string state() {
    std::string out = q(
        "SELECT concat_ws(' ', (SELECT count(*) FROM domains), (SELECT count(*) FROM sites), "
        "(SELECT count(*) FROM mail_accounts), (SELECT count(*) FROM mail_aliases), (SELECT count(*) FROM mail_lists), "
        "(SELECT count(*) FROM ftp_accounts), (SELECT count(*) FROM apps), (SELECT count(*) FROM containers), "
        "(SELECT count(*) FROM packages), (SELECT count(*) FROM users), (SELECT count(*) FROM audit_log), "
        "(SELECT count(*) FROM ips), (SELECT string_agg(mail_enabled::text, ',') FROM domains))");
    for (auto op : {"mail.sync", "ftp.sync", "site.apply", "site.remove", "app.remove", "app.apply", "app.start",
                    "container.remove", "container.apply", "dns.zone.create", "dns.record.set", "dns.record.delete",
                    "user.delete", "ssl.issue"})
      if (sim.received(op)) out += std::string(" ") + op;
    return out;
  }
};

// The routes with an object id, as "METHOD path" with {id} for the id, and
// the form a request would carry.
struct Route {
  std::string method, path, body;
};

TEST_F(Scope, ObjectsOfOtherAccountsAndIdsThatAreNoIdsAreNotFound) {
  auto before = state();
  struct Case {
    std::string viewer;  // who asks
    std::string id;      // bob's object of the routes
    std::vector<Route> routes;
  };
  std::vector<Case> cases = {
      {rita, bob,
       {{"GET", "/users/{id}/edit", ""},
        {"POST", "/users/{id}/edit", "email=b%40x.test"},
        {"POST", "/users/{id}/delete", ""},
        {"POST", "/users/{id}/impersonate", ""},
        {"POST", "/users/{id}/2fa/reset", ""}}},
      {rita, admin, {{"GET", "/users/{id}/edit", ""}, {"POST", "/users/{id}/impersonate", ""}}},
      {rita, rita, {{"GET", "/users/{id}/edit", ""}}},
      {rita, rolfPkg,
       {{"GET", "/packages/{id}/edit", ""},
        {"POST", "/packages/{id}/edit", "name=x"},
        {"POST", "/packages/{id}/delete", ""}}},
      {rita, ritaOwn, {{"GET", "/packages/{id}/edit", ""}, {"POST", "/packages/{id}/delete", ""}}},
      {admin, "00000000-0000-0000-0000-000000000000",
       {{"POST", "/ips/{id}/roles", "web=1"},
        {"POST", "/ips/{id}/default", ""},
        {"POST", "/ips/{id}/delete", ""}}},
      {admin, ip, {{"POST", "/ips/{id}/dedicate", "user=" + rita}}},  // not a customer
      {ann, site,
       {{"GET", "/sites/{id}", ""},
        {"GET", "/sites/{id}/stats", ""},
        {"GET", "/sites/{id}/stats.csv", ""},
        {"POST", "/sites/{id}/ssl", "force_https=1"},
        {"POST", "/sites/{id}/ip", "ip_id=default"},
        {"POST", "/sites/{id}/www", "www=1"},
        {"POST", "/sites/{id}/delete", "confirm=bob.test"}}},
      {ann, "bob.test",
       {{"GET", "/dns/{id}", ""},
        {"POST", "/dns/{id}/zone", ""},
        {"POST", "/dns/{id}/records", "name=www&type=A&content=192.0.2.1"},
        {"POST", "/dns/{id}/records/delete", "name=www&type=A"}}},
      {ann, "bad..name", {{"GET", "/dns/{id}", ""}, {"POST", "/dns/{id}/records", "name=www&type=A&content=1.2.3.4"}}},
      {ann, mailDom,
       {{"POST", "/mail/domains/{id}", ""},
        {"POST", "/mail/domains/{id}/cert", ""},
        {"POST", "/mail/domains/{id}/remove", "confirm=bobmail.test"}}},
      {ann, box,
       {{"POST", "/mail/accounts/{id}/quota", "quota=5"},
        {"POST", "/mail/accounts/{id}/password", "password="},
        {"POST", "/mail/accounts/{id}/autoreply", "on=1&subject=x&body=y"},
        {"POST", "/mail/accounts/{id}/delete", "confirm=info%40bobmail.test"}}},
      {ann, alias, {{"POST", "/mail/aliases/{id}/delete", ""}}},
      {ann, list,
       {{"POST", "/mail/lists/{id}/update", "members=a%40b.test"}, {"POST", "/mail/lists/{id}/delete", ""}}},
      {ann, ftp, {{"POST", "/ftp/{id}/password", "password="}, {"POST", "/ftp/{id}/delete", "confirm=bob_web"}}},
      {ann, app,
       {{"GET", "/apps/{id}", ""},
        {"POST", "/apps/{id}/env", "env=A%3D1"},
        {"POST", "/apps/{id}/restart", ""},
        {"POST", "/apps/{id}/delete", "confirm=api"}}},
      {ann, ctr,
       {{"GET", "/containers/{id}", ""},
        {"POST", "/containers/{id}/settings", "image=nginx"},
        {"POST", "/containers/{id}/env", "env=A%3D1"},
        {"POST", "/containers/{id}/recreate", ""},
        {"POST", "/containers/{id}/delete", "confirm=db"}}},
  };
  auto at = [](std::string path, const std::string& id) { return path.replace(path.find("{id}"), 4, id); };
  for (const auto& c : cases)
    for (const auto& r : c.routes) {
      auto name = r.method + " " + at(r.path, c.id);
      auto res = request(c.viewer, r.method, at(r.path, c.id), r.body);
      EXPECT_EQ(res.code, 404) << name << " " << flashOf(res.header);
      EXPECT_EQ(state(), before) << name;
      // The same route with an id that is no id at all; the DNS routes take a
      // domain name, so for them that is a name that cannot be one.
      std::string bad = r.path.starts_with("/dns/") ? "bad..name" : "nope";
      res = request(c.viewer, r.method, at(r.path, bad), r.body);
      EXPECT_EQ(res.code, 404) << r.method << " " << at(r.path, bad);
      EXPECT_EQ(state(), before) << r.method << " " << at(r.path, bad);
    }
}

TEST_F(Scope, RoleGatesAnswerForbidden) {
  struct Case {
    std::string viewer, method, path;
  } cases[] = {
      {ann, "GET", "/users"},           {ann, "GET", "/users/new"},        {ann, "POST", "/users/new"},
      {ann, "POST", "/users/bulk"},     {ann, "POST", "/users/" + ann + "/delete"},
      {ann, "POST", "/users/" + ann + "/impersonate"},
      {ann, "GET", "/packages"},        {ann, "GET", "/packages/new"},     {ann, "POST", "/packages/new"},
      {ann, "GET", "/pool"},            {ann, "GET", "/start-page"},       {ann, "POST", "/start-page"},
      {ann, "GET", "/start-page/preview"},
      {ann, "GET", "/ips"},             {rita, "GET", "/ips"},             {rita, "POST", "/ips/detect"},
      {rita, "POST", "/ips/" + ip + "/delete"},
      {rita, "POST", "/setup/base-domain"}, {rita, "POST", "/setup/panel-cert"}, {rita, "POST", "/setup/recheck"},
      {ann, "POST", "/setup/mail-name"},    {rita, "POST", "/settings/panel-listen"},
  };
  auto before = state();
  for (const auto& c : cases) {
    auto r = request(c.viewer, c.method, c.path);
    EXPECT_EQ(r.code, 403) << c.method << " " << c.path;
  }
  EXPECT_EQ(state(), before);
  // Leaving an impersonation is open to every signed-in user.
  EXPECT_NE(request(ann, "POST", "/impersonate/stop").code, 403);
}

}  // namespace
