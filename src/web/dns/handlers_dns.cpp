// The DNS pages: the domains in the user's scope, the zone of one of them as
// the agent holds it, creating a zone and adding, replacing or deleting
// whole record sets. The panel keeps no records itself; the server's own
// sets are shown as managed and refused by both forms.
#include <algorithm>

#include "base/strings.h"
#include "client/ops/dns.h"
#include "validate/validate.h"
#include "web/dns/dns_ops.h"
#include "web/dns/dns_zones.h"
#include "web/core/page.h"
#include "web/core/paging.h"
#include "web/sites/sitepush.h"

namespace velqor::web {

namespace {

const std::vector<std::string> kTypes = {"A", "AAAA", "CNAME", "MX", "TXT", "SRV", "CAA", "NS"};

std::map<std::string, std::string> domainOwners(Page& p) {
  try {
    return p.st().DomainOwners(p.ctx(), p.who().User);
  } catch (const std::exception& e) {
    p.warn("read domains", e);
    return {};
  }
}

// The page's domain in lower case when it is a valid name in the user's
// scope; otherwise the 404 page has been written.
std::optional<std::string> zoneDomain(Page& p) {
  auto domain = str::toLower(p.pathValue("domain"));
  try {
    validate::Domain(domain);
  } catch (const std::exception&) {  // no such name, so no such zone
    p.notFound();
    return std::nullopt;
  }
  if (!domainOwners(p).contains(domain)) {
    p.notFound();
    return std::nullopt;
  }
  return domain;
}

struct dnsListData {
  std::vector<std::string> Domains;
  pager Pager;
};
void to_json(nlohmann::json& j, const dnsListData& d) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& n : d.Domains) rows.push_back({{"Name", n}});
  j = {{"Domains", rows}, {"Pager", d.Pager}, {"Any", !d.Domains.empty()}, {"Q", d.Pager.Q}};
}

void dnsList(Page& p) {
  auto query = p.r.url.query();
  if (query.get("all").empty()) {
    auto working = workingDomain(p.s, p.r);
    if (!working.empty()) return p.redirect("/dns/" + working);
  }
  std::vector<std::string> names;
  for (const auto& [name, owner] : domainOwners(p)) names.push_back(name);
  std::sort(names.begin(), names.end());
  dnsListData d;
  auto want = parseList(p.r);
  d.Domains = paginate(
      names, want.Q, want.Page,
      [](const std::string& n, std::string_view q) { return hasAny(q, {n}); }, d.Pager);
  p.show("dns_list", "DNS", d);
}

struct rrset {
  std::string Name, Type;
  int TTL = 0;
  std::vector<std::string> Records;
  bool Managed = false;
};
void to_json(nlohmann::json& j, const rrset& r) {
  nlohmann::json records = nlohmann::json::array();
  for (const auto& c : r.Records) records.push_back({{"Text", c}, {"Long", isLong(c)}, {"Short", shortText(c)}});
  j = {{"Name", r.Name}, {"Type", r.Type}, {"TTL", r.TTL}, {"Records", records}, {"Managed", r.Managed}};
}

// The record form as typed (shown again after a refusal).
struct recordForm {
  std::string Name = "@", Type, TTL, Content;
};

struct dnsZoneData {
  std::string Domain;
  bool Exists = false;
  std::vector<rrset> RRSets;
  std::vector<std::string> Types;
  bool CanMake = false;
  std::string ReadError;  // the zone could not be read (it is not known to be absent)
  recordForm Form;
};
void to_json(nlohmann::json& j, const dnsZoneData& d) {
  nlohmann::json types = nlohmann::json::array();
  for (const auto& t : d.Types) types.push_back({{"Name", t}, {"Selected", t == d.Form.Type}});
  j = {{"Domain", d.Domain}, {"Exists", d.Exists}, {"RRSets", d.RRSets}, {"Types", types}, {"CanMake", d.CanMake},
       {"ReadError", d.ReadError}, {"Unknown", !d.Exists && d.ReadError.empty()},
       {"Form", {{"Name", d.Form.Name}, {"TTL", d.Form.TTL}, {"Content", d.Form.Content}}}};
}

bool canMake(const Config& cfg) { return !cfg.NS1.empty() && !cfg.WebIPv4.empty(); }

// The records of d's zone as the agent holds them, sorted by name and type.
void readZone(Page& p, dnsZoneData& d) {
  try {
    auto sets = ops::zoneGet(p.agent(), p.ctx(), d.Domain);
    d.Exists = true;
    for (auto& s : sets.value_or(std::vector<dns::RRSet>{})) {
      bool managed = lockedRecord(p.s, d.Domain, s.Name, s.Type, p.who().User);
      d.RRSets.push_back({s.Name, s.Type, s.TTL, std::move(s.Records), managed});
    }
  } catch (const std::exception& e) {
    if (!ops::noZone(e)) {
      p.warn("read zone", e);
      d.ReadError = daemonMessage(e);
    }
  }
  std::sort(d.RRSets.begin(), d.RRSets.end(),
            [](const rrset& a, const rrset& b) { return std::tie(a.Name, a.Type) < std::tie(b.Name, b.Type); });
}

dnsZoneData zoneData(Page& p, const std::string& domain) {
  dnsZoneData d;
  d.Domain = domain;
  d.Types = kTypes;
  d.CanMake = canMake(p.cfg());
  return d;
}

void dnsZone(Page& p) {
  auto domain = zoneDomain(p);
  if (!domain) return;
  auto d = zoneData(p, *domain);
  std::string zone;
  try {
    zone = hostedZone(p.s, p.ctx(), *domain);
  } catch (const std::exception& e) {
    // Not absent, only unreadable: no offer to create a second zone.
    p.warn("read zone", e);
    d.ReadError = daemonMessage(e);
    return p.show("dns_zone", "DNS " + *domain, d);
  }
  if (!zone.empty() && zone != *domain && domainOwners(p).contains(zone)) return p.redirect("/dns/" + zone);
  readZone(p, d);
  p.show("dns_zone", "DNS " + *domain, d);
}

// A refused record: the zone page again with the form as typed and the text
// under the field it is about ("" for the form as a whole).
void refuseRecord(Page& p, const std::string& domain, recordForm typed, const std::string& field,
                  const std::string& msg) {
  auto d = zoneData(p, domain);
  readZone(p, d);
  d.Form = std::move(typed);
  p.refuseField("dns_zone", "DNS " + domain, d, field, msg);
}

void dnsZoneCreate(Page& p) {
  auto domain = zoneDomain(p);
  if (!domain) return;
  auto back = "/dns/" + *domain;
  if (!canMake(p.cfg()))
    return p.fail(back, "The panel has no name server settings; the zone cannot be created from here.");
  try {
    client::DNSZoneCreate(p.agent(), p.ctx(), zoneParams(p.s, p.ctx(), *domain, true));
  } catch (const std::exception& e) {
    p.warn("dns zone create", e);
    return p.fail(back, "Could not create the zone: " + daemonMessage(e));
  }
  p.audit("dns.zone.create", "domain", *domain);
  p.ok(back, "Zone created.");
}

void dnsRecordAdd(Page& p) {
  auto domain = zoneDomain(p);
  if (!domain) return;
  auto back = "/dns/" + *domain;
  auto posted = p.form("name");
  dns::Record rec{std::string(str::trimSpace(posted)), p.form("type"), p.form("content"), std::nullopt};
  const recordForm typed{posted, rec.type, p.form("ttl"), rec.content};
  auto refuse = [&](const std::string& field, const std::string& msg) { refuseRecord(p, *domain, typed, field, msg); };
  if (lockedRecord(p.s, *domain, posted, rec.type, p.who().User))
    return refuse("rr-name",
                  "This record belongs to the server (its name servers or the panel's name) and cannot be changed here.");
  if (auto problem = recordDataProblem(rec.type, rec.content); !problem.empty()) return refuse("rr-content", problem);
  auto ttl = std::string(str::trimSpace(p.form("ttl")));
  if (!ttl.empty()) {
    auto n = atoiRange(ttl, 60, 86400);
    if (!n) return refuse("rr-ttl", "TTL must be between 60 and 86400 seconds.");
    rec.ttl = static_cast<int>(*n);
  }
  try {
    client::DNSRecordSet(p.agent(), p.ctx(), {.Domain = *domain, .Records = {rec}});
  } catch (const std::exception& e) {
    p.warn("dns record save", e);
    return refuse("", "Could not save the record: " + daemonMessage(e));
  }
  p.audit("dns.record.set", "domain", *domain, {{"name", rec.name}, {"type", rec.type}});
  p.ok(back, "Record saved.");
}

void dnsRecordDelete(Page& p) {
  auto domain = zoneDomain(p);
  if (!domain) return;
  auto back = "/dns/" + *domain;
  dns::RecordKey key{p.form("name"), p.form("type")};
  if (lockedRecord(p.s, *domain, key.name, key.type, p.who().User))
    return p.fail(back,
                  "This record belongs to the server (its name servers or the panel's name) and cannot be deleted here.");
  try {
    client::DNSRecordDelete(p.agent(), p.ctx(), {.Domain = *domain, .Records = {key}});
  } catch (const std::exception& e) {
    p.warn("dns record delete", e);
    return p.fail(back, "Could not delete the record: " + daemonMessage(e));
  }
  p.audit("dns.record.delete", "domain", *domain, {{"name", key.name}, {"type", key.type}});
  p.ok(back, "Record deleted.");
}

}  // namespace

void dnsRoutes(Routes& m) {
  m.page("GET /dns", dnsList);
  m.page("GET /dns/{domain}", dnsZone);
  m.page("POST /dns/{domain}/zone", dnsZoneCreate);
  m.page("POST /dns/{domain}/records", dnsRecordAdd);
  m.page("POST /dns/{domain}/records/delete", dnsRecordDelete);
}

}  // namespace velqor::web
