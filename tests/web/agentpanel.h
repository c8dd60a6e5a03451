// A panel whose agent is the stand-in over its socket, configured with a
// panel domain inside a base domain and the server's addresses.
#pragma once

#include <gmock/gmock.h>

#include <pqxx/pqxx>

#include "client/client.h"
#include "dns/dns.h"
#include "support/sim.h"
#include "webtest.h"

namespace maildnstest {

using namespace webtest;
using json = nlohmann::json;

struct AgentPanel : Panel {
  testsim::SimProcess sim;
  std::shared_ptr<client::Client> agent = client::New(sim.socket);

  static web::Config config() {
    web::Config cfg;
    cfg.Version = "v0.1.12";
    cfg.PanelDomain = "panel.b.test";
    cfg.WebIPv4 = "192.0.2.10";
    cfg.WebIPv6 = "2001:db8::10";
    cfg.MailIPv4 = "192.0.2.25";
    cfg.NS1 = "ns1.b.test";
    cfg.NS1IP = "192.0.2.53";
    cfg.NS2 = "ns2.elsewhere.net";
    cfg.NS2IP = "198.51.100.53";
    return cfg;
  }
  std::unique_ptr<web::Server> panel(web::Config cfg = config()) {
    return web::New(st, agent, nullptr, logs.logger, cfg);
  }

  // A customer with a package that holds plenty of everything.
  std::string customer(const std::string& name) {
    store::Package p;
    p.Name = name + "-pkg";
    p.Kind = "customer";
    for (auto f : {&store::Package::DiskMB, &store::Package::BandwidthMB, &store::Package::MaxDomains,
                   &store::Package::MaxSubdomains, &store::Package::MaxSites, &store::Package::MaxEmail,
                   &store::Package::MaxEmailLists, &store::Package::MaxEmailForwarders, &store::Package::MaxFTP})
      p.*f = 100;
    store::User u;
    u.Username = name;
    u.Email = name + "@x.test";
    u.PasswordHash = "h";
    u.Role = "customer";
    u.PackageID = st->CreatePackage(ctx, p);
    auto id = st->CreateUser(ctx, u);
    exec("UPDATE users SET home_dir = '/home/" + name + "' WHERE id = '" + id + "'");
    return id;
  }

  void exec(const std::string& sql) {
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    tx.exec(sql);
  }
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
    store::User admin;
    admin.Role = "admin";
    for (const auto& d : st->MailDomains(ctx, admin))
      if (d.Name == name) return d;
    throw std::runtime_error("no mail domain " + name);
  }
  // The newest audit entries, as "action target details".
  std::vector<std::string> audits() {
    store::User admin;
    admin.Role = "admin";
    std::vector<std::string> out;
    for (const auto& r : st->ListAudit(ctx, admin, 50)) out.push_back(r.Action + " " + r.Target + " " + json::parse(r.Details).dump());
    return out;
  }

  json sim_(const std::string& op, const json& payload = json::object()) { return agent->Call(ctx, "sim." + op, payload); }
  // The bytes the stand-in received with the last request of op; "" when none came.
  std::string raw(const std::string& op) {
    try {
      return sim_("last", {{"op", op}})["raw"];
    } catch (const std::exception&) {
      return "";
    }
  }
  void fail(const std::string& op, int status, const std::string& message, int times = 0) {
    sim_("fail", {{"op", op}, {"status", status}, {"message", message}, {"times", times}});
  }
  // A zone on the stand-in with these record sets ({name, type, ttl, records}).
  void seedZone(const std::string& zone, json sets) { sim_("state", {{"zones", {{zone, std::move(sets)}}}}); }
  void createZone(const std::string& zone) {
    agent->Call(ctx, "dns.zone.create",
                {{"domain", zone}, {"nameservers", json::array({"ns1.b.test", ""})}, {"web_ipv4", "192.0.2.10"}});
  }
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
