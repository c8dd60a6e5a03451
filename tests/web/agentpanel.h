// A panel whose agent is the stand-in over its socket, configured with a
// panel domain inside a base domain and the server's addresses.
#pragma once

#include <gmock/gmock.h>

#include <pqxx/pqxx>

#include "dns/dns.h"
#include "simagent.h"
#include "webtest.h"

namespace maildnstest {

using namespace webtest;
using json = nlohmann::json;

struct AgentPanel : Panel, SimAgent {
  static web::Config config() {
    auto cfg = zoneConfig();
    cfg.Version = "v0.1.12";
    cfg.WebIPv6 = "2001:db8::10";
    cfg.MailIPv4 = "192.0.2.25";
    cfg.NS2IP = "198.51.100.53";
    return cfg;
  }
  std::unique_ptr<web::Server> panel(web::Config cfg = config()) {
    return web::New(st, agent, nullptr, logs.logger, cfg);
  }

  // A user of role (the package's kind) with package p and a home folder.
  std::string withPackage(const std::string& name, const std::string& role, store::Package p) {
    p.Kind = role;
    store::User u;
    u.Username = name;
    u.Email = name + "@x.test";
    u.PasswordHash = "h";
    u.Role = role;
    u.PackageID = st->CreatePackage(ctx, p);
    auto id = st->CreateUser(ctx, u);
    exec("UPDATE users SET home_dir = '/home/" + name + "' WHERE id = '" + id + "'");
    return id;
  }
  // A customer with a package that holds plenty of everything.
  std::string customer(const std::string& name) {
    store::Package p;
    p.Name = name + "-pkg";
    for (auto f : {&store::Package::DiskMB, &store::Package::BandwidthMB, &store::Package::MaxDomains,
                   &store::Package::MaxSubdomains, &store::Package::MaxSites, &store::Package::MaxEmail,
                   &store::Package::MaxEmailLists, &store::Package::MaxEmailForwarders, &store::Package::MaxFTP})
      p.*f = 100;
    return withPackage(name, "customer", p);
  }

  // A customer made by customer() and placed under reseller parent.
  std::string customerOf(const std::string& name, const std::string& parent) {
    auto id = customer(name);
    exec("UPDATE users SET parent_id = '" + parent + "' WHERE id = '" + id + "'");
    return id;
  }
  // A request of user who on srv under a fresh session (POSTs carry its token).
  Result asUser(web::Server& srv, const std::string& who, const std::string& method, const std::string& path,
                const std::string& body = "") {
    auto tok = session(who);
    return call(srv, method, path, method == "POST" ? "_csrf=" + csrf(tok) + (body.empty() ? "" : "&" + body) : "",
                {{"Cookie", "velqor_session=" + tok}});
  }

  void exec(const std::string& sql) { testdb::exec(dsn, sql); }
  // A top-level domain of owner, its mail on unless said otherwise.
  std::string mailDomain(const std::string& owner, const std::string& name, bool on = true, bool managed = false) {
    auto id = st->AddDomain(ctx, owner, name);
    if (on) st->SetMailEnabled(ctx, id, true);
    if (managed) exec("UPDATE domains SET dns_managed = true WHERE id = '" + id + "'");
    return id;
  }
  std::string site(const std::string& owner, const std::string& domain) {
    store::NewSite ns;
    ns.UserID = owner;
    ns.Domain = domain;
    ns.Kind = "static";
    return st->AddSite(ctx, ns);
  }
  store::MailDomain mailDomainRow(const std::string& name) {
    for (const auto& d : st->MailDomains(ctx, store::Everyone()))
      if (d.Name == name) return d;
    throw std::runtime_error("no mail domain " + name);
  }
  // The newest audit entries, as "action target details".
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    for (const auto& r : st->ListAudit(ctx, store::Everyone(), 50)) out.push_back(r.Action + " " + r.Target + " " + json::parse(r.Details).dump());
    return out;
  }

  json sim_(const std::string& op, const json& payload = json::object()) { return ctl(op, payload); }
  void fail(const std::string& op, int status, const std::string& message, int times = 0) {
    sim_("fail", {{"op", op}, {"status", status}, {"message", message}, {"times", times}});
  }
  // A zone on the stand-in with these record sets ({name, type, ttl, records}).
  void seedZone(const std::string& zone, json sets) { sim_("state", {{"zones", {{zone, std::move(sets)}}}}); }
  // The zone's record sets as "name type" → records; empty when there is no zone.
  std::map<std::string, std::vector<std::string>> zone(const std::string& name) {
    std::map<std::string, std::vector<std::string>> out;
    try {
      auto z = dns::parseZone(agent->Call(ctx, "dns.zone.get", {{"domain", name}}));
      for (const auto& s : z.value_or(std::vector<dns::RRSet>{})) out[s.Name + " " + s.Type] = s.Records;
    } catch (const std::exception&) {
    }
    return out;
  }
  bool hasZone(const std::string& name) {
    try {
      agent->Call(ctx, "dns.zone.get", {{"domain", name}});
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

}  // namespace maildnstest
